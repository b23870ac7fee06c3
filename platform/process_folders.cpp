#include "platform/process_folders.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <system_error>

namespace obrinth_platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "obrinth-";

// When the process started, in clock ticks after boot; 0 where the system does not tell. With
// the process id it names one process: an id alone may have been given to another one since.
std::uint64_t start_time_of(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return 0;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name, in parentheses, may hold blanks and parentheses of its own.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::size_t pos = close + 1;
    // The fields after the name start with the state (field 3); the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        pos = text.find(' ', pos + 1);
        if (pos == std::string::npos) return 0;
    }
    std::uint64_t value = 0;
    const char* first = text.data() + pos + 1;
    std::from_chars(first, text.data() + text.size(), value);
    return value;
}

std::string own_token() {
    static const std::string token = [] {
        const long pid = static_cast<long>(::getpid());
        return std::to_string(pid) + "." + std::to_string(start_time_of(pid));
    }();
    return token;
}

struct Owner {
    long pid = 0;
    std::uint64_t start = 0;
};

// "obrinth-<pid>.<start>-..." gives its owner; any other name gives none.
std::optional<Owner> owner_of(std::string_view name) {
    if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
    name.remove_prefix(kPrefix.size());
    Owner owner;
    auto [after_pid, pid_error] = std::from_chars(name.data(), name.data() + name.size(), owner.pid);
    if (pid_error != std::errc() || owner.pid <= 0 || after_pid == name.data() + name.size() || *after_pid != '.')
        return std::nullopt;
    const char* end = name.data() + name.size();
    auto [after_start, start_error] = std::from_chars(after_pid + 1, end, owner.start);
    if (start_error != std::errc() || after_start == end || *after_start != '-') return std::nullopt;
    return owner;
}

bool has_ended(const Owner& owner) {
    if (::kill(static_cast<pid_t>(owner.pid), 0) != 0 && errno == ESRCH) return true;
    // Alive under that id: the same process only when it started at the same time.
    if (owner.start == 0) return false;
    const std::uint64_t now = start_time_of(owner.pid);
    return now != 0 && now != owner.start;
}

}  // namespace

fs::path make_process_folder(const std::string& purpose) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) throw std::system_error(ec, "cannot find the temporary folder");
    std::string tmpl = (base / (std::string(kPrefix) + own_token() + "-" + purpose + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data()))  // mkdtemp makes the folder with mode 0700
        throw std::system_error(errno, std::generic_category(), "cannot create a temporary folder in " + base.string());
    return fs::path(tmpl);
}

std::size_t remove_folders_of_ended_processes() noexcept {
    std::size_t removed = 0;
    try {
        std::error_code ec;
        const fs::path base = fs::temp_directory_path(ec);
        if (ec) return 0;
        fs::directory_iterator it(base, ec);
        if (ec) return 0;
        const uid_t me = ::getuid();
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path folder = it->path();
            const auto owner = owner_of(folder.filename().string());
            if (!owner || !has_ended(*owner)) continue;
            struct stat st {};
            if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
            std::error_code gone;
            fs::remove_all(folder, gone);  // links inside are removed, never followed
            if (!gone) ++removed;
        }
    } catch (...) {
        // Leftovers stay for the next start; this one goes on.
    }
    return removed;
}

}  // namespace obrinth_platform
