// The full parse of an Android backup: filters, ordering, keys, names and attachments.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <atomic>
#include <thread>

#include <string>
#include <vector>

#include "dur_id_ave/android/xml_image_check.hpp"
#include "dur_id_ave/android/xml_parser.hpp"
#include "dur_id_ave/core/settings.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/picture_bombs.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/fixtures/time_zone_scope.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using namespace obrinth_test;

namespace {

// Takes plain strings, so an attribute that should be missing altogether has to be reset on the
// result afterwards. Type "1" makes a received message and "2" a sent one.
AndroidSms sms(std::string date, std::string address, std::string body, std::string type = "1") {
    AndroidSms m;
    m.date = std::move(date);
    m.address = std::move(address);
    m.body = std::move(body);
    m.type = std::move(type);
    return m;
}

// An empty `addrs` leaves the member as the struct sets it up, instead of assigning an empty list.
// Tests that need a group or a sender pass pairs of number and type.
AndroidMms mms(std::string date, std::string address, std::vector<AndroidPart> parts, std::string msg_box = "1",
               std::vector<AndroidAddr> addrs = {}) {
    AndroidMms m;
    m.date = std::move(date);
    m.address = std::move(address);
    m.msg_box = std::move(msg_box);
    m.parts = std::move(parts);
    if (!addrs.empty()) m.addrs = std::move(addrs);
    return m;
}

AndroidPart text_part(std::string text) {
    AndroidPart p;
    p.ct = "text/plain";
    p.text = std::move(text);
    return p;
}

// No value for `data` means the part has no such attribute, while "" means it is there but empty.
// The parser tells the two apart in places, so tests must choose deliberately.
AndroidPart data_part(std::string ct, std::optional<std::string> data) {
    AndroidPart p;
    p.ct = std::move(ct);
    p.data = std::move(data);
    return p;
}

// Runs the real parser on backup files written to a temporary directory that lasts as long as the
// test. The files are still there when a record's attachment is read after parsing, and the
// counter gives each parse in one test its own file, so a later one does not overwrite an earlier
// one.
class ReaderTest : public ::testing::Test {
protected:
    // Takes the options by value because it fills in the file path; callers set only the filters
    // and switches they care about.
    ConversationMonthMap parse(const std::string& xml, ParseXmlFileOptions o = {}) {
        auto path = dir_ / ("backup" + std::to_string(n_++) + ".xml");
        write_file(path, xml);
        o.xml_file = path;
        return parse_xml_file(o);
    }
    ConversationMonthMap parse(const std::vector<AndroidSms>& s, const std::vector<AndroidMms>& m,
                               ParseXmlFileOptions o = {}) {
        return parse(android_backup_xml(s, m), o);
    }
    // Flattens the result conversation by conversation and month by month, in the order the maps
    // iterate. Tests that pick a record by index depend on that order, which is not by time across
    // conversations.
    static std::vector<MessageRecord> all(const ConversationMonthMap& map) {
        std::vector<MessageRecord> out;
        for (const auto& [k, months] : map)
            for (const auto& [m, list] : months) out.insert(out.end(), list.begin(), list.end());
        return out;
    }
    // Writes a backup with one readable message and returns its path, for tests that call the
    // parser directly with options of their own. The date is 2024-03-05 14:07:09 UTC.
    std::filesystem::path write_clean() {
        auto path = dir_ / ("clean" + std::to_string(n_++) + ".xml");
        AndroidSms m;
        m.date = "1709647629000";
        m.address = "5554442222";
        m.body = "fine";
        write_file(path, android_backup_xml({m}, {}));
        return path;
    }
    TempDir dir_;
    int n_ = 0;
};

const std::string kAlice = "+1 (555) 444-2222";  // normalizes to 5554442222

TEST_F(ReaderTest, DateBoundsAreInclusiveToTheMillisecond) {
    // Bounds at 2024-03-05 10:00:00.500 and 2024-03-06 10:00:00.500 UTC (TZ=UTC in tests).
    LocalDateTime start{2024, 3, 5, 10, 0, 0, 500000};
    // The last field counts microseconds, so 500000 here is the 500 milliseconds given to
    // android_millis() below. The messages at 499 and 501 are one millisecond outside the range.
    LocalDateTime end{2024, 3, 6, 10, 0, 0, 500000};
    auto map = parse({sms(android_millis(2024, 3, 5, 10, 0, 0, 499), kAlice, "before"),
                      sms(android_millis(2024, 3, 5, 10, 0, 0, 500), kAlice, "at start"),
                      sms(android_millis(2024, 3, 6, 10, 0, 0, 500), kAlice, "at end"),
                      sms(android_millis(2024, 3, 6, 10, 0, 0, 501), kAlice, "after")},
                     {mms(android_millis(2024, 3, 6, 10, 0, 0, 501), kAlice, {text_part("mms after")}),
                      mms(android_millis(2024, 3, 5, 10, 0, 0, 500), kAlice, {text_part("mms at start")})},
                     {.start_date = start, .end_date = end});
    std::vector<std::string> texts;
    for (const auto& r : all(map)) texts.push_back(r.text);
    // All three kept messages fall in one month list. "at start" and "mms at start" share an
    // instant, and there the SMS stands before the MMS, although the filter treats both kinds
    // alike.
    EXPECT_EQ(texts, (std::vector<std::string>{"at start", "mms at start", "at end"}));
    EXPECT_EQ(all(map)[0].timestamp, start);
}

// The preview month is compared as text with keys such as "2024-03". "2024-3" therefore matches
// nothing, although it means the same month, while an empty or unset value turns the filter off
// and keeps both messages.
TEST_F(ReaderTest, PreviewMonthMatchesTheMonthKeyAsText) {
    std::vector<AndroidSms> s = {sms(android_millis(2024, 2, 29), kAlice, "feb"),
                                 sms(android_millis(2024, 3, 1), kAlice, "mar")};
    struct Case {
        std::optional<std::string> month;
        std::size_t expected;
    } cases[] = {{"2024-03", 1}, {"2024-3", 0}, {"", 2}, {std::nullopt, 2}};
    for (const auto& c : cases) {
        auto map = parse(s, {}, {.preview_month = c.month});
        EXPECT_EQ(all(map).size(), c.expected) << c.month.value_or("(none)");
    }
    auto map = parse(s, {}, {.preview_month = "2024-03"});
    EXPECT_EQ(all(map).at(0).text, "mar");
}

// A whole number up to 10000000000 is read as seconds and a larger one as milliseconds. The two
// cases at that limit show it: 10000000000 seconds lands in 2286, while 10000000001 milliseconds
// is about 115.7 days after the start of 1970, on 26 April. Text that is not a whole number has no
// date, and its message is dropped.
TEST_F(ReaderTest, DateValuesSecondsMillisecondsAndUnusable) {
    struct Case {
        std::optional<std::string> date;
        std::optional<LocalDateTime> expected;
    } cases[] = {
        {"1709647629000", LocalDateTime{2024, 3, 5, 14, 7, 9, 0}},
        {"1709647629", LocalDateTime{2024, 3, 5, 14, 7, 9, 0}},
        {"1709647629123", LocalDateTime{2024, 3, 5, 14, 7, 9, 123000}},
        {"10000000000", LocalDateTime{2286, 11, 20, 17, 46, 40, 0}},
        {"10000000001", LocalDateTime{1970, 4, 26, 17, 46, 40, 1000}},
        {"", std::nullopt},
        {"12ab", std::nullopt},
        {"1709647629.5", std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        AndroidSms m = sms("", kAlice, "x");
        // Set here and not through sms(), whose string parameter could not express the missing
        // attribute of the last case.
        m.date = c.date;
        auto records = all(parse({m}, {}));
        if (!c.expected) {
            EXPECT_TRUE(records.empty()) << c.date.value_or("(missing)");
        } else {
            ASSERT_EQ(records.size(), 1u) << *c.date;
            EXPECT_EQ(records[0].timestamp, *c.expected) << *c.date;
        }
    }
}

TEST_F(ReaderTest, UnreadableDatesAreCountedAndLoggedWithTheFirstLine) {
    const std::string head = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<smses>\n";
    const std::string good = "1709647629000";
    auto sms_line = [](const std::string& date_attr) {
        return "<sms " + date_attr + " address=\"5554442222\" type=\"1\" body=\"x\" />\n";
    };
    // Lines 3 and 4 read; from line 5 on each kind of unreadable date, in an SMS and an MMS.
    const std::string xml = head + sms_line("date=\"" + good + "\"") + sms_line("date=\"1000\"") +
                            sms_line("date=\"1512226167463.5\"") + sms_line("date=\"\"") + sms_line("") +
                            sms_line("date=\"99999999999999999999\"") + sms_line("date=\"-99999999999999\"") +
                            "<mms date=\"soon\" address=\"5554442222\" msg_box=\"1\" />\n</smses>\n";
    const auto path = dir_ / "dates.xml";
    write_file(path, xml);

    struct Case {
        const char* name;
        ParseXmlFileOptions options;
        std::size_t kept;
    } cases[] = {
        {"no filter", {}, 2},
        // A date outside the range or the preview month is readable: not counted.
        {"range", {.start_date = LocalDateTime{2024, 1, 1}}, 1},
        {"preview", {.preview_month = "1999-01"}, 0},
    };
    // Not const, since the file path is filled into each case's options. The unreadable count has
    // to stay at six under every filter, while the number of kept records changes.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so the exact comparison below sees the warnings of one parse
        // only.
        LogCapture log;
        c.options.xml_file = path;
        const XmlParseResult result = parse_xml_file_with_notes(c.options);
        EXPECT_EQ(all(result.conversations).size(), c.kept);
        EXPECT_EQ(result.notes.unreadable_dates, 6);
        EXPECT_EQ(result.notes.first_unreadable_date_line, 5u);
        EXPECT_EQ(result.notes.invalid_character_references, 0);
        // Comparing the whole list also proves that there is a single summary line for the file
        // and not one warning per message.
        EXPECT_EQ(log.find("warning"), (std::vector<std::string>{"Skipped 6 message(s) with unreadable dates in " +
                                                                 path.string() + ", the first at line 5"}));
    }

    // A backup whose dates all read logs nothing.
    LogCapture log;
    EXPECT_EQ(parse_xml_file_with_notes({.xml_file = write_clean()}).notes.unreadable_dates, 0);
    EXPECT_TRUE(log.find("warning").empty());
}

// Map keys keep the order in which they were first met, and the SMS are handled before the MMS
// wherever they stand in the file. Alice leads because the first SMS is hers, and her March comes
// before her January because an SMS opened it. Only the messages inside a month are sorted by
// time.
TEST_F(ReaderTest, SmsPassComesFirstAndMonthsSortStably) {
    const std::string bob = "5551230000";
    // In document order the MMS come first; the SMS still lead both map levels.
    std::vector<AndroidMms> m = {
        mms(android_millis(2024, 1, 10), bob, {text_part("bob mms jan")}),
        mms(android_millis(2024, 3, 1, 9), kAlice, {text_part("alice mms same instant")}),
        mms(android_millis(2024, 1, 5), kAlice, {text_part("alice mms jan")}),
    };
    std::vector<AndroidSms> s = {
        sms(android_millis(2024, 3, 1, 9), kAlice, "alice sms same instant"),
        sms(android_millis(2024, 3, 1, 8), kAlice, "alice sms earlier"),
        sms(android_millis(2024, 3, 1, 9), kAlice, "alice sms same instant 2"),
        sms(android_millis(2024, 2, 1), bob, "bob sms feb"),
    };
    auto map = parse(s, m);  // SMS written first
    TempDir d;                // and the MMS written first
    {
        // The block ends the writer's life before the parser opens the file.
        AndroidBackupWriter w(d / "rev.xml");
        for (const auto& x : m) w.mms(x);
        for (const auto& x : s) w.sms(x);
        w.finish();
    }
    // Both files hold the same messages with the two kinds swapped, so one set of expectations
    // must hold for both.
    for (const auto& result : {map, parse_xml_file({.xml_file = d / "rev.xml"})}) {
        EXPECT_EQ(result.keys(), (std::vector<std::string>{"5554442222", "5551230000"}));
        const auto& alice = *result.find("5554442222");
        EXPECT_EQ(alice.keys(), (std::vector<std::string>{"2024-03", "2024-01"}));
        std::vector<std::string> march;
        for (const auto& r : *alice.find("2024-03")) march.push_back(r.text);
        // The 08:00 message moves to the front. The other three share 09:00 and keep their order
        // of arrival: the two SMS as written, then the MMS. An unstable sort could shuffle them.
        EXPECT_EQ(march, (std::vector<std::string>{"alice sms earlier", "alice sms same instant",
                                                   "alice sms same instant 2", "alice mms same instant"}));
        EXPECT_EQ(result.find("5551230000")->keys(), (std::vector<std::string>{"2024-02", "2024-01"}));
    }
}

// New York's clocks went back at 06:00 UTC on 2023-11-05: 05:40 UTC reads 01:40 EDT, 06:10 UTC
// 01:10 EST and 06:40 UTC 01:40 EST. An SMS and an MMS of one instant keep the SMS first.
TEST_F(ReaderTest, MessagesOfTheRepeatedHourStandInTheOrderTheyWereSent) {
    // Ends the test when the zone's data is missing, since the clock would then not repeat an hour
    // and the order below would prove nothing.
    ASSERT_TRUE(TimeZoneScope::available("America/New_York"));
    TimeZoneScope zone("America/New_York");
    // 1699142400 is midnight UTC at the start of 2023-11-05. For 05:40 this adds 18000 and 2400
    // seconds, giving 1699162800, and then turns it into milliseconds.
    const auto utc = [](int hour, int minute) {
        return std::to_string((1699142400LL + hour * 3600 + minute * 60) * 1000);
    };
    auto map = parse({sms(utc(6, 40), kAlice, "third"), sms(utc(5, 40), kAlice, "first"),
                      sms(utc(6, 10), kAlice, "second")},
                     {mms(utc(5, 40), kAlice, {text_part("first mms")})});
    std::vector<std::string> texts;
    for (const auto& r : all(map)) texts.push_back(r.text);
    // Sorted by the wall clock, "second" at 01:10 would come before "first" at 01:40. The expected
    // order follows the real instants instead.
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "first mms", "second", "third"}));
}

