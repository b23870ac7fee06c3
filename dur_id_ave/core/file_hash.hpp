// Digests of whole files: the verification report lists them, packages record their database's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_identity.hpp"

namespace dur_id_ave {

// The lower-case hexadecimal digest of the whole file. `algorithm` is a digest name known to
// OpenSSL ("sha256", "md5", "sha1", ...); an unknown name throws std::invalid_argument, a file
// that cannot be opened or read throws std::filesystem::filesystem_error.
std::string compute_file_hash(const std::filesystem::path& file_path, const std::string& algorithm = "sha256");

// Both digests the report shows, lower-case hexadecimal, and the number of bytes they cover.
struct FileDigests {
    std::string sha256;
    std::string md5;
    std::uintmax_t size = 0;
    bool operator==(const FileDigests&) const = default;
};

// SHA-256 and MD5 of the whole file from one read of it. Large files are digested on two threads
// side by side while the calling thread reads. Errors as for compute_file_hash.
FileDigests compute_file_hashes(const std::filesystem::path& file_path);

// SHA-256 and MD5 of bytes handed over piece by piece: a reader that digests a file as it reads
// it certifies exactly the bytes it read, whatever happens to the file afterwards.
class StreamingDigests {
public:
    StreamingDigests();
    ~StreamingDigests();
    StreamingDigests(const StreamingDigests&) = delete;
    StreamingDigests& operator=(const StreamingDigests&) = delete;

    void update(const char* data, std::size_t len);
    // The digests of everything handed over; call once.
    FileDigests finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the file system records of a file: enough to tell that it was written to, replaced or
// touched since.
using FileStamp = obrinth_platform::FileIdentity;

// The stamp of the file at `path` (links followed); none when there is no file to stat.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

}  // namespace dur_id_ave
