/*
 * Checks the writing side of the package format: how a client name and a date become a file name,
 * how times and hashes become text, and how a staging folder becomes a zip archive. The text tests
 * compare plain calls with expected strings. The archive tests build a staging tree in a temporary
 * folder, run write_zip_from_folder on it and then look at the result on disk, reading a finished
 * archive back through the fixture helpers and libzip. Both archive tests end by listing the
 * output folder, since a leftover temporary file counts as a failure too.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "dur_id_ave/packages/package_format.hpp"
#include "tests/fixtures/package_zip.hpp"
#include "tests/packages/package_test_util.hpp"
#include "tests/support/test_util.hpp"

namespace fs = std::filesystem;
using namespace dur_id_ave;

// Unwanted characters are dropped first, then outer spaces are trimmed, then each remaining space
// becomes one underscore without merging runs. "Smith & Jones" loses its ampersand, keeps two
// spaces and so gets two underscores; the two bad bytes before " bad" vanish and the space behind
// them is trimmed. A tab is dropped, not turned into an underscore.
TEST(PackageFormat, SafeClientNameKeepsLettersDigitsSpaceHyphenUnderscore) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"John Smith", "John_Smith"},
        {"  John Smith  ", "John_Smith"},
        {"Smith & Jones", "Smith__Jones"},
        {"Smith , Jones", "Smith__Jones"},
        {"Jos\u00e9-Mar\u00eda N\u00fa\u00f1ez", "Jos\u00e9-Mar\u00eda_N\u00fa\u00f1ez"},
        {"O'Brien/Case\t42", "OBrienCase42"},
        {"x\u00b2 \u00bd", "x\u00b2_\u00bd"},       // superscript two and a vulgar fraction are numeric
        {"\u65e5\u672c \u0661\u0662", "\u65e5\u672c_\u0661\u0662"},  // other scripts' letters and digits
        {"snake_case-name", "snake_case-name"},
        {"a  b", "a__b"},
        {"!!!", ""},
        {"", ""},
        {"\xff\xfe bad", "bad"},  // bytes that are not UTF-8 are dropped
    };
    for (const auto& c : cases) EXPECT_EQ(safe_client_name(c.in), c.out) << c.in;
}

TEST(PackageFormat, FileNameIsSafeNameUnderscoreDate) {
    // Only year, month and day reach the file name; the late time of day must not push it to the
    // next date.
    const LocalDateTime day{2024, 6, 1, 23, 59, 59, 5};
    EXPECT_EQ(package_file_name("Client", day), "Client_20240601.obrinth");
    EXPECT_EQ(package_file_name(" Acme, Inc. ", day), "Acme_Inc_20240601.obrinth");
    // A name with nothing usable in it is no error: the underscore and the date still make a file
    // name.
    EXPECT_EQ(package_file_name("&&", day), "_20240601.obrinth");
    // The year is padded to four digits, so 987 becomes 0987 and the date part stays eight
    // characters long.
    EXPECT_EQ(package_file_name("", LocalDateTime{987, 12, 31}), "_09871231.obrinth");
}

TEST(PackageFormat, IsoFormatAddsMicrosecondsOnlyWhenPresent) {
    EXPECT_EQ(format_iso_datetime({2024, 3, 5, 7, 8, 9, 0}), "2024-03-05T07:08:09");
    // The fraction is padded to six digits: 120 microseconds print as .000120, not .120.
    EXPECT_EQ(format_iso_datetime({2024, 3, 5, 7, 8, 9, 120}), "2024-03-05T07:08:09.000120");
    // A member is stored in a folder named after the first two characters of its hash.
    EXPECT_EQ(package_member_path("3d0d7e5fb2ce288813306e4d4636395e047a3d28"), "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
}

TEST(PackageFormat, ZipHoldsEveryFileDeflatedWithItsTimeAndNoFolders) {
    obrinth_test::TempDir dir;
    const fs::path staging = dir / "staging";
    fs::create_directories(staging / "3d");
    // This folder must leave no trace in the archive, as the list of names below shows.
    fs::create_directories(staging / "empty");
    obrinth_test::write_file(staging / "Manifest.plist", "plist");
    obrinth_test::write_file(staging / "3d" / "abc", std::string(100000, 'x'));
    // A time that DOS dates hold exactly (even seconds, local time = UTC in the tests).
    const auto when = fs::file_time_type::clock::from_sys(std::chrono::sys_days{std::chrono::year{2021} / 3 / 4} +
                                                          std::chrono::hours{5} + std::chrono::minutes{6} +
                                                          std::chrono::seconds{8});
    // Set after the file is written, because writing would renew the time.
    fs::last_write_time(staging / "3d" / "abc", when);

    const fs::path out = dir / "out" / "pkg.obrinth";
    fs::create_directories(out.parent_path());
    // An existing file at the target must be replaced, not added to or refused.
    obrinth_test::write_file(out, "an older package of the same name");
    write_zip_from_folder(staging, out);

    auto names = obrinth_test::package::zip_member_names(out);
    // Sorted because the order of members in the archive is not part of what is promised.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"3d/abc", "Manifest.plist"}));
    EXPECT_EQ(obrinth_test::package::zip_member_data(out, "3d/abc"), std::string(100000, 'x'));

    int code = 0;
    zip_t* archive = zip_open(out.c_str(), ZIP_RDONLY, &code);
    ASSERT_NE(archive, nullptr);
    zip_stat_t st;
    zip_stat_init(&st);
    ASSERT_EQ(zip_stat(archive, "3d/abc", 0, &st), 0);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE);
    // 100000 equal bytes deflate to far less than this bound, so a member merely labelled as
    // deflated would fail here.
    EXPECT_LT(st.comp_size, 1000u);
    EXPECT_EQ(st.mtime, std::chrono::system_clock::to_time_t(fs::file_time_type::clock::to_sys(when)));
    // The archive was only read, so it is closed without writing anything back.
    zip_discard(archive);

    // Only the package itself is left in its folder: no temporary name.
    EXPECT_EQ(obrinth_test::files_below(out.parent_path()), (std::vector<std::string>{"pkg.obrinth"}));
}

TEST(PackageFormat, FailedZipLeavesNoFileBehind) {
    obrinth_test::TempDir dir;
    fs::create_directories(dir / "staging");
    obrinth_test::write_file(dir / "staging" / "a", "a");
    // The writer does not create the target's parent folder; it throws and leaves the folder
    // missing.
    EXPECT_ANY_THROW(write_zip_from_folder(dir / "staging", dir / "missing-folder" / "pkg.obrinth"));
    EXPECT_FALSE(fs::exists(dir / "missing-folder"));

    // When the finished archive cannot take its name, its temporary file goes too.
    fs::create_directories(dir / "out" / "pkg.obrinth");
    // A folder already holds the target name, so the archive cannot take it. The file inside must
    // survive the failed attempt.
    obrinth_test::write_file(dir / "out" / "pkg.obrinth" / "keep", "k");
    EXPECT_ANY_THROW(write_zip_from_folder(dir / "staging", dir / "out" / "pkg.obrinth"));
    EXPECT_EQ(obrinth_test::files_below(dir / "out"), (std::vector<std::string>{"pkg.obrinth/keep"}));
}
