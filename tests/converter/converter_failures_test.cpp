// The converter when things go wrong: attachments that cannot be saved, runs stopped by a signal,
// and what the image library adds to the log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/cli.hpp"
#include "dur_id_ave/export/android_export.hpp"
#include "platform/temp_files.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/picture_bombs.hpp"
#include "tests/support/test_util.hpp"

using namespace obrinth_test;
namespace fs = std::filesystem;

namespace {

struct ConvertResult {
    int status;
    std::string out;
    std::string err;
};

ConvertResult convert(const fs::path& xml, const fs::path& output) {
    std::ostringstream out, err;
    const int status = dur_id_ave::cli::run({"obrinth-convert", xml.string(), "--output-dir", output.string()}, out, err);
    return {status, out.str(), err.str()};
}

AndroidPart part(const std::string& ct, const ByteVec& data) {
    AndroidPart p;
    p.ct = ct;
    p.data = base64_encode(data);
    return p;
}

AndroidMms received_mms(const std::string& date, std::vector<AndroidPart> parts) {
    AndroidMms m;
    m.date = date;
    m.address = "5551234567";
    m.msg_box = "1";
    m.addrs = std::vector<AndroidAddr>{{"5551234567", "137"}};
    m.parts = std::move(parts);
    return m;
}

// Hidden files (temporary files are ".NAME.tmp-...") anywhere under `dir`.
std::vector<std::string> hidden_files(const fs::path& dir) {
    std::vector<std::string> found;
    if (!fs::exists(dir)) return found;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().rfind('.', 0) == 0) found.push_back(e.path().string());
    return found;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename().string());
    return found;
}

}  // namespace

// An attachment that cannot be written keeps its number gap and its line in the PDF, is named
// on standard error with its message and the reason, and the run ends with status 2.
TEST(ConverterFailures, UnsavedAttachmentsAreNamedAndEndWithStatus2) {
    TempDir dir;
    const fs::path xml = dir / "backup.xml";
    const std::string stamp = android_millis(2024, 3, 5, 14, 7, 9);
    write_file(xml, android_backup_xml({}, {received_mms(stamp, {part("image/jpeg", make_jpeg(64, 48)),
                                                                 part("audio/amr", ByteVec{'#', '!', 'A', 'M', 'R'})}),
                                            received_mms(android_millis(2024, 3, 6), {part("image/jpeg", make_jpeg(32, 32))})}));
    const fs::path output = dir / "out";
    // Something in the way of the first picture's and the voice message's files: as good as a
    // full disk for the save, and it works for any user.
    fs::create_directories(output / "images/image_20240305_140709_001.jpg/x");
    fs::create_directories(output / "audio/voice_20240305_140709_001.amr/x");

    LogCapture log;
    const ConvertResult r = convert(xml, output);
    EXPECT_EQ(r.status, 2) << r.err;
    const std::string pdf = "5551234567_2024_03_March.pdf";
    EXPECT_NE(r.out.find("Complete! PDFs saved to: "), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(output / pdf));
    for (const std::string& line :
         {"Could not save image image_20240305_140709_001.jpg (image/jpeg) of the message of Mar 05, 2024 02:07:09 PM in " + pdf + ": ",
          "Could not save audio voice_20240305_140709_001.amr (audio/amr) of the message of Mar 05, 2024 02:07:09 PM in " + pdf + ": ",
          std::string("2 attachment(s) could not be saved")})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    EXPECT_EQ(log.find("error", "Could not save image: ").size(), 1u);
    EXPECT_EQ(log.find("error", "Could not save audio: ").size(), 1u);
    // The second picture was saved, under the next number.
    EXPECT_TRUE(fs::is_regular_file(output / "images/image_20240306_120000_002.jpg"));
    EXPECT_TRUE(hidden_files(output).empty());

    // Nothing in the way: the same backup converts with status 0 and nothing on standard error.
    const ConvertResult clean = convert(xml, dir / "clean");
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.err, "");
}