// A conversation is keyed by the normalized numbers of its parties. Each message below takes a
// different route to its key, from a full group down to a message without an address, and no two
// share a key, so the key list shows every route on its own.
TEST_F(ReaderTest, ConversationKeys) {
    const std::string owner = "+1 555 000 1111";
    std::vector<AndroidMms> m = {
        // Group: three distinct numbers, whatever the address says.
        mms(android_millis(2024, 1, 1), kAlice, {text_part("group")}, "1",
            {{kAlice, "137"}, {owner, "151"}, {"(555) 777-8888", "130"}, {"15554442222", "130"}}),
        // One-to-one with an unusable address: the other party.
        mms(android_millis(2024, 1, 2), "", {text_part("one to one")}, "1", {{"555-999-0000", "137"}, {owner, "151"}}),
        // Only the owner's number.
        mms(android_millis(2024, 1, 3), "short", {text_part("owner only")}, "2", {{owner, "151"}}),
        // No valid number anywhere: the short code that sent it, not the address.
        mms(android_millis(2024, 1, 4), "me@example.com", {text_part("short code")}, "1", {{"12345", "137"}}),
    };
    std::vector<AndroidSms> s = {sms(android_millis(2024, 1, 1), "22333", "short code")};
    AndroidSms no_address = sms(android_millis(2024, 1, 1), "", "no address");
    // Removes the attribute itself, which sms() cannot do. Such a message is filed under "unknown"
    // and not dropped.
    no_address.address.reset();
    s.push_back(no_address);
    auto map = parse(s, m);
    // The two SMS keys come first, then the MMS in document order. The group has four entries but
    // three numbers, as "15554442222" and Alice's number normalize alike; the key joins them in
    // ascending order with "|", whatever order the backup lists them in.
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"22333", "unknown", "5550001111|5554442222|5557778888",
                                                    "5559990000", "5550001111", "12345"}));
    EXPECT_EQ(map.find("unknown")->find("2024-01")->size(), 1u);
}

