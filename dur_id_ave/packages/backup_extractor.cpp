/*
 * Opens a phone backup, lists its conversations and builds a zip package holding its messages
 * database, its contacts database and the attachments of the chosen conversations. load() comes
 * first and set_selected_conversations() before create_package(), which throws without either. A
 * build works in one private staging folder, _temp_dir, which the _create_... methods share. The
 * copied attachments decide what goes into the manifest database and the JSON manifest, so those
 * are written after the copying and the folder is zipped last. Encrypted sources are read through
 * the loaded backup's decryption context, plain ones from their stored files. A contacts database
 * or attachment that cannot be read is logged and left out, while a failure to copy the messages
 * database ends the build.
 */
#include "dur_id_ave/packages/backup_extractor.hpp"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "backup_crypto/encrypted_backup.hpp"
#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/iphone/sqlite_util.hpp"
#include "dur_id_ave/packages/package_format.hpp"
#include "platform/inside_file.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const char* const kNotLoaded = "Backup not loaded. Call load() first.";
const char* const kNoSelection = "No conversations selected. Call set_selected_conversations() first.";
const char* const kMediaDomain = "MediaDomain";
const char* const kHomeDomain = "HomeDomain";
const char* const kMessagesRelativePath = "Library/SMS/sms.db";
const char* const kContactsRelativePath = "Library/AddressBook/AddressBook.sqlitedb";

// A copy that keeps the source file's modification time; the source is only read.
void copy_with_time(const fs::path& from, const fs::path& to) {
    // The copy gets a new modification time when it is written, so the source's time has to be set
    // afterwards.
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
}

// Copies the stored file `relative` of the backup folder `root` to `to` with its modification
// time; false when there is none. Only a regular file of the folder itself is copied: a link out
// of the backup, a FIFO or a device throws obrinth_platform::FileRefused.
bool copy_stored_file(const fs::path& root, const fs::path& relative, const fs::path& to) {
    auto file = obrinth_platform::open_regular_file_inside(root, relative, std::numeric_limits<std::uint64_t>::max());
    if (!file) return false;
    // The times are taken from the open descriptor, not from the path, so they belong to the very
    // file whose bytes are read below.
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) throw std::system_error(errno, std::generic_category(), "cannot read " + (root / relative).string());
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot create " + to.string());
    // Reading in 64 KiB pieces keeps memory use flat, however large the attachment is.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(file->fd(), buffer.data(), buffer.size());
        // A read interrupted by a signal is simply tried again. Other read errors become
        // FileRefused, which the callers log before going on, whereas errors on the output side
        // are std::system_error and end the build.
        if (got < 0) {
            if (errno == EINTR) continue;
            throw obrinth_platform::FileRefused("cannot read " + (root / relative).string() + ": " + std::strerror(errno));
        }
        if (got == 0) break;
        out.write(buffer.data(), got);
    }
    // Closing flushes the last buffered bytes, so a full disk may show only here; the stream is
    // therefore tested after the close, not before.
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + to.string());
    // The order is access time, then modification time. They are set after the close because a
    // later write would change the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
    return true;
}

// Replaces any existing content. As in copy_stored_file, the stream is closed before it is tested,
// so that a failed final flush is noticed.
void write_bytes(const fs::path& file, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot create " + file.string());
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
}

// Loads the whole file into memory with its bytes unchanged; an empty file gives an empty string.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    return text;
}

// The attachment's path inside the backup's media domain: without the home prefix "~/" or the
// leading "/" characters the messages database may give it.
std::string relative_attachment_path(const std::string& filename) {
    // For example, "~/Library/SMS/Attachments/ab/x.jpg" becomes
    // "Library/SMS/Attachments/ab/x.jpg".
    if (filename.rfind("~/", 0) == 0) return filename.substr(2);
    if (!filename.empty() && filename[0] == '/') {
        // All leading slashes go, so "//var/x" becomes "var/x". A name made only of slashes finds
        // no other character and gives an empty string; calling substr with npos would throw.
        const auto first = filename.find_first_not_of('/');
        return first == std::string::npos ? std::string() : filename.substr(first);
    }
    return filename;
}

// A missing value becomes JSON null, so its key still appears in the manifest and differs from an
// empty text.
ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