// Pictures that decode and shrink add nothing of the image library to the log; a picture that
// fails adds one line, the reader's own.
TEST(ConverterFailures, ImageLibraryKeepsOutOfTheLog) {
    TempDir dir;
    const fs::path xml = dir / "backup.xml";
    ByteVec damaged = make_jpeg(400, 300);
    damaged.resize(damaged.size() / 2);
    write_file(xml, android_backup_xml({}, {received_mms(android_millis(2024, 3, 5), {part("image/jpeg", make_jpeg(1200, 900))}),
                                            received_mms(android_millis(2024, 3, 6), {part("image/jpeg", make_jpeg(640, 480))}),
                                            received_mms(android_millis(2024, 3, 7), {part("image/jpeg", damaged)})}));
    LogCapture log;
    const ConvertResult r = convert(xml, dir / "out");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> picture_lines;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.rfind("Image library", 0), std::string::npos) << line.message;
        if (line.message.find("image") != std::string::npos || line.message.find("Vips") != std::string::npos)
            picture_lines.push_back(line.level + ": " + line.message);
    }
    ASSERT_EQ(picture_lines.size(), 1u) << ::testing::PrintToString(picture_lines);
    EXPECT_EQ(picture_lines[0].rfind("warning: Could not decode image (image/jpeg): ", 0), 0u) << picture_lines[0];
}

namespace {

// The converter program as a child process of its own, with its own temporary folder and home and,
// when given, a limit on its address space.
class Child {
public:
    // `file_size_limit`: the child's RLIMIT_FSIZE in bytes (0: none).
    Child(const fs::path& xml, const fs::path& output, const fs::path& tmp, const fs::path& home,
          const std::vector<std::string>& extra = {}, rlim_t file_size_limit = 0,
          std::optional<rlim_t> address_space = std::nullopt)
        : out_(tmp.parent_path() / "child.out"), err_(tmp.parent_path() / "child.err") {
        std::vector<std::string> env = {"TMPDIR=" + tmp.string(), "HOME=" + home.string(),
                                        "LOCALAPPDATA=" + home.string(), "TZ=UTC", "PATH=/usr/bin:/bin"};
        // A sanitizer build's child reads the same suppressions as the test.
        for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
        std::vector<std::string> args = {OBRINTH_CONVERT_EXE, xml.string(), "--output-dir", output.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int out_fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err_fd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (file_size_limit > 0) {
                const rlimit limit{file_size_limit, file_size_limit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
            }
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            if (address_space) {
                const struct rlimit limit {*address_space, *address_space};
                ::setrlimit(RLIMIT_AS, &limit);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(out_fd);
        ::close(err_fd);
    }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    // Waits up to `limit` for the child to end; its status, or std::nullopt (and the child is
    // killed) when it is still running then.
    std::optional<int> wait_for(std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
                reaped_ = true;
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
    // Waits (up to a minute) until standard output holds `text`; false when the child ended or
    // the time ran out first.
    bool wait_for_output(const std::string& text) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            if (read_file(out_).find(text) != std::string::npos) return true;
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                status_ = status;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    void signal(int sig) { ::kill(pid_, sig); }
    int wait() {
        if (!reaped_) {
            ::waitpid(pid_, &status_, 0);
            reaped_ = true;
        }
        return status_;
    }
    std::string out() const { return read_file(out_); }
    std::string err() const { return read_file(err_); }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool reaped_ = false;
};

}  // namespace

// Runs on a backup that takes the converter a few seconds: many messages and pictures, one
// conversation after another.
class ConverterInterrupt : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir("obrinth-large-backup");
        SyntheticBackupOptions o;
        o.target_bytes = 40u << 20;
        o.mms_fraction = 0.03;
        o.picture_bytes = 200 * 1024;
        write_synthetic_backup(*dir_ / "large.xml", o);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static fs::path large_backup() { return *dir_ / "large.xml"; }

private:
    static TempDir* dir_;
};
TempDir* ConverterInterrupt::dir_ = nullptr;

// A run stopped by Ctrl-C or SIGTERM ends at once with 128 + the signal's number, and neither the
// output folder nor the temporary folder holds anything half-made: finished PDFs stay, whole.
TEST_F(ConverterInterrupt, StopsAtOnceAndLeavesNoTemporaryFiles) {
    const struct {
        int sig;
        int status;
        const char* after;  // signalled once standard output shows this
    } cases[] = {
        {SIGTERM, 143, "  Creating PDF: "},
        {SIGINT, 130, "  Creating PDF: "},
        {SIGINT, 130, "Parsing XML file: "},
    };
    const fs::path xml = large_backup();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.sig)) + " after " + c.after);
        TempDir dir;
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "home");
        Child child(xml, dir / "out", dir / "tmp", dir / "home");
        ASSERT_TRUE(child.wait_for_output(c.after)) << child.out() << child.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));  // well inside that step
        child.signal(c.sig);
        const auto signalled = std::chrono::steady_clock::now();
        const int status = child.wait();
        EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), c.status) << child.err();
        EXPECT_EQ(child.out().find("Complete!"), std::string::npos);
        EXPECT_NE(child.err().find("Interrupted"), std::string::npos) << child.err();
        EXPECT_TRUE(hidden_files(dir / "out").empty()) << ::testing::PrintToString(hidden_files(dir / "out"));
        EXPECT_TRUE(entries(dir / "tmp").empty()) << ::testing::PrintToString(entries(dir / "tmp"));
        if (fs::exists(dir / "out")) {
            for (const auto& e : fs::directory_iterator(dir / "out")) {
                if (e.path().extension() != ".pdf") continue;
                const std::string pdf = read_file(e.path());
                EXPECT_NE(pdf.find("%%EOF", pdf.size() > 16 ? pdf.size() - 16 : 0), std::string::npos) << e.path();
            }
        }
    }
}

