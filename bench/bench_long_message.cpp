// One very long message through the converter: a backup holding a single SMS whose body is N MiB
// of letters without a blank (the worst case for line breaking: every line is cut inside the
// word). Prints the wall time and peak memory of each converter run for 1, 4 and 16 MiB (or the
// sizes given), and the time per MiB, which stays flat when the work grows linearly.
//
// Target: 16 MiB in under 5 s and under 300 MB.
//
// Usage: bench_long_message [MIB...]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dur_id_ave/cli.hpp"

namespace fs = std::filesystem;

namespace {

void write_backup(const fs::path& xml, std::size_t body_bytes) {
    std::ofstream out(xml, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<smses count=\"1\">\n"
        << "<sms date=\"1700000000000\" address=\"5551234567\" type=\"1\" contact_name=\"Alice\" body=\"";
    const std::string piece(1 << 16, 'a');
    for (std::size_t done = 0; done < body_bytes; done += piece.size())
        out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), body_bytes - done)));
    out << "\"/>\n</smses>\n";
    if (!out) throw std::runtime_error("cannot write " + xml.string());
}

struct Run {
    double seconds = 0;
    double peak_mib = 0;
    int status = -1;
};

// The converter in a process of its own (this program started again with --case), so each
// size's peak memory is its own.
Run run_converter(const std::string& self, const fs::path& xml, const fs::path& out_dir) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        execl(self.c_str(), self.c_str(), "--case", xml.c_str(), out_dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    Run r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
        std::ostringstream quiet;
        return dur_id_ave::cli::run({"obrinth-convert", argv[2], "--output-dir", argv[3]}, quiet, std::cerr);
    }
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {1, 4, 16};

    const fs::path dir = fs::temp_directory_path() / ("bench_long_message-" + std::to_string(getpid()));
    fs::create_directories(dir / "home");
    // The converter's log goes to a private folder, not the user's.
    setenv("HOME", (dir / "home").c_str(), 1);
    setenv("LOCALAPPDATA", (dir / "home").c_str(), 1);
    int rc = 0;
    try {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::printf("%-10s %10s %12s %10s %12s\n", "body_mib", "seconds", "s_per_mib", "peak_mib", "pdf_mib");
        for (int mib : sizes) {
            const fs::path xml = dir / ("long-" + std::to_string(mib) + ".xml");
            const fs::path out = dir / ("out-" + std::to_string(mib));
            write_backup(xml, static_cast<std::size_t>(mib) << 20);
            const Run r = run_converter(self, xml, out);
            std::uintmax_t pdf_bytes = 0;
            if (fs::exists(out))
                for (const auto& e : fs::directory_iterator(out))
                    if (e.path().extension() == ".pdf") pdf_bytes += e.file_size();
            std::printf("%-10d %10.2f %12.3f %10.1f %12.1f%s\n", mib, r.seconds, r.seconds / mib, r.peak_mib,
                        static_cast<double>(pdf_bytes) / (1 << 20), r.status == 0 ? "" : "  (converter failed)");
            std::fflush(stdout);
            if (r.status != 0) rc = 1;
            fs::remove(xml);
            fs::remove_all(out);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_long_message: %s\n", e.what());
        rc = 1;
    }
    fs::remove_all(dir);
    return rc;
}
