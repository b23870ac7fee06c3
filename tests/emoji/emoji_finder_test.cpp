#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dur_id_ave/render/emoji.hpp"

namespace {

struct Found {
    std::string emoji;
    std::size_t start;
    std::size_t end;
    bool operator==(const Found&) const = default;
};

std::vector<Found> find(const std::string& text) {
    std::vector<Found> out;
    for (const auto& m : dur_id_ave::emoji_list(text)) {
        EXPECT_EQ(text.substr(m.byte_start, m.byte_end - m.byte_start), m.emoji);
        out.push_back({m.emoji, m.start, m.end});
    }
    return out;
}

std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "{" << dur_id_ave::EmojiHandler::_emoji_to_codepoints(f.emoji) << " " << f.start << ".." << f.end
              << "}";
}

const std::string kGrin = "\U0001F600";
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
const std::string kUS = "\U0001F1FA\U0001F1F8";
const std::string kDE = "\U0001F1E9\U0001F1EA";
const std::string kThumbMedium = "\U0001F44D\U0001F3FD";
const std::string kKeycapHash = "#\uFE0F\u20E3";
const std::string kKeycapOneBare = "1\u20E3";
const std::string kHeart = "\u2764";
const std::string kHeartFq = "\u2764\uFE0F";
const std::string kHeartOnFire = "\u2764\uFE0F\u200D\U0001F525";
const std::string kEngland = "\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
const std::string kMediumTone = "\U0001F3FD";

}  // namespace

TEST(EmojiFinder, LongestSequencesWithCodePointOffsets) {
    ASSERT_TRUE(dur_id_ave::EMOJI_SUPPORT);
    const std::pair<std::string, std::vector<Found>> cases[] = {
        {"plain text, no emoji", {}},
        {"Hi " + kGrin + kGrin, {{kGrin, 3, 4}, {kGrin, 4, 5}}},
        {"\u00e9" + kGrin, {{kGrin, 1, 2}}},  // offsets count code points, not bytes
        {kFamily + "!", {{kFamily, 0, 5}}},
        {kUS + kDE, {{kUS, 0, 2}, {kDE, 2, 4}}},
        {"\U0001F1FA x", {}},  // a lone regional indicator is no flag
        {kThumbMedium, {{kThumbMedium, 0, 2}}},
        {kMediumTone, {{kMediumTone, 0, 1}}},
        {"press " + kKeycapHash + " or " + kKeycapOneBare, {{kKeycapHash, 6, 9}, {kKeycapOneBare, 13, 15}}},
        {"I " + kHeart + " u", {{kHeart, 2, 3}}},
        {kHeartFq + kHeartOnFire, {{kHeartFq, 0, 2}, {kHeartOnFire, 2, 6}}},
        {kEngland, {{kEngland, 0, 7}}},
        // joined emoji that form no listed sequence are found one by one
        {kGrin + "\u200D" + kGrin, {{kGrin, 0, 1}, {kGrin, 2, 3}}},
        {"Call 555-1234 #3 or *ok* at 2024-01-01 0123456789 #*", {}},
        // the longest sequences, ending exactly at the end of the text
        {"x" + kFamily, {{kFamily, 1, 6}}},
        {"ab" + kEngland, {{kEngland, 2, 9}}},
        // far into a long text (the finder reads the text a few code points at a time)
        {std::string(100000, 'a') + kFamily + std::string(10, 'b') + kUS,
         {{kFamily, 100000, 100005}, {kUS, 100015, 100017}}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(find(text), expected) << text;
}

TEST(EmojiFinder, InvalidUtf8IsSteppedOverByteByByte) {
    std::string text = std::string("\xff\xc3") + kGrin + "\xe2\x82";
    auto found = find(text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (Found{kGrin, 2, 3}));
}

TEST(EmojiCodepoints, HexWithoutVariationSelector) {
    const std::pair<std::string, std::string> cases[] = {
        {kGrin, "1f600"},
        {kHeartFq, "2764"},
        {kKeycapHash, "0023_20e3"},
        {kFamily, "1f468_200d_1f469_200d_1f467"},
        {kUS, "1f1fa_1f1f8"},
    };
    for (const auto& [emoji, cp] : cases) EXPECT_EQ(dur_id_ave::EmojiHandler::_emoji_to_codepoints(emoji), cp);
}
