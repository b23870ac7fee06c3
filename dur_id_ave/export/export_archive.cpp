#include "dur_id_ave/export/export_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "dur_id_ave/core/ordered_work.hpp"
#include "platform/processor_turns.hpp"
#include "platform/temp_files.hpp"

namespace dur_id_ave {

namespace fs = std::filesystem;

namespace {

std::vector<fs::path> files_under(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return out;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

struct ZipCloser {
    zip_t* archive = nullptr;
    ~ZipCloser() {
        if (archive) zip_discard(archive);
    }
};

int stop_requested(zip_t*, void* state) {
    return static_cast<std::stop_token*>(state)->stop_requested() ? 1 : 0;
}

// libzip writes a new archive through this source into a file that has no name until the
// archive is complete (see platform/temp_files.hpp), so that a stopped or killed run leaves no
// half-written archive and no temporary file beside it. libzip's own file source would write to a
// named temporary file beside the archive.
class UnnamedArchive {
public:
    explicit UnnamedArchive(const fs::path& target) : file_(target, 0666) { zip_error_init(&error_); }
    ~UnnamedArchive() { zip_error_fini(&error_); }
    UnnamedArchive(const UnnamedArchive&) = delete;
    UnnamedArchive& operator=(const UnnamedArchive&) = delete;

    obrinth_platform::PendingFile& file() { return file_; }
    bool committed() const { return committed_; }

    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<UnnamedArchive*>(state)->command(data, len, cmd);
    }

private:
    zip_int64_t fail(int zip_error, int system_error) {
        zip_error_set(&error_, zip_error, system_error);
        return -1;
    }
    zip_int64_t seek(zip_uint64_t& position, void* data, zip_uint64_t len) {
        const zip_int64_t to = zip_source_seek_compute_offset(position, size_, data, len, &error_);
        if (to < 0) return -1;
        position = static_cast<zip_uint64_t>(to);
        return 0;
    }
    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                return ZIP_SOURCE_SUPPORTS_WRITABLE;
            case ZIP_SOURCE_STAT:
                // A new archive: there is none to read yet.
                if (!written_) return fail(ZIP_ER_READ, ENOENT);
                if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
                zip_stat_init(static_cast<zip_stat_t*>(data));
                static_cast<zip_stat_t*>(data)->size = size_;
                static_cast<zip_stat_t*>(data)->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_OPEN:
                read_at_ = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                const ssize_t n = ::pread(file_.fd(), data, len, static_cast<off_t>(read_at_));
                if (n < 0) return fail(ZIP_ER_READ, errno);
                read_at_ += static_cast<zip_uint64_t>(n);
                return n;
            }
            case ZIP_SOURCE_SEEK:
                return seek(read_at_, data, len);
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(read_at_);
            case ZIP_SOURCE_CLOSE:
            case ZIP_SOURCE_FREE:
                return 0;
            case ZIP_SOURCE_BEGIN_WRITE:
                if (::ftruncate(file_.fd(), 0) != 0) return fail(ZIP_ER_WRITE, errno);
                write_at_ = size_ = 0;
                written_ = true;
                return 0;
            case ZIP_SOURCE_WRITE: {
                const char* bytes = static_cast<const char*>(data);
                for (zip_uint64_t done = 0; done < len;) {
                    const ssize_t n = ::pwrite(file_.fd(), bytes + done, len - done, static_cast<off_t>(write_at_));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) return fail(ZIP_ER_WRITE, n < 0 ? errno : EIO);
                    done += static_cast<zip_uint64_t>(n);
                    write_at_ += static_cast<zip_uint64_t>(n);
                }
                size_ = std::max(size_, write_at_);
                return static_cast<zip_int64_t>(len);
            }
            case ZIP_SOURCE_SEEK_WRITE:
                return seek(write_at_, data, len);
            case ZIP_SOURCE_TELL_WRITE:
                return static_cast<zip_int64_t>(write_at_);
            case ZIP_SOURCE_COMMIT_WRITE:
                if (obrinth_platform::sync_to_disk(file_.fd()) != 0) return fail(ZIP_ER_WRITE, errno);
                committed_ = true;
                return 0;
            case ZIP_SOURCE_ROLLBACK_WRITE:
                committed_ = false;
                return 0;
            case ZIP_SOURCE_REMOVE:
                committed_ = false;
                return 0;
            default:
                return fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    obrinth_platform::PendingFile file_;
    zip_error_t error_;
    zip_uint64_t read_at_ = 0;
    zip_uint64_t write_at_ = 0;
    zip_uint64_t size_ = 0;
    bool written_ = false;
    bool committed_ = false;
};