// Returns the column only if it holds text. A row that is too short, a NULL and a value of another
// type all give std::nullopt; nothing is converted.
std::optional<std::string> cursor_text(const backup_crypto::ManifestDbCursor::Row& row, std::size_t column) {
    if (column >= row.size()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&row[column])) return *text;
    return std::nullopt;
}

// The integer counterpart of cursor_text: digits stored as text also give std::nullopt.
std::optional<std::int64_t> cursor_int(const backup_crypto::ManifestDbCursor::Row& row, std::size_t column) {
    if (column >= row.size()) return std::nullopt;
    if (const auto* number = std::get_if<std::int64_t>(&row[column])) return *number;
    return std::nullopt;
}

}  // namespace

// Only stores the arguments; the backup is not opened until load().
BackupExtractor::BackupExtractor(fs::path backup_path_, std::optional<std::string> password_)
    : backup_path(std::move(backup_path_)), password(std::move(password_)) {}

// An exception that left a destructor would end the program, so a failing close() is swallowed
// here.
BackupExtractor::~BackupExtractor() {
    try {
        close();
    } catch (...) {
    }
}

// Opens the backup and then checks whether the folder is itself a package made by
// create_package(). A backup without a messages database is an error, but an unreadable package
// manifest is only a warning.
void BackupExtractor::load() {
    backup = std::make_unique<iPhoneBackup>(backup_path, password);
    backup->load();
    if (!backup->has_messages_db()) throw NotFoundError("No messages database found in backup");

    const fs::path manifest_file = backup_path / PACKAGE_MANIFEST_JSON;
    std::error_code ec;
    if (fs::is_regular_file(manifest_file, ec)) {
        // The flag is set before parsing, so a folder with a damaged manifest still counts as a
        // package; it then has no list of selected conversations and get_conversations() filters
        // nothing.
        _is_obrinth_package = true;
        try {
            const ordered_json manifest = ordered_json::parse(read_text(manifest_file));
            if (!manifest.is_object()) throw std::runtime_error("the manifest is not a JSON object");
            if (auto it = manifest.find("selected_conversations"); it != manifest.end()) {
                // The ids are gathered in a local set and moved to the member only after every
                // entry has been read. If the third of five entries lacks a chat_id, the exception
                // leaves the member as it was, instead of a partial list that would hide
                // conversations.
                std::set<std::int64_t> ids;
                // get_ref throws when the value is not an array, which ends in the warning below
                // like any other malformed manifest.
                for (const auto& conversation : it->get_ref<const ordered_json::array_t&>())
                    ids.insert(conversation.at("chat_id").get<std::int64_t>());
                _package_selected_chat_ids = std::move(ids);
                get_logger()->info("Loaded .obrinth package with " + std::to_string(_package_selected_chat_ids->size()) +
                                   " selected conversations");
            }
        } catch (const std::exception& e) {
            get_logger()->warn(std::string("Could not read manifest.json: ") + e.what());
        }
    }
}

// Reads the conversations from the messages database, narrows them to a package's own selection if
// there is one, and sorts them. The ids given to set_selected_conversations() play no part here.
std::vector<ConversationRecord> BackupExtractor::get_conversations() {
    if (!backup) throw std::runtime_error(kNotLoaded);
    std::vector<ConversationRecord> conversations;
    {
        iPhoneMessageParser parser(*backup);
        ParserScope scope(parser);
        conversations = parser.get_conversations();
    }
    // The messages database inside a package is a full copy, so conversations outside the
    // selection are dropped here. A missing or empty list means no filter, not an empty result.
    if (_is_obrinth_package && _package_selected_chat_ids && !_package_selected_chat_ids->empty()) {
        std::erase_if(conversations, [&](const ConversationRecord& c) {
            return _package_selected_chat_ids->count(c.chat_id) == 0;
        });
    }
    // Latest last message first; no date counts as the earliest possible.
    std::stable_sort(conversations.begin(), conversations.end(), [](const auto& a, const auto& b) {
        // Conversations last active on 5 May, never and on 7 May come out as 7 May, 5 May, never.
        // With no date on either side the result is false both ways, which the sort needs for
        // equal elements, and the stable sort keeps their order.
        const auto& x = a.date_range.second;
        const auto& y = b.date_range.second;
        if (!y) return x.has_value();
        if (!x) return false;
        return *x > *y;
    });
    return conversations;
}

