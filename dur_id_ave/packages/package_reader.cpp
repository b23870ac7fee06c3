/*
 * Recognises package files, lists them with facts from their manifests, and unpacks one into a
 * folder. Opening checks the name and key members, then judges the declared sizes before anything
 * is written. Members are next inflated under temporary names with their bytes recounted, and the
 * manifest and database digest are checked on those waiting files before they are renamed into
 * place. An ExtractionJournal follows these steps so that a failure can be undone. Listing reads
 * just the manifest inside each ZIP, writes nothing, and logs a file it cannot read instead of
 * stopping.
 */
#include "dur_id_ave/packages/package_reader.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/packages/package_format.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// These archives are opened read-only, so discarding is simply the way to close them.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipFileClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileClose>;

// A file descriptor closed when the holder goes.
class Fd {
public:
    // A value of -1 means that nothing is held. Moving leaves -1 behind, so one descriptor has one
    // owner and is closed once.
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        // Without this test a self-move would close the descriptor and then keep its stale number.
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    // Gives the descriptor up unclosed, so that a caller can close it and look at the result, as
    // extract_member does.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Reads errno, so it has to follow the failed call before another call can change that value.
[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Opens a ZIP for reading; the error names why it is not one.
ZipPtr open_zip(const fs::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (!archive) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string message = zip_error_strerror(&error);
        zip_error_fini(&error);
        throw std::runtime_error(message);
    }
    return ZipPtr(archive);
}

// Members without a readable name are left out, so a position in this list is not a member index.
// A count of -1 gives an empty list.
std::vector<std::string> member_names(zip_t* archive) {
    std::vector<std::string> names;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS)) names.push_back(name);
    }
    return names;
}

// ZIPs made on Unix keep the file mode in the upper 16 bits of the external attributes. For
// example, 0xA1FF0000 shifted by 16 is 0xA1FF, whose type bits 0xA000 mark a symbolic link.
// Attributes from another system are not read as a mode.
bool is_link_member(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    if (opsys != ZIP_OPSYS_UNIX) return false;
    return S_ISLNK(static_cast<mode_t>(attributes >> 16));
}