// Follows the choice of a sender's name. A name from the phone map wins, then the backup's contact
// name, then the number itself; a sent message takes the owner's name.
TEST_F(ReaderTest, SenderNamesDirectionAndMissingAttributes) {
    PhoneMap phones;
    // Written differently from the address in the messages on purpose: the lookup has to match by
    // normalized number, not by text.
    phones["+1-555-444-2222"] = "Alice";
    AndroidSms named = sms(android_millis(2024, 1, 1), "5554442222", "from alice");
    AndroidSms null_name = sms(android_millis(2024, 1, 2), "5553330000", "null name");
    // The backup's literal text "null" stands for no name, so the number is shown instead.
    null_name.contact_name = "null";
    AndroidSms backup_name = sms(android_millis(2024, 1, 3), "5553330001", "backup name");
    backup_name.contact_name = "Carol";
    AndroidSms sent = sms(android_millis(2024, 1, 4), "5553330001", "sent", "2");
    // The type is compared as text: "02" is not "2", so the message counts as received.
    AndroidSms odd_type = sms(android_millis(2024, 1, 5), "5553330001", "type 02", "02");
    AndroidSms bare;
    bare.date = android_millis(2024, 1, 6);
    // Received MMS whose addresses name no sender: the address attribute names it.
    AndroidMms m = mms(android_millis(2024, 1, 7), "5554442222", {text_part("a"), text_part("b")}, "1");
    // Must lose to the phone map, which knows the same number as "Alice".
    m.contact_name = "Backup Alice";
    auto map = parse({named, null_name, backup_name, sent, odd_type, bare}, {m},
                     {.phone_map = &phones, .owner_name = "Owner"});
    // Indexed by text, so every message in this test needs a text of its own. The bare one is
    // found under the empty string, and the MMS under "a b", its two text parts joined by a blank.
    std::map<std::string, MessageRecord> by_text;
    for (const auto& r : all(map)) by_text[r.text] = r;
    EXPECT_EQ(by_text.at("from alice").sender_name, "Alice");
    EXPECT_EQ(by_text.at("null name").sender_name, "5553330000");
    EXPECT_EQ(by_text.at("backup name").sender_name, "Carol");
    EXPECT_EQ(by_text.at("sent").sender_name, "Owner");
    EXPECT_TRUE(by_text.at("sent").is_sent);
    EXPECT_FALSE(by_text.at("type 02").is_sent);
    // No address, no body, no type: empty text, received, named by its (empty) address.
    const MessageRecord& b = by_text.at("");
    EXPECT_FALSE(b.is_sent);
    EXPECT_EQ(b.sender_name, "");
    EXPECT_FALSE(b.images || b.videos || b.audios);
    EXPECT_EQ(by_text.at("a b").sender_name, "Alice");
}

