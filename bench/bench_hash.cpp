// Throughput of the report's file digests against `sha256sum` then `md5sum` on the same file.
//
//   bench_hash [--size-mb N] [--dir FOLDER] [--runs R]
//
// Writes a file of N MiB (default 1024) of pseudo-random bytes into FOLDER (default the temporary
// folder), times both ways R times (default 3, best run counts), prints the figures and the ratio,
// and removes the file.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dur_id_ave/core/file_hash.hpp"

// Compares three ways of getting the SHA-256 and MD5 of one generated file: spawned command-line
// tools, a single library call that yields both digests, and two library calls that yield one
// each. main creates the file, reads it once untimed, then hands each way to best_seconds as a
// lambda that leaves its digests in captured variables. After the timings those digests are
// compared, and a mismatch turns the exit code to 1. The file must be complete before the first
// digest is taken, and its removal comes last on both the success and the exception path.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs a program (no shell) and returns the first word of its standard output.
std::string run_tool(const std::string& tool, const fs::path& file) {
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child at exec. The duplicate made on descriptor 1
    // does not inherit that flag, so standard output is the one end the tool keeps.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The argument array borrows these buffers, so they have to outlive the spawn call. The "--"
    // makes the tool take a path that starts with a dash as a file, not an option.
    std::string dashdash = "--", name = file.string();
    std::vector<char*> argv = {const_cast<char*>(tool.c_str()), dashdash.data(), name.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's write end must also be closed before the read loop, which would otherwise never
    // see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + tool);
    }
    // Output is drained before waitpid, so a child that fills the pipe cannot block while the
    // parent waits for it.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(tool + " failed");
    // The tools print the digest, blanks and then the file name, so the text before the first
    // blank is the digest. Without a blank, find gives npos and the whole text is returned.
    return text.substr(0, text.find(' '));
}

void write_test_file(const fs::path& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    // The seed must not be zero, because xor and shifts would keep it zero. Being fixed, it gives
    // the same bytes on each run, and x carries on from block to block, so the blocks are not
    // copies of one another.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        // The last write is cut to what remains: 1.5 MiB would go out as 1048576 and then 524288
        // bytes.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, block.size() * 8));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Takes the minimum, not the mean, since interference from other processes adds time. It needs at
// least one run, or the 1e300 start value comes back; main raises lower counts to 1.
double best_seconds(int runs, const std::function<void()>& work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        work();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mb = 1024;
    fs::path dir = fs::temp_directory_path();
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--size-mb" && i + 1 < argc) {
            size_mb = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (a == "--runs" && i + 1 < argc) {
            runs = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--size-mb N] [--dir FOLDER] [--runs R]\n", argv[0]);
            return 2;
        }
    }
    if (size_mb == 0) size_mb = 1;

    // mkstemp overwrites the six X characters in this string, so afterwards it holds the real name
    // of a file created for this run alone.
    std::string tmpl = (dir / "bench_hash-XXXXXX").string();
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        std::perror("mkstemp");
        return 1;
    }
    ::close(fd);
    const fs::path file = tmpl;
    int rc = 0;
    try {
        const std::uint64_t bytes = size_mb << 20;
        std::printf("file: %s, %llu MiB\n", file.c_str(), static_cast<unsigned long long>(size_mb));
        write_test_file(file, bytes);

        std::string tool_sha, tool_md5;
        dur_id_ave::FileDigests ours;
        std::string seq_sha, seq_md5;
        // One untimed pass so that every contender starts with the file in the page cache.
        (void)dur_id_ave::compute_file_hash(file, "md5");

        double t_tools = best_seconds(runs, [&] {
            tool_sha = run_tool("sha256sum", file);
            tool_md5 = run_tool("md5sum", file);
        });
        double t_ours = best_seconds(runs, [&] { ours = dur_id_ave::compute_file_hashes(file); });
        double t_seq = best_seconds(runs, [&] {
            seq_sha = dur_id_ave::compute_file_hash(file, "sha256");
            seq_md5 = dur_id_ave::compute_file_hash(file, "md5");
        });

        const bool same = tool_sha == ours.sha256 && tool_md5 == ours.md5 && seq_sha == tool_sha && seq_md5 == tool_md5;
        const double mib = static_cast<double>(size_mb);
        std::printf("sha256sum then md5sum:          %7.3f s  %8.1f MiB/s\n", t_tools, mib / t_tools);
        std::printf("compute_file_hashes (one read): %7.3f s  %8.1f MiB/s\n", t_ours, mib / t_ours);
        std::printf("compute_file_hash x2 (two reads):%6.3f s  %8.1f MiB/s\n", t_seq, mib / t_seq);
        // Above 1 the single-read call is faster: 3.0 s against 1.5 s prints 2.00x. The target is
        // printed but does not affect the exit code.
        std::printf("ratio tools / compute_file_hashes: %.2fx (target >= 1.5x)\n", t_tools / t_ours);
        std::printf("digests agree with the tools: %s\n", same ? "yes" : "NO");
        if (!same) rc = 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_hash: %s\n", e.what());
        rc = 1;
    }
    // The error_code overload does not throw, so a failed removal leaves the result as it was.
    std::error_code ec;
    fs::remove(file, ec);
    return rc;
}
