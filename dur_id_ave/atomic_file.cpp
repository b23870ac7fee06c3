#include "dur_id_ave/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

namespace dur_id_ave {

namespace fs = std::filesystem;

// The umask is read without changing it: umask() would change it, for a moment, for every thread.
unsigned default_file_mode() {
    unsigned mask = 022;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0666 & ~mask;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        unsigned value = 0;
        if (std::sscanf(line, "Umask: %o", &value) == 1) {
            mask = value;
            break;
        }
    }
    std::fclose(f);
    return 0666 & ~mask;
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    std::string tmpl = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a file in " + dir.string());
    }
    auto fail = [&](int err, bool close_fd) {
        if (close_fd) ::close(fd);
        std::error_code ec;
        fs::remove(tmpl, ec);
        throw std::system_error(err, std::generic_category(), "cannot write " + target.string());
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno, true);
        }
        done += static_cast<std::size_t>(n);
    }
    ::fchmod(fd, static_cast<mode_t>(default_file_mode()));
    if (::fsync(fd) != 0) fail(errno, true);
    if (::close(fd) != 0) fail(errno, false);
    if (::rename(tmpl.c_str(), target.c_str()) != 0) fail(errno, false);
}

}  // namespace dur_id_ave
