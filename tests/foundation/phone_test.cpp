#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dur_id_ave/core/contacts.hpp"
#include "dur_id_ave/core/phone_utils.hpp"

using namespace dur_id_ave;

namespace {

PhoneMap make_map(std::initializer_list<std::pair<std::string, std::string>> entries) {
    PhoneMap map;
    for (const auto& [k, v] : entries) map[k] = v;
    return map;
}

}  // namespace

TEST(NormalizePhone, Cases) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"+1 (555) 444-2222", "5554442222"},
        {"15554442222", "5554442222"},
        {"1555444222", "1555444222"},      // ten digits keep their leading 1
        {"115554442222", "115554442222"},  // twelve digits too
        {"25554442222", "25554442222"},    // eleven digits not starting with 1
        {"+44 20 7946 0958", "442079460958"},
        {"\u0665\u0665\u0665\u0664\u0664\u0664\u0662\u0662\u0662\u0662",  // Arabic-Indic, kept as written
         "\u0665\u0665\u0665\u0664\u0664\u0664\u0662\u0662\u0662\u0662"},
        // A fullwidth 1 is a digit but not the country code "1".
        {"\uFF11\uFF15\uFF15\uFF15\uFF14\uFF14\uFF14\uFF12\uFF12\uFF12\uFF12",
         "\uFF11\uFF15\uFF15\uFF15\uFF14\uFF14\uFF14\uFF12\uFF12\uFF12\uFF12"},
        {"555\u00B2x\u2460", "555\u00B2\u2460"},  // superscript two and circled one count
        {"\u216B \u00BD", ""},                   // a Roman numeral and a fraction do not
        {"friend@example.com", ""},
        {"", ""},
        {"\xff\xfe" "12", "12"},  // ill-formed bytes are skipped
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_phone(c.input), c.expected) << c.input;
}

TEST(IsValidPhoneNumber, Cases) {
    struct Case {
        std::optional<std::string> input;
        bool expected;
    } cases[] = {
        {std::nullopt, false},
        {"", false},
        {"123456", false},  // a short code
        {"1234567", true},
        {"Bob 555-4422 cell", true},  // letters around seven digits do not matter
        {"5554442222@rcs.example", false},
        {"\u00B2\u00B2\u00B2\u00B2\u00B2\u00B2\u00B2", true},
        {"\u0665\u0665\u0665\u0664\u0664\u0664", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_phone_number(c.input), c.expected) << c.input.value_or("<none>");
}

TEST(FormatPhoneDisplay, Cases) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {"+1 555 444 2222", "555-444-2222"},
        {"5554442222", "555-444-2222"},
        {"15554442222", "555-444-2222"},
        {"(555) 444-222", "(555) 444-222"},           // nine digits: unchanged, punctuation and all
        {"+44 20 7946 0958", "+44 20 7946 0958"},     // twelve digits
        {"555444222\u00B2", "555444222\u00B2"},       // the superscript is no decimal digit here
        {"\u0665\u0665\u0665\u0664\u0664\u0664\u0662\u0662\u0662\u0662",
         "\u0665\u0665\u0665-\u0664\u0664\u0664-\u0662\u0662\u0662\u0662"},
        {"", ""},
        {"unknown", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_phone_display(c.input), c.expected) << c.input;
}

// Numbers and short codes by their digits, every other address by its own text: a few digits in
// an e-mail address or a sender name never make it one contact with some short code.
TEST(ContactKey, Cases) {
    const struct {
        std::string address;
        std::string key;
    } cases[] = {
        {"+1 (555) 444-2222", "5554442222"},
        {"Tel. 555 444 2222", "5554442222"},
        {"72273", "72273"},
        {" (22) 333 ", "22333"},
        {"Anna@Example.com", "anna@example.com"},
        {"anna1@example.org", "anna1@example.org"},
        {"5554442222@rcs.example", "5554442222@rcs.example"},
        {"AMAZON", "amazon"},
        {"Bank24", "bank24"},
        {" Work ", "work"},
        {"", ""},
        {" \t", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(contact_key(c.address), c.key) << c.address;
        EXPECT_EQ(contact_key(c.key), c.key) << c.address;  // stored keys read back as themselves
    }
}

TEST(GetContactName, Cases) {
    const PhoneMap map = make_map({
        {"555.444.2222", "First"},
        {"(555) 444-2222", "Second"},  // same number: the earlier entry wins
        {"+1-555-777-8888", "Alice"},
        {"Friend@Example.com", "Friend"},
        {"Work", "Boss"},
        {"5556667777", ""},  // a stored empty name is returned as it is
    });
    const PhoneMap empty;
    struct Case {
        const PhoneMap* map;
        std::string address;
        std::optional<std::string> backup_name;
        std::string expected;
    } cases[] = {
        {&map, "5554442222", std::nullopt, "First"},
        {&map, "15557778888", "Backup name", "Alice"},
        {&map, "5556667777", "Backup name", ""},
        {&map, "5550000000", "Backup name", "Backup name"},
        {&map, "5550000000", "null", "5550000000"},
        {&map, "5550000000", "Unknown", "5550000000"},
        {&map, "5550000000", "(Unknown: 5550000000)", "5550000000"},
        {&map, "5550000000", "", "5550000000"},
        {&map, "5550000000", "NULL", "NULL"},
        {&map, "5550000000", "unknown", "unknown"},
        // An address without digits matches only a key spelled like it, letter case aside...
        {&map, "friend@example.COM", std::nullopt, "Friend"},
        {&map, "WORK", std::nullopt, "Boss"},
        // ...never an unrelated key that merely holds no digit either.
        {&map, "stranger@example.com", std::nullopt, "stranger@example.com"},
        {&map, "stranger@example.com", "Stranger", "Stranger"},
        {&map, "", std::nullopt, ""},
        {&empty, "5554442222", "Backup name", "Backup name"},
        {nullptr, "5554442222", std::nullopt, "5554442222"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_contact_name(c.address, c.backup_name, c.map), c.expected) << c.address;
        // The prepared index gives the same answers.
        PhoneNameIndex index(c.map ? *c.map : PHONE_MAP());
        EXPECT_EQ(get_contact_name(c.address, c.backup_name, index), c.expected) << c.address;
    }
}

TEST(GetContactName, DefaultsToTheProcessWideEmptyMap) {
    EXPECT_TRUE(PHONE_MAP().empty());
    EXPECT_EQ(get_contact_name("5554442222"), "5554442222");
}
