/*
 * Checks how a conversation key, one or more parts joined by "|", becomes a display name, a
 * subtitle and a file name prefix. Each part is looked up in a phone map, unusable names fall back
 * to the part itself, and the results are joined as an English list. The prefix is then filtered
 * and shortened, while the subtitle adds numbers and can put the owner first. The last test covers
 * the isolation of names whose characters could disturb the order of nearby text.
 */
#include <gtest/gtest.h>

#include <string>

#include "dur_id_ave/core/bidi_text.hpp"
#include "dur_id_ave/core/contacts.hpp"

using namespace dur_id_ave;

namespace {

PhoneMap make_map(std::initializer_list<std::pair<std::string, std::string>> entries) {
    PhoneMap map;
    // A key given twice keeps its last value.
    for (const auto& [k, v] : entries) map[k] = v;
    return map;
}

// n counts copies, not bytes: 50 copies of a two-byte letter are 50 code points in 100 bytes.
std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(ConversationDisplayName, WithoutNames) {
    const PhoneMap empty;
    // A null map and an empty one have to behave alike. The cast gives both list entries one type,
    // without which the loop would not compile.
    for (const PhoneMap* map : {static_cast<const PhoneMap*>(nullptr), &empty}) {
        EXPECT_EQ(get_conversation_display_name("5554442222", map), "5554442222");
        EXPECT_EQ(get_conversation_filename_prefix("5554442222", map), "5554442222");
        EXPECT_EQ(get_conversation_display_name("unknown", map), "Unknown");
        EXPECT_EQ(get_conversation_filename_prefix("unknown", map), "Unknown");
    }
}

TEST(ConversationDisplayName, UsableNamesOnly) {
    // A placeholder first, a usable name under another spelling of the same number later.
    const auto later = make_map({{"5554442222", "(Unknown: 5554442222)"}, {"+1 555-444-2222", "Alice"}});
    // Keys are matched by their normalized number, so "+1 555-444-2222" also fits. The exact key
    // does not end the search when its name is a placeholder.
    EXPECT_EQ(get_conversation_display_name("5554442222", &later), "Alice");
    const auto placeholder = make_map({{"5554442222", "(Unknown: 5554442222)"}});
    EXPECT_EQ(get_conversation_display_name("5554442222", &placeholder), "5554442222");
    for (const char* unusable : {"null", "Unknown", ""}) {
        const auto map = make_map({{"5554442222", unusable}});
        EXPECT_EQ(get_conversation_display_name("5554442222", &map), "5554442222") << unusable;
    }
    // The unusable words are matched with their exact case, so these two count as real names.
    for (const char* ordinary : {"NULL", "unknown"}) {
        const auto map = make_map({{"5554442222", ordinary}});
        EXPECT_EQ(get_conversation_display_name("5554442222", &map), ordinary);
        EXPECT_EQ(get_conversation_subtitle("5554442222", &map), std::string(ordinary) + " (555-444-2222)");
    }
}

TEST(ConversationDisplayName, Groups) {
    const auto map = make_map({{"5554442222", "Alice"}, {"5557778888", "Carol"}, {"5550001111", "Bob"}});
    EXPECT_EQ(get_conversation_display_name("5550001111|5554442222", &map), "Bob and Alice");
    // From three parts on there is a comma before "and"; two parts have none. The order is that of
    // the key, and a part without an entry stays an unformatted number.
    EXPECT_EQ(get_conversation_display_name("5554442222|5559990000|5557778888", &map),
              "Alice, 5559990000, and Carol");
    EXPECT_EQ(get_conversation_display_name("5550001111|5554442222|5557778888|5559990000", &map),
              "Bob, Alice, Carol, and 5559990000");
}

TEST(ConversationDisplayName, AnEmptyPartMatchesNoKeyWithoutDigits) {
    const auto map = make_map({{"Work", "Boss"}, {"5554442222", "Alice"}});
    // Neither the empty part nor "Work" contains a digit. Comparing digits alone would call them
    // equal and give "Boss and Alice".
    EXPECT_EQ(get_conversation_display_name("|5554442222", &map), " and Alice");
    EXPECT_EQ(get_conversation_display_name("", &map), "");
}

TEST(ConversationSubtitle, OwnerFirstAndOwnersNumberLeftOut) {
    // The two placeholders differ in a subtitle: "(Unknown: 5557778888)" is shown as it stands,
    // while plain "Unknown" counts as no name and gives way to the formatted number.
    const auto map = make_map({
        {"5554442222", "Alice"},
        {"5557778888", "(Unknown: 5557778888)"},
        {"+44 20 7946 0958", "Nigel"},
        {"5553334444", "Unknown"},
        {"5551112222@rcs.example", "Rita"},
    });
    // The excluded number is compared in normalized form, so this spelling leaves out the part
    // "5559990000". It does not leave out an e-mail address that starts with the same digits.
    const ConversationSubtitleOptions me{.exclude_phone = "+1-555-999-0000", .owner_display = "Me"};
    struct Case {
        std::string key;
        ConversationSubtitleOptions options;
        std::string expected;
    } cases[] = {
        {"5554442222", me, "Me and Alice (555-444-2222)"},
        {"5554442222|5559990000|5557778888", me, "Me, Alice (555-444-2222), and (Unknown: 5557778888)"},
        // A named entry shows its own key; an unnamed part shows itself, formatted when it can be.
        {"442079460958", me, "Me and Nigel (+44 20 7946 0958)"},
        {"5553334444|12345|5559990000", me, "Me, 555-333-4444, and 12345"},
        {"unknown", me, "Me and unknown"},
        // An e-mail address is never shown as the number its digits would make.
        {"5551112222@rcs.example|5554442222|5559990000@rcs.example", me,
         "Me, Rita (5551112222@rcs.example), Alice (555-444-2222), and 5559990000@rcs.example"},
        {"5559990000", me, "Me"},
        {"5559990000", {.exclude_phone = "5559990000"}, ""},
        {"5554442222", {.exclude_phone = "owner", .owner_display = ""}, "Alice (555-444-2222)"},
        {"5559990000|5554442222", {.exclude_phone = "no digits"}, "555-999-0000 and Alice (555-444-2222)"},
    };
    // An exclusion without digits, such as "owner", removes nobody, and an empty owner name adds
    // no entry. If the sole part is excluded and no owner is given, the subtitle is empty.
    for (const auto& c : cases) EXPECT_EQ(get_conversation_subtitle(c.key, &map, c.options), c.expected) << c.key;
}

TEST(ConversationFilenamePrefix, KeepsLettersAndNumbers) {
    const auto map = make_map({
        {"5554442222", "A B"},
        {"5557778888", "C"},
        {"5550001111", "D"},
        {"5551112222", "Dr. O'Neil (Work) + Co & \U0001F600"},
        {"5553334444", "Jos\u00e9 Zo\u00eb \u674e\u56db"},
        {"5556667777", "Jose\u0301"},  // combining accent
        {"5558889999", "\U0001F600..."},
    });
    // The display name is "A B, C, and D". Commas are dropped and each space becomes an
    // underscore.
    EXPECT_EQ(get_conversation_filename_prefix("5554442222|5557778888|5550001111", &map), "A_B_C_and_D");
    // Underscores are not merged: dropping the "+" leaves the spaces on both sides of it, hence
    // two in a row.
    EXPECT_EQ(get_conversation_filename_prefix("5551112222", &map), "Dr_ONeil_Work__Co__");
    EXPECT_EQ(get_conversation_filename_prefix("5553334444", &map), "Jos\u00e9_Zo\u00eb_\u674e\u56db");
    // The accent here is a separate mark, not a letter, so it goes and the plain "e" stays. The
    // single-character form in the name above is kept.
    EXPECT_EQ(get_conversation_filename_prefix("5556667777", &map), "Jose");
    // A name with no letters or numbers leaves nothing, so callers have to expect an empty prefix.
    EXPECT_EQ(get_conversation_filename_prefix("5558889999", &map), "");
}

TEST(ConversationFilenamePrefix, CutAtFiftyCodePointsAfterFiltering) {
    const auto map = make_map({
        {"5554442222", repeat("\u00e9.", 60)},  // the dots go before the cut
        {"5557778888", repeat("\u674e", 49) + "ab"},
    });
    // 60 pairs are 120 code points. Filtering leaves 60 letters, of which 50 stay; cutting first
    // would have left 25.
    EXPECT_EQ(get_conversation_filename_prefix("5554442222", &map), repeat("\u00e9", 50));
    // 49 + 2 = 51 code points, so just the "b" is lost. A limit in bytes would have cut far
    // earlier.
    EXPECT_EQ(get_conversation_filename_prefix("5557778888", &map), repeat("\u674e", 49) + "a");
}

// Names that could reorder the text after them are set in a balanced isolate; plain names are
// left alone (so that ordinary headers keep the quick layout).
TEST(BidiIsolate, OnlyWhereNeededAndAlwaysBalanced) {
    // The first two open an isolate and the third closes either kind, so balance means as many
    // closers as openers.
    const std::string fsi = "\u2068", lri = "\u2066", pdi = "\u2069";
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"Alice", "Alice"},
        {"Zoë O'Brien 2", "Zoë O'Brien 2"},
        {"", ""},
        {"invoice\u202Eexe.jpg", fsi + "invoice\u202Eexe.jpg" + pdi},
        {"\u05D3\u05E0\u05D4", fsi + "\u05D3\u05E0\u05D4" + pdi},
        {"\u0645\u062D\u0645\u062F", fsi + "\u0645\u062D\u0645\u062F" + pdi},
        // A closer of the name's own would end the isolate early: it gets an opener.
        {"x" + pdi + "\u202Ey", fsi + lri + "x" + pdi + "\u202Ey" + pdi},
        // An opener the name leaves open would swallow the closer: it is closed first.
        {"\u2067abc", fsi + "\u2067abc" + pdi + pdi},
    };
    for (const Case& c : cases) EXPECT_EQ(isolate_bidi(c.in), c.out) << c.in;
    const auto map = make_map({{"5554442222", "\u202Eevil"}});
    // The isolate ends before the bracket, so the override in the name cannot turn the number
    // around.
    EXPECT_EQ(get_conversation_subtitle("5554442222", &map), fsi + "\u202Eevil" + pdi + " (555-444-2222)");
}
