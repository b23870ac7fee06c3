#include "dur_id_ave/export/export_archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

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

    int error = 0;
    // libzip writes to a temporary file beside the archive and renames it at zip_close.
    ZipCloser writer{zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_EXCL, &error)};
    if (!writer.archive) {
        zip_error_t err;
        zip_error_init_with_code(&err, error);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw ExportArchiveError(archive_path.string() + ": " + text);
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
