// Digests of whole files: the verification report lists them, packages record their database's.
#pragma once

#include <filesystem>
#include <string>

namespace dur_id_ave {

// The lower-case hexadecimal digest of the whole file. `algorithm` is a digest name known to
// OpenSSL ("sha256", "md5", "sha1", ...); an unknown name throws std::invalid_argument, a file
// that cannot be opened or read throws std::filesystem::filesystem_error.
std::string compute_file_hash(const std::filesystem::path& file_path, const std::string& algorithm = "sha256");

// Both digests the report shows, lower-case hexadecimal.
struct FileDigests {
    std::string sha256;
    std::string md5;
};

// SHA-256 and MD5 of the whole file from one read of it. Large files are digested on two threads
// side by side while the calling thread reads. Errors as for compute_file_hash.
FileDigests compute_file_hashes(const std::filesystem::path& file_path);

}  // namespace dur_id_ave