// Replaces the earlier selection rather than adding to it. Duplicates collapse, so 4, 4, 2 becomes
// {2, 4}. The ids are not checked against the backup.
void BackupExtractor::set_selected_conversations(const std::vector<std::int64_t>& chat_ids) {
    selected_chat_ids = std::set<std::int64_t>(chat_ids.begin(), chat_ids.end());
}

// Finds the stored-file identifiers of the attachments in the selected conversations: first the
// file names from the messages database, then the identifier of each name through the backup. The
// result is a set, so a file reached by two names is copied once.
std::set<std::string> BackupExtractor::collect_attachment_hashes() {
    if (!backup) throw std::runtime_error(kNotLoaded);
    std::set<std::string> hashes;
    if (selected_chat_ids.empty()) return hashes;

    std::vector<std::string> filenames;
    {
        // Read-only and immutable: for a plain source this is the evidence itself.
        auto db = sqlite::Database::open_read_only(backup->get_messages_db_path(), true);
        std::string placeholders;
        // Three selected ids give "?,?,?". Only the number of placeholders depends on the
        // selection; the ids themselves are bound below.
        for (std::size_t i = 0; i < selected_chat_ids.size(); ++i) placeholders += i ? ",?" : "?";
        // The joins give one row for each message and chat that an attachment belongs to, so
        // DISTINCT is needed to get each name once.
        auto stmt = db.prepare(
            "SELECT DISTINCT a.filename FROM attachment a "
            "JOIN message_attachment_join maj ON a.ROWID = maj.attachment_id "
            "JOIN chat_message_join cmj ON maj.message_id = cmj.message_id "
            "WHERE cmj.chat_id IN (" +
            placeholders + ") AND a.filename IS NOT NULL");
        // SQLite numbers parameters from 1, and the loop walks the same set that set the number of
        // placeholders, so each one gets exactly one value.
        int index = 1;
        for (const auto id : selected_chat_ids) stmt.bind(index++, id);
        while (stmt.step()) {
            if (auto name = stmt.get_text(0)) filenames.push_back(std::move(*name));
        }
    }

    for (const auto& filename : filenames) {
        // The look-up needs the path in the form the backup uses inside its domain, hence the
        // stripped prefix. A name with no identifier is skipped without a message.
        auto file_hash = backup->lookup_file_hash(relative_attachment_path(filename), kMediaDomain);
        if (file_hash && !file_hash->empty()) hashes.insert(*file_hash);
    }
    get_logger()->info("Found " + std::to_string(hashes.size()) + " attachments for " +
                       std::to_string(selected_chat_ids.size()) + " conversations");
    return hashes;
}

// Resetting the pointer makes a second call do nothing, and get_conversations(),
// collect_attachment_hashes() and create_package() then throw until load() is called again.
void BackupExtractor::close() {
    if (backup) {
        backup->close();
        backup.reset();
    }
}

// Gives null when no backup is loaded. Callers only borrow the pointer and do not delete it.
backup_crypto::EncryptedBackup* BackupExtractor::_encrypted_backup() {
    // The opened backup's own context: its keybag is already unlocked and its manifest already
    // decrypted by the time a package is built, so the build adds neither.
    return backup ? backup->encrypted_backup() : nullptr;
}

// Checks the preconditions before anything is created, then owns the staging folder for the length
// of the build. The folder is removed on success and on failure alike.
fs::path BackupExtractor::create_package(const fs::path& output_path, const CreatePackageOptions& options) {
    if (!backup) throw std::runtime_error(kNotLoaded);
    if (selected_chat_ids.empty()) throw std::invalid_argument(kNoSelection);
    _temp_dir = make_private_temp_dir(PACKAGE_TEMP_PREFIX);
    // Removal reports through an error code, so a clean-up problem can neither hide the build's
    // own exception nor turn a finished package into a failure. The reset matters too: _temp_dir
    // has a value only while a build runs, and the helpers dereference it unchecked.
    auto remove_staging = [this] {
        if (_temp_dir) {
            std::error_code ec;
            fs::remove_all(*_temp_dir, ec);
        }
        _temp_dir.reset();
    };
    try {
        fs::path result = _build_package(output_path, options);
        remove_staging();
        return result;
    } catch (...) {
        remove_staging();
        throw;
    }
}

