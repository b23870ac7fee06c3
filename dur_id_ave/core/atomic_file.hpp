// Whole files written so that a reader sees the old file or the complete new one, never a torn one.
#pragma once

#include <filesystem>
#include <string_view>

#include "dur_id_ave/core/records.hpp"

namespace dur_id_ave {

// 0666 less the process's umask: the mode a finished file gets (files made through mkstemp start
// private to their owner).
unsigned default_file_mode();

// Writes `bytes` to a new file in the target's folder (without a name while it is written, where the
// system allows it), flushes it to disk and gives it the target's name, replacing a file of that
// name; the file gets the default permissions (0666 less the umask). Throws std::system_error; no
// temporary file is left behind, also when the process is stopped.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
inline void write_file_atomically(const std::filesystem::path& target, const Bytes& bytes) {
    write_file_atomically(target, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The same for an attachment's bytes, copied a piece at a time (a video can be larger than the
// memory one should take for it).
void write_file_atomically(const std::filesystem::path& target, const Blob& blob);

}  // namespace dur_id_ave