// Empty parts are kept: "a//b" gives "a", "", "b", and "a/" gives "a", "". Even an empty text
// gives one part, so callers may subtract one from the size without wrapping.
std::vector<std::string> split_components(const std::string& relative) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= relative.size()) {
        const auto slash = relative.find('/', start);
        const auto end = slash == std::string::npos ? relative.size() : slash;
        parts.push_back(relative.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Whether `inflated` bytes from `packed` ones go beyond `ratio` to one; the first `exempt`
// bytes never do.
bool beyond_ratio(std::uint64_t inflated, std::uint64_t packed, std::uint64_t ratio, std::uint64_t exempt) {
    // Dividing avoids the overflow that packed times ratio could cause. With ratio 100 and 10
    // packed bytes, 1000 bytes pass (quotient 10, no remainder) and 1001 do not. A ratio of zero
    // switches the test off.
    if (inflated <= exempt || ratio == 0) return false;
    const std::uint64_t whole = inflated / ratio;
    return packed < whole || (packed == whole && inflated % ratio != 0);
}

// Joins just the first `count` parts, which must not exceed the number present: "a", "b", "c" with
// 2 gives "a/b", and 0 gives an empty text.
std::string join_components(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += components[i];
    }
    return out;
}

// Takes the low 16 bits of each of four draws, four bits per character, which makes 16 hexadecimal
// digits.
std::string random_token() {
    std::random_device device;
    std::string token;
    static const char* const hex = "0123456789abcdef";
    for (int i = 0; i < 4; ++i) {
        const auto v = device();
        for (int k = 0; k < 4; ++k) token.push_back(hex[(v >> (4 * k)) & 0xF]);
    }
    return token;
}

// What one extraction has written into its folder, so that a failure takes back exactly that:
// the folders it made and its members, which wait under temporary names until every member and
// the manifest have been read, so that no file already in the folder is replaced before then.
class ExtractionJournal {
public:
    // The descriptor is borrowed, not owned: it has to stay open for as long as commit or
    // roll_back may run.
    explicit ExtractionJournal(int root_fd) : root_fd_(root_fd), token_(random_token()) {}
    ExtractionJournal(const ExtractionJournal&) = delete;
    ExtractionJournal& operator=(const ExtractionJournal&) = delete;

    // Meant for folders this extraction really made, reported outermost first; roll_back relies on
    // that order when it walks the list backwards.
    void folder_created(std::string relative) { folders_.push_back(std::move(relative)); }
    // A name, in the folder of the member, that no member of a package can be expected to have.
    std::string temporary_leaf() { return ".obrinth-part-" + token_ + "-" + std::to_string(files_.size()); }
    // The list's length numbers the next temporary name, so each file is recorded before another
    // name is asked for; otherwise the same name would come up twice.
    void staged(std::string temporary, std::string final) { files_.push_back({std::move(temporary), std::move(final), false}); }
    // Where the member that goes to `final` waits, relative to the folder; empty when none does.
    std::string staged_path_of(const std::string& final) const {
        // Final paths are unique because duplicate members are refused beforehand, so the first
        // match is the only one. A skipped link member is never found here.
        for (const auto& f : files_)
            if (f.final == final) return f.temporary;
        return {};
    }
    void commit() {
        // A folder where a member's file must go would stop the renames half-way, after some
        // of the folder's files were replaced: find it before any rename.
        for (const auto& f : files_) {
            struct stat st {};
            // A link at the final name is judged as itself, not by what it points to; renaming
            // replaces the link and leaves its target alone.
            if (::fstatat(root_fd_, f.final.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
                throw std::runtime_error("cannot write " + f.final + ": a folder of that name is in the way");
        }
        // The renames are separate steps, not one atomic change. The flag set after each tells
        // roll_back whether to look for the file under its final or its temporary name.
        for (auto& f : files_) {
            if (::renameat(root_fd_, f.temporary.c_str(), root_fd_, f.final.c_str()) != 0)
                throw_errno("cannot move " + f.final + " into place");
            f.committed = true;
        }
    }
    // Runs while another error is on its way, so it cannot throw and ignores failed removals.
    // Files go first because a folder can be removed only when it is empty.
    void roll_back() noexcept {
        for (auto it = files_.rbegin(); it != files_.rend(); ++it)
            ::unlinkat(root_fd_, (it->committed ? it->final : it->temporary).c_str(), 0);
        // Innermost first; a folder that holds anything else stays.
        for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::unlinkat(root_fd_, it->c_str(), AT_REMOVEDIR);
    }

private:
    struct File {
        std::string temporary, final;
        bool committed;
    };
    int root_fd_;
    std::string token_;
    std::vector<std::string> folders_;
    std::vector<File> files_;
};

// Opens (creating when missing) the first `count` folders of `components` below the folder
// `root_fd`, never following a link, and returns the innermost one.
Fd open_folders(int root_fd, const std::vector<std::string>& components, std::size_t count, ExtractionJournal& journal) {
    // Works on a duplicate, so the caller's root stays open when this one is closed. With a count
    // of zero the duplicate itself is returned, which serves members at the top level.
    Fd current(::dup(root_fd));
    if (current.get() < 0) throw_errno("cannot open the extraction folder");
    for (std::size_t i = 0; i < count; ++i) {
        const char* name = components[i].c_str();
        // An existing folder is normal, since many members share one. EEXIST also comes back for a
        // file or link of that name; the open below then refuses it through O_DIRECTORY and
        // O_NOFOLLOW.
        if (::mkdirat(current.get(), name, 0700) == 0) {
            // The path is recorded from the root, not from the current folder, because roll_back
            // removes everything relative to the root.
            journal.folder_created(join_components(components, i + 1));
        } else if (errno != EEXIST) {
            throw_errno("cannot create folder " + components[i]);
        }
        // Each step opens one name relative to the folder already held, so replacing a parent by a
        // link in the meantime does not divert the walk.
        Fd next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) throw_errno("cannot open folder " + components[i]);
        // The move closes the outer folder, so deep paths do not pile up open descriptors.
        current = std::move(next);
    }
    return current;
}

// The two sizes are what the archive claims about itself; extract_member holds the real output
// against them.
struct Member {
    zip_uint64_t index;
    std::string name;
    std::uint64_t size;         // declared unpacked size
    std::uint64_t packed_size;  // declared packed size
};

// Counts the bytes actually inflated, for the whole package, against what it may unpack to.
struct InflationBudget {
    std::uint64_t package_bytes;  // the package file's real size
    // Held by reference, so the limits have to outlive the budget.
    const PackageLimits& limits;
    // Runs on from member to member and is never reset, which is what makes the limit on the whole
    // package work.
    std::uint64_t inflated = 0;
};

void extract_member(zip_t* archive, const Member& member, const std::string& relative, int root_fd,
                    ExtractionJournal& journal, InflationBudget& budget) {
    // `relative` has to be a non-empty result of confined_member_path: its last part becomes the
    // file and the parts before it the folders.
    const auto components = split_components(relative);
    Fd folder = open_folders(root_fd, components, components.size() - 1, journal);
    const std::string leaf = journal.temporary_leaf();
    // O_EXCL insists on a new file, so an existing file or link is never written through. Just the
    // owner may read it.
    Fd out(::openat(folder.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) throw_errno("cannot create " + relative);
    const std::string folder_path = join_components(components, components.size() - 1);
    // Recorded only once the file exists, so roll_back never removes something this extraction did
    // not make, and before any data arrives, so a partial file is covered. A member "ab/abcd"
    // waits as "ab/.obrinth-part-", the token and a number, in the folder it will finally occupy.
    journal.staged(folder_path.empty() ? leaf : folder_path + "/" + leaf, relative);

    ZipFilePtr file(zip_fopen_index(archive, member.index, 0));
    if (!file) throw std::runtime_error("cannot read member " + relative + ": " + zip_strerror(archive));
    // The checks in the loop come before the write, so a member that breaks a limit costs at most
    // one more buffer of inflation, and that buffer never reaches the disk.
    std::array<char, 1 << 16> buffer{};
    std::uint64_t written = 0;
    const PackageLimits& limits = budget.limits;
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error("cannot read member " + relative + ": " + zip_file_strerror(file.get()));
        if (n == 0) break;
        written += static_cast<std::uint64_t>(n);
        budget.inflated += static_cast<std::uint64_t>(n);
        // The refusals before extraction rest on declared sizes: hold every member to its own
        // and to the ratios, counting what actually comes out.
        if (written > member.size) throw std::runtime_error("member " + relative + " is larger than it declares");
        // This holds the member to its own packed size; the next check holds the sum of all
        // members so far to the package file. Many members can each pass the first and together
        // fail the second.
        if (beyond_ratio(written, member.packed_size, limits.max_compression_ratio, limits.ratio_exempt_bytes)) {
            throw std::runtime_error("member " + relative + " inflates beyond " +
                                     std::to_string(limits.max_compression_ratio) + " times its packed size");
        }
        if (beyond_ratio(budget.inflated, budget.package_bytes, limits.max_compression_ratio, limits.ratio_exempt_bytes)) {
            throw std::runtime_error("the package inflates beyond " + std::to_string(limits.max_compression_ratio) +
                                     " times its size");
        }
        const char* p = buffer.data();
        auto left = static_cast<std::size_t>(n);
        while (left > 0) {
            // write may accept fewer bytes than offered, so the rest is offered again; an
            // interrupted call is simply repeated.
            const ssize_t w = ::write(out.get(), p, left);
            if (w < 0) {
                if (errno == EINTR) continue;
                throw_errno("cannot write " + relative);
            }
            p += w;
            left -= static_cast<std::size_t>(w);
        }
    }
    // Some file systems report a failed write only on close, and the destructor would ignore that.
    // Releasing first keeps the destructor from closing the same number again.
    if (::close(out.release()) != 0) throw_errno("cannot write " + relative);
}

// The first member name that, confined, comes to the same path as an earlier one.
std::optional<std::string> duplicate_member(zip_t* archive) {
    // Compares the paths the members would really be written to: "a/b" and "./a//b" count as
    // duplicates, and so do a file "a" and a folder entry "a/".
    std::unordered_set<std::string> seen;
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
        if (!name) continue;
        std::string confined = confined_member_path(name);
        // Names that reduce to nothing are skipped during extraction too, so several of them do
        // not clash.
        if (confined.empty()) continue;
        if (!seen.insert(confined).second) return confined;
    }
    return std::nullopt;
}

[[noreturn]] void throw_duplicate(const std::string& name) {
    throw std::runtime_error("the package holds two members named " + name);
}

ordered_json read_manifest_file(const fs::path& file);

// Changes ASCII letters only and so does not depend on the locale. It makes the letter case of the
// recorded digest irrelevant to the comparison.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The package carries the digest of its messages database as it was made: a database replaced
// or altered since must not be converted and certified as that package's.
void check_recorded_digest(const ordered_json& manifest, const fs::path& target, const std::string& staged_messages,
                           const fs::path& package_path) {
    const auto checksums = manifest.find("checksums");
    if (checksums == manifest.end()) return;  // a package made without digests: nothing to compare
    // When "checksums" is not an object, the end iterator is just a placeholder; the tests below
    // look at the type first and never dereference it.
    const auto recorded = checksums->is_object() ? checksums->find("sms_db_sha256") : checksums->end();
    if (checksums->is_object() && recorded == checksums->end()) return;
    // Only an absent entry counts as not recorded. A null, a number or a list in its place leads
    // to refusal, so damaging the entry does not switch the check off.
    if (!checksums->is_object() || !recorded->is_string()) {
        throw InvalidPackageError("The package's recorded digest of its messages database is not readable, so the "
                                  "database cannot be checked. It is not opened: " + package_path.string());
    }
    const std::string expected = lower_ascii(recorded->get<std::string>());
    // A missing database counts as an empty digest. An empty recorded digest therefore matches a
    // package without a database, while an empty one on just one side is a mismatch and selects
    // the reason given below.
    const std::string found = staged_messages.empty() ? std::string() : compute_file_hash(target / staged_messages, "sha256");
    if (found == expected) return;
    std::string why;
    if (expected.empty()) {
        why = "it holds a messages database, but none was there when the package was made";
    } else if (found.empty()) {
        why = "its messages database is missing";
    } else {
        why = "its messages database has SHA-256 " + found + ", not " + expected + " as recorded when it was made";
    }
    throw InvalidPackageError("The package has been changed since it was made: " + why + ". It is not opened: " +
                              package_path.string());
}

// Extracts every member into `target`, confined to it, and gives the parsed manifest; refuses
// the package as a whole when it goes beyond the limits or the free space. On failure nothing
// of what this extraction wrote stays in `target`.
ordered_json extract_confined(const fs::path& package_path, const fs::path& target, const PackageLimits& limits) {
    // The order matters: member count, declared sizes, duplicates, free space and ratios are all
    // judged from the archive's directory and file facts. Until those pass, nothing is created in
    // the target, so these refusals need no undoing.
    ZipPtr archive = open_zip(package_path);
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) throw std::runtime_error("cannot list the package's members");
    if (static_cast<std::uint64_t>(count) > limits.max_members) {
        throw std::runtime_error("the package holds " + std::to_string(count) + " members, more than the limit of " +
                                 std::to_string(limits.max_members));
    }

    std::vector<Member> members;
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_GUESS, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
            !(st.valid & ZIP_STAT_SIZE) || !(st.valid & ZIP_STAT_COMP_SIZE)) {
            throw std::runtime_error("cannot read the package's member list: " + std::string(zip_strerror(archive.get())));
        }
        // Compares with the room left instead of adding first, because a huge declared size could
        // wrap the sum. With a limit of 100 and 70 already counted, a member of 40 is refused
        // since 40 exceeds 30.
        if (st.size > limits.max_total_bytes - std::min(total, limits.max_total_bytes)) {
            throw std::runtime_error("the package would unpack to more than the limit of " +
                                     std::to_string(limits.max_total_bytes) + " bytes");
        }
        total += st.size;
        members.push_back({index, st.name, st.size, st.comp_size});
    }
    // Two members of one name: which one the reader would see is a matter of order.
    if (auto name = duplicate_member(archive.get())) throw_duplicate(*name);

    // Members are created, renamed and removed relative to this descriptor. It is declared before
    // the journal and therefore outlives it.
    Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw_errno("cannot open " + target.string());
    struct statvfs space {};
    if (::fstatvfs(root.get(), &space) != 0) throw_errno("cannot read the free space of " + target.string());
    // f_bavail counts the blocks an ordinary user may still take, in units of f_frsize: 1000
    // blocks of 4096 bytes are 4096000 bytes. The cast keeps the product in 64 bits.
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    // An early refusal, not a reservation: the disk can still fill up later, in which case a write
    // fails and the journal takes the files back.
    if (total > free_bytes) {
        throw std::runtime_error("the package would unpack to " + std::to_string(total) + " bytes, more than the " +
                                 std::to_string(free_bytes) + " bytes free in " + target.string());
    }
    for (const auto& member : members) {
        if (beyond_ratio(member.size, member.packed_size, limits.max_compression_ratio, limits.ratio_exempt_bytes)) {
            throw std::runtime_error("member " + member.name + " would inflate to " + std::to_string(member.size) +
                                     " bytes, more than " + std::to_string(limits.max_compression_ratio) +
                                     " times its packed size of " + std::to_string(member.packed_size) + " bytes");
        }
    }
    // The file's real size, not the members' packed sizes: members may share their packed bytes.
    struct stat package_stat {};
    // For example, two entries that point at the same 1 MB of packed data declare 2 MB packed
    // between them, but the file holds that data once. The ratio is measured against what is
    // really there.
    if (::stat(package_path.c_str(), &package_stat) != 0) throw_errno("cannot read " + package_path.string());
    const auto package_bytes = static_cast<std::uint64_t>(package_stat.st_size);
    if (beyond_ratio(total, package_bytes, limits.max_compression_ratio, limits.ratio_exempt_bytes)) {
        throw std::runtime_error("the package would inflate to " + std::to_string(total) + " bytes, more than " +
                                 std::to_string(limits.max_compression_ratio) + " times its size of " +
                                 std::to_string(package_bytes) + " bytes");
    }

    // Stands outside the try block so that the handler below can still reach it.
    ExtractionJournal journal(root.get());
    InflationBudget budget{package_bytes, limits};
    try {
        for (const auto& member : members) {
            // A link is passed over with a warning and does not fail the package. If the manifest
            // itself is a link, it counts as missing further down.
            if (is_link_member(archive.get(), member.index)) {
                get_logger()->warn("Skipped link member in package: " + member.name);
                continue;
            }
            const std::string relative = confined_member_path(member.name);
            if (relative.empty()) continue;
            // The confined path has lost its trailing separator, so a folder entry can be told
            // only from the original name. That name is not empty here, since an empty one gives
            // an empty path.
            const char last = member.name.back();
            if (last == '/' || last == '\\') {
                const auto components = split_components(relative);
                // The returned descriptor is closed at once; the call is made for the folders it
                // creates, so empty folders of the package appear as well.
                open_folders(root.get(), components, components.size(), journal);
                continue;
            }
            extract_member(archive.get(), member, relative, root.get(), journal, budget);
        }
        // Nothing has its final name yet, so the manifest and the database are both read from
        // where they wait.
        const std::string manifest = journal.staged_path_of(PACKAGE_MANIFEST_JSON);
        if (manifest.empty()) throw std::runtime_error(std::string(PACKAGE_MANIFEST_JSON) + " is missing from the package");
        ordered_json parsed = read_manifest_file(target / manifest);
        check_recorded_digest(parsed, target, journal.staged_path_of(package_member_path(MESSAGES_DB_HASH)), package_path);
        // Comes last, because from here on files already in the target may be replaced. Every
        // check that can refuse the package has run by then.
        journal.commit();
        return parsed;
    } catch (...) {
        journal.roll_back();
        throw;
    }
}

