// Helpers shared by the package tests.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/fixtures/temp_dir.hpp"

namespace obrinth_test {

// Points the system's temporary folder (TMPDIR) at a fresh folder while it lives, so a test can
// see exactly which temporary folders the code leaves behind.
class ScopedTmpdir {
public:
    ScopedTmpdir() {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    ~ScopedTmpdir() {
        if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    ScopedTmpdir(const ScopedTmpdir&) = delete;
    ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;
    const std::filesystem::path& path() const { return dir_.path(); }
    // Names of what is in the temporary folder now.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
            out.push_back(entry.path().filename().string());
        return out;
    }

private:
    TempDir dir_{"obrinth-pkg-tmp"};
    std::optional<std::string> old_;
};

// Every regular file and link below `root`, as paths relative to it.
inline std::vector<std::string> files_below(const std::filesystem::path& root) {
    std::vector<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        if (it->is_symlink() || it->is_regular_file())
            out.push_back(std::filesystem::relative(it->path(), root).generic_string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace obrinth_test