// Needs _temp_dir to be set. The percentages passed to the callback are fixed marks for the steps,
// except for the attachments, which share the range from 20 to 80.
fs::path BackupExtractor::_build_package(const fs::path& output_path, const CreatePackageOptions& options) {
    const fs::path staging = *_temp_dir;
    auto report_progress = [&](int current, int total, const std::string& message) {
        if (options.progress_callback) options.progress_callback(current, total, message);
    };
    backup_crypto::EncryptedBackup* decryption = _encrypted_backup();

    report_progress(0, 100, "Collecting attachments...");
    const std::set<std::string> hashes = collect_attachment_hashes();
    const std::size_t n = hashes.size();

    report_progress(5, 100, "Creating metadata...");
    {
        PlistPtr plist = _create_manifest_plist();
        char* xml = nullptr;
        std::uint32_t length = 0;
        // The library allocates the XML text and the caller must release it. Writing the file can
        // throw, so the text is freed on both paths.
        plist_to_xml(static_cast<plist_t>(plist.get()), &xml, &length);
        if (!xml) throw std::runtime_error("cannot write Manifest.plist");
        try {
            write_bytes(staging / PACKAGE_MANIFEST_PLIST, reinterpret_cast<const std::uint8_t*>(xml), length);
        } catch (...) {
            plist_to_xml_free(xml);
            throw;
        }
        plist_to_xml_free(xml);
    }
    std::error_code ec;
    // The information file is optional. With the error code, a failed check counts as an absent
    // file instead of throwing.
    if (fs::is_regular_file(backup_path / PACKAGE_INFO_PLIST, ec))
        copy_with_time(backup_path / PACKAGE_INFO_PLIST, staging / PACKAGE_INFO_PLIST);

    report_progress(10, 100, "Copying messages database...");
    const std::string messages_hash = MESSAGES_DB_HASH;
    // Stored files sit in a folder named after the first two characters of their identifier, so
    // one that begins with "ab" needs the folder "ab" before it can be copied.
    fs::create_directories(staging / messages_hash.substr(0, 2));
    // The database is copied whole; the selection narrows only the attachments and the list in the
    // JSON manifest. An exception here is not caught, since a package without messages would be of
    // no use.
    copy_with_time(backup->get_messages_db_path(), staging / package_member_path(messages_hash));

    report_progress(15, 100, "Copying contacts database...");
    const std::string contacts_hash = CONTACTS_DB_HASH;
    // Contacts are optional in both branches. If the copy does not come about,
    // _create_manifest_db() sees that the staged file is missing and adds no row for it.
    if (backup->is_encrypted && decryption) {
        fs::path temp;
        std::optional<fs::path> temp_dir;
        try {
            // A decrypted copy: in a folder named for this process, which a later start removes
            // when a kill leaves it behind.
            temp_dir = make_private_temp_dir("obrinth-contacts-");
            temp = make_private_temp_file(*temp_dir, ".db");
            backup_crypto::EncryptedBackup::ExtractFileOptions extract;
            extract.relative_path = backup_crypto::RelativePath::ADDRESS_BOOK;
            extract.output_filename = temp;
            decryption->extract_file(extract);
            fs::create_directories(staging / contacts_hash.substr(0, 2));
            copy_with_time(temp, staging / package_member_path(contacts_hash));
            fs::remove(temp);
        } catch (const std::exception& e) {
            get_logger()->warn(std::string("Could not copy contacts database: ") + e.what());
        }
        // This stands outside the try block so that the folder with decrypted contacts is removed
        // after a failure as well.
        if (temp_dir) fs::remove_all(*temp_dir, ec);
    } else {
        fs::create_directories(staging / contacts_hash.substr(0, 2));
        try {
            // A backup with no contacts file returns false here, which is accepted without a
            // warning; only a refused file is logged.
            copy_stored_file(backup_path, package_member_path(contacts_hash), staging / package_member_path(contacts_hash));
        } catch (const obrinth_platform::FileRefused& e) {
            get_logger()->warn(std::string("Could not copy contacts database: ") + e.what());
        }
    }

    report_progress(20, 100, "Copying " + std::to_string(n) + " attachments...");
    // Holds the identifiers whose files really reached the staging folder. The manifest database
    // and the attachment count are built from this set, not from `hashes`.
    std::set<std::string> written;
    std::size_t i = 0;
    for (const auto& file_hash : hashes) {
        if (i % 10 == 0) {
            // Reported for every tenth file. With 40 attachments, i = 10 gives 20 + 60 * 0.25 = 35
            // and i = 30 gives 65; the value stays below 80 because i is always less than n.
            const int percent = 20 + static_cast<int>(60.0 * (static_cast<double>(i) / static_cast<double>(std::max<std::size_t>(n, 1))));
            report_progress(percent, 100,
                            "Copying attachment " + std::to_string(i + 1) + "/" + std::to_string(n) + "...");
        }
        // Counted before the work starts, so attachments that are skipped or fail still move the
        // progress on.
        ++i;
        // Identifiers come from the manifest as 40 hexadecimal digits (checked by the look-up), so
        // the member path stays inside the staging folder.
        const fs::path target = staging / package_member_path(file_hash);
        if (backup->is_encrypted && decryption) {
            // The try block surrounds a single attachment, so a failure is logged and the loop
            // goes on to the next one.
            try {
                std::optional<backup_crypto::ManifestDbCursor::Row> row;
                {
                    auto cursor = decryption->manifest_db_cursor();
                    cursor.execute("SELECT relativePath, domain FROM Files WHERE fileID = ?", {file_hash});
                    row = cursor.fetchone();
                }
                if (!row) continue;
                const Bytes content = decryption->extract_file_as_bytes(cursor_text(*row, 0), cursor_text(*row, 1));
                // Empty content counts as nothing to copy: no file is created and the identifier
                // stays out of `written`.
                if (content.empty()) continue;
                fs::create_directories(target.parent_path());
                write_bytes(target, content.data(), content.size());
                written.insert(file_hash);
            } catch (const std::exception& e) {
                get_logger()->warn("Could not extract attachment " + file_hash + ": " + e.what());
            }
        } else {
            fs::create_directories(target.parent_path());
            try {
                if (copy_stored_file(backup_path, package_member_path(file_hash), target)) written.insert(file_hash);
            } catch (const obrinth_platform::FileRefused& e) {
                get_logger()->warn("Could not copy attachment " + file_hash + ": " + e.what());
                // The copy may have stopped halfway. The zip takes in the staging folder, so a
                // partial file left here would end up in the package.
                fs::remove(target, ec);
            }
        }
    }
    get_logger()->info("Copied " + std::to_string(written.size()) + "/" + std::to_string(n) + " attachments");

    report_progress(85, 100, "Creating manifest database...");
    _create_manifest_db(written);

    report_progress(90, 100, "Creating package metadata...");
    {
        const ordered_json manifest = _create_manifest_json(written);
        // Arguments: two-space indent, non-ASCII characters escaped, and invalid UTF-8 replaced.
        // With the default handler, one malformed name from the source would make dump() throw and
        // lose the whole package.
        const std::string text = manifest.dump(2, ' ', true, ordered_json::error_handler_t::replace);
        write_bytes(staging / PACKAGE_MANIFEST_JSON, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }

    report_progress(95, 100, "Creating package file...");
    const fs::path package_path = output_path / package_file_name(options.client_name, current_local_datetime());
    // This also creates the output folder itself when it does not exist yet.
    fs::create_directories(package_path.parent_path());
    // Everything the package is to contain must be in the staging folder by now.
    write_zip_from_folder(staging, package_path);

    report_progress(100, 100, "Package created successfully!");
    char size[64];
    // Two divisions by 1024 turn bytes into the logged figure: 1,572,864 bytes are shown as 1.5.
    std::snprintf(size, sizeof size, "%.1f",
                  static_cast<double>(fs::file_size(package_path)) / 1024.0 / 1024.0);
    get_logger()->info("Created package: " + package_path.string() + " (" + size + " MB)");
    return package_path;
}

// Describes the package as an unencrypted backup, since its files are staged in decrypted form.
// The two version entries start with defaults and are replaced by the source's own values where it
// has them.
PlistPtr BackupExtractor::_create_manifest_plist() {
    const LocalDateTime now = current_local_datetime();
    // The local date-time is stored as it reads, without conversion to another zone.
    LocalDateTime as_utc = now;
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
    tm.tm_year = as_utc.year - 1900;
    tm.tm_mon = as_utc.month - 1;
    tm.tm_mday = as_utc.day;
    tm.tm_hour = as_utc.hour;
    tm.tm_min = as_utc.minute;
    tm.tm_sec = as_utc.second;
    // timegm reads the fields as UTC, so the clock time is kept, where mktime would shift it by
    // the local zone. The subtraction moves the start from 1970 to 2001: 14:30 on 1 January 2001
    // gives 52200 seconds.
    const std::int64_t since_2001 = static_cast<std::int64_t>(::timegm(&tm)) - APPLE_EPOCH_OFFSET;

    plist_t dict = plist_new_dict();
    // The owner is created at once so that the dictionary is freed if something below throws.
    // Values added to the dictionary belong to it and are not freed separately.
    PlistPtr record(dict);
    plist_dict_set_item(dict, "BackupKeyBag", plist_new_data("", 0));
    plist_dict_set_item(dict, "Date", plist_new_date(static_cast<std::int32_t>(since_2001), 0));
    plist_dict_set_item(dict, "IsEncrypted", plist_new_bool(0));
    plist_dict_set_item(dict, "SystemDomainsVersion", plist_new_string("20.0"));
    plist_dict_set_item(dict, "Version", plist_new_string("10.0"));
    plist_dict_set_item(dict, "WasPasscodeSet", plist_new_bool(0));

    try {
        const fs::path source = backup_path / PACKAGE_MANIFEST_PLIST;
        if (fs::is_regular_file(source)) {
            PlistPtr manifest = read_plist_dict(source);
            for (const char* key : {"SystemDomainsVersion", "Version"}) {
                // The item found belongs to the source's property list, which is freed at the end
                // of this block, so the new dictionary gets a copy. Setting an existing key
                // replaces its default.
                if (plist_t value = plist_dict_get_item(static_cast<plist_t>(manifest.get()), key))
                    plist_dict_set_item(dict, key, plist_copy(value));
            }
        }
    } catch (const std::exception&) {
        // An unreadable source property list leaves the defaults.
    }
    return record;
}

// Writes the list of files in the package: the messages database, the contacts database if it was
// staged, and each included attachment that the source manifest has a row for. The file copies
// must be in place before this runs.
void BackupExtractor::_create_manifest_db(const std::set<std::string>& included_hashes) {
    const fs::path staging = *_temp_dir;
    auto db = sqlite::Database::open_read_write(staging / PACKAGE_MANIFEST_DB);
    db.execute("CREATE TABLE Files ( fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB )");
    db.execute("CREATE TABLE Properties ( key TEXT PRIMARY KEY, value BLOB )");
    // One transaction covers all the rows; without it SQLite would commit each insert separately,
    // which is slow with many attachments. The inner block ends the statements before the commit
    // and the close.
    db.execute("BEGIN");
    {
        auto insert = db.prepare("INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES (?, ?, ?, ?, ?)");
        insert.bind(1, MESSAGES_DB_HASH).bind(2, kHomeDomain).bind(3, kMessagesRelativePath).bind(4, 1).bind_null(5);
        insert.run();
        std::error_code ec;
        if (fs::exists(staging / package_member_path(CONTACTS_DB_HASH), ec)) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
            insert.bind(1, CONTACTS_DB_HASH).bind(2, kHomeDomain).bind(3, kContactsRelativePath).bind(4, 1).bind_null(5);
            insert.run();
        }

        // fileID is the primary key, so an identifier that already has a row, such as that of the
        // messages database, keeps its first row, where a plain INSERT would fail.
        auto insert_or_ignore =
            db.prepare("INSERT OR IGNORE INTO Files (fileID, domain, relativePath, flags, file) VALUES (?, ?, ?, ?, ?)");
        // Missing domain, path or flags are bound as NULL, so a row with gaps in the source is
        // still carried over.
        auto add_row = [&](const std::string& file_id, const std::optional<std::string>& domain,
                           const std::optional<std::string>& relative_path, const std::optional<std::int64_t>& flags) {
            insert_or_ignore.reset();
            insert_or_ignore.bind(1, file_id).bind(2, domain).bind(3, relative_path).bind(4, flags).bind_null(5);
            insert_or_ignore.run();
        };
        const char* const lookup = "SELECT domain, relativePath, flags FROM Files WHERE fileID = ?";
        if (backup->is_encrypted) {
            if (backup_crypto::EncryptedBackup* decryption = _encrypted_backup()) {
                auto cursor = decryption->manifest_db_cursor();
                for (const auto& file_id : included_hashes) {
                    cursor.execute(lookup, {file_id});
                    if (auto row = cursor.fetchone())
                        add_row(file_id, cursor_text(*row, 0), cursor_text(*row, 1), cursor_int(*row, 2));
                }
            }
        } else if (fs::is_regular_file(backup_path / PACKAGE_MANIFEST_DB, ec)) {
            auto source = sqlite::Database::open_read_only(backup_path / PACKAGE_MANIFEST_DB, true);
            auto select = source.prepare(lookup);
            for (const auto& file_id : included_hashes) {
                // The previous look-up stopped at its first row and is still active, so it has to
                // be reset before the next identifier is bound.
                select.reset();
                select.bind(1, file_id);
                if (select.step())
                    add_row(file_id, select.get_text(0), select.get_text(1), select.get_optional_int64(2));
            }
        }
    }
    db.execute("COMMIT");
    // Closed explicitly because the file is zipped later in the build and has to be complete by
    // then.
    db.close();
}