struct Member {
    fs::path source;
    std::string name;
};

// What libzip makes of ZIP_CM_DEFLATE with flags 0, the archive format its readers know: zlib at
// its best compression, the largest memory level, a raw stream with a 32 KiB window, and the
// "maximum compression" setting in bits 1-2 of the general purpose flags. Members deflated here
// with these settings are the bytes libzip would have written itself.
constexpr int DEFLATE_LEVEL = Z_BEST_COMPRESSION;
constexpr int DEFLATE_MEM_LEVEL = MAX_MEM_LEVEL;
constexpr zip_uint16_t DEFLATE_LEVEL_BITS = 1u << 1;
constexpr zip_uint16_t DEFLATE_LEVEL_MASK = 3u << 1;

// Members up to this size are deflated whole on the worker threads, ahead of libzip; larger
// ones (long videos) are deflated by libzip as it reads them, so that none is held whole.
constexpr std::uintmax_t DEFLATED_AHEAD_MAX = 8u << 20;
// The bytes the members deflated ahead may hold at once, read and deflated: room for a member of
// the largest size deflated ahead on each thread, so that a run of large members (PDFs full of
// pictures) keeps every thread busy, and at least 32 MiB.
std::uintmax_t deflated_ahead_budget(unsigned workers) {
    return std::max<std::uintmax_t>(32u << 20, std::uintmax_t{workers} * DEFLATED_AHEAD_MAX);
}

// One member deflated ahead: its compressed bytes and what the archive records of its file.
struct DeflatedMember {
    std::string bytes;
    zip_uint64_t size = 0;
    zip_uint32_t crc = 0;
    std::time_t mtime = 0;
    zip_uint32_t mode = 0;
    int zip_error = ZIP_ER_OK;  // the file could not be read: libzip's error and errno
    int system_error = 0;
};