ordered_json read_manifest_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
    // Text that is not JSON, including an empty file, throws here; extract_confined then rolls
    // everything back.
    ordered_json manifest = ordered_json::parse(text);
    // A list or a bare number is valid JSON but has no keys for later steps to look up.
    if (!manifest.is_object()) throw std::runtime_error("manifest.json is not a JSON object");
    return manifest;
}

// A date the manifest gives that lies outside any time a phone backup can have been made is no
// date to print (a footer reading "Dec 31, 9999"): it is dropped and said in the log.
void drop_implausible_dates(ordered_json& manifest, const fs::path& package_path) {
    // An implausible date is set to null, not erased, so the key stays in place. Absent and
    // non-text values are left as they are, and a "source_backup" that is no object is passed
    // over.
    auto drop = [&](ordered_json& object, const char* key, const std::string& shown) {
        if (!object.is_object()) return;
        auto it = object.find(key);
        if (it == object.end() || !it->is_string() || plausible_manifest_date(it->get<std::string>())) return;
        get_logger()->warn("The package's " + shown + " " + it->get<std::string>() + " lies outside " +
                           std::to_string(MANIFEST_FIRST_YEAR) + "-" + std::to_string(MANIFEST_LAST_YEAR) +
                           " and is not shown as a date: " + package_path.string());
        *it = nullptr;
    };
    drop(manifest, "created", "creation date");
    if (auto source = manifest.find("source_backup"); source != manifest.end()) drop(*source, "backup_date", "backup date");
}

