// Private folders that hold what must not outlive the process that made them (decrypted copies of
// a backup's databases). Each is named for its process, so that a later start of the program can
// tell the folders of a process that was killed from those of one still at work, and remove them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace obrinth_platform {

// Makes "<system temporary folder>/obrinth-<process>-<purpose>XXXXXX", mode 0700. Throws
// std::system_error naming the folder and the reason.
std::filesystem::path make_process_folder(const std::string& purpose);

// Removes, with everything in them, the folders that make_process_folder made in the system
// temporary folder for processes of this user that have ended. Folders of live processes, of
// other users, links and anything else are left alone. Returns how many were removed; never
// throws.
std::size_t remove_folders_of_ended_processes() noexcept;

}  // namespace obrinth_platform