// Reads `source` and deflates it as libzip would. The file is read in pieces (zlib's output does
// not depend on how its input is cut), so only the compressed bytes are held.
DeflatedMember deflate_member(const fs::path& source) {
    DeflatedMember out;
    const auto fail = [&](int zip_error, int system_error) {
        out.bytes.clear();
        out.zip_error = zip_error;
        out.system_error = system_error;
        return std::move(out);
    };
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    } file{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return fail(ZIP_ER_OPEN, errno);
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return fail(ZIP_ER_READ, errno);
    out.mtime = st.st_mtime;
    out.mode = static_cast<zip_uint32_t>(st.st_mode);

    struct Deflater {
        z_stream z{};
        bool ready = false;
        ~Deflater() {
            if (ready) deflateEnd(&z);
        }
    } d;
    if (deflateInit2(&d.z, DEFLATE_LEVEL, Z_DEFLATED, -MAX_WBITS, DEFLATE_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK)
        return fail(ZIP_ER_MEMORY, 0);
    d.ready = true;
    // Room for the whole stream of a file of this size; more only if it grows while it is read.
    out.bytes.resize(deflateBound(&d.z, static_cast<uLong>(st.st_size)));
    std::vector<Bytef> piece(64 * 1024);
    uLong crc = crc32_z(0, nullptr, 0);
    for (bool end = false; !end;) {
        const ssize_t n = ::read(file.fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(ZIP_ER_READ, errno);
        end = n == 0;
        crc = crc32_z(crc, piece.data(), static_cast<std::size_t>(n));
        out.size += static_cast<zip_uint64_t>(n);
        d.z.next_in = piece.data();
        d.z.avail_in = static_cast<uInt>(n);
        int result = Z_OK;
        do {
            if (d.z.total_out == out.bytes.size()) out.bytes.resize(out.bytes.size() + piece.size());
            d.z.next_out = reinterpret_cast<Bytef*>(out.bytes.data()) + d.z.total_out;
            d.z.avail_out = static_cast<uInt>(out.bytes.size() - d.z.total_out);
            result = deflate(&d.z, end ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR) return fail(ZIP_ER_ZLIB, result);
        } while (end ? result != Z_STREAM_END : d.z.avail_out == 0);
    }
    out.crc = static_cast<zip_uint32_t>(crc);
    out.bytes.resize(d.z.total_out);
    return out;
}

// Deflates the members on `workers` threads ahead of libzip, in member order, while libzip takes
// them one after another; with one worker each is deflated when libzip asks for it. Holds at
// most deflated_ahead_budget() bytes of members not yet taken (or one member, when it alone is
// more). A stop request ends the waiting and the deflating.
class MembersAhead {
public:
    MembersAhead(const std::vector<Member>& members, unsigned workers, std::stop_token stop)
        : members_(members), slots_(members.size()), stop_(std::move(stop)), budget_(deflated_ahead_budget(workers)) {
        for (std::size_t i = 0; i < members.size(); ++i) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(members[i].source, ec);
            // One whose size cannot be read is read here, where its error is told as libzip's.
            slots_[i].ahead = ec || size <= DEFLATED_AHEAD_MAX;
            slots_[i].cost = (ec ? 0 : size) + 4096;
        }
        if (workers > 1) {
            for (unsigned w = 0; w < workers; ++w) threads_.emplace_back([this] { work(); });
        }
    }
    ~MembersAhead() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        threads_.clear();  // joined
    }
    MembersAhead(const MembersAhead&) = delete;
    MembersAhead& operator=(const MembersAhead&) = delete;

    // Whether member i is deflated here (else libzip deflates it from its file).
    bool ahead(std::size_t i) const { return slots_[i].ahead; }

    // Member i, once deflated; nullptr when a stop request came first.
    const DeflatedMember* wait(std::size_t i) {
        std::unique_lock lock(mutex_);
        if (threads_.empty()) {
            if (!slots_[i].done) {
                lock.unlock();
                if (stop_.stop_requested()) return nullptr;
                DeflatedMember made = deflate_member(members_[i].source);
                lock.lock();
                slots_[i].member = std::move(made);
                slots_[i].done = true;
            }
            return &slots_[i].member;
        }
        if (!changed_.wait(lock, stop_, [&] { return slots_[i].done; })) return nullptr;
        return &slots_[i].member;
    }

    // libzip has copied member i: its bytes are dropped (what the archive records of it stays).
    void taken(std::size_t i) {
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[i];
            held_ -= slot.held;
            slot.held = 0;
            std::string().swap(slot.member.bytes);
        }
        changed_.notify_all();
    }

private:
    struct Slot {
        bool ahead = false;
        bool done = false;
        std::uintmax_t cost = 0;  // while it is read and deflated
        std::uintmax_t held = 0;  // counted in held_
        DeflatedMember member;
    };

    void work() {
        std::unique_lock lock(mutex_);
        // Nothing held is always room: the member libzip waits for is never left waiting.
        const auto room_for_next = [&] { return held_ == 0 || held_ + slots_[next_].cost <= budget_; };
        for (;;) {
            while (next_ < slots_.size() && !slots_[next_].ahead) ++next_;
            if (closing_ || stop_.stop_requested() || next_ == slots_.size()) return;
            if (!room_for_next()) {
                changed_.wait(lock, stop_, [&] { return closing_ || room_for_next(); });
                continue;
            }
            const std::size_t i = next_++;
            Slot& slot = slots_[i];
            slot.held = slot.cost;
            held_ += slot.held;
            lock.unlock();
            DeflatedMember made = deflate_member(members_[i].source);
            lock.lock();
            held_ -= slot.held;
            slot.held = made.bytes.capacity();
            held_ += slot.held;
            slot.member = std::move(made);
            slot.done = true;
            changed_.notify_all();
        }
    }

    const std::vector<Member>& members_;
    std::vector<Slot> slots_;
    std::stop_token stop_;
    std::uintmax_t budget_;
    std::mutex mutex_;
    std::condition_variable_any changed_;
    std::size_t next_ = 0;       // the next member a worker takes
    std::uintmax_t held_ = 0;    // bytes of members deflated or being deflated, not yet taken
    bool closing_ = false;
    std::vector<std::jthread> threads_;
};

