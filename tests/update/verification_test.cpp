// File digests against the figures of the standard command-line tools.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "dur_id_ave/core/file_hash.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/support/test_util.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the tool on one file and keeps what it prints before the first space, since the file name
// follows the digest. Without a space, find gives npos and the whole output comes back. A non-zero
// exit is recorded but does not stop the caller.
std::string tool_digest(const std::string& tool, const fs::path& file) {
    // The "--" ends option parsing, so a path starting with a dash is still read as a file.
    auto r = obrinth_test::run_command({tool, "--", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out.substr(0, r.out.find(' '));
}

// Bytes that do not repeat with any power-of-two period.
std::string pseudo_random(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint32_t x = seed;
    for (auto& c : s) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of a generator modulo 2^32 cycle quickly: the
        // lowest byte would repeat every 256 steps. With seed 1, x becomes 1015568748 and the
        // first byte is 60.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

TEST(FileHash, KnownVector) {
    obrinth_test::TempDir dir;
    obrinth_test::write_file(dir / "abc.txt", "abc");
    EXPECT_EQ(dur_id_ave::compute_file_hash(dir / "abc.txt"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(dur_id_ave::compute_file_hash(dir / "abc.txt", "md5"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(FileHash, MatchesCommandLineToolsAcrossSizes) {
    obrinth_test::TempDir dir;
    // Around the read sizes, and large enough for the two-thread path (with a ragged tail).
    const std::vector<std::size_t> sizes = {0, 1, 8191, 8192, 8193, (1u << 20) + 1, (4u << 20) - 1,
                                            (4u << 20), (11u << 20) + 12345};
    for (std::size_t size : sizes) {
        const fs::path f = dir / ("f" + std::to_string(size) + ".bin");
        // Seeding with the size makes contents reproducible; size 0 gives an empty file.
        obrinth_test::write_file(f, pseudo_random(size, static_cast<std::uint32_t>(size)));
        const std::string sha = tool_digest("sha256sum", f);
        const std::string md5 = tool_digest("md5sum", f);
        // A failed tool run ends the test here, before a bad reference value is compared.
        ASSERT_EQ(sha.size(), 64u);
        ASSERT_EQ(md5.size(), 32u);
        // The default algorithm must agree with an explicit "sha256".
        EXPECT_EQ(dur_id_ave::compute_file_hash(f), sha) << size;
        EXPECT_EQ(dur_id_ave::compute_file_hash(f, "sha256"), sha) << size;
        EXPECT_EQ(dur_id_ave::compute_file_hash(f, "md5"), md5) << size;
        auto both = dur_id_ave::compute_file_hashes(f);
        EXPECT_EQ(both.sha256, sha) << size;
        EXPECT_EQ(both.md5, md5) << size;
    }
    const fs::path f = dir / "sha1.bin";
    obrinth_test::write_file(f, pseudo_random(100000, 7));
    EXPECT_EQ(dur_id_ave::compute_file_hash(f, "sha1"), tool_digest("sha1sum", f));
}

TEST(FileHash, Failures) {
    obrinth_test::TempDir dir;
    obrinth_test::write_file(dir / "a", "x");
    // The file exists, so only the algorithm name can cause this throw.
    EXPECT_THROW(dur_id_ave::compute_file_hash(dir / "a", "no-such-digest"), std::invalid_argument);
    EXPECT_THROW(dur_id_ave::compute_file_hash(dir / "missing"), fs::filesystem_error);
    EXPECT_THROW(dur_id_ave::compute_file_hashes(dir / "missing"), fs::filesystem_error);
    // A directory exists but has no byte content to hash, so it must throw rather than yield a
    // digest.
    EXPECT_THROW(dur_id_ave::compute_file_hash(dir.path()), fs::filesystem_error);
    EXPECT_THROW(dur_id_ave::compute_file_hashes(dir.path()), fs::filesystem_error);
}

}  // namespace
