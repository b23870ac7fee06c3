#include "dur_id_ave/export/export_archive.hpp"

#include <zip.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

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
                           const LocalDateTime& now, std::stop_token stop, const RunFiles* own) {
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
    ZipCloser writer;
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
    for (const auto& member : members) {
        zip_error_t err;
        zip_error_init(&err);
        zip_source_t* source = zip_source_file_create(member.source.c_str(), 0, -1, &err);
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

    for (const auto& member : members)
        if (!own || own->own(member.source)) fs::remove(member.source, ec);
    for (const char* folder : MEDIA_FOLDERS) {
        const fs::path dir = output_dir / folder;
        if (fs::is_directory(dir, ec) && files_under(dir).empty()) fs::remove_all(dir, ec);
    }
    return archive_path;
}

}  // namespace dur_id_ave