// Stopped by Ctrl-C or SIGTERM on eight threads, the run leaves no attachment of a PDF it never
// wrote (the PDFs laid out ahead of the one being passed on had saved theirs).
TEST_F(ConverterInterrupt, StopOnEightThreadsLeavesNoAttachmentWithoutItsPdf) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir dir;
        fs::create_directories(dir / "tmp");
        fs::create_directories(dir / "home");
        Child child(large_backup(), dir / "out", dir / "tmp", dir / "home", {"--workers", "8"});
        ASSERT_TRUE(child.wait_for_output("  Created: ")) << child.out() << child.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        child.signal(sig);
        const int status = child.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig) << child.err();
        EXPECT_EQ(media_without_pdf(dir / "out"), std::vector<std::string>{});
        EXPECT_TRUE(hidden_files(dir / "out").empty()) << ::testing::PrintToString(hidden_files(dir / "out"));
    }
}

// A kill that cannot be caught, on eight threads: where files can be made without a name nothing
// half-made is left in the temporary folder, and what it left in the output folder (attachments
// of PDFs it never wrote, waiting in its private folder) goes with the next run into the folder.
TEST_F(ConverterInterrupt, WhatAKilledRunLeftGoesWithTheNextRun) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    fs::create_directories(dir / "out");
    bool unnamed = false;
    {
        obrinth_platform::PendingFile probe(dir / "out/probe", 0600);
        unnamed = probe.unnamed();
    }
    Child child(large_backup(), dir / "out", dir / "tmp", dir / "home", {"--workers", "8"});
    ASSERT_TRUE(child.wait_for_output("  Created: ")) << child.out() << child.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child.signal(SIGKILL);
    const int status = child.wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    if (unnamed) {
        EXPECT_TRUE(entries(dir / "tmp").empty()) << ::testing::PrintToString(entries(dir / "tmp"));
    }

    SyntheticBackupOptions small;
    small.target_bytes = 64u << 10;
    small.mms_fraction = 0.2;
    small.picture_bytes = 4 * 1024;
    write_synthetic_backup(dir / "small.xml", small);
    const ConvertResult next = convert(dir / "small.xml", dir / "out");
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_TRUE(hidden_files(dir / "out").empty()) << ::testing::PrintToString(hidden_files(dir / "out"));
    EXPECT_EQ(media_without_pdf(dir / "out"), std::vector<std::string>{});
}