fs::path home_folder() {
    // An empty HOME counts as unset and falls through to the user database.
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return fs::path(pw->pw_dir);
    throw std::runtime_error("cannot determine the user's home folder");
}

// The match is case-sensitive, whereas is_obrinth_package folds ASCII letters before comparing.
bool has_package_name(const std::string& name) {
    const std::string suffix = PACKAGE_EXTENSION;
    if (name.size() < suffix.size()) return false;
    return name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A text field of the manifest: absent gives the fallback, null gives none, anything but text is
// a malformed manifest.
std::optional<std::string> text_field(const ordered_json& object, const char* key,
                                      const std::optional<std::string>& fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_null()) return std::nullopt;
    if (!it->is_string()) throw std::runtime_error(std::string("malformed manifest: ") + key + " is not a text");
    return it->get<std::string>();
}

// The package's record, or none when the archive holds no "manifest.json".
std::optional<PackageInfo> read_package_info(const fs::path& file) {
    ZipPtr archive = open_zip(file);
    // Looks for the exact top-level name. No such member means some other ZIP and gives no record,
    // while a damaged package throws; find_obrinth_packages treats the two differently.
    const zip_int64_t index = zip_name_locate(archive.get(), PACKAGE_MANIFEST_JSON, ZIP_FL_ENC_GUESS);
    if (index < 0) return std::nullopt;
    // Opening refuses such a package; the list must not offer it.
    if (auto name = duplicate_member(archive.get())) throw_duplicate(*name);

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
        throw std::runtime_error(zip_strerror(archive.get()));
    // The declared size decides how much memory is reserved below, so it is bounded first.
    if (st.size > MAX_PACKAGE_MANIFEST_BYTES) {
        throw std::runtime_error("manifest.json is larger than " + std::to_string(MAX_PACKAGE_MANIFEST_BYTES) + " bytes");
    }
    ZipFilePtr member(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(index), 0));
    if (!member) throw std::runtime_error(zip_strerror(archive.get()));
    std::string text(static_cast<std::size_t>(st.size), '\0');
    std::size_t got = 0;
    // One read may return less than was asked for, so reading goes on until the buffer is full or
    // the data ends. The buffer's size caps the total whatever the member holds.
    while (got < text.size()) {
        const zip_int64_t n = zip_fread(member.get(), text.data() + got, text.size() - got);
        if (n < 0) throw std::runtime_error(zip_file_strerror(member.get()));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // If the data ended early, the unused zero bytes are cut off so that the parser sees only what
    // was read.
    text.resize(got);

    const ordered_json manifest = ordered_json::parse(text);
    if (!manifest.is_object()) throw std::runtime_error("malformed manifest: not a JSON object");
    // Stands in for an absent "source_backup", so the lookups below need no special case and
    // return their fallbacks. It has to live as long as the pointer to it.
    const ordered_json empty = ordered_json::object();
    const ordered_json* source = &empty;
    if (auto it = manifest.find("source_backup"); it != manifest.end()) {
        if (!it->is_object()) throw std::runtime_error("malformed manifest: source_backup is not an object");
        source = &*it;
    }

    PackageInfo info;
    info.path = file;
    info.name = file.stem().string();
    // An absent name shows as "Unknown Device", whereas an explicit null leaves the field without
    // a value.
    info.device_name = text_field(*source, "device_name", std::string("Unknown Device"));
    info.ios_version = text_field(*source, "ios_version", std::string());
    info.created = text_field(manifest, "created", std::nullopt);
    // Uses the same test as drop_implausible_dates, so a date hidden after opening is not shown in
    // the list either.
    if (info.created && !plausible_manifest_date(*info.created)) info.created = std::nullopt;
    if (auto it = manifest.find("selected_conversations"); it != manifest.end()) {
        if (!it->is_array()) throw std::runtime_error("malformed manifest: selected_conversations is not a list");
        // Counts the entries without looking at them; when the list is absent, the field keeps its
        // initial value.
        info.conversation_count = static_cast<std::int64_t>(it->size());
    }
    // Null means that the count is unknown. An integer above INT64_MAX is refused because it would
    // not fit the signed field, and so is a fraction or a value such as 2.0.
    if (auto it = manifest.find("attachment_count"); it != manifest.end()) {
        if (it->is_null()) {
            info.attachment_count = std::nullopt;
        } else if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<std::uint64_t>() > INT64_MAX)) {
            info.attachment_count = it->get<std::int64_t>();
        } else {
            throw std::runtime_error("malformed manifest: attachment_count is not a whole number");
        }
    }
    return info;
}

}  // namespace

