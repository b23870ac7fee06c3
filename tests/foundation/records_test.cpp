#include <gtest/gtest.h>

#include <random>

#include "dur_id_ave/core/atomic_file.hpp"
#include "dur_id_ave/dur_id_ave.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;

TEST(Version, IsDefinedOnce) { EXPECT_STREQ(VERSION, "1.1.0"); }

TEST(Blob, SpoolRangesReadBackIndependently) {
    auto spool = SpoolFile::create();
    const std::string a = "first attachment", b = "second";
    auto off_a = spool->append(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
    auto off_b = spool->append(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    // The spool never shows in the temporary folder, so nothing is left there however the
    // process ends.
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        EXPECT_NE(e.path().filename().string().rfind("obrinth-spool-", 0), 0u) << e.path();
    Blob blob_b(spool, off_b, b.size());
    {
        Blob blob_a(spool, off_a, a.size());
        auto bytes_a = blob_a.read();
        EXPECT_EQ(std::string(bytes_a.begin(), bytes_a.end()), a);
    }
    spool.reset();
    // The file outlives the spool handle while a blob still points into it.
    auto bytes = blob_b.read();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), b);
    blob_b = Blob();
}

// Attachments are written to their files a piece at a time, from a spool range or memory alike.
TEST(Blob, WrittenToAFileAPieceAtATime) {
    obrinth_test::TempDir dir;
    std::mt19937 rng(7);
    std::string payload((5u << 19) + 7, '\0');  // two and a half pieces and a bit
    for (auto& c : payload) c = static_cast<char>(rng());
    auto spool = SpoolFile::create();
    spool->append(reinterpret_cast<const std::uint8_t*>("lead"), 4);
    const auto at = spool->append(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    const Blob spooled(spool, at, payload.size());
    const Blob in_memory(Bytes(payload.begin(), payload.end()));
    write_file_atomically(dir / "spooled.bin", spooled);
    write_file_atomically(dir / "memory.bin", in_memory);
    write_file_atomically(dir / "empty.bin", Blob());
    EXPECT_TRUE(obrinth_test::read_file(dir / "spooled.bin") == payload);
    EXPECT_TRUE(obrinth_test::read_file(dir / "memory.bin") == payload);
    EXPECT_EQ(std::filesystem::file_size(dir / "empty.bin"), 0u);
    // A spool range that cannot be read back fails the write and leaves nothing behind.
    const Blob past_the_end(spool, at, payload.size() + 100);
    EXPECT_ANY_THROW(write_file_atomically(dir / "broken.bin", past_the_end));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3);
    std::uint8_t byte = 0;
    EXPECT_THROW(spooled.read_part(payload.size(), &byte, 1), std::out_of_range);
    spooled.read_part(payload.size() - 1, &byte, 1);
    EXPECT_EQ(static_cast<char>(byte), payload.back());
}

TEST(OrderedMap, KeepsFirstInsertionOrder) {
    OrderedMap<std::string, int> m;
    m["b"] = 1;
    m["a"] = 2;
    m["b"] += 5;
    EXPECT_EQ(m.keys(), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(*m.find("b"), 6);
    EXPECT_EQ(m.find("c"), nullptr);
}

TEST(LocalDateTime, ConvertsWithMicrosecondsAndRejectsFarYears) {
    auto dt = local_from_unix_micros(1709647629'123000LL);  // 2024-03-05 14:07:09.123 UTC
    ASSERT_TRUE(dt);
    EXPECT_EQ((LocalDateTime{2024, 3, 5, 14, 7, 9, 123000}), *dt);
    EXPECT_EQ(unix_micros_from_local(*dt), 1709647629'123000LL);
    auto before_epoch = local_from_unix_micros(-1);
    ASSERT_TRUE(before_epoch);
    EXPECT_EQ((LocalDateTime{1969, 12, 31, 23, 59, 59, 999999}), *before_epoch);
    EXPECT_FALSE(local_from_unix_micros(20000LL * 365 * 86400 * 1'000'000));
    EXPECT_EQ(weekday(LocalDateTime{2024, 3, 5}), 1);  // a Tuesday
}
