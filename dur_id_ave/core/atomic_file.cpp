#include "dur_id_ave/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "platform/processor_turns.hpp"
#include "platform/temp_files.hpp"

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

namespace {

// Writes what `next` hands out (an empty view ends it) to a file that gets the target's name only
// when complete and on disk (see platform/temp_files.hpp: no name at all while it is written where
// the system allows it, so a stopped or killed run leaves nothing behind).
template <typename Next>
void write_atomically(const fs::path& target, Next next) {
    obrinth_platform::PendingFile file(target, static_cast<mode_t>(default_file_mode()));
    const int fd = file.fd();
    auto fail = [&](int err) {
        throw std::system_error(err, std::generic_category(), "cannot write " + target.string());
    };
    for (std::string_view bytes = next(); !bytes.empty(); bytes = next()) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    ::fchmod(fd, static_cast<mode_t>(default_file_mode()));
    if (obrinth_platform::sync_to_disk(fd) != 0) fail(errno);
    file.publish();
}

}  // namespace

void write_file_atomically(const fs::path& target, std::string_view bytes) {
    bool given = false;
    write_atomically(target, [&]() -> std::string_view {
        if (given) return {};
        given = true;
        return bytes;
    });
}

void write_file_atomically(const fs::path& target, const Blob& blob) {
    constexpr std::size_t kPiece = 1 << 20;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(blob.size(), kPiece)));
    std::uint64_t at = 0;
    write_atomically(target, [&]() -> std::string_view {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(blob.size() - at, kPiece));
        if (n == 0) return {};
        blob.read_part(at, buffer.data(), n);
        at += n;
        return {reinterpret_cast<const char*>(buffer.data()), n};
    });
}

}  // namespace dur_id_ave
