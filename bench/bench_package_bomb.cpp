// Time and peak memory to refuse a package bomb: a package of about 4 MB whose messages database
// member inflates to 4 GiB of zeros, once declaring its true size and once declaring 4 MiB.
//
//   bench_package_bomb [--gib N] [--dir FOLDER]
//
// Writes the two packages into FOLDER (default the temporary folder), opens each in a fresh
// process of this program (so that the peak memory is that of the refusal alone), prints the
// figures and removes the packages.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dur_id_ave/packages/package_reader.hpp"
#include "tests/fixtures/package_zip.hpp"

// Measures what it costs the package reader to turn down a small archive that expands enormously.
// main writes one archive per variant, starts itself again with --refuse to open it, and parses
// the single line the child sends back through a pipe. That line is the whole contract between the
// two processes, so the printf in refuse and the sscanf in main must change together. Each archive
// is deleted before the next is written.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace obrinth_test::package;

// The value is a high-water mark that never falls, so the difference between two readings shows
// how far the work between them raised the peak.
long peak_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Child: open one package and print "<ms> <peak KiB before> <peak KiB after> <outcome>".
int refuse(const fs::path& package) {
    const long before = peak_kib();
    const auto start = Clock::now();
    // Stands unless opening or cleanup throws, in which case the exception's text replaces it.
    // Both outcomes exit with 0; the text tells them apart.
    std::string outcome = "opened (not refused)";
    try {
        auto opened = dur_id_ave::open_obrinth_package(package);
        opened.cleanup();
    } catch (const std::exception& e) {
        outcome = e.what();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The outcome goes last because it may contain blanks, which would upset the parsing of a
    // number after it.
    std::printf("%.1f %ld %ld %s\n", ms, before, peak_kib(), outcome.c_str());
    return 0;
}

std::string run_child(const std::string& self, const fs::path& package) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child has no use for the read end. The parent in turn closes its write end after the
    // spawn, so that reading stops when the child exits.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string mode = "--refuse", name = package.string();
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), mode.data(), name.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) throw std::runtime_error("cannot start " + self);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    // Waiting reaps the child, but its status is not examined. A child that died early shows up in
    // main as a line without its three numbers.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Tested first, as the option loop below would reject --refuse as unknown.
        if (argc == 3 && std::string(argv[1]) == "--refuse") return refuse(argv[2]);
        std::uint64_t gib = 4;
        fs::path dir = fs::temp_directory_path();
        for (int i = 1; i + 1 < argc; i += 2) {
            const std::string flag = argv[i];
            if (flag == "--gib") gib = std::stoull(argv[i + 1]);
            else if (flag == "--dir") dir = argv[i + 1];
            else throw std::runtime_error("unknown option " + flag);
        }
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const std::string sms_db = "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28";
        // 4 << 30 is 4294967296, one more than a 32-bit ZIP size field can hold, hence the ZIP64
        // writer below.
        const std::uint64_t inflated = gib << 30;
        const std::string manifest = R"({"version": "1.0", "format": "obrinth", "selected_conversations": []})";

        struct Variant {
            const char* label;
            std::uint64_t declared;
        } variants[] = {{"declares its size", inflated}, {"declares 4 MiB", 4ULL << 20}};
        std::printf("package bomb: %llu GiB of zeros in one member\n", static_cast<unsigned long long>(gib));
        for (const auto& v : variants) {
            // The process id keeps simultaneous runs apart. Both variants can share the name
            // because the file is removed within each turn.
            const fs::path package = dir / ("bench-bomb-" + std::to_string(::getpid()) + ".obrinth");
            const auto made = Clock::now();
            write_zip64(package, {stored_member("Manifest.plist", "<plist/>"), stored_member("manifest.json", manifest),
                                  zero_bomb_member(sms_db, inflated, v.declared)});
            const double make_ms = std::chrono::duration<double, std::milli>(Clock::now() - made).count();
            const auto size = fs::file_size(package);
            const std::string line = run_child(self, package);
            // Removed before the reply is parsed, so a malformed reply does not leave the archive
            // behind.
            fs::remove(package);
            double ms = 0;
            long before = 0, after = 0;
            int used = 0;
            // %n stores the characters consumed and is not counted in the result, so success is 3.
            // For "12.5 3000 4100 too big" used becomes 15, where the outcome text starts.
            if (std::sscanf(line.c_str(), "%lf %ld %ld %n", &ms, &before, &after, &used) < 3)
                throw std::runtime_error("child failed: " + line);
            std::string outcome = line.substr(static_cast<std::size_t>(used));
            while (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
            // Package size is in units of 1000000 bytes, while the peaks are KiB divided by 1024,
            // so 4096 prints as 4.0.
            std::printf("  %-18s package %.2f MB (made in %.0f ms): refused in %.1f ms, peak RSS %.1f MB "
                        "(%.1f MB before the call)\n    %s\n",
                        v.label, static_cast<double>(size) / 1e6, make_ms, ms, static_cast<double>(after) / 1024.0,
                        static_cast<double>(before) / 1024.0, outcome.c_str());
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_package_bomb: %s\n", e.what());
        return 1;
    }
}