// Builds the JSON manifest that load() later recognises a package by, including the chat ids it
// reads back. It needs the staged messages database and, like the other helpers, a running build.
ordered_json BackupExtractor::_create_manifest_json(const std::set<std::string>& included_hashes) {
    ordered_json selected = ordered_json::array();
    {
        iPhoneMessageParser parser(*backup);
        ParserScope scope(parser);
        for (const auto& conversation : parser.get_conversations()) {
            // The list follows the parser's order. A selected id that matches no conversation adds
            // no entry.
            if (selected_chat_ids.count(conversation.chat_id) == 0) continue;
            ordered_json record;
            record["chat_id"] = conversation.chat_id;
            record["chat_identifier"] = optional_text(conversation.chat_identifier);
            record["display_name"] = conversation.display_name;
            record["message_count"] = conversation.message_count;
            record["attachment_count"] = conversation.attachment_count;
            selected.push_back(std::move(record));
        }
    }

    std::string digest;
    const fs::path staged_messages = *_temp_dir / package_member_path(MESSAGES_DB_HASH);
    std::error_code ec;
    // The checksum is taken from the staged copy, so it describes the bytes that go into the
    // package.
    if (fs::exists(staged_messages, ec)) digest = compute_file_hash(staged_messages, "sha256");

    ordered_json source;
    source["device_name"] = optional_text(backup->device_name);
    source["serial_number"] = optional_text(backup->serial_number);
    source["udid"] = backup->udid;
    source["product_type"] = optional_text(backup->product_type);
    source["ios_version"] = optional_text(backup->ios_version);
    source["backup_date"] = backup->backup_date ? ordered_json(format_iso_datetime(*backup->backup_date)) : ordered_json(nullptr);
    source["was_encrypted"] = backup->is_encrypted;
    // Unlike the optional fields above, a missing phone number is written as an empty text, not as
    // null.
    source["phone_number"] = backup->phone_number.value_or("");

    ordered_json manifest;
    manifest["version"] = PACKAGE_FORMAT_VERSION;
    manifest["format"] = PACKAGE_FORMAT_NAME;
    manifest["created"] = format_iso_datetime(current_local_datetime());
    manifest["source_backup"] = std::move(source);
    manifest["selected_conversations"] = std::move(selected);
    // Counts the files copied, not those found: with 40 found and 38 copied this is 38. The counts
    // inside the conversations come from the parser and can therefore add up differently.
    manifest["attachment_count"] = included_hashes.size();
    // A braced list of pairs that each begin with a string is read as an object, so this gives one
    // key with the digest as its value.
    manifest["checksums"] = ordered_json{{"sms_db_sha256", digest}};
    return manifest;
}

}  // namespace dur_id_ave