// Only parts whose type is exactly "text/plain" give text, so the one with a charset parameter and
// the one in capitals are left out. Messages without any text still produce a record.
TEST_F(ReaderTest, MmsTextPartsAndRecordsWithoutContent) {
    AndroidPart param = text_part("with parameter");
    param.ct = "text/plain; charset=utf-8";
    AndroidPart upper = text_part("upper case");
    upper.ct = "Text/Plain";
    AndroidPart blank = text_part("  ");
    AndroidPart empty = text_part("");
    AndroidMms no_parts = mms(android_millis(2024, 1, 2), kAlice, {});
    // Leaves the message without a parts list at all, as opposed to the empty list passed above.
    no_parts.parts.reset();
    auto records = all(parse({}, {mms(android_millis(2024, 1, 1), kAlice, {text_part("one"), param, upper, empty,
                                                                           blank, text_part("two")}),
                                  no_parts, mms(android_millis(2024, 1, 3), kAlice, {data_part("application/pdf", "QUJD")})}));
    ASSERT_EQ(records.size(), 3u);
    // The parts are joined by one blank each. The empty part is skipped but the one of two blanks
    // is kept, so there are four blanks between the words: one, the two of the part, and one.
    // Counting the empty part too would make five.
    EXPECT_EQ(records[0].text, "one    two");
    // Record 1 had no parts and record 2 only a PDF. Neither opens a picture, video or audio list,
    // so the lists are absent and not merely empty.
    for (int i : {1, 2}) {
        EXPECT_EQ(records[static_cast<std::size_t>(i)].text, "");
        EXPECT_FALSE(records[static_cast<std::size_t>(i)].images || records[static_cast<std::size_t>(i)].videos ||
                     records[static_cast<std::size_t>(i)].audios);
    }
}

// Parts of kinds the renderer draws no picture or link for still reach the record, by type and
// name, and each leaves a warning in the run's log; the MMS layout part is no attachment.
TEST_F(ReaderTest, OtherAttachmentsAreKeptByTypeAndName) {
    // Has to exist before the parse, whose warnings are counted at the end.
    LogCapture log;
    AndroidPart pdf = data_part("application/pdf", "QUJD");
    pdf.fn = "document.pdf";
    AndroidPart corrupt = data_part("application/x-corrupt", "!!");
    corrupt.fn = "null";
    corrupt.cl = "null";
    AndroidPart card = data_part("text/x-vCard", std::nullopt);
    card.cl = "contact.vcf";
    AndroidPart upper_image = data_part("IMAGE/JPEG", "QUJD");
    AndroidPart no_type = data_part("", std::nullopt);
    auto r = all(parse({}, {mms(android_millis(2024, 1, 1), kAlice,
                                {data_part("application/smil", std::nullopt), text_part("see attached"), pdf, corrupt,
                                 card, upper_image, no_type})}))
                 .at(0);
    EXPECT_EQ(r.text, "see attached");
    ASSERT_TRUE(r.other_attachments);
    struct Want {
        std::string type;
        std::optional<std::string> name;
    };
    // In the order of the parts, with the layout and text parts gone. "IMAGE/JPEG" lands here
    // because the type is matched with its case, an empty type is kept as it is, and a name of
    // "null" counts as none.
    const std::vector<Want> want = {{"application/pdf", "document.pdf"},
                                    {"application/x-corrupt", std::nullopt},
                                    {"text/x-vCard", "contact.vcf"},
                                    {"IMAGE/JPEG", std::nullopt},
                                    {"", std::nullopt}};
    ASSERT_EQ(r.other_attachments->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*r.other_attachments)[i].content_type, want[i].type);
        EXPECT_EQ((*r.other_attachments)[i].filename, want[i].name);
        // Only type and name are kept, even for the PDF, whose Base64 would decode.
        EXPECT_FALSE((*r.other_attachments)[i].data);
    }
    EXPECT_EQ(log.find("warning", "Attachment of type").size(), want.size());
}

