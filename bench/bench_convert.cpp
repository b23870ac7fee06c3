// The command-line converter on a generated Android backup with 1, 2, 4 and all cores: seconds,
// speed-up over one core, PDFs written and peak memory of each run (each run is a process of its
// own, so the peaks are separate). The outputs of all runs are compared with the one-core run.
//
// The default backup is shaped like a phone of several years: about 300 MB, mostly text messages
// among 150 contacts over six years (a PDF per conversation and month), one message in 25 an MMS
// with a 72 KB picture.
//
// Usage: bench_convert [--megabytes N] [--contacts N] [--years N] [--picture-kb N] [--backup-only FILE]
// (--backup-only writes the backup to FILE and stops, for profiling the converter on it)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dur_id_ave/cli.hpp"
#include "tests/fixtures/android_backup.hpp"

namespace fs = std::filesystem;

namespace {

struct ChildResult {
    double seconds = 0;
    double peak_mib = 0;
};

// Runs this program again with `args` and waits for it; its peak memory comes from wait4.
ChildResult run_child(const std::vector<std::string>& argv) {
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("a conversion run failed");
    ChildResult r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
    return r;
}

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// A PDF's bytes without its creation and change times, the only part that follows the clock.
std::string without_times(std::string pdf) {
    for (const std::string key : {"/CreationDate (D:", "/ModDate (D:"}) {
        for (std::size_t at = pdf.find(key); at != std::string::npos; at = pdf.find(key, at + key.size())) {
            const std::size_t end = pdf.find(')', at + key.size());
            if (end == std::string::npos) break;
            pdf.erase(at + key.size(), end - at - key.size());
        }
    }
    return pdf;
}

// Every file of `a` in `b` with the same bytes (the PDFs' times aside), and no other.
bool same_tree(const fs::path& a, const fs::path& b, std::size_t& pdfs) {
    std::vector<fs::path> names;
    for (const auto& e : fs::recursive_directory_iterator(a))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), a));
    std::size_t in_b = 0;
    for (const auto& e : fs::recursive_directory_iterator(b)) in_b += e.is_regular_file() ? 1 : 0;
    if (in_b != names.size()) return false;
    pdfs = 0;
    for (const auto& n : names) {
        if (!fs::exists(b / n) || fs::file_size(a / n) != fs::file_size(b / n)) return false;
        std::string x = file_bytes(a / n), y = file_bytes(b / n);
        if (n.extension() == ".pdf") {
            ++pdfs;
            x = without_times(std::move(x));
            y = without_times(std::move(y));
        }
        if (x != y) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--case") == 0) {
        std::ostringstream out, err;
        const int status = dur_id_ave::cli::run({"obrinth-convert", argv[2], "--output-dir", argv[3], "--workers", argv[4]}, out, err);
        if (status != 0) std::fputs(err.str().c_str(), stderr);
        return status;
    }
    int megabytes = 300, contacts = 150, years = 6, picture_kb = 72;
    std::string backup_only;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (has_value && std::strcmp(argv[i], "--megabytes") == 0) megabytes = std::atoi(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--contacts") == 0) contacts = std::atoi(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--years") == 0) years = std::atoi(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--picture-kb") == 0) picture_kb = std::atoi(argv[++i]);
        else if (has_value && std::strcmp(argv[i], "--backup-only") == 0) backup_only = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--megabytes N] [--contacts N] [--years N] [--picture-kb N] [--backup-only FILE]\n", argv[0]);
            return 2;
        }
    }
    if (megabytes < 1 || contacts < 2 || years < 1 || picture_kb < 1) {
        std::fprintf(stderr, "bench_convert: sizes and counts must be positive\n");
        return 2;
    }
    const fs::path dir = fs::temp_directory_path() / ("bench_convert-" + std::to_string(getpid()));
    fs::create_directories(dir);
    int rc = 0;
    try {
        const fs::path xml = backup_only.empty() ? dir / "backup.xml" : fs::path(backup_only);
        obrinth_test::SyntheticBackupOptions o;
        o.target_bytes = static_cast<std::uint64_t>(megabytes) << 20;
        o.contacts = contacts;
        o.picture_bytes = static_cast<std::size_t>(picture_kb) * 1024;
        o.mms_fraction = 0.04;
        // The gaps average out so that the messages fill the years: about 1,000 messages per MB
        // of text, fewer as pictures take their share.
        const double picture_share = o.mms_fraction * (picture_kb * 1024.0 * 4 / 3);
        const double messages = static_cast<double>(o.target_bytes) / (400.0 + picture_share);
        o.max_gap_ms = static_cast<std::int64_t>(2.0 * years * 365.25 * 86400e3 / messages);
        const auto stats = obrinth_test::write_synthetic_backup(xml, o);
        std::printf("backup: %.1f MB, %llu SMS, %llu MMS, %llu pictures\n", static_cast<double>(stats.bytes) / 1e6,
                    static_cast<unsigned long long>(stats.sms), static_cast<unsigned long long>(stats.mms),
                    static_cast<unsigned long long>(stats.pictures));
        if (!backup_only.empty()) {
            fs::remove_all(dir);
            return 0;
        }
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        std::vector<unsigned> counts{1, 2, 4, cores};
        std::sort(counts.begin(), counts.end());
        counts.erase(std::unique(counts.begin(), counts.end()), counts.end());
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        double one = 0;
        for (unsigned n : counts) {
            const fs::path out = dir / ("out-" + std::to_string(n));
            const ChildResult r = run_child({self, "--case", xml.string(), out.string(), std::to_string(n)});
            if (n == 1) one = r.seconds;
            std::size_t pdfs = 0;
            const bool same = n == 1 || same_tree(dir / "out-1", out, pdfs);
            if (n == 1) same_tree(out, out, pdfs);
            // Target: at least 0.7 of a core's speed-up per worker, up to the cores there are.
            std::printf("workers=%u cores=%u seconds=%.1f speed_up=%.2f per_worker=%.2f pdfs=%zu peak_mib=%.1f "
                        "same_as_one_worker=%s\n",
                        n, cores, r.seconds, one / r.seconds, one / r.seconds / n, pdfs, r.peak_mib, same ? "yes" : "NO");
            std::fflush(stdout);
            if (n != 1 && !std::getenv("BENCH_KEEP")) fs::remove_all(out);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_convert: %s\n", e.what());
        rc = 1;
    }
    if (!std::getenv("BENCH_KEEP")) fs::remove_all(dir);
    return rc;
}
