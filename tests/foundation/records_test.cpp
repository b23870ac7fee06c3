#include <gtest/gtest.h>

#include "dur_id_ave/dur_id_ave.hpp"

using namespace dur_id_ave;

TEST(Version, IsDefinedOnce) { EXPECT_STREQ(VERSION, "1.1.0"); }

TEST(Blob, SpoolRangesReadBackIndependently) {
    auto spool = SpoolFile::create();
    const std::string a = "first attachment", b = "second";
    auto off_a = spool->append(reinterpret_cast<const std::uint8_t*>(a.data()), a.size());
    auto off_b = spool->append(reinterpret_cast<const std::uint8_t*>(b.data()), b.size());
    auto path = spool->path();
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
    EXPECT_FALSE(std::filesystem::exists(path));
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