// The libzip source of a member deflated ahead: its compressed bytes, said to be Deflate with the
// file's size, CRC, time and mode, so that libzip copies them unchanged.
class DeflatedSource {
public:
    DeflatedSource(MembersAhead& ahead, std::size_t index) : ahead_(ahead), index_(index) { zip_error_init(&error_); }
    ~DeflatedSource() { zip_error_fini(&error_); }
    DeflatedSource(const DeflatedSource&) = delete;
    DeflatedSource& operator=(const DeflatedSource&) = delete;

    static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        return static_cast<DeflatedSource*>(state)->command(data, len, cmd);
    }

private:
    zip_int64_t fail(int zip_error, int system_error) {
        zip_error_set(&error_, zip_error, system_error);
        return -1;
    }
    // The member, or -1 with the error set.
    const DeflatedMember* member() {
        const DeflatedMember* m = ahead_.wait(index_);
        if (!m) fail(ZIP_ER_CANCELLED, 0);
        else if (m->zip_error != ZIP_ER_OK) fail(m->zip_error, m->system_error);
        return m && m->zip_error == ZIP_ER_OK ? m : nullptr;
    }
    zip_int64_t command(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
            case ZIP_SOURCE_STAT: {
                if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
                const DeflatedMember* m = member();
                if (!m) return -1;
                auto* st = static_cast<zip_stat_t*>(data);
                zip_stat_init(st);
                st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC |
                            ZIP_STAT_MTIME | ZIP_STAT_ENCRYPTION_METHOD;
                st->size = m->size;
                st->comp_size = compressed_size_;
                if (!copied_) st->comp_size = m->bytes.size();
                st->comp_method = ZIP_CM_DEFLATE;
                st->encryption_method = ZIP_EM_NONE;
                st->crc = m->crc;
                st->mtime = m->mtime;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
                if (len < sizeof(zip_file_attributes_t)) return fail(ZIP_ER_INVAL, 0);
                const DeflatedMember* m = member();
                if (!m) return -1;
                auto* attributes = static_cast<zip_file_attributes_t*>(data);
                zip_file_attributes_init(attributes);
                attributes->valid = ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES |
                                    ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
                attributes->host_system = ZIP_OPSYS_UNIX;
                attributes->external_file_attributes = (m->mode & 0xffffu) << 16;
                attributes->general_purpose_bit_flags = DEFLATE_LEVEL_BITS;
                attributes->general_purpose_bit_mask = DEFLATE_LEVEL_MASK;
                return sizeof(zip_file_attributes_t);
            }
            case ZIP_SOURCE_OPEN:
                if (!member()) return -1;
                read_at_ = 0;
                return 0;
            case ZIP_SOURCE_READ: {
                const DeflatedMember* m = member();
                if (!m) return -1;
                const std::size_t n = static_cast<std::size_t>(std::min<zip_uint64_t>(len, m->bytes.size() - read_at_));
                std::memcpy(data, m->bytes.data() + read_at_, n);
                read_at_ += n;
                return static_cast<zip_int64_t>(n);
            }
            case ZIP_SOURCE_CLOSE:
                if (const DeflatedMember* m = ahead_.wait(index_); m && !copied_) {
                    compressed_size_ = m->bytes.size();
                    copied_ = true;
                    ahead_.taken(index_);
                }
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&error_, data, len);
            case ZIP_SOURCE_FREE:
                return 0;
            default:
                return fail(ZIP_ER_OPNOTSUPP, 0);
        }
    }

    MembersAhead& ahead_;
    std::size_t index_;
    zip_error_t error_;
    std::size_t read_at_ = 0;
    zip_uint64_t compressed_size_ = 0;  // once copied and its bytes dropped
    bool copied_ = false;
};

// Reads the archive back: every member there, in order, with the size of its source.
void check_archive(const fs::path& path, const std::vector<Member>& members) {
    int error = 0;
    ZipCloser reader{zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error)};
    if (!reader.archive) {
        zip_error_t err;
        zip_error_init_with_code(&err, error);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw ExportArchiveError("the archive written does not read back: " + text);
    }
    if (zip_get_num_entries(reader.archive, 0) != static_cast<zip_int64_t>(members.size()))
        throw ExportArchiveError("the archive written lacks members");
    for (std::size_t i = 0; i < members.size(); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(reader.archive, i, 0, &st) != 0 || !st.name || members[i].name != st.name)
            throw ExportArchiveError("the archive written lacks " + members[i].name);
        std::error_code ec;
        const auto size = fs::file_size(members[i].source, ec);
        if (ec || !(st.valid & ZIP_STAT_SIZE) || st.size != size)
            throw ExportArchiveError("the archive's copy of " + members[i].name + " differs from the file");
    }
}

}  // namespace

