#pragma once

// Shared pieces of the decryption component: byte types, error kinds, the diagnostic sink,
// the file record reader, the streaming file decryption and the tables of well-known paths.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace backup_crypto {

using Bytes = std::vector<std::uint8_t>;

// Allocator that wipes memory before handing it back, so keys and passphrases do not linger
// in freed heap blocks.
template <class T>
struct CleansingAllocator {
    using value_type = T;
    CleansingAllocator() noexcept = default;
    template <class U>
    CleansingAllocator(const CleansingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept;
    template <class U>
    bool operator==(const CleansingAllocator<U>&) const noexcept { return true; }
};

void cleanse(void* p, std::size_t n) noexcept;

template <class T>
void CleansingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
}

// Bytes that hold secret material (passphrases, derived and unwrapped keys).
using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

SecretBytes to_secret(const std::uint8_t* data, std::size_t size);
SecretBytes to_secret(const std::string& text);

// Where warning lines go. The default writes them to standard output; callers that have no use
// for them pass a sink that drops them.
using DiagnosticSink = std::function<void(const std::string&)>;
DiagnosticSink stdout_sink();
// Calls the sink when it is set.
void emit(const DiagnosticSink& sink, const std::string& line);

// Error kinds. Every error of the component derives from Error ("plain error").
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class ValueError : public Error {
public:
    using Error::Error;
};
// A failure of the database library; the database error is nested as its cause.
class RuntimeError : public Error {
public:
    using Error::Error;
};
class NotFoundError : public Error {
public:
    using Error::Error;
};
class ConnectionError : public Error {
public:
    using Error::Error;
};
class AssertionError : public Error {
public:
    using Error::Error;
};
// An entry missing from a map (or a value of the wrong kind where a map entry is used).
class KeyError : public Error {
public:
    using Error::Error;
};
class OutOfRangeError : public Error {
public:
    using Error::Error;
};

inline constexpr std::size_t _CBC_BLOCK_SIZE = 16;
inline constexpr std::size_t _CHUNK_SIZE = 1048576;

// mkstemp() template for a hidden temporary file beside `path` in the same folder.
std::string temp_sibling_template(const std::filesystem::path& path);

// True for a file identifier of the backup layout: exactly 40 lower-case hexadecimal digits.
bool is_valid_file_id(const std::string& file_id);

// One file record of the manifest database (a keyed archive in binary property-list form).
class FilePlist {
public:
    explicit FilePlist(const Bytes& bplist_bytes);
    explicit FilePlist(const std::uint8_t* data, std::size_t size);

    std::shared_ptr<void> plist;  // the whole parsed archive (a plist_t)
    void* data = nullptr;         // the root object (a plist_t dictionary inside `plist`)
    std::optional<std::int64_t> mtime;
    std::int64_t filesize = 0;
    std::int64_t protection_class = 0;
    std::optional<Bytes> encryption_key;
};

// Decrypts one encrypted backup file to `out_filepath` in chunks. The output is written under a
// temporary name (owner-only permissions) in the same folder and renamed when complete, so a
// failure leaves no partial file behind.
void aes_decrypt_chunked(const std::filesystem::path& in_filename, const FilePlist& file_plist,
                         const SecretBytes& key, const std::filesystem::path& out_filepath,
                         const DiagnosticSink& diagnostics = stdout_sink());

// Relative paths of single well-known files.
namespace RelativePath {
inline constexpr const char ADDRESS_BOOK[] = "Library/AddressBook/AddressBook.sqlitedb";
inline constexpr const char TEXT_MESSAGES[] = "Library/SMS/sms.db";
inline constexpr const char CALL_HISTORY[] = "Library/CallHistoryDB/CallHistory.storedata";
inline constexpr const char NOTES[] = "Library/Notes/notes.sqlite";
inline constexpr const char CALENDARS[] = "Library/Calendar/Calendar.sqlitedb";
inline constexpr const char HEALTH[] = "Health/healthdb.sqlite";
inline constexpr const char HEALTH_SECURE[] = "Health/healthdb_secure.sqlite";
inline constexpr const char SAFARI_HISTORY[] = "Library/Safari/History.db";
inline constexpr const char SAFARI_BOOKMARKS[] = "Library/Safari/Bookmarks.db";
inline constexpr const char WHATSAPP_MESSAGES[] = "ChatStorage.sqlite";
inline constexpr const char WHATSAPP_CONTACTS[] = "ContactsV2.sqlite";
}  // namespace RelativePath

// Relative-path patterns (LIKE syntax) for groups of files.
namespace RelativePathsLike {
inline constexpr const char ALL_FILES[] = "%";
inline constexpr const char CAMERA_ROLL[] = "Media/DCIM/%APPLE/IMG%.%";
inline constexpr const char ICLOUD_PHOTOS[] = "Media/PhotoData/CPLAssets/group%/%.%";
inline constexpr const char SMS_ATTACHMENTS[] = "Library/SMS/Attachments/%.%";
inline constexpr const char VOICEMAILS[] = "Library/Voicemail/%.amr";
inline constexpr const char VOICE_RECORDINGS[] = "Library/Recordings/%";
inline constexpr const char ICLOUD_LOCAL_FILES[] = "Library/Mobile Documents/com~apple~CloudDocs/%";
inline constexpr const char WHATSAPP_ATTACHED_IMAGES[] = "Message/Media/%.jpg";
inline constexpr const char WHATSAPP_ATTACHED_VIDEOS[] = "Message/Media/%.mp4";
inline constexpr const char WHATSAPP_ATTACHMENTS[] = "Message/Media/%.%";
}  // namespace RelativePathsLike

// Domains and domain patterns of apps and services.
namespace DomainLike {
inline constexpr const char HOME_DOMAIN[] = "HomeDomain";
inline constexpr const char CAMERA_ROLL[] = "CameraRollDomain";
inline constexpr const char FILES_ON_IPHONE[] = "AppDomainGroup-group.com.apple.FileProvider.LocalStorage";
inline constexpr const char WHATSAPP[] = "%net.whatsapp.%";
}  // namespace DomainLike

// Argument pairs for EncryptedBackup::extract_files.
struct MatchFilesEntry {
    const char* relative_paths_like;
    const char* domain_like;
};
namespace MatchFiles {
inline constexpr MatchFilesEntry CAMERA_ROLL{RelativePathsLike::CAMERA_ROLL, DomainLike::CAMERA_ROLL};
inline constexpr MatchFilesEntry ICLOUD_PHOTOS{RelativePathsLike::ICLOUD_PHOTOS, DomainLike::CAMERA_ROLL};
inline constexpr MatchFilesEntry CHROME_DOWNLOADS{"Documents/%", "AppDomain-com.google.chrome.ios"};
inline constexpr MatchFilesEntry STRAVA_WORKOUTS{"Documents/%.fit", "AppDomain-com.strava.stravaride"};
inline constexpr MatchFilesEntry WHATSAPP_ATTACHMENTS{RelativePathsLike::WHATSAPP_ATTACHMENTS, DomainLike::WHATSAPP};
inline constexpr MatchFilesEntry WHATSAPP_CONTACT_PHOTOS{"Media/Profile/%.jpg", DomainLike::WHATSAPP};
}  // namespace MatchFiles

}  // namespace backup_crypto
