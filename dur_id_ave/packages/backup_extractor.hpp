// The package writer: turns one iPhone backup (plain, encrypted with its password, or an extracted
// package) into a package file that holds only the chosen conversations' attachments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/iphone/iphone_messages.hpp"
#include "dur_id_ave/iphone/iphone_plist.hpp"

namespace backup_crypto {
class EncryptedBackup;
}

namespace dur_id_ave {

// Receives (current, total, message) before each step of a package build; total is always 100.
using ProgressCallback = std::function<void(int current, int total, const std::string& message)>;

// The keyword parameters of create_package after `output_path`.
struct CreatePackageOptions {
    std::string client_name = "Client";
    ProgressCallback progress_callback = nullptr;
};

// Construct, load(), get_conversations() to offer a choice, set_selected_conversations(), then
// create_package() as often as wanted, and close(). Used by one thread.
class BackupExtractor {
public:
    explicit BackupExtractor(std::filesystem::path backup_path, std::optional<std::string> password = std::nullopt);
    ~BackupExtractor();
    BackupExtractor(const BackupExtractor&) = delete;
    BackupExtractor& operator=(const BackupExtractor&) = delete;

    // Opens the source. Errors of the backup reader pass unchanged; NotFoundError "No messages
    // database found in backup" when it has none (the backup then stays open for close()).
    void load();
    // The source's conversations, latest last message first (undated ones last); for an extracted
    // package only those its manifest names.
    std::vector<ConversationRecord> get_conversations();
    // Replaces the selection; duplicates collapse.
    void set_selected_conversations(const std::vector<std::int64_t>& chat_ids);
    // The file identifiers of the selected conversations' attachments found in the source's manifest.
    std::set<std::string> collect_attachment_hashes();
    // Writes "<safe client name>_<YYYYmmdd>.obrinth" into `output_path` (created when missing) and
    // returns its path. std::runtime_error before load(), std::invalid_argument without a selection.
    std::filesystem::path create_package(const std::filesystem::path& output_path,
                                         const CreatePackageOptions& options = {});
    // Releases the source; safe to call twice.
    void close();

    std::filesystem::path backup_path;
    std::optional<std::string> password;
    std::unique_ptr<iPhoneBackup> backup;
    std::set<std::int64_t> selected_chat_ids;
    std::optional<std::filesystem::path> _temp_dir;  // the staging folder during create_package
    bool _is_obrinth_package = false;
    std::optional<std::set<std::int64_t>> _package_selected_chat_ids;

private:
    std::filesystem::path _build_package(const std::filesystem::path& output_path, const CreatePackageOptions& options);
    PlistPtr _create_manifest_plist();
    void _create_manifest_db(const std::set<std::string>& included_hashes);
    nlohmann::ordered_json _create_manifest_json(const std::set<std::string>& included_hashes);
    // The opened source's decryption context (encrypted and opened with a password); nullptr otherwise.
    backup_crypto::EncryptedBackup* _encrypted_backup();
};

}  // namespace dur_id_ave