// Judges only the year, and only in a text that starts like a date. "2024-03-05" is tested by its
// year 2024 and "12024-01-01" fails at the fifth digit, while "March 5" counts as plausible
// because it gives no year to judge.
bool plausible_manifest_date(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;  // a year of more than four digits
    std::size_t digits = 0;
    int year = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        if (digits >= 4) return false;
        year = year * 10 + (text[digits] - '0');
        ++digits;
    }
    if (digits < 4 || digits >= text.size() || text[digits] != '-') return true;  // no date: the readers refuse it
    return year >= MANIFEST_FIRST_YEAR && year <= MANIFEST_LAST_YEAR;
}

// Makes any member name relative by dropping parts, not by resolving them: "a/../b" becomes "a/b",
// not "b". "C:\Users\..\x.txt" becomes "Users/x.txt". The result may be empty, and callers skip
// such a member.
std::string confined_member_path(std::string_view member_name) {
    std::string name(member_name);
    // Backslashes are turned first, so that ".." between them is recognised as a part of its own.
    std::replace(name.begin(), name.end(), '\\', '/');
    const auto is_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (name.size() >= 2 && name[1] == ':' && is_letter(name[0])) name.erase(0, 2);
    std::string out;
    for (const auto& part : split_components(name)) {
        if (part.empty() || part == "." || part == "..") continue;
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Runs the cheap tests on name and file type before opening the archive. A file that is no
// readable ZIP gives false, not an error.
bool is_obrinth_package(const fs::path& path) {
    std::string suffix = path.extension().string();
    std::transform(suffix.begin(), suffix.end(), suffix.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (suffix != PACKAGE_EXTENSION) return false;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return false;
    int code = 0;
    ZipPtr archive(zip_open(path.c_str(), ZIP_RDONLY, &code));
    if (!archive) return false;
    const auto names = member_names(archive.get());
    // Compares whole member names, so both manifests have to lie at the top level; one inside a
    // folder does not count.
    const auto has = [&](const char* wanted) { return std::find(names.begin(), names.end(), wanted) != names.end(); };
    return has(PACKAGE_MANIFEST_JSON) && has(PACKAGE_MANIFEST_PLIST) && !duplicate_member(archive.get());
}

OpenedPackage open_obrinth_package(const fs::path& package_path, const std::optional<fs::path>& extract_to,
                                   const PackageLimits& limits) {
    // Comes before any folder is made, so a file that is no package leaves nothing behind.
    if (!is_obrinth_package(package_path))
        throw InvalidPackageError("Not a valid .obrinth package: " + package_path.string());

    // An empty path is treated like no path, which keeps members from being unpacked into the
    // current folder by accident.
    const bool temporary = !extract_to || extract_to->empty();
    fs::path target;
    if (temporary) {
        target = make_private_temp_dir(PACKAGE_TEMP_PREFIX);
    } else {
        target = *extract_to;
        fs::create_directories(target);
    }
    // For a folder the caller named, cleanup does nothing, so it can be called without asking
    // which kind it is and never deletes the caller's folder.
    std::function<void()> cleanup = [] {};
    if (temporary) {
        // The path is captured by value because the function travels in the result and runs after
        // this call has returned. Errors during removal are swallowed.
        cleanup = [target] {
            std::error_code ec;
            fs::remove_all(target, ec);
        };
    }

    try {
        OpenedPackage opened;
        // When this throws, the journal has already taken back what it wrote; the handlers below
        // just remove the temporary folder itself.
        opened.metadata = extract_confined(package_path, target, limits);
        drop_implausible_dates(opened.metadata, package_path);
        get_logger()->info("Extracted .obrinth package to " + target.string());
        opened.path = target;
        opened.cleanup = cleanup;
        opened.is_package = true;
        opened.package_source = package_path;
        return opened;
    } catch (const InvalidPackageError&) {
        // This handler stands before the general one so that the refusal reaches the caller with
        // its own type and text, not wrapped as an extraction failure.
        if (temporary) cleanup();
        throw;
    } catch (const std::exception& e) {
        if (temporary) cleanup();
        // The original exception stays nested inside the new one, so a caller can still get at the
        // cause.
        std::throw_with_nested(PackageExtractionError(std::string("Failed to extract package: ") + e.what()));
    }
}

std::vector<PackageInfo> find_obrinth_packages(const std::optional<std::vector<fs::path>>& search_paths) {
    std::vector<fs::path> folders;
    // Given folders replace the usual ones completely; an empty list therefore searches nowhere.
    if (search_paths) {
        folders = *search_paths;
    } else {
        const fs::path home = home_folder();
        folders = {home / "Downloads", home / "Desktop", home / "Documents"};
        for (auto& location : get_backup_locations()) folders.push_back(std::move(location));
    }

    std::vector<PackageInfo> packages;
    for (const auto& folder : folders) {
        std::error_code ec;
        // A folder that is missing or cannot be listed is passed over, since not every machine has
        // all of the usual ones. Subfolders are not searched.
        if (!fs::exists(folder, ec)) continue;
        fs::directory_iterator it(folder, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path file = it->path();
            if (!has_package_name(file.filename().string())) continue;
            // A separate error code keeps a failed look at one file from being taken for a failure
            // of the listing.
            std::error_code probe;
            if (!fs::is_regular_file(file, probe)) continue;
            // One damaged package costs a log line and its own place in the list; the rest are
            // still read.
            try {
                // A ZIP without a manifest is some other file that happens to carry the extension.
                if (auto info = read_package_info(file)) packages.push_back(std::move(*info));
            } catch (const std::exception& e) {
                get_logger()->warn("Could not read package " + file.string() + ": " + e.what());
            }
        }
    }

    // Newest first by comparing texts, which works because dates of the form "YYYY-MM-DDTHH:MM:SS"
    // sort by time: "2024-03-05T10:00:00" comes before "2023-12-31T23:59:59". A package without a
    // date compares as empty and goes last, and equal ones stay in the order found.
    std::stable_sort(packages.begin(), packages.end(), [](const PackageInfo& a, const PackageInfo& b) {
        return a.created.value_or("") > b.created.value_or("");
    });
    return packages;
}

}  // namespace dur_id_ave