// While the converter writes into a folder, a second run into it (an export the window starts, or
// another converter) is refused, saying why, and the converter goes on.
TEST_F(ConverterInterrupt, SecondRunIntoTheConvertersFolderIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    SyntheticBackupOptions small;
    small.target_bytes = 64u << 10;
    write_synthetic_backup(dir / "small.xml", small);
    Child child(large_backup(), dir / "out", dir / "tmp", dir / "home", {"--workers", "2"});
    ASSERT_TRUE(child.wait_for_output("  Creating PDF: ")) << child.out() << child.err();
    const std::string refusal = "Another export is writing into " + (dir / "out").string();

    const ConvertResult converter = convert(dir / "small.xml", dir / "out");
    EXPECT_EQ(converter.status, 1);
    EXPECT_NE(converter.err.find(refusal), std::string::npos) << converter.err;

    dur_id_ave::AndroidExportRequest request;
    request.xml_path = dir / "small.xml";
    request.output_dir = (dir / "out").string();
    dur_id_ave::ParseXmlFileOptions parse;
    parse.xml_file = request.xml_path;
    for (const auto& key : dur_id_ave::parse_xml_file(parse).keys()) request.selected_keys.insert(key);
    ASSERT_FALSE(request.selected_keys.empty());
    const dur_id_ave::ExportResult exported = dur_id_ave::run_android_export(request, {});
    EXPECT_EQ(exported.outcome, dur_id_ave::ExportOutcome::failed);
    EXPECT_NE(exported.message.find(refusal), std::string::npos) << exported.message;

    child.signal(SIGTERM);
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << child.err();
}

// A file that would pass the file-size limit (ulimit -f) fails like one on a full disk, named
// with the reason, instead of the system ending the program without a word. Here the PDF of one
// long month is the large file.
TEST(ConverterFailures, FileSizeLimitIsAnErrorThatNamesTheFile) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
    SyntheticBackupOptions o;
    o.target_bytes = 400u << 10;
    o.mms_fraction = 0;
    o.include_voice_and_groups = false;
    o.contacts = 1;
    o.max_gap_ms = 1000;
    write_synthetic_backup(dir / "long.xml", o);
    Child child(dir / "long.xml", dir / "out", dir / "tmp", dir / "home", {"--workers", "2"}, 64 * 1024);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = child.err();
    EXPECT_NE(err.find("File too large"), std::string::npos) << err;
    EXPECT_NE(err.find(".pdf"), std::string::npos) << err;
    EXPECT_TRUE(hidden_files(dir / "out").empty()) << ::testing::PrintToString(hidden_files(dir / "out"));
}

// Pictures whose headers declare billions of pixels (a 34-byte GIF of 65535 x 65535, a 110 KB PNG
// of 30000 x 30000) are shown as their placeholder lines, and the converter needs no more than an
// ordinary run's memory for them: it used to die under a 4 GB address-space limit (sanitizer
// builds reserve more than that for themselves, so there the run is unlimited).
TEST(ConverterFailures, PictureBombsBecomePlaceholdersWithinFourGigabytes) {
    TempDir dir;
    const fs::path xml = dir / "backup.xml";
    write_file(xml, android_backup_xml({}, {received_mms(android_millis(2024, 3, 5),
                                                         {part("image/gif", gif_bomb(65535, 65535)),
                                                          part("image/png", png_bomb(30000, 30000)),
                                                          part("image/jpeg", make_jpeg(64, 48))})}));
    fs::create_directories(dir / "tmp");
    fs::create_directories(dir / "home");
#if defined(__SANITIZE_ADDRESS__)
    const std::optional<rlim_t> address_space;
#else
    const std::optional<rlim_t> address_space = rlim_t{4} << 30;
#endif
    Child child(xml, dir / "out", dir / "tmp", dir / "home", {}, 0, address_space);
    const std::optional<int> status = child.wait_for(std::chrono::seconds(120));
    ASSERT_TRUE(status) << "still running after two minutes";
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << (WIFSIGNALED(*status) ? WTERMSIG(*status) : 0);
    ASSERT_EQ(WEXITSTATUS(*status), 0) << child.err();
    const fs::path pdf = dir / "out" / "5551234567_2024_03_March.pdf";
    const std::string text = run_command({"pdftotext", pdf.string(), "-"}).out;
    EXPECT_NE(text.find("[Image attachment - image/gif - could not be displayed]"), std::string::npos) << text;
    EXPECT_NE(text.find("[Image attachment - image/png - could not be displayed]"), std::string::npos) << text;
    EXPECT_EQ(text.find("[Image attachment - image/jpeg"), std::string::npos) << text;
}