MediaSnapshot MediaSnapshot::take(const fs::path& output_dir) {
    MediaSnapshot snapshot;
    for (const char* folder : MEDIA_FOLDERS) {
        for (const auto& file : files_under(output_dir / folder)) {
            std::error_code ec1, ec2;
            auto size = fs::file_size(file, ec1);
            auto time = fs::last_write_time(file, ec2);
            if (!ec1 && !ec2) snapshot.files_[file.lexically_relative(output_dir).generic_string()] = {size, time};
        }
    }
    return snapshot;
}

std::vector<fs::path> MediaSnapshot::changed_files(const fs::path& output_dir) const {
    std::vector<fs::path> out;
    for (const char* folder : MEDIA_FOLDERS) {
        for (const auto& file : files_under(output_dir / folder)) {
            const fs::path relative = file.lexically_relative(output_dir);
            auto before = files_.find(relative.generic_string());
            std::error_code ec1, ec2;
            auto size = fs::file_size(file, ec1);
            auto time = fs::last_write_time(file, ec2);
            if (before == files_.end() || ec1 || ec2 || before->second != std::make_pair(size, time))
                out.push_back(relative);
        }
    }
    return out;
}

void RunFiles::add(const fs::path& path) {
    if (const auto id = obrinth_platform::identify_file(path)) files_[path] = *id;
}

bool RunFiles::own(const fs::path& path) const {
    const auto it = files_.find(path);
    return it != files_.end() && obrinth_platform::identify_file(path) == it->second;
}

std::vector<fs::path> RunFiles::media_files(const fs::path& output_dir) const {
    std::vector<fs::path> out;
    for (const char* folder : MEDIA_FOLDERS) {
        std::vector<fs::path> in_folder;
        for (const auto& [path, id] : files_) {
            const fs::path relative = path.lexically_relative(output_dir);
            if (!relative.empty() && *relative.begin() == folder) in_folder.push_back(relative);
        }
        std::sort(in_folder.begin(), in_folder.end());
        out.insert(out.end(), in_folder.begin(), in_folder.end());
    }
    return out;
}

std::string archive_file_name(const LocalDateTime& now) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "sms_export_%04d%02d%02d_%02d%02d%02d.zip", now.year, now.month, now.day, now.hour,
                  now.minute, now.second);
    return buf;
}

LocalDateTime local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    LocalDateTime dt;
    dt.year = local.tm_year + 1900;
    dt.month = local.tm_mon + 1;
    dt.day = local.tm_mday;
    dt.hour = local.tm_hour;
    dt.minute = local.tm_min;
    dt.second = local.tm_sec;
    return dt;
}

