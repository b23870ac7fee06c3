/*
 * Runs small shell scripts through run_process and looks programs up with find_executable,
 * checking exit statuses, literal arguments, time-outs and the PATH search. The scripts that are
 * run leave their evidence in a file of a temporary folder, which the test reads once the call has
 * returned. The time-out test takes a process id from such a file and follows it in /proc, so it
 * needs Linux.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "dur_id_ave/core/process_util.hpp"
#include "tests/support/test_util.hpp"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The 0755 mode lets the file be started by its path and makes it count as executable in the PATH
// search.
fs::path write_script(const fs::path& path, const std::string& body) {
    obrinth_test::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// A killed process that nobody has reaped yet stays as a zombie ("Z"); it counts as ended.
bool process_alive(int pid) {
    std::string stat;
    try {
        stat = obrinth_test::read_file("/proc/" + std::to_string(pid) + "/stat");
    } catch (const std::exception&) {
        return false;
    }
    // The name in parentheses may itself hold spaces or ')', so the state is found from the last
    // ')': in "42 (sleep) S 1" that is index 9, and the state is at 11.
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' &&
           stat[close + 2] != 'X';
}

}  // namespace

TEST(RunProcess, ExitStatusArgumentsAndNoShell) {
    obrinth_test::TempDir dir;
    fs::path out = dir / "args.txt";
    fs::path script = write_script(dir / "prog", "for a in \"$@\"; do echo \"$a\" >> '" + out.string() +
                                                      "'; done\necho noise; echo more >&2\nexit 3");
    // Shell characters in an argument reach the program as they are.
    int rc = dur_id_ave::run_process({script.string(), "a b", "$(touch x)", "; rm -rf /"}, 5s);
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(obrinth_test::read_file(out), "a b\n$(touch x)\n; rm -rf /\n");
    EXPECT_FALSE(fs::exists(dir / "x"));
}

TEST(RunProcess, TimeOutKillsTheProgramAndWhatItStarted) {
    obrinth_test::TempDir dir;
    fs::path pidfile = dir / "child.pid";
    // $! is the process id of the background sleep. It is written before wait, which keeps the
    // script running into the time-out.
    fs::path script =
        write_script(dir / "slow", "sleep 60 &\necho $! > '" + pidfile.string() + "'\nwait");
    auto start = std::chrono::steady_clock::now();
    try {
        dur_id_ave::run_process({script.string()}, 500ms);
        FAIL() << "no time-out";
    } catch (const dur_id_ave::ProcessError& e) {
        EXPECT_NE(std::string(e.what()).find("timed out"), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    int grandchild = std::stoi(obrinth_test::read_file(pidfile));
    // The killed sleep may take a moment to disappear, so this looks up to 100 times, 20 ms apart.
    for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(process_alive(grandchild));
}

TEST(RunProcess, MissingProgramIsAnError) {
    EXPECT_THROW(dur_id_ave::run_process({"/nonexistent/prog"}, 1s), dur_id_ave::ProcessError);
}

TEST(FindExecutable, SearchesPathAndSkipsNonExecutables) {
    obrinth_test::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    obrinth_test::write_file(dir / "a" / "tool", "not executable");
    write_script(dir / "b" / "tool", "exit 0");
    // Copied into a string because setenv may invalidate what getenv returned. PATH is put back
    // before the first assertion, so a failed one cannot leave later tests with the changed value.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "a").string() + ":" + (dir / "b").string()).c_str(), 1);
    auto found = dur_id_ave::find_executable("tool");
    auto missing = dur_id_ave::find_executable("no-such-tool");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, dir / "b" / "tool");
    EXPECT_FALSE(missing);
    EXPECT_EQ(dur_id_ave::find_executable((dir / "b" / "tool").string()), dir / "b" / "tool");
    EXPECT_FALSE(dur_id_ave::find_executable((dir / "a" / "tool").string()));
}
