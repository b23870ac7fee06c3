/*
 * Checks where the log goes, how records are written and rotated, and what happens to errors that
 * nobody catches. The sink tests log through small loggers into temporary folders and read the
 * files back, counting exact sizes. What needs a fresh process, such as thread numbering, folder
 * creation or an abort, runs in a separate probe program whose output, exit code and log file are
 * compared. The AppLogger tests that call get_logger() directly share one process-wide logger and
 * its file, so they look for their own text or read from a remembered offset.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "dur_id_ave/core/app_logger.hpp"
#include "dur_id_ave/core/log_sink.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using obrinth_test::read_file;
using obrinth_test::TempDir;
using obrinth_test::write_file;

namespace {

// A closing newline adds no empty last line and empty text gives no lines, so the count equals the
// number of lines written.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A logger of its own over a sink with a small limit.
std::shared_ptr<spdlog::logger> small_logger(const std::filesystem::path& path, std::uint64_t max_bytes,
                                             int backups = 3) {
    // Built directly and not registered with spdlog, so several loggers named "test" can exist
    // side by side, even within one test.
    auto sink = std::make_shared<RotatingLogSink>(path, max_bytes, backups);
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    // A new spdlog logger starts at info and would drop the debug record that the format test
    // expects.
    logger->set_level(spdlog::level::debug);
    return logger;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// "YYYY-MM-DD HH:MM:SS"
bool is_time_stamp(const std::string& s) {
    // A "d" stands for a digit and other characters must match exactly. This is a test of shape,
    // not of calendar ranges: "2024-01-02 03:04:05" fits with its 19 characters, and a fraction of
    // a second would fail on length.
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    if (s.size() != shape.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? !(s[i] >= '0' && s[i] <= '9') : s[i] != shape[i]) return false;
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS - INFO - " is 29 characters.
constexpr int kPrefix = 29;

// Runs the probe program with a home folder of its own.
obrinth_test::CommandResult run_probe(const std::filesystem::path& home, const std::string& mode) {
    const char* old = std::getenv("HOME");
    // Copied before HOME is changed, since setenv may invalidate the text that getenv points to.
    const std::string saved = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    // The child process inherits HOME from here, so the variable has to be changed before the call
    // and can be put back once the child has ended.
    auto result = obrinth_test::run_command({OBRINTH_LOG_PROBE, mode});
    ::setenv("HOME", saved.c_str(), 1);
    return result;
}

}  // namespace

TEST(LogDir, EveryOperatingSystem) {
    const std::filesystem::path home = "/home/u";
    // The second argument matters for Windows alone: a given value is used even when empty, which
    // yields a relative path, and a missing one falls back to the home folder. The macOS and Linux
    // rows pass "/lad" to show that it is ignored there.
    EXPECT_EQ(app_data_dir_for(OperatingSystem::windows, "/lad", home), "/lad/Obrinth");
    EXPECT_EQ(app_data_dir_for(OperatingSystem::windows, "", home), "Obrinth");  // used as it is
    EXPECT_EQ(app_data_dir_for(OperatingSystem::windows, std::nullopt, home), "/home/u/AppData/Local/Obrinth");
    EXPECT_EQ(app_data_dir_for(OperatingSystem::macos, "/lad", home), "/home/u/Library/Application Support/Obrinth");
    EXPECT_EQ(app_data_dir_for(OperatingSystem::linux_, "/lad", home), "/home/u/.config/Obrinth");
    EXPECT_EQ(get_log_dir(), app_data_dir_for(build_operating_system(), std::nullopt,
                                              std::filesystem::path(std::getenv("HOME"))));
}

TEST(LogDir, CreatedByTheFirstPathRequestAndTheFileByTheFirstLogger) {
    TempDir home;
    auto result = run_probe(home.path(), "paths");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto expected = app_data_dir_for(build_operating_system(), std::nullopt, home.path()) / "obrinth.log";
    // The four digits are the probe's observations in order: no folder at first, a folder after
    // get_log_path(), still no file, and a file after get_logger().
    EXPECT_EQ(result.out, "0 1 0 1 " + expected.string() + "\n");
}

TEST(LogDir, AFolderThatCannotBeMadeSendsTheRecordsToStandardError) {
    TempDir dir;
    // With a regular file in the place of the home folder, no folder can be created beneath it,
    // whatever rights the test runs with.
    write_file(dir / "home", "a file, not a folder");
    auto result = run_probe(dir / "home", "nofolder");
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // No call fails, the logger has its one writer, the path is still refused (and tried again).
    EXPECT_EQ(result.out, "0 1 1\n");
    const auto lines = lines_of(result.err);
    ASSERT_EQ(lines.size(), 10u) << result.err;  // the notice, two records, seven start-up lines
    // rfind with position 0 tests for a prefix. The reason in the brackets is left out because its
    // wording comes from the failure itself.
    EXPECT_EQ(lines[0].rfind("Obrinth: cannot write the log file " +
                                 (app_data_dir_for(build_operating_system(), std::nullopt, dir / "home") /
                                  "obrinth.log").string() + " (",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("log records go to standard error instead"), std::string::npos) << lines[0];
    // The first 19 characters are the time stamp, which varies, so the comparison starts after it.
    EXPECT_EQ(lines[1].substr(19), " - ERROR - goes to standard error");
    EXPECT_EQ(lines[2].substr(19), " - WARNING - and so does this");
    // Index 3 is skipped because the start-up block opens with a ruler line; its first message
    // comes after that.
    EXPECT_EQ(lines[4].substr(19), " - INFO - Obrinth starting");
    EXPECT_EQ(lines[5].substr(19), " - INFO - Version: 9.9");
    int notices = 0;
    // Each comparison adds 0 or 1. Counting over the whole output shows that neither later records
    // nor the second refused path request repeat the notice.
    for (const auto& line : lines) notices += line.find("cannot write the log file") != std::string::npos;
    EXPECT_EQ(notices, 1);
}

// A file that cannot be opened, or that stops taking records (a full disk), never fails the
// caller: one notice, then every record on the fallback stream, whole and in order.
TEST(LogSink, AFileOutOfReachFallsBackToStandardErrorWithOneNotice) {
    TempDir dir;
    // The two rows fail at different moments: a folder cannot be opened as a file, while /dev/full
    // opens normally and refuses the data when it is written. Both must end in the same fallback,
    // with the system's own reason in the notice.
    const struct {
        const char* name;
        std::filesystem::path path;
        const char* reason;
    } cases[] = {
        {"cannot be opened", dir.path(), "Is a directory"},
        {"cannot be written", "/dev/full", "No space left on device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<RotatingLogSink>(c.path, LOG_MAX_BYTES, 3,
                                                      RotatingLogSink::FallBackToStandardError{});
        std::FILE* captured = std::tmpfile();
        ASSERT_NE(captured, nullptr);
        // Has to be set before the first record, since that record may already bring the notice.
        sink->set_fallback_stream(captured);
        spdlog::logger logger("fallback", sink);
        logger.set_level(spdlog::level::debug);
        EXPECT_NO_THROW(logger.info("first"));
        EXPECT_NO_THROW(logger.error("second"));
        EXPECT_TRUE(sink->writes_to_fallback());
        // The stream was being written to, and C requires repositioning before it is read. It also
        // takes the reading back to the start.
        std::rewind(captured);
        std::string text;
        // An int, not a char, so that EOF stays distinct from a byte of value 255.
        for (int ch; (ch = std::fgetc(captured)) != EOF;) text.push_back(static_cast<char>(ch));
        std::fclose(captured);
        // The sink and the logger live on until the end of the loop body, so the sink must not
        // keep the closed stream. Nothing may be logged between the close and this call.
        sink->set_fallback_stream(nullptr);
        const auto lines = lines_of(text);
        // The notice plus two records: the record that met the failure is written to the fallback
        // too, not lost.
        ASSERT_EQ(lines.size(), 3u) << text;
        EXPECT_EQ(lines[0], "Obrinth: cannot write the log file " + c.path.string() + " (" + c.reason +
                                "); log records go to standard error instead");
        EXPECT_EQ(lines[1].substr(19), " - INFO - first");
        EXPECT_EQ(lines[2].substr(19), " - ERROR - second");
    }
}

TEST(LogSink, LevelNamesAndLineFormat) {
    TempDir dir;
    auto logger = small_logger(dir / "obrinth.log", LOG_MAX_BYTES);
    logger->debug("d");
    logger->info("i {}", 1);
    logger->warn("w");
    logger->error("e");
    // Text passed as a view is not treated as a format string, so the braces stay. Its line break
    // is kept as well, which makes six lines out of five records.
    logger->critical(spdlog::string_view_t("c {} kept\nsecond line"));
    const auto lines = lines_of(read_file(dir / "obrinth.log"));
    ASSERT_EQ(lines.size(), 6u);
    const char* levels[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    const char* texts[] = {"d", "i 1", "w", "e", "c {} kept"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(is_time_stamp(lines[i].substr(0, 19))) << lines[i];
        EXPECT_EQ(lines[i].substr(19), std::string(" - ") + levels[i] + " - " + texts[i]);
    }
    // A continuation line carries no time stamp or level, so a reader of the log cannot assume a
    // prefix on each line.
    EXPECT_EQ(lines[5], "second line");
}

TEST(LogSink, RotatesWhenSizePlusRecordInCodePointsReachesTheLimit) {
    TempDir dir;
    const auto path = dir / "obrinth.log";
    const std::uint64_t limit = 200;
    auto logger = small_logger(path, limit);
    logger->info(std::string(10, 'x'));  // 40 bytes
    // 129 two-byte characters: 40 + 29 + 129 + 1 = 199 code points, below the limit (but 328 bytes).
    logger->info(spdlog::string_view_t(repeat("\u00e9", 129)));
    // Counting the new record in bytes would give 40 + 29 + 258 + 1 = 328 and rotate here;
    // counting code points stays at 199.
    EXPECT_FALSE(std::filesystem::exists(dir / "obrinth.log.1"));
    EXPECT_EQ(std::filesystem::file_size(path), 40u + kPrefix + 258 + 1);
    // Any further record goes to a fresh file.
    logger->info("next");
    EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
    EXPECT_EQ(lines_of(read_file(dir / "obrinth.log.1")).size(), 2u);

    // Exactly at the limit rotates: 40 + 29 + 130 + 1 = 200.
    TempDir dir2;
    auto logger2 = small_logger(dir2 / "obrinth.log", limit);
    logger2->info(std::string(10, 'x'));
    logger2->info(spdlog::string_view_t(repeat("\u00e9", 130)));
    EXPECT_TRUE(std::filesystem::exists(dir2 / "obrinth.log.1"));
    // Rotation comes before the write, so the backup holds just the first record and the one that
    // reached the limit opens the new file.
    EXPECT_EQ(std::filesystem::file_size(dir2 / "obrinth.log.1"), 40u);
    // 29 + 260 + 1 = 290 bytes, more than the limit of 200: the limit decides when to rotate and
    // does not cap the file's size in bytes.
    EXPECT_EQ(std::filesystem::file_size(dir2 / "obrinth.log"), kPrefix + 260u + 1);
}

TEST(LogSink, ALongRecordIntoAnEmptyFileIsWrittenWhole) {
    TempDir dir;
    const auto path = dir / "obrinth.log";
    auto logger = small_logger(path, 100);
    logger->info(std::string(500, 'y'));
    // 29 + 500 + 1 = 530 is far over 100, yet an empty file is not rotated: that would push an
    // empty backup into the chain and gain no room.
    EXPECT_FALSE(std::filesystem::exists(dir / "obrinth.log.1"));
    EXPECT_EQ(std::filesystem::file_size(path), kPrefix + 500u + 1);
    logger->info("after");
    EXPECT_EQ(std::filesystem::file_size(dir / "obrinth.log.1"), kPrefix + 500u + 1);
    EXPECT_EQ(std::filesystem::file_size(path), kPrefix + 5u + 1);
}

TEST(LogSink, BackupsShiftAndTheOldestIsDropped) {
    TempDir dir;
    const auto path = dir / "obrinth.log";
    write_file(path, std::string(90, 'L') + "\n");  // left by an earlier run: appended to
    write_file(dir / "obrinth.log.1", "one\n");
    write_file(dir / "obrinth.log.2", "two\n");
    write_file(dir / "obrinth.log.3", "three\n");
    auto logger = small_logger(path, 100);
    // The old file has 91 bytes and this record 29 + 5 + 1 = 35. Together they make 126, over the
    // limit of 100, so the first record already rotates.
    logger->info("fresh");
    EXPECT_EQ(read_file(dir / "obrinth.log.1"), std::string(90, 'L') + "\n");
    EXPECT_EQ(read_file(dir / "obrinth.log.2"), "one\n");
    // Each backup moves up one number. With three backups kept, the text "three" has nowhere to go
    // and disappears.
    EXPECT_EQ(read_file(dir / "obrinth.log.3"), "two\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "obrinth.log.4"));
    EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
}

TEST(AppLogger, OneLoggerWithOneWriter) {
    auto first = get_logger();
    auto second = get_logger();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->name(), "obrinth");
    EXPECT_EQ(first->level(), spdlog::level::debug);
    ASSERT_EQ(first->sinks().size(), 1u);
    auto sink = std::dynamic_pointer_cast<RotatingLogSink>(first->sinks()[0]);
    // The cast gives null for a sink of another type, so the test stops here before using it.
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->path(), get_log_path());
    // 5 * 1024 * 1024, that is 5 MiB.
    EXPECT_EQ(sink->max_bytes(), 5242880u);
    EXPECT_EQ(sink->backup_count(), 3);
    second->info("written once");
    const auto text = read_file(get_log_path());
    // Equal first and last positions mean no second copy. They would also be equal if the text
    // were missing, which the next check rules out. A log kept from an earlier run with this text
    // in it would make the positions differ.
    EXPECT_EQ(text.find("written once"), text.rfind("written once"));
    EXPECT_NE(text.find(" - INFO - written once\n"), std::string::npos);
}

TEST(AppLogger, StartupRecordHasSevenLinesWithAVersionAndSixWithout) {
    const auto path = get_log_path();
    // Makes sure that the file exists, because file_size throws for a missing one.
    get_logger();
    for (const std::optional<std::string>& version : {std::optional<std::string>("1.1.0"),
                                                     std::optional<std::string>(""),
                                                     std::optional<std::string>()}) {
        // The old size serves as the offset of the new text, which works as long as the start-up
        // record does not trigger a rotation.
        const auto before = std::filesystem::file_size(path);
        log_startup_info(version);
        const auto all = read_file(path);
        const auto lines = lines_of(all.substr(before));
        std::vector<std::string> messages;
        for (const auto& line : lines) {
            ASSERT_NE(line.find(" - INFO - "), std::string::npos) << line;
            // 10 is the length of " - INFO - ", so what remains is the message alone.
            messages.push_back(line.substr(line.find(" - INFO - ") + 10));
        }
        const std::string rule(60, '=');
        // An empty version counts as none: the line is left out rather than written with nothing
        // after the colon.
        const bool with_version = version && !version->empty();
        ASSERT_EQ(messages.size(), with_version ? 7u : 6u);
        std::size_t i = 0;
        EXPECT_EQ(messages[i++], rule);
        EXPECT_EQ(messages[i++], "Obrinth starting");
        if (with_version) {
            EXPECT_EQ(messages[i++], "Version: 1.1.0");
        }
        EXPECT_EQ(messages[i++], "Platform: linux");
        // Just the beginning is fixed, as the rest depends on the build. The index moves on
        // separately so that a failure can still print this message.
        EXPECT_EQ(messages[i].rfind("C++ runtime: ", 0), 0u) << messages[i];
        ++i;
        EXPECT_EQ(messages[i++], "Log file: " + path.string());
        EXPECT_EQ(messages[i++], rule);
    }
}

TEST(AppLogger, ErrorDescriptions) {
    // The description is the readable type name, then a colon and the message. With an empty
    // message the colon goes too, and a thrown value that is no std::exception gives its type
    // alone. Call frames, when passed, come first, indented by two spaces.
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::runtime_error("boom"))), "std::runtime_error: boom");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::invalid_argument(""))), "std::invalid_argument");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(42)), "int");
    EXPECT_EQ(describe_exception(std::make_exception_ptr(std::logic_error("x")), {"f()", "main"}),
              "Stack trace (most recent call first):\n  f()\n  main\nstd::logic_error: x");
}

TEST(AppLogger, WorkerThreadErrorIsLoggedWithTheThreadsName) {
    TempDir home;
    auto result = run_probe(home.path(), "threads");
    // An error in a worker is logged and the process carries on to a normal exit, unlike one in
    // the main thread.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Thread-3\n");  // Thread-1 and Thread-2 went to the two unnamed threads
    EXPECT_EQ(result.err, "");
    const auto log = read_file(app_data_dir_for(build_operating_system(), std::nullopt, home.path()) / "obrinth.log");
    const auto lines = lines_of(log);
    // Two lines for each error and none for the thread that ended normally. A worker's record has
    // no stack trace. The thread named "scan" uses up no number.
    ASSERT_EQ(lines.size(), 4u) << log;
    EXPECT_NE(lines[0].find(" - ERROR - Uncaught exception in thread 'Thread-1'"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "std::runtime_error: boom in worker");
    EXPECT_NE(lines[2].find(" - ERROR - Uncaught exception in thread 'scan'"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "int");
    EXPECT_EQ(log.find("CRITICAL"), std::string::npos);
}

TEST(AppLogger, ErrorEscapingTheMainThreadIsLoggedAndAborts) {
    TempDir home;
    auto result = run_probe(home.path(), "terminate");
    // A process killed by a signal is reported as 128 plus the signal's number, so 134 for SIGABRT
    // on Linux.
    EXPECT_EQ(result.exit_code, 128 + SIGABRT);
    const auto log = read_file(app_data_dir_for(build_operating_system(), std::nullopt, home.path()) / "obrinth.log");
    const auto lines = lines_of(log);
    ASSERT_GE(lines.size(), 3u) << log;
    // An abort runs no destructors, so this record is here just because it reached the file before
    // the process ended.
    EXPECT_NE(lines[0].find(" - INFO - before the error"), std::string::npos);
    EXPECT_NE(lines[1].find(" - CRITICAL - Uncaught exception"), std::string::npos) << lines[1];
    // Looked up from the end because the number of frames in the trace varies.
    EXPECT_EQ(lines.back(), "std::runtime_error: boom in main");
    // glibc gives a trace of the calls that led to the error.
    EXPECT_EQ(lines[2], "Stack trace (most recent call first):");
    // The info record, the heading of the error, the trace's title, at least one frame and the
    // description make five.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[3].rfind("  ", 0), 0u) << lines[3];
}
