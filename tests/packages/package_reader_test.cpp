/*
 * Exercises recognising, opening, listing and cleaning up packages, using archives built on the
 * spot: ordinary ones from write_zip, and deceptive ones made by patching recorded names and sizes
 * or by assembling the entries by hand. A test writes its archive into a TempDir, runs the reader
 * on it, then compares the result or the thrown type and looks at what is left on disk.
 * InvalidPackageError stands for a file refused as a package or changed since it was made,
 * PackageExtractionError for an opening that fails while unpacking or at a limit. ScopedTmpdir
 * redirects the temporary folder, so its empty listing shows that nothing was left behind.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "dur_id_ave/core/file_hash.hpp"
#include "dur_id_ave/iphone/iphone_backup.hpp"
#include "dur_id_ave/packages/package_reader.hpp"
#include "tests/fixtures/package_zip.hpp"
#include "tests/iphone/iphone_test_util.hpp"
#include "tests/packages/package_test_util.hpp"
#include "tests/support/test_util.hpp"

namespace fs = std::filesystem;
using namespace dur_id_ave;
using obrinth_test::package::minimal_package_members;
using obrinth_test::package::write_zip;
using obrinth_test::package::ZipMember;

namespace {

// Several tests rely on details here: "version" comes first for the check of key order, there is
// no "ios_version", and there are no "checksums", so a messages database of arbitrary bytes can be
// packed beside it.
const char* const kManifest = R"({"version": "1.0", "format": "obrinth", "created": "2024-06-01T12:00:00",
  "source_backup": {"device_name": "Test iPhone"}, "selected_conversations": [{"chat_id": 3}],
  "attachment_count": 2})";

}  // namespace

// The extension is compared without regard to letter case, but the two member names are exact and
// must sit at the root of the archive. The name counts as much as the content: good.zip and
// .obrinth hold the same members as good.obrinth and are still refused, the latter because nothing
// stands before the extension.
TEST(PackageReader, IsObrinthPackageNeedsNameZipAndBothRootMembers) {
    obrinth_test::TempDir dir;
    write_zip(dir / "upper.OBRINTH", minimal_package_members());
    write_zip(dir / "good.obrinth", minimal_package_members());
    write_zip(dir / "good.zip", minimal_package_members());
    write_zip(dir / ".obrinth", minimal_package_members());
    write_zip(dir / "nested.obrinth", {{"sub/manifest.json", "{}"}, {"sub/Manifest.plist", "x"}});
    write_zip(dir / "no_plist.obrinth", {{"manifest.json", "{}"}});
    write_zip(dir / "case.obrinth", {{"Manifest.json", "{}"}, {"manifest.plist", "x"}});
    fs::create_directories(dir / "folder.obrinth");
    // These two have the right name but are no archives; the answer for them must be false, not an
    // exception.
    obrinth_test::write_file(dir / "text.obrinth", "just some text, no archive");
    obrinth_test::write_file(dir / "empty.obrinth", "");

    const struct {
        const char* name;
        bool expected;
    } cases[] = {
        {"upper.OBRINTH", true}, {"good.obrinth", true},    {"good.zip", false},
        {".obrinth", false},     {"nested.obrinth", false}, {"no_plist.obrinth", false},
        {"case.obrinth", false}, {"folder.obrinth", false}, {"text.obrinth", false},
        {"empty.obrinth", false}, {"missing.obrinth", false},
    };
    // missing.obrinth was never written, so a path that does not exist must also answer false.
    for (const auto& c : cases) EXPECT_EQ(is_obrinth_package(dir / c.name), c.expected) << c.name;
}

TEST(PackageReader, OpenExtractsIntoTemporaryFolderThatCleanupRemoves) {
    obrinth_test::TempDir dir;
    obrinth_test::ScopedTmpdir tmp;  // after dir, so that dir is not inside it
    auto members = minimal_package_members(kManifest);
    members.push_back({"3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28", "sms database bytes"});
    // A member name that ends in a slash is a folder, and it must be created even though no file
    // lies in it.
    members.push_back({"empty-folder/", ""});
    write_zip(dir / "p.obrinth", members);

    // Starts before the opening, so that the extraction message is caught.
    obrinth_test::LogCapture log;
    OpenedPackage opened = open_obrinth_package(dir / "p.obrinth");
    EXPECT_EQ(opened.path.parent_path(), tmp.path());
    // Named for this process, so that a later start removes it when a kill left it behind.
    EXPECT_EQ(opened.path.filename().string().rfind("obrinth-" + std::to_string(::getpid()) + ".", 0), 0u);
    EXPECT_NE(opened.path.filename().string().find("-package-"), std::string::npos);
    EXPECT_TRUE(opened.is_package);
    EXPECT_EQ(opened.package_source, dir / "p.obrinth");
    EXPECT_EQ(opened.metadata["source_backup"]["device_name"], "Test iPhone");
    EXPECT_EQ(opened.metadata.begin().key(), "version");  // key order kept
    EXPECT_EQ(obrinth_test::read_file(opened.path / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28"),
              "sms database bytes");
    EXPECT_TRUE(fs::is_directory(opened.path / "empty-folder"));
    const auto lines = log.lines();
    // The line must begin with this text, level included, and name the folder that was really
    // used.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find("info|Extracted .obrinth package to " + opened.path.string()) == 0;
    }));

    opened.cleanup();
    EXPECT_FALSE(fs::exists(opened.path));
    opened.cleanup();  // a second run is harmless
    EXPECT_TRUE(tmp.entries().empty());
}

// A folder named by the caller belongs to the caller: open_obrinth_package creates it with its
// missing parents, and cleanup then leaves it and its files alone.
TEST(PackageReader, OpenIntoGivenFolderKeepsItOnCleanup) {
    obrinth_test::TempDir dir;
    write_zip(dir / "p.obrinth", minimal_package_members(kManifest));
    const fs::path target = dir / "a" / "b" / "out";
    OpenedPackage opened = open_obrinth_package(dir / "p.obrinth", target);
    EXPECT_EQ(opened.path, target);
    opened.cleanup();
    EXPECT_TRUE(fs::exists(target / "manifest.json"));
    EXPECT_TRUE(fs::exists(target / "Manifest.plist"));

    // An empty path counts as not given.
    obrinth_test::ScopedTmpdir tmp;
    OpenedPackage temp = open_obrinth_package(dir / "p.obrinth", fs::path());
    EXPECT_EQ(temp.path.parent_path(), tmp.path());
    temp.cleanup();
}

// The three files fail for different reasons (no archive, a required member missing, no file at
// all) but give one error type and one message with the full path.
TEST(PackageReader, OpenRefusesWhatIsNoPackage) {
    obrinth_test::TempDir dir;
    obrinth_test::ScopedTmpdir tmp;  // after dir, so that dir is not inside it
    obrinth_test::write_file(dir / "text.obrinth", "not a zip");
    write_zip(dir / "no_plist.obrinth", {{"manifest.json", kManifest}});
    for (const char* name : {"text.obrinth", "no_plist.obrinth", "missing.obrinth"}) {
        try {
            open_obrinth_package(dir / name);
            // Reached only when nothing was thrown. An exception of another type is not caught
            // below and fails the test as well.
            ADD_FAILURE() << name;
        } catch (const InvalidPackageError& e) {
            EXPECT_EQ(std::string(e.what()), "Not a valid .obrinth package: " + (dir / name).string());
        }
    }
    EXPECT_TRUE(tmp.entries().empty());  // nothing was created
}

// These archives have both required members, so they are recognised as packages and the failure
// comes later, as a PackageExtractionError. One manifest is broken JSON; the other parses but is a
// list where an object is needed.
TEST(PackageReader, BadManifestFailsExtractionAndRemovesOnlyTheTemporaryFolder) {
    obrinth_test::TempDir dir;
    obrinth_test::ScopedTmpdir tmp;  // after dir, so that dir is not inside it
    auto members = minimal_package_members("{ not json");
    members.push_back({"extra.txt", "kept"});
    write_zip(dir / "bad.obrinth", members);
    write_zip(dir / "list.obrinth", minimal_package_members("[1, 2]"));

    for (const char* name : {"bad.obrinth", "list.obrinth"}) {
        try {
            open_obrinth_package(dir / name);
            ADD_FAILURE() << name;
        } catch (const PackageExtractionError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Failed to extract package: ", 0), 0u) << e.what();
            // The cause rides along.
            bool has_cause = false;
            // rethrow_if_nested throws only when the error carries another exception inside it, so
            // reaching the handler proves that the original cause was kept.
            try {
                std::rethrow_if_nested(e);
            } catch (const std::exception&) {
                has_cause = true;
            }
            EXPECT_TRUE(has_cause);
        }
        EXPECT_TRUE(tmp.entries().empty()) << name;
    }

    // A folder the caller gave loses what this extraction wrote into it, and only that: its own
    // files stay, also one the package would have replaced.
    fs::create_directories(dir / "given" / "sub");
    obrinth_test::write_file(dir / "given" / "mine.txt", "the caller's");
    // The package has an extra.txt too, with the text "kept", so the content shows whether the
    // caller's file was replaced.
    obrinth_test::write_file(dir / "given" / "extra.txt", "the caller's too");
    // sub is already there but deeper is not, so undoing the extraction has to tell the folders it
    // made from those it found.
    members.push_back({"sub/deeper/x.bin", "x"});
    members.push_back({"new-folder/", ""});
    write_zip(dir / "bad.obrinth", members);
    EXPECT_THROW(open_obrinth_package(dir / "bad.obrinth", dir / "given"), PackageExtractionError);
    // files_below lists files only, which is why the folders are checked one by one afterwards.
    EXPECT_EQ(obrinth_test::files_below(dir / "given"), (std::vector<std::string>{"extra.txt", "mine.txt"}));
    EXPECT_EQ(obrinth_test::read_file(dir / "given" / "extra.txt"), "the caller's too");
    // It is empty again, yet it stays because it was there before the extraction.
    EXPECT_TRUE(fs::is_directory(dir / "given" / "sub"));
    EXPECT_FALSE(fs::exists(dir / "given" / "sub" / "deeper"));
    EXPECT_FALSE(fs::exists(dir / "given" / "new-folder"));

    // A folder where a member's file must go fails the extraction before any file is replaced.
    auto good = minimal_package_members(kManifest);
    good.push_back({"in-the-way", "x"});
    write_zip(dir / "good.obrinth", good);
    fs::create_directories(dir / "given2" / "in-the-way");
    // The package brings its own manifest.json, so the caller's text surviving shows that the
    // clash was found before that member was put in place.
    obrinth_test::write_file(dir / "given2" / "manifest.json", "the caller's manifest");
    EXPECT_THROW(open_obrinth_package(dir / "good.obrinth", dir / "given2"), PackageExtractionError);
    EXPECT_EQ(obrinth_test::files_below(dir / "given2"), std::vector<std::string>{"manifest.json"});
    EXPECT_EQ(obrinth_test::read_file(dir / "given2" / "manifest.json"), "the caller's manifest");
}

// Backslashes count as separators, a drive prefix and leading slashes are dropped, and "." and
// ".." are removed without stepping back. So "a/../../b" becomes "a/b", not "b". An empty result
// means that nothing of the name is left to write to.
TEST(PackageReader, ConfinedMemberPaths) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"3d/abc", "3d/abc"},
        {"../evil", "evil"},
        {"a/../../b", "a/b"},
        {"./a/./b", "a/b"},
        {"/etc/passwd", "etc/passwd"},
        {"//server/share/x", "server/share/x"},
        {"C:\\Windows\\x.dll", "Windows/x.dll"},
        {"c:relative", "relative"},
        {"a\\..\\..\\b", "a/b"},
        {"..", ""},
        {"/", ""},
        {"", ""},
        {"dir/", "dir"},
        {"ab:c/d", "ab:c/d"},  // only a single leading letter is a drive
    };
    for (const auto& c : cases) EXPECT_EQ(confined_member_path(c.in), c.out) << c.in;
}

TEST(PackageReader, HostileMembersStayInsideTheFolder) {
    obrinth_test::TempDir root;
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    auto members = minimal_package_members(kManifest);
    // The third field makes the member a symbolic link, with the data as its target.
    const std::vector<ZipMember> hostile = {
        {"../evil1.txt", "1"},
        {"../../evil2.txt", "2"},
        {"/tmp-abs/evil3.txt", "3"},
        {"C:\\Windows\\evil4.txt", "4"},
        {"a\\..\\..\\..\\evil5.txt", "5"},
        {"sub/../../../evil6.txt", "6"},
        {"link", outside.string(), true},  // a link to a folder outside ...
        {"link/evil7.txt", "7"},           // ... and a member written through it
        {"link2", "/etc/passwd", true},
    };
    members.insert(members.end(), hostile.begin(), hostile.end());
    fs::create_directories(root / "pkg");
    write_zip(root / "pkg" / "hostile.obrinth", members);

    obrinth_test::LogCapture log;
    // The target lies three levels below root so that an escape would still land where the test
    // looks: "../../evil2.txt" taken literally would end up in root/a, and the sweep of root
    // further down would find it.
    const fs::path target = root / "a" / "b" / "out";
    OpenedPackage opened = open_obrinth_package(root / "pkg" / "hostile.obrinth", target);

    EXPECT_TRUE(obrinth_test::files_below(outside).empty());
    const std::vector<std::string> expected = {
        "Manifest.plist", "Windows/evil4.txt", "a/evil5.txt",   "evil1.txt",         "evil2.txt",
        "link/evil7.txt", "manifest.json",     "sub/evil6.txt", "tmp-abs/evil3.txt",
    };
    EXPECT_EQ(obrinth_test::files_below(target), expected);
    // The link itself was left out, so link/evil7.txt needed a folder of that name, and an
    // ordinary one was made inside the target.
    EXPECT_FALSE(fs::is_symlink(target / "link"));
    EXPECT_FALSE(fs::exists(target / "link2"));
    // Nothing anywhere else under the root but the package and the extraction.
    for (const auto& file : obrinth_test::files_below(root.path())) {
        EXPECT_TRUE(file.rfind("a/b/out/", 0) == 0 || file == "pkg/hostile.obrinth") << file;
    }
    // Nine hostile members but two warnings, matching the two links left out; the other seven are
    // extracted under their confined names.
    EXPECT_EQ(log.warnings().size(), 2u);
}

// A link is handled by where it stands. As a folder on the way to a member it fails the
// extraction; as the final name it is replaced by the member's own file.
TEST(PackageReader, LinkAlreadyInGivenFolderIsNotFollowed) {
    obrinth_test::TempDir root;
    fs::create_directories(root / "outside");
    fs::create_directories(root / "target");
    // Following this link would put trap/evil.txt into root/outside, which therefore has to stay
    // empty.
    fs::create_directory_symlink(root / "outside", root / "target" / "trap");
    auto members = minimal_package_members(kManifest);
    members.push_back({"trap/evil.txt", "x"});
    write_zip(root / "p.obrinth", members);
    EXPECT_THROW(open_obrinth_package(root / "p.obrinth", root / "target"), PackageExtractionError);
    EXPECT_TRUE(obrinth_test::files_below(root / "outside").empty());

    // Nor is a link in the place of a member's file: the member takes the link's place.
    fs::remove(root / "target" / "trap");
    // The link's target does not exist yet, so writing through the link would create it. Its
    // absence afterwards is the proof that the link was not followed.
    fs::create_symlink(root / "outside" / "victim", root / "target" / "file.txt");
    // Takes the place of the trap member, so that only the new case is tested in the second
    // opening.
    members.back() = {"file.txt", "x"};
    write_zip(root / "p.obrinth", members);
    open_obrinth_package(root / "p.obrinth", root / "target");
    EXPECT_FALSE(fs::exists(root / "outside" / "victim"));
    EXPECT_FALSE(fs::is_symlink(root / "target" / "file.txt"));
    EXPECT_EQ(obrinth_test::read_file(root / "target" / "file.txt"), "x");
}

TEST(PackageReader, OversizedPackagesAreRefusedBeforeAnythingIsWritten) {
    obrinth_test::TempDir dir;

    // Members that claim 3.75 GiB each: 70 of them pass the default cap on the total.
    auto forged = minimal_package_members(kManifest);
    for (int i = 0; i < 70; ++i) forged.push_back({"bomb" + std::to_string(i), "tiny"});
    write_zip(dir / "forged.obrinth", forged);
    // Sizes are patched after writing, since the archive is first written with the true ones.
    // 0xF0000000 is 4026531840 and still fits the 32-bit size field, whose top value 0xFFFFFFFF
    // marks a zip64 entry. Together the 70 members claim 262.5 GiB.
    for (int i = 0; i < 70; ++i)
        obrinth_test::package::forge_recorded_size(dir / "forged.obrinth", "bomb" + std::to_string(i), 0xF0000000u);
    // Recognition does not object to the claimed sizes, so the refusals below come from the limits
    // and not from the package check.
    ASSERT_TRUE(is_obrinth_package(dir / "forged.obrinth"));

    // A true bomb: 16 MiB of zeros that deflate to a few kilobytes, against a small cap.
    auto real = minimal_package_members(kManifest);
    real.push_back({"zeros", std::string(16 << 20, '\0')});
    write_zip(dir / "real.obrinth", real);
    // Confirms that the archive is small on disk, so that the refusal rests on its unpacked size.
    ASSERT_LT(fs::file_size(dir / "real.obrinth"), 100000u);
    PackageLimits small_total;
    // 8 << 20 is 8388608, the number the expected message quotes; the zeros alone need 16777216.
    small_total.max_total_bytes = 8 << 20;

    PackageLimits few_members;
    // The forged archive has 70 large members and the two required ones, hence the 72 in the
    // message. It breaks the default size cap as well, so this case also shows that the member
    // count is checked first.
    few_members.max_members = 3;

    const struct {
        const char* name;
        const char* package;
        PackageLimits limits;
        const char* reason;
    } cases[] = {
        {"forged sizes", "forged.obrinth", PackageLimits{}, "would unpack to more than the limit"},
        {"deflate bomb", "real.obrinth", small_total, "would unpack to more than the limit of 8388608 bytes"},
        {"member count", "forged.obrinth", few_members, "holds 72 members, more than the limit of 3"},
    };
    for (const auto& c : cases) {
        // Each case gets a target of its own, so files left by one cannot be mistaken for those of
        // another.
        const fs::path target = dir / (std::string("out-") + c.name);
        try {
            open_obrinth_package(dir / c.package, target, c.limits);
            ADD_FAILURE() << c.name;
        } catch (const PackageExtractionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_TRUE(obrinth_test::files_below(target).empty()) << c.name;
    }
}

// Covers the checks that a cap on the total alone does not give: free disk space, the ratio of one
// member, the ratio of the whole package, and a count of the bytes really inflated. Each case sets
// its limits so that the intended check is the one to answer, and the message tells which one did.
TEST(PackageReader, BombsAreRefusedAndLeaveNothingBehind) {
    using obrinth_test::package::RawZipMember;
    using obrinth_test::package::stored_member;
    using obrinth_test::package::write_zip64;
    using obrinth_test::package::zero_bomb_member;
    obrinth_test::TempDir dir;
    const std::string sms_db = "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    // Puts the two required members in front of the given ones and returns the file name, so that
    // a case can be declared and written in one line.
    auto package = [&](const std::string& name, std::vector<RawZipMember> extra) {
        std::vector<RawZipMember> members = {stored_member("Manifest.plist", "<plist/>"), stored_member("manifest.json", kManifest)};
        for (auto& m : extra) members.push_back(std::move(m));
        write_zip64(dir / name, members);
        return name;
    };
    // Declares more than any disk holds: refused by the free space before the cap is reached.
    const auto huge = package("huge.obrinth", {zero_bomb_member(sms_db, 1 << 20, 1ULL << 62)});
    PackageLimits no_cap;
    // The largest 64-bit value switches the cap off in effect, which leaves the free space as the
    // check that refuses.
    no_cap.max_total_bytes = ~0ULL;
    // Honest about its size, but 64 MiB from 64 KiB.
    const auto dense = package("dense.obrinth", {zero_bomb_member(sms_db, 64 << 20)});
    // The same bytes, declaring a size that passes every check up front.
    const auto liar = package("liar.obrinth", {zero_bomb_member(sms_db, 64 << 20, 2 << 20)});
    // Small members, each below the exempt size, that together go beyond the ratio.
    std::vector<RawZipMember> small;
    // Each member inflates to 1 MiB, under the 2 MiB exemption set below, so none is refused
    // alone. Their 20 MiB are then measured against the size of the package file.
    for (int i = 0; i < 20; ++i) small.push_back(zero_bomb_member("z/" + std::to_string(i), 1 << 20));
    const auto many = package("many.obrinth", small);
    PackageLimits strict;
    strict.max_compression_ratio = 500;
    strict.ratio_exempt_bytes = 2 << 20;
    // A deflate bomb written by an ordinary compressor.
    auto zeros = minimal_package_members(kManifest);
    zeros.push_back({"zeros", std::string(16 << 20, '\0')});
    write_zip(dir / "zeros.obrinth", zeros);

    // An empty limits entry means the defaults. The expected text for the huge package contains
    // the target folder, so it has to be put together in the same way as target in the loop.
    const struct {
        std::string package;
        PackageLimits limits;
        std::string reason;
    } cases[] = {
        {huge, no_cap, " bytes free in " + (dir / ("out-" + huge)).string()},
        {dense, {}, "member " + sms_db + " would inflate to 67108864 bytes, more than 1000 times its packed size of "},
        {liar, {}, "member " + sms_db + " is larger than it declares"},
        {many, strict, " bytes, more than 500 times its size of "},
        {"zeros.obrinth", {}, "member zeros would inflate to 16777216 bytes, more than 1000 times its packed size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.package);
        ASSERT_TRUE(is_obrinth_package(dir / c.package));
        const fs::path target = dir / ("out-" + c.package);
        fs::create_directories(target);
        // The target is not empty at the start, so the test sees both a forgotten leftover and a
        // cleanup that removes too much.
        obrinth_test::write_file(target / "mine.txt", "kept");
        try {
            open_obrinth_package(dir / c.package, target, c.limits);
            ADD_FAILURE() << "not refused";
        } catch (const PackageExtractionError& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
        }
        EXPECT_EQ(obrinth_test::files_below(target), std::vector<std::string>{"mine.txt"});
        // files_below does not show empty folders; this loop catches one left behind, such as 3d
        // or z.
        for (const auto& entry : fs::directory_iterator(target)) EXPECT_EQ(entry.path().filename(), "mine.txt");
    }
    // The hand-built stream is sound: within the limits the same bomb unpacks to its zeros.
    PackageLimits lenient;
    // 2000 lies above the stream's ratio of about 1024, so the ratio no longer stops it.
    lenient.max_compression_ratio = 2000;
    // With no folder given it unpacks into the temporary folder, which this test does not
    // redirect, so the cleanup at the end has to run.
    OpenedPackage opened = open_obrinth_package(dir / dense, std::nullopt, lenient);
    EXPECT_EQ(fs::file_size(opened.path / sms_db), 64u << 20);
    opened.cleanup();
}

// Names are compared in the form they would have on disk, after confinement. "3d\ab" and "3d/ab"
// both become 3d/ab, and "folder/" clashes with "folder" although one is a folder and the other a
// file. Recognition, listing and opening must agree on the verdict.
TEST(PackageReader, TwoMembersOfOneNameAreNoPackage) {
    obrinth_test::TempDir dir;
    obrinth_test::ScopedTmpdir tmp;  // after dir, so that dir is not inside it
    const struct {
        const char* first;
        const char* second;
        bool valid;
    } cases[] = {
        {"manifest.json", "manifest.json", false},  // the list would read one, the opening keep the other
        {"3d/ab", "3d\\ab", false},
        {"./Manifest.db", "Manifest.db", false},
        {"../Manifest.db", "Manifest.db", false},
        {"/abs.txt", "abs.txt", false},
        {"folder/", "folder", false},
        {"3d/ab", "3d/ac", true},
        {"Manifest.db", "manifest.db", true},  // letter case makes another name here
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second);
        // The search below reads a whole folder, so each archive needs one to itself for the
        // counts of 0 or 1 to hold.
        const fs::path folder = dir / ("case" + std::to_string(n++));
        fs::create_directories(folder);
        const fs::path file = folder / "p.obrinth";
        auto members = minimal_package_members(kManifest);
        if (std::string(c.first) == c.second) {
            // The writer refuses a second member of one name: forge it in.
            members.push_back({"manifest.jsoX", "{\"version\": \"other\"}"});
            write_zip(file, members);
            // Both names are 13 characters long, so the new one can be written over the old
            // without moving the rest of the archive.
            obrinth_test::package::forge_member_name(file, "manifest.jsoX", "manifest.json");
        } else {
            members.push_back({c.first, "one"});
            members.push_back({c.second, "two"});
            write_zip(file, members);
        }
        EXPECT_EQ(is_obrinth_package(file), c.valid);
        // Starts after the recognition check, so the warnings counted below come from the search
        // and, for a valid package, from the opening.
        obrinth_test::LogCapture log;
        const auto listed = find_obrinth_packages(std::vector<fs::path>{folder});
        EXPECT_EQ(listed.size(), c.valid ? 1u : 0u);
        if (c.valid) {
            OpenedPackage opened = open_obrinth_package(file);
            opened.cleanup();
            EXPECT_TRUE(log.warnings().empty());
            continue;
        }
        // A clash is reported once, by the search, with the file's path and the reason; it must
        // not disappear from the list silently.
        ASSERT_EQ(log.warnings().size(), 1u);
        EXPECT_NE(log.warnings()[0].find("Could not read package " + file.string() + ": the package holds two members named "),
                  std::string::npos)
            << log.warnings()[0];
        // The refusal comes before extraction, so it is an InvalidPackageError and the temporary
        // folder stays empty.
        EXPECT_THROW(open_obrinth_package(file), InvalidPackageError);
        EXPECT_TRUE(tmp.entries().empty());
    }
}

// The member holds 1048576 bytes behind a recorded size of 10, so a check of the recorded size
// alone would let it through. The failure has to take the temporary folder with it.
TEST(PackageReader, MemberLargerThanItDeclaresFails) {
    obrinth_test::TempDir dir;
    obrinth_test::ScopedTmpdir tmp;  // after dir, so that dir is not inside it
    auto members = minimal_package_members(kManifest);
    members.push_back({"liar", std::string(1 << 20, 'z')});
    write_zip(dir / "liar.obrinth", members);
    obrinth_test::package::forge_recorded_size(dir / "liar.obrinth", "liar", 10);
    EXPECT_THROW(open_obrinth_package(dir / "liar.obrinth"), PackageExtractionError);
    EXPECT_TRUE(tmp.entries().empty());
}

// Listing needs less than opening: a readable manifest.json is enough. A file with the package
// extension that turns out damaged or has an unusable manifest costs one warning and never stops
// the search, while other extensions, folders and archives without a manifest are passed over
// without one.
TEST(PackageReader, FindListsPackagesNewestFirstAndSkipsBadOnes) {
    obrinth_test::TempDir dir;
    const fs::path one = dir / "one";
    const fs::path two = dir / "two";
    fs::create_directories(one);
    fs::create_directories(two);
    write_zip(one / "older.obrinth", minimal_package_members(kManifest));
    write_zip(one / "newer.obrinth",
              minimal_package_members(R"({"created": "2025-01-02T03:04:05", "source_backup": {"device_name": null,
                  "ios_version": "17.4"}, "selected_conversations": [{"chat_id": 1}, {"chat_id": 2}],
                  "attachment_count": 7})"));
    write_zip(two / "undated.obrinth", {{"manifest.json", "{}"}});  // no Manifest.plist: still listed
    write_zip(two / "not-a-package.obrinth", {{"readme.txt", "x"}});  // no manifest: skipped silently
    obrinth_test::write_file(two / "damaged.obrinth", "garbage");
    write_zip(two / "badjson.obrinth", minimal_package_members("{"));
    write_zip(two / "toplist.obrinth", minimal_package_members("[]"));
    // Valid JSON with text where an object belongs is treated as unreadable and not filled in with
    // defaults.
    write_zip(two / "badtype.obrinth", minimal_package_members(R"({"source_backup": "x"})"));
    write_zip(two / "other.zip", minimal_package_members(kManifest));
    fs::create_directories(two / "dir.obrinth");

    obrinth_test::LogCapture log;
    // The first folder does not exist; it adds neither an entry nor a warning, and the search goes
    // on.
    const auto found = find_obrinth_packages(std::vector<fs::path>{dir / "absent", one, two});
    // Stops the test here on a wrong count, since the lines below index the three entries.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].name, "newer");
    // A stored null stays "no value", unlike a missing name, which becomes "Unknown Device" in the
    // third entry.
    EXPECT_EQ(found[0].device_name, std::nullopt);
    EXPECT_EQ(found[0].ios_version, "17.4");
    // Counted from the two entries of "selected_conversations", whereas the attachment count is
    // the number stored in the manifest.
    EXPECT_EQ(found[0].conversation_count, 2);
    EXPECT_EQ(found[0].attachment_count, 7);
    EXPECT_EQ(found[1].name, "older");
    EXPECT_EQ(found[1].path, one / "older.obrinth");
    EXPECT_EQ(found[1].device_name, "Test iPhone");
    // This manifest has no "ios_version", which reads as empty text.
    EXPECT_EQ(found[1].ios_version, "");
    EXPECT_EQ(found[1].created, "2024-06-01T12:00:00");
    // Without a creation date it sorts behind every dated package.
    EXPECT_EQ(found[2].name, "undated");
    EXPECT_EQ(found[2].device_name, "Unknown Device");
    EXPECT_EQ(found[2].created, std::nullopt);
    EXPECT_EQ(found[2].conversation_count, 0);
    EXPECT_EQ(found[2].attachment_count, 0);
    EXPECT_TRUE(found[2].is_package);

    auto warnings = log.warnings();
    std::sort(warnings.begin(), warnings.end());
    // One for each file named below, so an extra warning for the readme archive, other.zip or the
    // folder would fail here.
    ASSERT_EQ(warnings.size(), 4u);
    for (const char* name : {"badjson.obrinth", "badtype.obrinth", "damaged.obrinth", "toplist.obrinth"}) {
        const std::string prefix = "Could not read package " + (two / name).string() + ": ";
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [&](const std::string& w) { return w.rfind(prefix, 0) == 0; }))
            << name;
    }

    // An empty list means no folders to search; only the call without an argument falls back to
    // the home folders.
    EXPECT_TRUE(find_obrinth_packages(std::vector<fs::path>{}).empty());
}

TEST(PackageReader, FindSearchesHomeFoldersByDefault) {
    // HOME must be set, and its Documents and Downloads must hold no other packages, or the count
    // of two fails. Both folders are removed whole at the end.
    const fs::path home = std::getenv("HOME");
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "Downloads");
    write_zip(home / "Documents" / "docs.obrinth", minimal_package_members(R"({"created": "2024-01-01T00:00:00"})"));
    write_zip(home / "Downloads" / "down.obrinth", minimal_package_members(R"({"created": "2024-01-01T00:00:00"})"));
    const auto found = find_obrinth_packages();
    ASSERT_EQ(found.size(), 2u);
    // Equal dates keep the search order: Downloads before Documents.
    EXPECT_EQ(found[0].name, "down");
    EXPECT_EQ(found[1].name, "docs");
    fs::remove_all(home / "Documents");
    fs::remove_all(home / "Downloads");
}

namespace {

// compute_file_hash reads from a path, so the bytes go through a temporary file first.
std::string sha256_of(const std::string& bytes) {
    obrinth_test::TempDir dir;
    obrinth_test::write_file(dir / "bytes", bytes);
    return compute_file_hash(dir / "bytes", "sha256");
}

}  // namespace

// The manifest records the messages database's digest when the package is made: a package whose
// database was replaced, removed or added since is refused as a whole, with nothing extracted.
TEST(PackageReader, OpenHoldsTheMessagesDatabaseToItsRecordedDigest) {
    // An SQLite file starts with this text and a zero byte; the first of the 100 zeros serves as
    // that byte, giving 115 bytes in all.
    const std::string database = std::string("SQLite format 3") + std::string(100, '\0');
    const std::string member = std::string("3d/") + MESSAGES_DB_HASH;
    // The "checksums" value decides the outcome. Without it nothing is compared, so even a changed
    // database opens. An empty digest records that there was no database, so one found now was
    // added. A value that is not text is refused rather than ignored, and hex digits match in
    // either letter case.
    const struct {
        const char* name;
        const char* checksums;  // the manifest's "checksums" value, or none
        // No value means that the package is written without a messages database.
        std::optional<std::string> stored;
        bool opens;
        const char* says;
    } cases[] = {
        {"as made", "{\"sms_db_sha256\": \"DIGEST\"}", database, true, ""},
        {"digest in capitals", "{\"sms_db_sha256\": \"UPPER\"}", database, true, ""},
        {"made without digests", nullptr, database + "changed", true, ""},
        {"replaced", "{\"sms_db_sha256\": \"DIGEST\"}", database + "changed", false, "changed since it was made"},
        {"removed", "{\"sms_db_sha256\": \"DIGEST\"}", std::nullopt, false, "its messages database is missing"},
        {"added", "{\"sms_db_sha256\": \"\"}", database, false, "none was there"},
        {"unreadable digest", "{\"sms_db_sha256\": 7}", database, false, "not readable"},
    };
    std::string digest = sha256_of(database), upper = digest;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        obrinth_test::TempDir dir;
        obrinth_test::ScopedTmpdir tmp;
        // The object is left open so that "checksums" can be appended; the closing brace follows
        // after that.
        std::string manifest = R"({"version": "1.0", "source_backup": {"device_name": "Test iPhone"})";
        if (c.checksums) {
            // The inner call fills in the digest and the outer one its capital form. A case uses
            // at most one of the two words, and hex digits cannot spell the other by chance.
            manifest += R"(, "checksums": )" +
                        obrinth_test::replace_all(obrinth_test::replace_all(c.checksums, "DIGEST", digest), "UPPER", upper);
        }
        manifest += "}";
        auto members = minimal_package_members(manifest);
        if (c.stored) members.push_back({member, *c.stored});
        write_zip(dir / "p.obrinth", members);

        // Both kinds of target are tried, since a refusal must leave nothing in a temporary folder
        // and nothing in one the caller named.
        for (const bool given_folder : {false, true}) {
            const std::optional<fs::path> into = given_folder ? std::optional<fs::path>(dir / "into") : std::nullopt;
            if (c.opens) {
                OpenedPackage opened = open_obrinth_package(dir / "p.obrinth", into);
                EXPECT_EQ(fs::exists(opened.path / member), c.stored.has_value());
                opened.cleanup();
                continue;
            }
            try {
                open_obrinth_package(dir / "p.obrinth", into);
                ADD_FAILURE() << "opened a changed package";
            } catch (const InvalidPackageError& e) {
                // The message has to give the reason, say that the package stays closed, and name
                // the file.
                const std::string what = e.what();
                EXPECT_NE(what.find(c.says), std::string::npos) << what;
                EXPECT_NE(what.find("It is not opened"), std::string::npos) << what;
                EXPECT_NE(what.find((dir / "p.obrinth").string()), std::string::npos) << what;
            }
            // Checked for a given folder too: the refused opening must not leave working files in
            // the temporary folder either.
            EXPECT_TRUE(tmp.entries().empty());
            if (given_folder) {
                EXPECT_TRUE(obrinth_test::files_below(dir / "into").empty());
            }
        }
    }
}

// A manifest date no backup can have (a year outside 1990-2100) is not handed on as a date, so
// that no footer prints "Dec 31, 9999"; dates within the years and other text stay as stored.
TEST(PackageReader, ManifestDatesOutsideAnyBackupAreNotDates) {
    // Both ends of the range are included: 1990-01-01 and the last second of 2100 are kept. A year
    // of five digits is refused with or without a sign, so "20240-06-01" is not read as 2024. Text
    // that does not look like a date at all passes unchanged.
    const struct {
        const char* stored;
        bool kept;
    } cases[] = {
        {"9999-12-31T00:00:00", false}, {"1989-12-31T23:59:59", false}, {"2101-01-01T00:00:00", false},
        {"+12024-06-01T00:00:00", false}, {"20240-06-01", false},        {"1990-01-01T00:00:00", true},
        {"2100-12-31T23:59:59", true},  {"2024-06-01T12:00:00.5", true}, {"not a date", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // Tests the rule directly; the rest of the loop shows that opening and listing both apply
        // it.
        EXPECT_EQ(plausible_manifest_date(c.stored), c.kept);
        obrinth_test::TempDir dir;
        // The same text goes into "created" and into the backup's "backup_date", because both
        // fields are screened.
        const std::string manifest = std::string(R"({"version": "1.0", "created": ")") + c.stored +
                                     R"(", "source_backup": {"backup_date": ")" + c.stored + R"("}})";
        write_zip(dir / "p.obrinth", minimal_package_members(manifest));
        obrinth_test::LogCapture log;
        // Unpacks into a subfolder of dir, which adds no second package to the folder searched
        // below.
        OpenedPackage opened = open_obrinth_package(dir / "p.obrinth", dir / "into");
        const auto& source = opened.metadata["source_backup"];
        if (c.kept) {
            EXPECT_EQ(opened.metadata["created"], c.stored);
            EXPECT_EQ(source["backup_date"], c.stored);
            EXPECT_TRUE(log.warnings().empty());
        } else {
            // An implausible date reads as null and does not fail the opening; the rest of the
            // package stays usable.
            EXPECT_TRUE(opened.metadata["created"].is_null());
            EXPECT_TRUE(source["backup_date"].is_null());
            // One for each of the two dates, counted before the search below can add messages of
            // its own.
            EXPECT_EQ(log.warnings().size(), 2u);
        }
        const auto found = find_obrinth_packages(std::vector<fs::path>{dir.path()});
        ASSERT_EQ(found.size(), 1u);
        // The listing shows the same verdict: the stored text when it is kept, no date otherwise.
        EXPECT_EQ(found[0].created, c.kept ? std::optional<std::string>(c.stored) : std::nullopt);
    }
}
