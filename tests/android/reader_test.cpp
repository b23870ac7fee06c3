#include <gtest/gtest.h>
#include "dur_id_ave/xml_parser.hpp"
TEST(AndroidReaderSmoke, Builds) { EXPECT_EQ(dur_id_ave::get_video_extension("video/3gpp2"), ".3g2"); }
