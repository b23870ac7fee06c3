// Files that get their name only when complete, and the clean-up on an interrupt.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>

#include "platform/temp_files.hpp"
#include "tests/support/test_util.hpp"

namespace fs = std::filesystem;
using obrinth_platform::PendingFile;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) found.push_back(e.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

struct UnnamedSwitch {
    explicit UnnamedSwitch(bool allowed) { obrinth_platform::set_unnamed_files_for_testing(allowed); }
    ~UnnamedSwitch() { obrinth_platform::set_unnamed_files_for_testing(true); }
};

}  // namespace

// Both kinds: a file without a name (where the file system has them) and the hidden stand-in.
TEST(PendingFile, AppearsOnlyWhenPublishedAndLeavesNothingOtherwise) {
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named stand-in");
        UnnamedSwitch mode(unnamed);
        obrinth_test::TempDir dir;
        obrinth_test::write_file(dir / "exhibit.pdf", "old");
        {
            PendingFile file(dir / "exhibit.pdf", 0644);
            ASSERT_EQ(::write(file.fd(), "new", 3), 3);
            if (file.unnamed()) {
                EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"exhibit.pdf"});
            } else {
                const auto names = entries(dir.path());
                ASSERT_EQ(names.size(), 2u);
                EXPECT_EQ(names[0].rfind(".exhibit.pdf.tmp-", 0), 0u) << names[0];
            }
            EXPECT_EQ(obrinth_test::read_file(file.readable_path()), "new");
            EXPECT_EQ(obrinth_test::read_file(dir / "exhibit.pdf"), "old");
            file.publish();
        }
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"exhibit.pdf"});
        EXPECT_EQ(obrinth_test::read_file(dir / "exhibit.pdf"), "new");
        {
            PendingFile dropped(dir / "other.pdf", 0644);
            ASSERT_EQ(::write(dropped.fd(), "x", 1), 1);
        }
        {
            PendingFile discarded(dir / "exhibit.pdf", 0644);
            discarded.discard();
        }
        EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"exhibit.pdf"});
        EXPECT_EQ(obrinth_test::read_file(dir / "exhibit.pdf"), "new");
    }
}

// A folder moved away while a file in it is pending (the user moving an export's folder): the
// stand-in is removed from the folder where it now is, not looked for under the folder's old path.
TEST(PendingFile, AStandInLeavesNothingInAFolderMovedAway) {
    UnnamedSwitch mode(false);
    obrinth_test::TempDir dir;
    fs::create_directories(dir / "out");
    {
        PendingFile file(dir / "out" / "picture.jpg", 0644);
        fs::rename(dir / "out", dir / "moved");
        EXPECT_THROW(file.publish(), std::system_error);
    }
    EXPECT_EQ(entries(dir / "moved"), std::vector<std::string>{});
}

TEST(ScratchFile, NeverShowsInItsFolder) {
    obrinth_test::TempDir dir;
    const int fd = obrinth_platform::open_scratch_file(dir.path(), "obrinth-spool-");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, "abc", 3), 3);
    EXPECT_TRUE(entries(dir.path()).empty());
    char back[3] = {};
    EXPECT_EQ(::pread(fd, back, 3, 0), 3);
    EXPECT_EQ(std::string(back, 3), "abc");
    ::close(fd);
}

// A stopped process removes the hidden stand-ins it had started and ends with 128 + the signal.
TEST(InterruptCleanup, RemovesStandInsAndEndsWithTheSignalsStatus) {
    for (const auto& [sig, status] : {std::pair{SIGTERM, 143}, std::pair{SIGINT, 130}}) {
        obrinth_test::TempDir dir;
        const auto r = obrinth_test::run_command({OBRINTH_TEMP_FILES_PROBE, dir.path().string(), std::to_string(sig)});
        EXPECT_EQ(r.exit_code, status) << r.err;
        EXPECT_NE(r.out.find(".exhibit.pdf.tmp-"), std::string::npos) << r.out;  // it was a named file
        EXPECT_TRUE(entries(dir.path()).empty()) << ::testing::PrintToString(entries(dir.path()));
        EXPECT_NE(r.err.find("Interrupted"), std::string::npos);
    }
}
