/*
 * Checks how text is recovered from an attributed-body blob. The cases cover length-prefixed
 * records under two kinds of marker, a looser search for a plus sign after the word NSString, and
 * blobs that are property lists. One table of named blobs feeds a single parameterised test. The
 * length boundaries, the property list keys and the character counter have tests of their own. A
 * nullopt result means that no text was found.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <plist/plist.h>

#include "dur_id_ave/iphone/attributed_body.hpp"
#include "tests/fixtures/iphone_text_fixtures.hpp"

using dur_id_ave::_utf8_char_count_to_bytes;
using dur_id_ave::Bytes;
using dur_id_ave::extract_text_from_attributed_body;
using namespace obrinth_test;

namespace {

// `count` characters cycling through letters, so a cut anywhere shows.
std::string letters(std::size_t count) {
    std::string out;
    // Index 26 is 'a' again, so letters(28) ends in "ab". Each letter is one byte of UTF-8, which
    // makes `count` the byte length too.
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>('a' + i % 26);
    return out;
}

std::string repeat(const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

Bytes marker1() { return nsstring_marker(false); }
Bytes marker2() { return nsstring_marker(true); }

// `name` becomes part of the test's name, so it must be unique in the table and keep to letters,
// digits and underscores, as GoogleTest requires.
struct BodyCase {
    std::string name;
    Bytes blob;
    std::optional<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BodyCase; without it a failure would print the object's raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class AttributedBodyTable : public ::testing::TestWithParam<BodyCase> {};

TEST_P(AttributedBodyTable, ExtractsExpectedText) {
    const BodyCase& c = GetParam();
    EXPECT_EQ(extract_text_from_attributed_body(c.blob), c.expected);
}

// The sizes pick the length form: 200 (0xC8) is above the short form's 0x7F, 400 is 0x0190, 259 is
// 0x0103, and 70000 (0x11170) no longer fits two bytes.
const std::string text200 = letters(200);
const std::string text400 = letters(400);
const std::string text259 = letters(259);
const std::string text70000 = letters(70000);
const std::string three_chars_seven_bytes = "\xC3\xA9\xE2\x82\xAC\xC3\xA9";  // é € é
// 256 characters but 512 bytes, so taking a character count for a byte count would return half the
// text.
const std::string e_acute_256 = repeat("\xC3\xA9", 256);

// The fallback cases fix its search window at the twenty bytes after "NSString": 19 filler bytes
// put the plus sign (0x2B) in the twentieth, where it is found, and 20 fillers put it just
// outside.
std::vector<BodyCase> body_cases() {
    const Bytes head = attributed_body_head();
    const Bytes tail = attributed_body_tail();
    // A whole record under the second marker, so "xyz" shows that the first marker's record was
    // given up. Some cases put it in front of marker1 and still have marker1 decide the result:
    // the kind of marker sets the order, not its place in the blob.
    const Bytes second_abc = concat({marker2(), {0x03}, to_bytes("xyz")});
    // After 0x81 come two length bytes and after 0x82 four, low byte first. In the other forms
    // from 0x80 up, the lead byte less 0x80 is the number of length bytes, high byte first: 84 00
    // 00 01 00 is 256 and 83 00 00 07 is 7. A 01 after them makes the length a count of
    // characters, a 00 a count of bytes, and another byte such as 'x' already belongs to the text.
    return {
        {"short_form_between_other_bytes",
         concat({to_bytes("junk before"), marker1(), {0x03}, to_bytes("abc"), to_bytes("junk after")}), "abc"},
        {"short_form_second_marker", make_attributed_body("hello there", true), "hello there"},
        {"two_byte_form_200_bytes", concat({head, marker1(), {0x81, 0xC8, 0x00}, to_bytes(text200), tail}), text200},
        // 81 90 01 is 400 bytes; reading 0x90 alone as the length would cut the text to 144.
        {"two_byte_form_400_bytes", concat({head, marker1(), {0x81, 0x90, 0x01}, to_bytes(text400), tail}), text400},
        // 81 03 01 is 0x0103 = 259 bytes, not three characters.
        {"two_byte_form_03_01_reads_259_bytes",
         concat({head, marker1(), {0x81, 0x03, 0x01}, to_bytes(text259), tail}), text259},
        {"two_byte_form_03_01_with_short_text_is_not_a_character_count",
         concat({marker1(), {0x81, 0x03, 0x01}, to_bytes(three_chars_seven_bytes)}), std::nullopt},
        {"four_byte_form_70000_bytes",
         concat({head, marker1(), {0x82, 0x70, 0x11, 0x01, 0x00}, to_bytes(text70000), tail}), text70000},
        {"four_byte_form_small_length", concat({marker1(), {0x82, 0x05, 0x00, 0x00, 0x00}, to_bytes("hello!!")}),
         "hello"},
        {"general_form_character_count",
         concat({marker1(), {0x84, 0x00, 0x00, 0x01, 0x00, 0x01}, to_bytes(e_acute_256), tail}), e_acute_256},
        {"general_form_byte_after_length_is_text",
         concat({marker1(), {0x84, 0x00, 0x00, 0x01, 0x00}, to_bytes("x" + letters(255)), tail}), "x" + letters(255)},
        {"general_form_type_byte_zero_counts_bytes",
         concat({marker1(), {0x83, 0x00, 0x00, 0x07, 0x00}, to_bytes(three_chars_seven_bytes), tail}),
         three_chars_seven_bytes},
        {"general_form_no_length_bytes_goes_to_next_marker",
         concat({marker1(), {0x80}, to_bytes("ignored"), second_abc}), "xyz"},
        {"general_form_cut_short_goes_to_next_marker", concat({second_abc, marker1(), {0x84, 0x00, 0x00}}), "xyz"},
        {"length_past_end_goes_to_next_marker", concat({marker1(), {0x7F}, to_bytes("abc"), second_abc}), "xyz"},
        // A torn two- or four-byte form ends the reading, even with text under the other marker.
        {"two_byte_form_ends_after_length_byte", concat({second_abc, marker1(), {0x81}}), std::nullopt},
        {"two_byte_form_ends_after_one_length_byte", concat({second_abc, marker1(), {0x81, 0x05}}), std::nullopt},
        {"four_byte_form_ends_after_three_length_bytes",
         concat({second_abc, marker1(), {0x82, 0x05, 0x00, 0x00}}), std::nullopt},
        {"blank_and_object_replacement_only_goes_to_next_marker",
         concat({marker1(), {0x0A}, to_bytes(" \xEF\xBF\xBC \xEF\xBF\xBC\n "), second_abc}), "xyz"},
        {"invalid_utf8_goes_to_next_marker", concat({marker1(), {0x03, 0x61, 0xC3, 0x28}, second_abc}), "xyz"},
        {"surrogate_is_invalid_utf8", concat({marker1(), {0x03, 0xED, 0xA0, 0x80}, second_abc}), "xyz"},
        {"object_replacement_and_outer_space_removed",
         concat({marker1(), {0x16}, to_bytes("\xEF\xBF\xBC  photo \xEF\xBF\xBC here\xC2\xA0\n")}), "photo  here"},
        {"fallback_plus_within_twenty_bytes",
         concat({to_bytes("NSString"), {0x01, 0x96, 0x84, 0x01, 0x2B, 0x05}, to_bytes("hello")}), "hello"},
        {"fallback_plus_in_twentieth_byte",
         concat({to_bytes("NSString"), Bytes(19, 0x01), {0x2B, 0x05}, to_bytes("hello")}), "hello"},
        {"fallback_plus_in_twenty_first_byte_not_found",
         concat({to_bytes("NSString"), Bytes(20, 0x01), {0x2B, 0x05}, to_bytes("hello")}), std::nullopt},
        {"fallback_two_byte_form", concat({to_bytes("NSString"), {0x01, 0x2B, 0x81, 0x90, 0x01}, to_bytes(text400)}),
         text400},
        {"fallback_torn_two_byte_form", concat({to_bytes("NSString"), {0x01, 0x2B, 0x81, 0x90}}), std::nullopt},
        {"fallback_general_form_cut_short", concat({to_bytes("NSString"), {0x01, 0x2B, 0x88, 0x00}}), std::nullopt},
        {"no_marker_no_property_list", to_bytes("just some bytes without a string record"), std::nullopt},
        {"empty_blob", Bytes{}, std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Blobs, AttributedBodyTable, ::testing::ValuesIn(body_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(AttributedBody, EveryLengthFormRoundTrips) {
    // Values on both sides of each boundary: 0x7F is the longest short form, 0xFF to 0x100 carries
    // into the second length byte, and 0x10000 is the first length too large for two bytes.
    for (std::size_t length : {1u, 0x7Fu, 0x80u, 0xFFu, 0x100u, 0xFFFFu, 0x10000u}) {
        const std::string text = letters(length);
        for (bool second : {false, true}) {
            EXPECT_EQ(extract_text_from_attributed_body(make_attributed_body(text, second)), text)
                << length << " bytes, second marker " << second;
        }
    }
}

TEST(AttributedBody, PropertyListStep) {
    for (ArchiveForm form : {ArchiveForm::binary, ArchiveForm::xml}) {
        plist_t ns_string_only = dict_node({{"NS.string", plist_new_string("from NS.string")},
                                            {"string", plist_new_string("not this")}});
        // The keys have a fixed rank, whatever their order in the dictionary: "NSString" wins
        // although "string" comes first here.
        plist_t first_key_wins = dict_node({{"string", plist_new_string("not this")},
                                            {"NSString", plist_new_string("from NSString")}});
        plist_t plain_text = plist_new_string("plain text");
        // A key of higher rank whose value is no text ends the search; the usable "string" beside
        // it is not tried.
        plist_t not_a_text = dict_node({{"NSString", plist_new_uint(5)}, {"string", plist_new_string("no")}});
        plist_t other_keys = dict_node({{"text", plist_new_string("no")}});
        EXPECT_EQ(extract_text_from_attributed_body(plist_bytes(ns_string_only, form)), "from NS.string");
        EXPECT_EQ(extract_text_from_attributed_body(plist_bytes(first_key_wins, form)), "from NSString");
        EXPECT_EQ(extract_text_from_attributed_body(plist_bytes(plain_text, form)), "plain text");
        EXPECT_EQ(extract_text_from_attributed_body(plist_bytes(not_a_text, form)), std::nullopt);
        EXPECT_EQ(extract_text_from_attributed_body(plist_bytes(other_keys, form)), std::nullopt);
        // Freeing a dictionary frees its children too. The checks above are EXPECTs, so a failed
        // one still reaches this line.
        for (plist_t node : {ns_string_only, first_key_wins, plain_text, not_a_text, other_keys}) plist_free(node);
    }
}

TEST(AttributedBody, CharacterCountToBytes) {
    // The characters start at bytes 0, 1, 3, 6 and 10 of 11. The result is a length from the start
    // offset, not an end offset: three characters from byte 1 take 2 + 3 + 4 = 9 bytes.
    const Bytes mixed = to_bytes("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z");  // a é € 😀 z
    EXPECT_EQ(_utf8_char_count_to_bytes(mixed, 0, 0), 0u);
    EXPECT_EQ(_utf8_char_count_to_bytes(mixed, 0, 3), 6u);
    EXPECT_EQ(_utf8_char_count_to_bytes(mixed, 1, 3), 9u);
    EXPECT_EQ(_utf8_char_count_to_bytes(mixed, 0, 100), mixed.size());
    // A continuation byte in lead position counts as a two-byte character.
    EXPECT_EQ(_utf8_char_count_to_bytes(Bytes{0x80, 0x41, 0x42}, 0, 2), 3u);
    // A last character cut short reaches past the end.
    EXPECT_EQ(_utf8_char_count_to_bytes(Bytes{0x41, 0xF0, 0x9F}, 0, 2), 5u);
    // A start beyond the data gives 0 instead of reading there.
    EXPECT_EQ(_utf8_char_count_to_bytes(mixed, mixed.size() + 4, 2), 0u);
}

}  // namespace