// For these entries `size` holds the text of the `cl` attribute and not a number of bytes. A
// fallback is used only when the attribute is missing: "Unknown size" for video and "audio" for
// sound. An empty `cl` therefore gives an empty size, while for the file name an empty attribute
// counts as none.
TEST_F(ReaderTest, VideoAndAudioEntriesMissingVersusEmptyAttributes) {
    const std::string bytes_b64 = base64_encode(ByteVec{1, 2, 3, 4, 5});
    AndroidPart video_bare = data_part("video/mp4", bytes_b64);
    AndroidPart video_empty_names = data_part("video/3gpp", std::nullopt);
    video_empty_names.fn = "";
    video_empty_names.cl = "";
    AndroidPart audio_cl = data_part("audio/amr", "");
    audio_cl.cl = "rec.amr";
    AndroidPart audio_bare = data_part("audio/mpeg", "not base64!");
    AndroidPart audio_named = data_part("audio/ogg", bytes_b64);
    audio_named.fn = "voice.ogg";
    audio_named.cl = "cl.ogg";
    std::vector<AndroidMms> m = {mms(android_millis(2024, 1, 1), kAlice,
                                     {video_bare, video_empty_names, audio_cl, audio_bare, audio_named})};

    // Switching video extraction changes only whether the bytes are attached; names, sizes and the
    // audio entries must stay the same in both rounds.
    for (bool videos : {false, true}) {
        auto r = all(parse({}, m, {.extract_videos = videos})).at(0);
        ASSERT_TRUE(r.videos && r.audios);
        ASSERT_EQ(r.videos->size(), 2u);
        const MediaEntry& v0 = (*r.videos)[0];
        EXPECT_EQ(v0.filename, "video");
        EXPECT_EQ(std::get<std::string>(v0.size), "Unknown size");
        EXPECT_EQ(v0.content_type, "video/mp4");
        EXPECT_EQ((*r.videos)[1].filename, "video");  // empty names are no names
        EXPECT_EQ(std::get<std::string>((*r.videos)[1].size), "");
        EXPECT_FALSE((*r.videos)[1].data);  // no data attribute
        if (videos) {
            ASSERT_TRUE(v0.data);
            EXPECT_EQ(v0.data->read(), (Bytes{1, 2, 3, 4, 5}));
        } else {
            EXPECT_FALSE(v0.data);
        }
        // Audio bytes are decoded by default.
        ASSERT_EQ(r.audios->size(), 3u);
        EXPECT_EQ((*r.audios)[0].filename, "rec.amr");
        EXPECT_EQ(std::get<std::string>((*r.audios)[0].size), "rec.amr");
        EXPECT_FALSE((*r.audios)[0].data);  // present but empty
        EXPECT_EQ((*r.audios)[1].filename, "voice_message");
        EXPECT_EQ(std::get<std::string>((*r.audios)[1].size), "audio");
        EXPECT_FALSE((*r.audios)[1].data);  // not valid Base64: silently none
        // Both attributes are set on this part, and `fn` wins over `cl` for the name.
        EXPECT_EQ((*r.audios)[2].filename, "voice.ogg");
        ASSERT_TRUE((*r.audios)[2].data);
        EXPECT_EQ((*r.audios)[2].data->read(), (Bytes{1, 2, 3, 4, 5}));
    }
    // With audio switched off the entries are still listed, just without bytes.
    auto r = all(parse({}, m, {.extract_audio = false})).at(0);
    for (const auto& a : *r.audios) EXPECT_FALSE(a.data);
}

