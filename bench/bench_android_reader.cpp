// Speed and memory of the Android backup reader on large synthetic backups, beside expat's own
// checker `xmlwf` on the same file. Each run is a process of its own, so that its peak resident
// memory is its own.
//
//   bench_android_reader [--sizes-mb 1024,2048] [--dir /tmp]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "tests/fixtures/android_backup.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct RunResult {
    double seconds = 0;
    long max_rss_kb = 0;
    std::string detail;
    bool ok = false;
};

long self_max_rss_kb() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Child side: one reader run, figures on standard output.
int child(const std::string& mode, const fs::path& file) {
    auto t0 = Clock::now();
    std::ostringstream detail;
    try {
        if (mode == "scan") {
            auto s = dur_id_ave::scan_xml_metadata(file);
            detail << s.total_count << " messages, " << s.conversations.size() << " conversations";
        } else {
            dur_id_ave::ParseXmlFileOptions o;
            o.xml_file = file;
            auto map = dur_id_ave::parse_xml_file(o);
            std::size_t records = 0, pictures = 0, failed = 0;
            for (auto& [k, months] : map)
                for (auto& [m, list] : months)
                    for (auto& r : list) {
                        ++records;
                        if (r.images)
                            for (auto& im : *r.images) (im.data ? pictures : failed)++;
                    }
            detail << records << " records, " << pictures << " pictures tested, " << failed << " failed";
        }
    } catch (const std::exception& e) {
        std::cout << "ERROR " << e.what() << "\n";
        return 1;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::cout << secs << " " << self_max_rss_kb() << " " << detail.str() << "\n";
    return 0;
}

// Runs argv, returns wall time and the child's peak memory; captures its standard output.
RunResult run(const std::vector<std::string>& argv, bool reports_itself) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    auto t0 = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        std::perror("exec");
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    RunResult r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.max_rss_kb = ru.ru_maxrss;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (reports_itself && r.ok) {
        std::istringstream in(out);
        in >> r.seconds >> r.max_rss_kb;
        std::getline(in, r.detail);
    } else {
        r.detail = out;
    }
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);

    std::vector<std::uint64_t> sizes_mb = {1024, 2048};
    fs::path dir = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sizes-mb" && i + 1 < argc) {
            sizes_mb.clear();
            std::stringstream ss(argv[++i]);
            std::string item;
            while (std::getline(ss, item, ',')) sizes_mb.push_back(std::stoull(item));
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else {
            std::cerr << "usage: " << argv[0] << " [--sizes-mb 1024,2048] [--dir /tmp]\n";
            return 2;
        }
    }
    std::string self = fs::read_symlink("/proc/self/exe").string();
    fs::path work = dir / ("obrinth-bench-android-" + std::to_string(::getpid()));
    fs::create_directories(work);
    int rc = 0;
    for (auto mb : sizes_mb) {
        fs::path file = work / ("backup_" + std::to_string(mb) + "mb.xml");
        obrinth_test::SyntheticBackupOptions o;
        o.target_bytes = mb << 20;
        o.huge_every = std::max<std::uint64_t>(o.target_bytes / 3, 1);  // a few attributes over 10 MB
        auto t0 = Clock::now();
        auto stats = obrinth_test::write_synthetic_backup(file, o);
        double gen = std::chrono::duration<double>(Clock::now() - t0).count();
        double size_mb = static_cast<double>(stats.bytes) / (1 << 20);
        std::printf("\n== backup of %.0f MB: %llu SMS, %llu MMS, %llu pictures (generated in %.1f s)\n", size_mb,
                    static_cast<unsigned long long>(stats.sms), static_cast<unsigned long long>(stats.mms),
                    static_cast<unsigned long long>(stats.pictures), gen);
        RunResult x = run({"xmlwf", file.string()}, false);
        if (!x.ok || !x.detail.empty()) {
            std::printf("xmlwf failed or found faults: %s\n", x.detail.c_str());
            rc = 1;
        }
        RunResult s = run({self, "--child", "scan", file.string()}, true);
        RunResult p = run({self, "--child", "parse", file.string()}, true);
        std::printf("%-10s %9s %9s %12s %10s  %s\n", "run", "time s", "MB/s", "peak RSS MB", "x xmlwf", "result");
        auto row = [&](const char* name, const RunResult& r) {
            std::printf("%-10s %9.2f %9.1f %12.1f %10.2f  %s\n", name, r.seconds, size_mb / r.seconds,
                        static_cast<double>(r.max_rss_kb) / 1024.0, r.seconds / x.seconds,
                        r.ok ? r.detail.c_str() : ("FAILED " + r.detail).c_str());
        };
        row("xmlwf", x);
        row("scan", s);
        row("parse", p);
        bool scan_ok = s.ok && s.seconds <= 1.3 * x.seconds && s.max_rss_kb < 150 * 1024;
        bool parse_ok = p.ok && p.seconds <= 3.0 * x.seconds && p.max_rss_kb < 150 * 1024;
        std::printf("targets: scan <= 1.3x xmlwf and < 150 MB: %s; parse <= 3x xmlwf and < 150 MB: %s\n",
                    scan_ok ? "met" : "MISSED", parse_ok ? "met" : "MISSED");
        std::error_code ec;
        fs::remove(file, ec);
    }
    std::error_code ec;
    fs::remove_all(work, ec);
    return rc;
}
