// The quick scan and owner detection, and their agreement with the full parse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using namespace obrinth_test;

namespace {

// Exercises the quick scan, the owner detection and the full parse on backups written to a
// temporary directory. Two helpers build SMS and MMS records, the fixture's `write` turns them
// into a file, and the tests compare what the readers return with values worked out by hand. The
// last test uses a generated backup instead and holds the scan's counts against the records of the
// full parse. Expected numbers have ten digits, so differently written forms of one number must
// land in one conversation.
AndroidSms sms(std::optional<std::string> date, std::string address, std::optional<std::string> name = std::nullopt) {
    AndroidSms m;
    m.date = std::move(date);
    m.address = std::move(address);
    m.contact_name = std::move(name);
    m.body = "x";
    m.type = "1";
    return m;
}

// Each entry of `addrs` pairs an address with its type code: 137 is From, 151 is To and 130 is Cc.
// `msg_box` "1" marks a received message and "2" a sent one. Each content type in `cts` becomes
// one part; with none given, the parts list is set but empty.
AndroidMms mms(std::string date, std::string address, std::vector<AndroidAddr> addrs, std::vector<std::string> cts = {},
               std::string msg_box = "1", std::optional<std::string> name = std::nullopt) {
    AndroidMms m;
    m.date = std::move(date);
    m.address = std::move(address);
    m.msg_box = std::move(msg_box);
    m.contact_name = std::move(name);
    m.addrs = std::move(addrs);
    std::vector<AndroidPart> parts;
    for (auto& ct : cts) {
        AndroidPart p;
        p.ct = ct;
        p.data = "QUJ";  // never decoded by the scan
        parts.push_back(p);
    }
    m.parts = std::move(parts);
    return m;
}

class ScanTest : public ::testing::Test {
protected:
    // `n_` gives every call a new file name, so one test can write several backups without
    // overwriting an earlier one. `mms_first` only changes the order of the records in the file,
    // which lets a test show that results do not follow that order.
    std::filesystem::path write(const std::vector<AndroidSms>& s, const std::vector<AndroidMms>& m,
                                bool mms_first = false) {
        auto path = dir_ / ("backup" + std::to_string(n_++) + ".xml");
        AndroidBackupWriter w(path);
        if (mms_first)
            for (const auto& x : m) w.mms(x);
        for (const auto& x : s) w.sms(x);
        if (!mms_first)
            for (const auto& x : m) w.mms(x);
        w.finish();
        return path;
    }
    TempDir dir_;
    int n_ = 0;
};

// Comes out as 5550001111 in the expected results: the country code and the spaces are dropped.
const std::string kOwner = "+1 555 000 1111";

TEST_F(ScanTest, SummaryCountsNamesAndOrders) {
    std::vector<AndroidMms> m = {
        // Stands first in the file, but the SMS that name 5554442222 win.
        mms(android_millis(2024, 1, 5), "5554442222", {{"5554442222", "137"}, {kOwner, "151"}},
            {"image/jpeg", "image/png", "video/mp4", "text/plain", "Image/png", "application/pdf"}, "1", "MMS Alice"),
        mms(android_millis(2023, 12, 1), "", {{"5554442222", "137"}, {kOwner, "151"}, {"5557778888", "130"}}, {"audio/amr"}),
        mms(android_millis(2024, 1, 6), "5559990000", {{"5559990000", "137"}}, {}, "1", "Dan"),
    };
    // "null" in lower case stands for no name, while "NULL" is kept as a real one. The last three
    // records have an absent, an empty and a non-numeric date, and none of them may leave a trace
    // in the summary.
    std::vector<AndroidSms> s = {
        sms(android_millis(2024, 2, 1), "+1 (555) 444-2222", "null"),
        sms(android_millis(2024, 2, 2), "555-444-2222", "Alice"),
        sms(android_millis(2024, 2, 3), "5554442222", "Alicia"),
        sms(android_millis(2024, 1, 1), "22333", "Short"),
        sms(android_millis(2024, 3, 1), "5551112222", "NULL"),
        sms(std::nullopt, "5553334444", "Nobody"),
        sms("", "5553334444", "Nobody"),
        sms("soon", "5553334444", "Nobody"),
    };
    XmlScanSummary summary = scan_xml_metadata(write(s, m, true));
    // Five dated SMS and three MMS; the three SMS without a usable date are left out.
    EXPECT_EQ(summary.total_count, 8);
    EXPECT_EQ(summary.date_range.first, (LocalDateTime{2023, 12, 1, 12}));
    EXPECT_EQ(summary.date_range.second, (LocalDateTime{2024, 3, 1, 12}));
    // The short code 22333 is no phone number and goes to `other_addresses`, yet it still gets a
    // name and a conversation of its own.
    EXPECT_EQ(summary.phone_numbers, (std::set<std::string>{"5554442222", "5551112222", "5550001111", "5557778888",
                                                            "5559990000"}));
    // Copied into a vector of pairs so that the comparison covers the order of the entries as well
    // as their content.
    std::vector<std::pair<std::string, std::string>> names(summary.phone_names.begin(), summary.phone_names.end());
    EXPECT_EQ(summary.other_addresses, (std::set<std::string>{"22333"}));
    EXPECT_EQ(names, (std::vector<std::pair<std::string, std::string>>{
                         {"5554442222", "Alice"}, {"22333", "Short"}, {"5551112222", "NULL"}, {"5559990000", "Dan"}}));
    std::vector<std::pair<std::string, std::int64_t>> months(summary.months.begin(), summary.months.end());
    // Months stand in the order in which they are first met, SMS before MMS: February, January and
    // March come from the SMS, and December only from an MMS, although the MMS come first in the
    // file. January's three are one SMS and two MMS.
    EXPECT_EQ(months, (std::vector<std::pair<std::string, std::int64_t>>{
                          {"2024-02", 3}, {"2024-01", 3}, {"2024-03", 1}, {"2023-12", 1}}));
    // A group's key is its numbers, the owner's included, sorted and joined with '|'.
    EXPECT_EQ(summary.conversations.keys(), (std::vector<std::string>{"5554442222", "22333", "5551112222",
                                                                      "5550001111|5554442222|5557778888", "5559990000"}));
    const ConversationSummary& alice = *summary.conversations.find("5554442222");
    EXPECT_EQ(alice.message_count, 4);
    // Six parts give a count of three, which fits the JPEG, the PNG and the MP4 counting while
    // text, PDF and the capitalised "Image/png" do not.
    EXPECT_EQ(alice.attachment_count, 3);
    // The range runs across both kinds: it starts with the MMS of 5 January and ends with the SMS
    // of 3 February.
    EXPECT_EQ(alice.date_range, std::make_pair(LocalDateTime{2024, 1, 5, 12}, LocalDateTime{2024, 2, 3, 12}));
    const ConversationSummary& group = *summary.conversations.find("5550001111|5554442222|5557778888");
    EXPECT_EQ(group.message_count, 1);
    EXPECT_EQ(group.attachment_count, 1);
    EXPECT_EQ(group.date_range.first, group.date_range.second);
}

TEST_F(ScanTest, EmptyBackup) {
    // The file does hold a record, but one without a date, so the summary must look the same as
    // for no records at all.
    XmlScanSummary summary = scan_xml_metadata(write({sms(std::nullopt, "5554442222")}, {}));
    EXPECT_EQ(summary.total_count, 0);
    EXPECT_FALSE(summary.date_range.first || summary.date_range.second);
    EXPECT_TRUE(summary.phone_numbers.empty() && summary.phone_names.empty() && summary.months.empty() &&
                summary.conversations.empty());
}

TEST_F(ScanTest, OwnerDetection) {
    const std::string a = "555-111-2222", b = "(555) 333-4444";
    // Tie of three each: the number counted first wins; two From entries in one MMS count twice;
    // received MMS, SMS and To entries never count.
    std::vector<AndroidMms> m = {
        mms(android_millis(2024, 1, 1), "", {{b, "137"}, {"5550009999", "151"}}, {}, "2"),
        mms(android_millis(2024, 1, 2), "", {{a, "137"}, {a, "137"}}, {}, "2"),
        mms(android_millis(2024, 1, 3), "", {{a, "137"}, {b, "137"}}, {}, "2"),
        mms(android_millis(2024, 1, 4), "", {{b, "137"}}, {}, "2"),
        mms(android_millis(2024, 1, 5), "", {{a, "137"}, {a, "137"}}, {}, "1"),
        mms(android_millis(2024, 1, 6), "", {{"5550009999", "151"}, {"short", "137"}}, {}, "2"),
    };
    // Number b gets one From entry each from the first, third and fourth MMS, and number a gets
    // two from the second and one from the third. At three each b wins, having been counted first.
    // Counting the SMS or the received MMS would put a ahead.
    EXPECT_EQ(extract_owner_phone(write({sms(android_millis(2024, 1, 1), a)}, m)), "5553334444");
    // One more From entry makes it four to three for a. Were the doubled entry counted once, the
    // score would be three each and b would still win.
    m.push_back(mms(android_millis(2024, 1, 7), "", {{a, "137"}}, {}, "2"));
    EXPECT_EQ(extract_owner_phone(write({}, m)), "5551112222");

    EXPECT_EQ(extract_owner_phone(write({sms(android_millis(2024, 1, 1), a)}, {})), std::nullopt);
    // A missing, unreadable or truncated file yields no owner instead of an exception, unlike the
    // scan and the full parse, which throw on a truncated file.
    EXPECT_EQ(extract_owner_phone(dir_ / "missing.xml"), std::nullopt);
    write_file(dir_ / "not.xml", "this is no XML");
    EXPECT_EQ(extract_owner_phone(dir_ / "not.xml"), std::nullopt);
    std::string cut = read_file(write({}, m));
    write_file(dir_ / "cut.xml", cut.substr(0, cut.size() / 2));
    EXPECT_EQ(extract_owner_phone(dir_ / "cut.xml"), std::nullopt);
}

TEST_F(ScanTest, ScanAndFullParseAgreeOnASyntheticBackup) {
    SyntheticBackupOptions o;
    o.target_bytes = 3u << 20;
    o.picture_bytes = 20 * 1024;
    o.mms_fraction = 0.1;
    o.surrogate_refs = true;
    auto path = dir_ / "synthetic.xml";
    SyntheticBackupStats stats = write_synthetic_backup(path, o);
    // Guards against a backup with hardly any MMS, on which the picture, voice and group checks
    // below would say little.
    ASSERT_GT(stats.mms, 10u);

    XmlScanSummary summary = scan_xml_metadata(path);
    ConversationMonthMap map = parse_xml_file({.xml_file = path});
    EXPECT_EQ(summary.total_count, static_cast<std::int64_t>(stats.sms + stats.mms));
    // Must be an ASSERT: the loop below dereferences `find(key)` on the summary for each key of
    // the map.
    ASSERT_EQ(summary.conversations.keys(), map.keys());
    std::size_t pictures = 0, voice = 0, emoji = 0;
    for (const auto& [key, months] : map) {
        std::int64_t count = 0;
        for (const auto& [month, records] : months) {
            count += static_cast<std::int64_t>(records.size());
            // The summary counts a month over all conversations and the map holds one
            // conversation's share, so the total can only be equal or larger.
            EXPECT_EQ(*summary.months.find(month) >= static_cast<std::int64_t>(records.size()), true);
            for (const auto& r : records) {
                if (r.images)
                    for (const auto& im : *r.images) pictures += im.data ? 1 : 0;
                if (r.audios)
                    for (const auto& a : *r.audios) voice += a.data && a.data->size() == 8 * 1024 ? 1 : 0;
                // The four bytes are U+1F600 in UTF-8, which the backup carries as a pair of
                // surrogate references.
                emoji += r.text.find("\xF0\x9F\x98\x80") != std::string::npos ? 1 : 0;
            }
        }
        EXPECT_EQ(summary.conversations.find(key)->message_count, count) << key;
    }
    EXPECT_EQ(pictures, stats.pictures);
    EXPECT_GT(voice, 0u);
    EXPECT_GT(emoji, 0u);
    bool group = false;
    for (const auto& key : map.keys()) group = group || key.find('|') != std::string::npos;
    EXPECT_TRUE(group) << "no group conversation";
}

}  // namespace