// Every picture, video and voice part carries the part's own file name, from whichever of `fn`
// and `cl` gives one ("null" is none); a picture part without data still leaves an entry, and a
// warning, so that an MMS holding only such a part says what it held.
TEST_F(ReaderTest, MediaPartsKeepTheirFileNames) {
    LogCapture log;
    const ByteVec jpeg = make_jpeg(16, 16);
    // Takes the part by value and sets both name attributes, so each line of the table shows all
    // that decides its name.
    const auto named = [](AndroidPart p, std::optional<std::string> fn, std::optional<std::string> cl) {
        p.fn = std::move(fn);
        p.cl = std::move(cl);
        return p;
    };
    // Four pictures, two videos and two voice parts. The checks below go by position within each
    // kind, so a new part belongs at the end of its kind.
    const std::vector<AndroidPart> parts = {
        named(data_part("image/jpeg", std::nullopt), "lost.jpg", std::nullopt),
        named(data_part("image/jpeg", base64_encode(ByteVec{'b', 'a', 'd', '!'})), "null", "IMG_1.jpeg"),
        named(data_part("image/jpeg", base64_encode(jpeg)), std::nullopt, "IMG_2.jpg"),
        named(data_part("image/png", std::nullopt), "null", "null"),
        named(data_part("video/mp4", std::nullopt), std::nullopt, "video.mp4"),
        named(data_part("video/3gpp", std::nullopt), "null", std::nullopt),
        named(data_part("audio/amr", std::nullopt), "null", "rec.amr"),
        named(data_part("audio/amr", std::nullopt), "null", std::nullopt),
    };
    auto r = all(parse({}, {mms(android_millis(2024, 1, 1), kAlice, parts),
                            mms(android_millis(2024, 1, 2), kAlice, {parts[0]})}));
    ASSERT_EQ(r.size(), 2u);
    ASSERT_TRUE(r[0].images && r[0].videos && r[0].audios);
    const auto& im = *r[0].images;
    ASSERT_EQ(im.size(), 4u);
    const std::vector<std::optional<std::string>> image_names = {"lost.jpg", "IMG_1.jpeg", "IMG_2.jpg", std::nullopt};
    for (std::size_t i = 0; i < im.size(); ++i) EXPECT_EQ(im[i].filename, image_names[i]) << i;
    // A part without data has neither bytes nor an error. The next one does have data that decodes
    // as Base64 but is no picture, so it carries an error.
    EXPECT_FALSE(im[0].data || im[0].error);
    EXPECT_TRUE(im[1].error);
    EXPECT_TRUE(im[2].data);
    EXPECT_EQ((*r[0].videos)[0].filename, "video.mp4");
    EXPECT_EQ((*r[0].videos)[1].filename, "video");
    EXPECT_EQ((*r[0].audios)[0].filename, "rec.amr");
    // With no usable name, video and voice parts fall back to a fixed word, whereas the nameless
    // picture above keeps no name at all.
    EXPECT_EQ((*r[0].audios)[1].filename, "voice_message");
    // The MMS of one picture without data.
    ASSERT_TRUE(r[1].images);
    ASSERT_EQ(r[1].images->size(), 1u);
    EXPECT_EQ(r[1].images->at(0).filename, "lost.jpg");
    const auto warned = log.find("warning", "Image attachment without data");
    // Two in the first message, "lost.jpg" and the nameless PNG, and one in the second. The
    // picture that fails to decode is not counted here, since it did have data.
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_NE(warned[0].find("lost.jpg"), std::string::npos) << warned[0];
}

