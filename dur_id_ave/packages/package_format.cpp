/*
 * Turns a client name and date into a package's file name, formats date-times, and packs a staging
 * folder into the finished archive. The naming helpers are pure functions that share no state. The
 * packing runs in a fixed order: list the files, reserve a temporary file beside the target,
 * register each file with libzip, close the archive, rename. A failure after the temporary file is
 * reserved removes it and passes the error on.
 */
#include "dur_id_ave/packages/package_format.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

namespace dur_id_ave {

namespace fs = std::filesystem;

// Walks the name one code point at a time and copies the original bytes of those kept. For
// example, " Anna O'Neil " becomes "Anna ONeil" after filtering and trimming, then "Anna_ONeil".
std::string safe_client_name(std::string_view client_name) {
    std::string kept;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(client_name.data());
    const auto length = static_cast<std::int32_t>(client_name.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) continue;  // a byte that is not UTF-8 is no letter either
        // The numeric type covers more than decimal digits, so a character such as "½" stays. Dots
        // and slashes fail every test, so the result cannot name another folder.
        const bool keep = c == ' ' || c == '-' || c == '_' || u_isalpha(c) ||
                          u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
        if (keep) kept.append(client_name.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
    // Trimming comes before the replacement below; otherwise outer spaces would end up as
    // underscores.
    const auto first = kept.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    const auto last = kept.find_last_not_of(' ');
    std::string out = kept.substr(first, last - first + 1);
    std::replace(out.begin(), out.end(), ' ', '_');
    return out;
}

// "Anna Lee" on 5 March 2024 gives "Anna_Lee_20240305.obrinth"; a name with nothing left to keep
// gives "_20240305.obrinth".
std::string package_file_name(std::string_view client_name, const LocalDateTime& date) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d", date.year, date.month, date.day);
    return safe_client_name(client_name) + "_" + stamp + PACKAGE_EXTENSION;
}

std::string format_iso_datetime(const LocalDateTime& dt) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                  dt.second);
    std::string out = buf;
    // The fraction is padded to six digits: 1500 microseconds must read ".001500", since ".1500"
    // would mean 150000.
    if (dt.microsecond != 0) {
        std::snprintf(buf, sizeof buf, ".%06d", dt.microsecond);
        out += buf;
    }
    return out;
}

LocalDateTime current_local_datetime() {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto now = local_from_unix_micros(static_cast<std::int64_t>(micros));
    if (!now) throw std::runtime_error("the system clock is outside the supported years");
    return *now;
}

// A shorter identifier does not throw: "ab12" gives "ab/ab12", and "a" gives "a/a".
std::string package_member_path(std::string_view file_id) {
    return std::string(file_id.substr(0, 2)) + "/" + std::string(file_id);
}

namespace {

// Discarding drops the pending changes without writing, which is what an abandoned build needs.
struct ZipDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};

std::string zip_open_error(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied before zip_error_fini frees it.
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    return message;
}

}  // namespace

void write_zip_from_folder(const fs::path& folder, const fs::path& zip_path) {
    // Every file first, in a fixed order, so that the archive does not depend on listing order.
    std::vector<fs::path> files;
    // The listing ends before the temporary archive exists, so the archive cannot pack itself even
    // when it is written into this folder. is_regular_file follows links, hence the separate
    // symlink test.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    // The temporary name is reserved in the target folder so that the final rename stays on one
    // file system and a half-written archive never carries the package's own name.
    std::string tmpl = (zip_path.parent_path() / ("." + zip_path.filename().string() + ".tmp-XXXXXX")).string();
    // mkstemp fills in the X characters in place, so tmpl holds the real name afterwards.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create " + tmpl);
    // The archive is written over this file and keeps its mode: the usual mode of a document.
    ::fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
    ::close(fd);
    const fs::path temp_path(tmpl);
    auto remove_temp = [&] {
        // The error code form keeps a failed removal from replacing the error being handled.
        std::error_code ec;
        fs::remove(temp_path, ec);
    };

    try {
        int error_code = 0;
        std::unique_ptr<zip_t, ZipDiscard> archive(zip_open(temp_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error_code));
        if (!archive) throw std::runtime_error("cannot create " + temp_path.string() + ": " + zip_open_error(error_code));

        for (const auto& file : files) {
            const std::string name = fs::relative(file, folder).generic_string();
            zip_source_t* source = zip_source_file(archive.get(), file.c_str(), 0, -1);
            if (!source) throw std::runtime_error("cannot add " + name + ": " + zip_strerror(archive.get()));
            const zip_int64_t index = zip_file_add(archive.get(), name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                // The archive takes over the source only when zip_file_add succeeds; after a
                // failure it must be freed here.
                zip_source_free(source);
                throw std::runtime_error("cannot add " + name + ": " + zip_strerror(archive.get()));
            }
            const auto entry = static_cast<zip_uint64_t>(index);
            if (zip_set_file_compression(archive.get(), entry, ZIP_CM_DEFLATE, 0) != 0)
                throw std::runtime_error("cannot compress " + name + ": " + zip_strerror(archive.get()));
            struct stat st {};
            if (::stat(file.c_str(), &st) != 0)
                throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
            if (zip_file_set_mtime(archive.get(), entry, st.st_mtime, 0) != 0)
                throw std::runtime_error("cannot date " + name + ": " + zip_strerror(archive.get()));
        }
        // The files are read only now, while the archive is written.
        if (zip_close(archive.get()) != 0)
            throw std::runtime_error("cannot write " + zip_path.string() + ": " + zip_strerror(archive.get()));
        // A successful zip_close has already freed the handle, so the deleter must not see it
        // again. After a failed close the handle is still open and the deleter discards it.
        archive.release();
        fs::rename(temp_path, zip_path);
    } catch (...) {
        remove_temp();
        throw;
    }
}

}  // namespace dur_id_ave