fs::path create_output_zip(const fs::path& output_dir, const std::vector<fs::path>& pdf_files,
                           const std::optional<fs::path>& report_path, const std::vector<fs::path>& media_files,
                           const LocalDateTime& now, std::stop_token stop, const RunFiles* own, unsigned workers) {
    const std::string name = archive_file_name(now);
    fs::path archive_path = output_dir / name;
    for (int n = 2; fs::exists(fs::symlink_status(archive_path)); ++n)
        archive_path = output_dir / (name.substr(0, name.size() - 4) + "_" + std::to_string(n) + ".zip");

    std::vector<Member> members;
    std::error_code ec;
    // A file of this run that is gone or is another's now: the archive would not be this run's.
    const auto check_own = [&](const Member& member) {
        if (own && !own->own(member.source))
            throw ExportArchiveError(member.source.string() +
                                     " was removed or replaced by another program while this export ran "
                                     "(another export into the same folder?)");
    };
    const auto take = [&](const fs::path& source, std::string name) {
        Member member{source, std::move(name)};
        if (own) {
            check_own(member);
        } else if (!fs::is_regular_file(source, ec)) {
            return;
        }
        members.push_back(std::move(member));
    };
    for (const auto& pdf : pdf_files) take(pdf, pdf.filename().string());
    if (report_path) take(*report_path, report_path->filename().string());
    for (const auto& relative : media_files) take(output_dir / relative, relative.generic_string());
    if (members.empty()) throw ExportArchiveError("no file to pack");

    std::unique_ptr<UnnamedArchive> target;
    try {
        target = std::make_unique<UnnamedArchive>(archive_path);
    } catch (const std::system_error& e) {
        throw ExportArchiveError(archive_path.string() + ": " + e.code().message());
    }
    MembersAhead ahead(members, workers, stop);
    std::vector<std::unique_ptr<DeflatedSource>> deflated(members.size());
    ZipCloser writer;  // discarded before the sources it uses
    {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* source = zip_source_function_create(&UnnamedArchive::callback, target.get(), &err);
        if (source) {
            writer.archive = zip_open_from_source(source, ZIP_CREATE | ZIP_EXCL, &err);
            if (!writer.archive) zip_source_free(source);
        }
        if (!writer.archive) {
            std::string text = zip_error_strerror(&err);
            zip_error_fini(&err);
            throw ExportArchiveError(archive_path.string() + ": " + text);
        }
        zip_error_fini(&err);
    }
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& member = members[i];
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* source = nullptr;
        if (ahead.ahead(i)) {
            deflated[i] = std::make_unique<DeflatedSource>(ahead, i);
            source = zip_source_function_create(&DeflatedSource::callback, deflated[i].get(), &err);
        } else {
            source = zip_source_file_create(member.source.c_str(), 0, -1, &err);
        }
        if (!source) {
            std::string text = zip_error_strerror(&err);
            zip_error_fini(&err);
            throw ExportArchiveError(member.source.string() + ": " + text);
        }
        zip_error_fini(&err);
        const zip_int64_t index = zip_file_add(writer.archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            throw ExportArchiveError(member.name + ": " + zip_strerror(writer.archive));
        }
        zip_set_file_compression(writer.archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
    }
    zip_register_cancel_callback_with_state(writer.archive, &stop_requested, nullptr, &stop);
    if (zip_close(writer.archive) != 0) {
        std::string text = stop.stop_requested() ? "stopped" : zip_strerror(writer.archive);
        throw ExportArchiveError(archive_path.string() + ": " + text);  // ZipCloser discards it
    }
    writer.archive = nullptr;
    if (!target->committed()) throw ExportArchiveError(archive_path.string() + ": the archive was not completed");
    // The archive takes its name only now; a name another run took meanwhile is left to it.
    for (int n = 2;; ++n) {
        try {
            target->file().publish_new();
            break;
        } catch (const std::system_error& e) {
            if (e.code().value() != EEXIST || n > 1000) throw ExportArchiveError(archive_path.string() + ": " + e.code().message());
        }
        archive_path = output_dir / (name.substr(0, name.size() - 4) + "_" + std::to_string(n) + ".zip");
        target->file().retarget(archive_path);
    }
    try {
        if (stop.stop_requested()) throw ExportArchiveError("stopped");
        check_archive(archive_path, members);
        // Packed from files that were still this run's when read back: none changed meanwhile.
        for (const auto& member : members) check_own(member);
    } catch (...) {
        fs::remove(archive_path, ec);
        throw;
    }

    // Removed on the run's threads: on a disk that discards freed blocks at once, each removal
    // of a large picture waits for the device.
    OrderedWork removing;
    removing.count = members.size();
    removing.workers = workers;
    removing.work = [&](unsigned, std::size_t i) {
        std::error_code remove_ec;
        if (!own || own->own(members[i].source)) fs::remove(members[i].source, remove_ec);
    };
    removing.run();
    for (const char* folder : MEDIA_FOLDERS) {
        const fs::path dir = output_dir / folder;
        // Only folders left empty go, innermost first: whatever else is in one is not this run's
        // to remove.
        if (!fs::is_directory(fs::symlink_status(dir, ec)) || !files_under(dir).empty()) continue;
        std::vector<fs::path> inner;
        for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_directory(ec) && !it->is_symlink(ec)) inner.push_back(it->path());
        std::sort(inner.rbegin(), inner.rend());
        for (const auto& folder : inner) fs::remove(folder, ec);
        fs::remove(dir, ec);
    }
    return archive_path;
}

}  // namespace dur_id_ave