TEST(Base64Test, StrictDecoding) {
    // Four characters carry three bytes, and characters outside the alphabet are skipped before
    // the groups are counted. "QUJDQ" fails as one character is left over after "ABC", "QUJ"
    // because its last group is neither full nor padded, and "QQ=" because that group needs two
    // pads.
    struct Case {
        std::string in;
        std::optional<std::string> out;  // nullopt: a failure
    } cases[] = {
        {"QUJD", "ABC"},
        {"QU\nJD\r\n", "ABC"},
        {"Q U*J!D", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QQ==QUJD", "A"},  // the closing pad ends the data
        {"", ""},
        {"QUJ", std::nullopt},
        {"QUJDQ", std::nullopt},
        {"QQ=", std::nullopt},
        {"=QUJD", "ABC"},  // a pad before any data is skipped
    };
    for (const auto& c : cases) {
        if (c.out) {
            Bytes b = decode_base64(c.in);
            EXPECT_EQ(std::string(b.begin(), b.end()), *c.out) << c.in;
        } else {
            EXPECT_THROW(decode_base64(c.in), std::invalid_argument) << c.in;
        }
    }
}

// Adds clean-up for tests that override HEIC support. TearDown() also runs when an ASSERT ends a
// test early, so the override cannot reach the next test.
class PictureTest : public ReaderTest {
protected:
    void TearDown() override { xml_detail::set_heic_support_for_testing(std::nullopt); }
};

TEST_F(PictureTest, GoodBrokenAndMissingPictures) {
    ByteVec jpeg = make_jpeg(64, 48);
    ByteVec png = make_png(20, 10);
    // The first half of the file only, so the picture starts properly and then breaks off.
    ByteVec truncated(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
    std::string wrapped = base64_encode(png);
    wrapped.insert(10, "\n");  // line breaks in the Base64 are skipped
    AndroidPart data_first = data_part("image/png", base64_encode(png));
    data_first.data_first = true;
    // The caption makes no picture entry, so entry 0 is the good JPEG, 1 to 4 are the broken ones,
    // 5 and 6 have no data, and 7 and 8 are good PNGs.
    std::vector<AndroidPart> parts = {
        text_part("caption"),
        data_part("image/jpeg", base64_encode(jpeg)),
        data_part("image/jpeg", base64_encode(truncated)),
        data_part("image/png", base64_encode(ByteVec(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() * 2 / 3)))),
        data_part("image/gif", base64_encode(ByteVec{'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'})),
        data_part("image/png", "iVBORw0"),  // Base64 length does not fit groups of four
        data_part("image/png", std::nullopt),                  // no data: an entry without data
        data_part("image/png", ""),                            // empty data: the same
        data_part("image/png", wrapped),
        data_first,
    };
    // Tested as they are read, and on one or several threads beside the reading: the same records, the same
    // reasons, in the same order.
    std::vector<AndroidMms> messages;
    // Twelve messages of nine pictures each give several threads enough to do for results to
    // finish out of order. Their dates run from 1 to 12 January, so record 0 is the first message.
    for (int i = 0; i < 12; ++i) messages.push_back(mms(android_millis(2024, 1, 1 + i), kAlice, parts));
    std::vector<std::string> seen_inline;
    // Zero must stay first, as its outcome is the reference for the other rounds.
    for (const unsigned threads : {0u, 1u, 4u}) {
        SCOPED_TRACE(threads);
        const auto records = all(parse({}, messages, {.picture_test_threads = threads}));
        ASSERT_EQ(records.size(), messages.size());
        const auto& r = records.at(0);
        EXPECT_EQ(r.text, "caption");
        ASSERT_TRUE(r.images);
        ASSERT_EQ(r.images->size(), 9u);
        const auto& im = *r.images;
        ASSERT_TRUE(im[0].data);
        EXPECT_EQ(im[0].data->read(), jpeg);  // stored exactly as in the backup
        EXPECT_EQ(im[0].type, "image/jpeg");
        EXPECT_FALSE(im[0].error);
        for (std::size_t i : {1u, 2u, 3u, 4u}) {
            EXPECT_FALSE(im[i].data) << i;
            ASSERT_TRUE(im[i].error) << i;
            EXPECT_FALSE(im[i].error->empty()) << i;
        }
        // "iVBORw0" has seven characters, one short of two full groups, so it fails as Base64
        // before any picture is looked at.
        EXPECT_EQ(*im[4].error, "Incorrect padding");
        for (std::size_t i : {5u, 6u}) {
            EXPECT_FALSE(im[i].data || im[i].error) << i;
            EXPECT_EQ(im[i].type, "image/png") << i;
        }
        ASSERT_TRUE(im[7].data && im[8].data);
        EXPECT_EQ(im[7].data->read(), png);
        EXPECT_EQ(im[8].data->read(), png);

        // One line for each picture of every message, with the reason for a failure, so a verdict
        // given to the wrong picture shows up as a difference.
        std::vector<std::string> seen;
        for (const auto& record : records)
            for (const auto& image : *record.images)
                seen.push_back(image.type + (image.data ? " decodes" : " fails: " + image.error.value_or("?")));
        if (threads == 0) seen_inline = seen;
        else EXPECT_EQ(seen, seen_inline);
    }
}

// A picture that breaks half-way used to be decoded in the image library's worker pool, where a
// failing worker and the pool's stop could meet and abort the whole process. Many broken pictures
// of many strips, on several threads, with every core given to the library: each is only a
// failed check.
TEST_F(PictureTest, BrokenPicturesOnManyThreadsNeverEndTheProcess) {
    const ByteVec jpeg = make_jpeg(2400, 2400);
    const ByteVec cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
    const ByteVec png = make_png(1200, 1200);
    const ByteVec cut_png(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(png.size() / 2));
    // The setting belongs to the whole process, so the old value is kept and put back once the
    // threads have been joined.
    const int saved_concurrency = vips_concurrency_get();
    vips_concurrency_set(8);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                // Neighbouring threads start on different formats and each then alternates, so
                // broken JPEGs and PNGs are decoded side by side.
                const ByteVec& broken = (t + i) % 2 ? cut : cut_png;
                // A returned value is the reason for the failure; an empty result would mean that
                // the picture is good.
                if (xml_detail::check_picture(broken)) ++failed;
                // This result has two layers: the outer is empty when the check gives no verdict,
                // and the inner is empty when it finds the picture good. Only a wrong "good" is
                // counted here, which would push the total past the expected number.
                if (auto alongside = xml_detail::check_picture_alongside(broken); alongside && !*alongside) ++failed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    vips_concurrency_set(saved_concurrency);
    // Six threads with twelve pictures each make 72. Fewer means that a broken picture passed the
    // first check, more that the second one called some good.
    EXPECT_EQ(failed.load(), 6 * 12);
}

// A picture is judged by the size its header declares before any pixel is made: a 34-byte GIF of
// 65535 x 65535 pixels used to take 17 GB and two minutes. The limit is a setting, and a picture
// of exactly that many pixels still passes (JPEG too, whose pixels are tested at 1/8 scale).
TEST_F(PictureTest, PicturesDeclaringTooManyPixelsAreRefusedUndecoded) {
    // Put back after the loop, because the backup half below relies on the usual limit, which its
    // expected message names.
    const Settings saved = settings();
    struct Case {
        std::string name;
        ByteVec bytes;
        std::uint64_t limit;
        bool refused;
    };
    // 200 x 100 is 20000 pixels, so a limit of 20000 lets the JPEG pass and 19999 refuses it: the
    // limit itself is still allowed. 65535 x 65535 is over four thousand million pixels and 30000
    // x 30000 is 900 million, both far above 100 million.
    const Case cases[] = {
        {"GIF 65535x65535", gif_bomb(65535, 65535), 100'000'000, true},
        {"PNG 30000x30000", png_bomb(30000, 30000), 100'000'000, true},
        {"JPEG 200x100, limit 20000", make_jpeg(200, 100), 20'000, false},
        {"JPEG 200x100, limit 19999", make_jpeg(200, 100), 19'999, true},
        {"PNG 200x100, limit 19999", make_png(200, 100), 19'999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings().max_picture_pixels = c.limit;
        const auto alone = xml_detail::check_picture(c.bytes);
        const auto alongside = xml_detail::check_picture_alongside(c.bytes);
        if (!c.refused) {
            EXPECT_FALSE(alone) << *alone;
            // For an accepted picture only the first check has to be sure; what the second one
            // answers is left open.
            continue;
        }
        ASSERT_TRUE(alone);
        // Searching backwards from position 0 can match only at the start, so this tests for the
        // prefix.
        EXPECT_EQ(alone->rfind("picture too large: ", 0), 0u) << *alone;
        // Beside other tests the verdict is as sure: it comes from the header alone.
        ASSERT_TRUE(alongside && *alongside);
        // The first star opens the verdict and the second the reason inside it.
        EXPECT_EQ(**alongside, *alone);
    }
    settings() = saved;

    // In a backup: a failed entry with the reason and one warning, the message's other picture kept.
    const ByteVec jpeg = make_jpeg(64, 48);
    const std::vector<AndroidMms> m = {mms(android_millis(2024, 1, 1), kAlice,
                                           {data_part("image/gif", base64_encode(gif_bomb(65535, 65535))),
                                            data_part("image/jpeg", base64_encode(jpeg))})};
    // Once with pictures tested during the reading and once on two threads beside it; the entry,
    // the reason and the single warning must not differ.
    for (const unsigned threads : {0u, 2u}) {
        SCOPED_TRACE(threads);
        LogCapture log;
        const auto record = all(parse({}, m, {.picture_test_threads = threads})).at(0);
        ASSERT_TRUE(record.images);
        ASSERT_EQ(record.images->size(), 2u);
        EXPECT_FALSE((*record.images)[0].data);
        EXPECT_EQ((*record.images)[0].error, "picture too large: 65535x65535 pixels, more than 100000000");
        ASSERT_TRUE((*record.images)[1].data);
        const auto warnings = log.find("warning", "Could not decode image (image/gif): picture too large");
        EXPECT_EQ(warnings.size(), 1u);
        // Counts lines of every level, so the good JPEG must not have logged anything.
        EXPECT_EQ(log.lines().size(), 1u);
    }
}

TEST_F(PictureTest, HeicWithAndWithoutDecoder) {
    ByteVec heic = make_heic(64, 64);
    // Skipped, not failed, where the library was built without HEIC, as the test could then not
    // even make its picture.
    if (heic.empty() || !HEIC_SUPPORT()) GTEST_SKIP() << "this image library cannot write or read HEIC";
    std::vector<AndroidMms> m = {mms(android_millis(2024, 1, 1), kAlice, {data_part("image/heic", base64_encode(heic))})};
    auto with = all(parse({}, m)).at(0);
    ASSERT_TRUE(with.images);
    ASSERT_TRUE((*with.images)[0].data) << (*with.images)[0].error.value_or("");
    EXPECT_EQ((*with.images)[0].data->read(), heic);

    // Makes the parser act as if the decoder were missing, on the same message that has just been
    // read successfully. The entry must keep its type and give the reason, so the reader can still
    // see what was sent.
    xml_detail::set_heic_support_for_testing(false);
    auto without = all(parse({}, m)).at(0);
    ASSERT_TRUE(without.images);
    EXPECT_FALSE((*without.images)[0].data);
    EXPECT_EQ((*without.images)[0].error, "HEIC not supported");
    EXPECT_EQ((*without.images)[0].type, "image/heic");
}

TEST_F(ReaderTest, FilteredMessagesCostNoAttachmentWork) {
    // A broken picture outside the date range is never decoded, so it yields nothing at all.
    std::vector<AndroidMms> m = {mms(android_millis(2020, 1, 1), kAlice, {data_part("image/png", "QUJ")}),
                                 mms(android_millis(2024, 1, 1), kAlice, {data_part("image/png", "QUJ")})};
    auto map = parse({}, m, {.start_date = LocalDateTime{2023, 1, 1}});
    auto records = all(map);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].timestamp.year, 2024);
}

TEST_F(ReaderTest, ExtractorsOnHandMadeElements) {
    // The part helpers also work on elements built in memory, with the Base64 as attribute text.
    XmlElement parts{"parts", {}, {}, nullptr};
    // Each part is given as a tag name with its attributes, and no file is involved. The three
    // kinds sit in one list, so every helper also has to pass over the parts that are not its own.
    parts.children.push_back(XmlElement{"part", {{"ct", "text/plain"}, {"text", "hi"}}, {}, nullptr});
    parts.children.push_back(XmlElement{"part", {{"ct", "video/webm"}, {"data", "AQID"}, {"fn", "v.webm"}}, {}, nullptr});
    parts.children.push_back(XmlElement{"part", {{"ct", "audio/aac"}, {"data", "AQI"}}, {}, nullptr});
    EXPECT_EQ(extract_text_from_mms(parts), "hi");
    auto v = extract_video_info(parts, true);
    ASSERT_EQ(v.size(), 1u);
    // "AQID" holds the four values 0, 16, 8 and 3, which make up the bytes 1, 2 and 3.
    EXPECT_EQ(v[0].data->read(), (Bytes{1, 2, 3}));
    auto a = extract_audio_info(parts, true);
    ASSERT_EQ(a.size(), 1u);
    // "AQI" lacks its last character, so the voice entry is listed without bytes.
    EXPECT_FALSE(a[0].data);
    EXPECT_TRUE(extract_image_from_mms(parts).empty());
}

// A type missing from a table gets that table's default, ".mp4" for video and ".m4a" for audio.
// That covers types of the other kind, such as "audio/mpeg" asked of the video table, and also
// "audio/amr; x=1", since parameters are not cut off before the lookup.
TEST(ExtensionTest, Tables) {
    EXPECT_EQ(get_video_extension("video/3gpp2"), ".3g2");
    EXPECT_EQ(get_video_extension("VIDEO/MP4"), ".mp4");
    EXPECT_EQ(get_video_extension("video/quicktime"), ".mov");
    EXPECT_EQ(get_video_extension("audio/mpeg"), ".mp4");
    EXPECT_EQ(get_audio_extension("audio/x-wav"), ".wav");
    EXPECT_EQ(get_audio_extension("audio/3gpp"), ".3gp");
    EXPECT_EQ(get_audio_extension("video/mp4"), ".m4a");
    EXPECT_EQ(get_audio_extension("audio/amr; x=1"), ".m4a");
}

}  // namespace
