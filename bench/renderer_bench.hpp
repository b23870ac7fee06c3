// What the two conversation-renderer benchmarks (bench_renderer, bench_ios_renderer) share: memory
// figures, each case in a child process of its own, and the comparison with the yardstick.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace renderer_bench {

// Current resident memory in MiB (from /proc), and the process's peak.
inline double rss_mib() {
    std::ifstream in("/proc/self/statm");
    long pages_total = 0, resident = 0;
    in >> pages_total >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}
inline double peak_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Runs a program (no shell) and gives its standard output; throws when it fails.
inline std::string run_program(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return out;
}

// The number after "key=" in a result line, 0 when there is none.
inline double field(const std::string& text, const std::string& key) {
    const std::size_t at = text.find(key + "=");
    if (at == std::string::npos) return 0;
    return std::atof(text.c_str() + at + key.size() + 1);
}

// The yardstick written with a Python layout library, beside the repository.
inline std::filesystem::path default_yardstick(const char* source_file) {
    return std::filesystem::path(source_file).parent_path().parent_path() / ".." / "shared" / "bench" / "rl_chat.py";
}

// Runs this program again as `self --case kind n sub` (so that each case's peak memory is its own
// and no process forks after libraries have started threads), prints its output and gives it.
inline std::string run_case_child(const std::string& self, const std::string& kind, int n,
                                  const std::filesystem::path& sub) {
    std::filesystem::create_directories(sub);
    const std::string out = run_program({self, "--case", kind, std::to_string(n), sub.string()});
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    return out;
}

// Renders the text-only conversation of `messages` messages with the yardstick (when it is there)
// and prints its figures and the ratio of pages per second against `ours`.
inline void compare_with_yardstick(double ours, const std::filesystem::path& yardstick, int messages,
                                   const std::filesystem::path& dir) {
    if (std::filesystem::exists(yardstick)) {
        const std::string out =
            run_program({"/usr/bin/python3", yardstick.string(), std::to_string(messages), (dir / "rl.pdf").string()});
        std::printf("yardstick: %s", out.c_str());
        const double theirs = field(out, "pages_per_s");
        if (theirs > 0) std::printf("pages per second ratio (ours / yardstick): %.1f\n", ours / theirs);
    } else {
        std::printf("yardstick %s not found; no comparison\n", yardstick.c_str());
    }
}

}  // namespace renderer_bench
