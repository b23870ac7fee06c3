// Reading backups as a stream: surrogate references, reads that split markup, faults that must
// stop the reader with the file and line, and markup the pre-filter must leave alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dur_id_ave/android/xml_parser.hpp"
#include "tests/fixtures/android_backup.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using namespace obrinth_test;

namespace {

const std::string kHead = "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>\n<smses count=\"1\">\n";
// Milliseconds since the epoch, 5 March 2024 in UTC. Records sharing this time come out with SMS
// before MMS, which is why tests can address them by index.
const std::string kDate = "1709647629000";

class StreamTest : public ::testing::Test {
protected:
    std::filesystem::path write(const std::string& xml) {
        auto path = dir_ / ("backup" + std::to_string(n_++) + ".xml");
        write_file(path, xml);
        return path;
    }
    ConversationMonthMap parse(const std::string& xml) { return parse_xml_file({.xml_file = write(xml)}); }
    // Keeps the map's own order of conversations and months. Most tests use a single address and a
    // single date, so the result is then simply that one month's list.
    static std::vector<MessageRecord> all(const ConversationMonthMap& map) {
        std::vector<MessageRecord> out;
        for (const auto& [k, months] : map)
            for (const auto& [m, list] : months) out.insert(out.end(), list.begin(), list.end());
        return out;
    }
    // `body_attr` goes in raw, without escaping, so that a test can place references or broken
    // markup in it. The closing newline makes each SMS take exactly one line, which the
    // line-number checks count on.
    static std::string sms(const std::string& body_attr) {
        return "<sms date=\"" + kDate + "\" address=\"5554442222\" type=\"1\" body=\"" + body_attr + "\" />\n";
    }
    TempDir dir_;
    int n_ = 0;
};

// XML forbids references to surrogates and expat refuses them, so a pair has to be joined before
// expat sees it. Here 55357 is D83D and 56832 is DE00, which gives 0x10000 + (0x3D << 10) + 0x200
// = U+1F600. A half without its partner reads as U+FFFD.
TEST_F(StreamTest, SurrogateReferencesBecomeOneCharacter) {
    // Decimal and hexadecimal halves may be mixed within a pair. With two high halves in a row,
    // the first becomes U+FFFD and the second must still pair with the low half that follows.
    struct Case {
        std::string body;
        std::string text;
    } cases[] = {
        {"hi &#55357;&#56832;!", "hi \xF0\x9F\x98\x80!"},
        {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"},
        {"&#xd83d;&#56832;", "\xF0\x9F\x98\x80"},
        {"a&#55357;b", "a\xEF\xBF\xBD" "b"},          // lone high half
        {"a&#56832;b", "a\xEF\xBF\xBD" "b"},          // lone low half
        {"&#55357;&#65;", "\xEF\xBF\xBD" "A"},        // high half before an ordinary reference
        {"&#55357;&#55357;&#56832;", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {"&#55357;", "\xEF\xBF\xBD"},
        {"&amp;&#233;&#10;", "&\xC3\xA9\n"},            // ordinary references untouched
    };
    for (const auto& c : cases) {
        auto records = all(parse(kHead + sms(c.body) + "</smses>\n"));
        ASSERT_EQ(records.size(), 1u) << c.body;
        EXPECT_EQ(records[0].text, c.text) << c.body;
    }
    // Also in the attributes of MMS parts, and in text content the reader never looks at.
    std::string xml = kHead + "<mms date=\"" + kDate + "\" address=\"5554442222\" msg_box=\"1\">" +
                      "<parts><part ct=\"text/plain\" text=\"&#55357;&#56832;\">&#55357;&#56832; &#56832;</part></parts></mms>\n</smses>";
    // The stray low half in the element's text must not make the parse fail either, even though
    // that text is not used.
    EXPECT_EQ(all(parse(xml)).at(0).text, "\xF0\x9F\x98\x80");
}

TEST_F(StreamTest, ReferencesToForbiddenCharactersReadAsReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    // The cases sit at the edges of what XML allows: 31 is the last control character before the
    // space, D7FF and E000 enclose the surrogates, and 1114112 is 0x110000, one past the last code
    // point. The twenty-digit number does not fit in 64 bits and must still count as out of range
    // rather than wrap round to some valid character.
    struct Case {
        std::string ref;
        std::string text;  // what the reference reads as
        // Needed as a field of its own because the text cannot tell: a reference to U+FFFD itself
        // reads the same as a mended one but is not counted.
        bool mended;
    } cases[] = {
        {"&#1;", fffd, true},           {"&#x11;", fffd, true},          {"&#0;", fffd, true},
        {"&#x0;", fffd, true},          {"&#31;", fffd, true},           {"&#xFFFE;", fffd, true},
        {"&#xffff;", fffd, true},       {"&#1114112;", fffd, true},      {"&#x110000;", fffd, true},
        {"&#99999999999999999999;", fffd, true},
        // Characters XML allows stay what they are and are not counted.
        {"&#9;", "\t", false},         {"&#xD7FF;", "\xED\x9F\xBF", false},
        {"&#xE000;", "\xEE\x80\x80", false}, {"&#xFFFD;", fffd, false},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        // In an SMS body, in an MMS text part and in a part's content type.
        const std::string xml = kHead + sms("a" + c.ref + "b") + "<mms date=\"" + kDate +
                                "\" address=\"5554442222\" msg_box=\"1\"><parts><part ct=\"text/plain" + c.ref +
                                "\" text=\"m\" /><part ct=\"text/plain\" text=\"" + c.ref + "\" /></parts></mms>\n</smses>\n";
        LogCapture log;
        const XmlParseResult result = parse_xml_file_with_notes({.xml_file = write(xml)});
        const auto records = all(result.conversations);
        ASSERT_EQ(records.size(), 2u);
        EXPECT_EQ(records[0].text, "a" + c.text + "b");
        EXPECT_EQ(records[1].text, c.text);  // the first part's type is no longer exactly text/plain
        EXPECT_EQ(result.notes.invalid_character_references, c.mended ? 3 : 0);
        EXPECT_EQ(result.notes.first_invalid_reference_line, c.mended ? 3u : 0u);
        // One warning for the whole file, however many references were replaced.
        EXPECT_EQ(log.find("warning", "Replaced ").size(), c.mended ? 1u : 0u);
    }
}

TEST_F(StreamTest, ForbiddenReferencesAreCountedOnceEachWithTheFirstLine) {
    ByteVec png = make_png(8, 8);
    const std::string b64 = base64_encode(png);
    // Line 3 is clean; the first forbidden reference is in a picture's data on line 5 (where it
    // is no Base64 character and leaves the picture whole), then two on line 7.
    const std::string xml = kHead + sms("clean &#233;") + "<mms date=\"" + kDate +
                            "\" address=\"5554442222\" msg_box=\"1\"><parts>\n<part ct=\"image/png\" data=\"" +
                            b64.substr(0, 8) + "&#1;" + b64.substr(8) + "\" />\n</parts></mms>\n" +
                            sms("&#0;&#x1F;") + "</smses>\n";
    LogCapture log;
    const auto path = write(xml);
    const XmlParseResult result = parse_xml_file_with_notes({.xml_file = path});
    const auto records = all(result.conversations);
    ASSERT_EQ(records.size(), 3u);  // every SMS before any MMS of the same time
    EXPECT_EQ(records[1].text, "\xEF\xBF\xBD\xEF\xBF\xBD");
    ASSERT_TRUE(records[2].images && (*records[2].images)[0].data);
    EXPECT_EQ((*records[2].images)[0].data->read(), png);
    EXPECT_EQ(result.notes.invalid_character_references, 3);
    EXPECT_EQ(result.notes.first_invalid_reference_line, 5u);
    EXPECT_EQ(result.notes.unreadable_dates, 0);
    const auto warnings = log.find("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Replaced 3 reference(s) to characters XML does not allow with U+FFFD in " + path.string() +
                               ", the first at line 5");
    // The quick scan reads the same file instead of failing on it.
    EXPECT_EQ(scan_xml_metadata(path).total_count, 3);
}

TEST_F(StreamTest, ReferencesAndDataSplitByReadsAtEveryOffset) {
    // The reader reads 1 MiB at a time: place each construct across that boundary at every offset.
    const std::size_t kChunk = 1 << 20;
    ByteVec png = make_png(8, 8);
    const std::string picture = base64_encode(png);
    // The pair of references is 16 bytes long. At 0 it starts right on the boundary, at 8 the
    // boundary falls between the halves, at 16 the pair ends there, and the values between cut
    // through a reference.
    for (std::size_t back = 0; back <= 24; ++back) {
        std::string prefix = kHead + "<!--";
        std::string emoji_sms = sms("&#55357;&#56832;");
        std::size_t body_at = emoji_sms.find("&#55357;");
        // Sized so that the first '&' lies exactly `back` bytes before the boundary. The 3 is the
        // length of the comment's closing `-->`.
        std::size_t pad = kChunk - back - prefix.size() - 3 - body_at;
        std::string xml = prefix + std::string(pad, 'x') + "-->" + emoji_sms;
        // A part whose data value carries references and line breaks, also across the boundary.
        std::string part_head = "<mms date=\"" + kDate + "\" address=\"5554442222\" msg_box=\"1\"><parts><part ct=\"image/png\" data=\"";
        // Neither the reference to a line feed nor the literal line break belongs to the Base64,
        // and the decoder has to skip both.
        std::string data = picture.substr(0, 8) + "&#10;\n" + picture.substr(8);
        // Puts the start of the data value at `back` + 8 bytes before the second boundary. Eight
        // Base64 characters come first, so the reference begins `back` bytes before it.
        std::size_t pad2_size = 2 * kChunk - back - 8 - part_head.size() - xml.size();
        // The 7 is what `<!--` and `-->` take up together; leaving it out would shift the data off
        // its intended offset.
        std::string pad2 = "<!--" + std::string(pad2_size - 7, 'y') + "-->";
        xml += pad2 + part_head + data + "\" /></parts></mms>\n</smses>\n";
        auto records = all(parse(xml));
        ASSERT_EQ(records.size(), 2u) << back;
        EXPECT_EQ(records[0].text, "\xF0\x9F\x98\x80") << back;
        ASSERT_TRUE(records[1].images) << back;
        ASSERT_TRUE((*records[1].images)[0].data) << back << " " << (*records[1].images)[0].error.value_or("");
        EXPECT_EQ((*records[1].images)[0].data->read(), png) << back;
    }
}

TEST_F(StreamTest, LargePictureStreamsIntoTheSpool) {
    ByteVec jpeg = make_jpeg(900, 900, 95);  // several reads long
    // Without this the picture might fit into a single read, and the test would no longer show
    // streaming across reads.
    ASSERT_GT(jpeg.size(), 1u << 20);
    // `data` stands before `ct`, so the picture's bytes arrive before the reader can know their
    // type. The single quotes cover the other way of delimiting the value.
    std::string xml = kHead + "<mms date=\"" + kDate + "\" address=\"5554442222\" msg_box=\"1\"><parts>" +
                      "<part data='" + base64_encode(jpeg) + "' ct='image/jpeg' /></parts></mms>\n</smses>\n";
    auto records = all(parse(xml));
    ASSERT_TRUE(records.at(0).images);
    const ImageEntry& image = (*records[0].images)[0];
    ASSERT_TRUE(image.data);
    EXPECT_EQ(image.data->size(), jpeg.size());
    EXPECT_EQ(image.data->read(), jpeg);
}

TEST_F(StreamTest, TruncatedAndMalformedFilesFailWithFileAndLine) {
    ByteVec png = make_png(16, 16);
    std::string good = kHead + sms("one") + "<mms date=\"" + kDate + "\" address=\"5554442222\" msg_box=\"1\">\n<parts>\n" +
                       "<part ct=\"image/png\" data=\"" + base64_encode(png) + "\" />\n</parts>\n</mms>\n" + sms("two") +
                       "</smses>\n";
    // Shows that the whole file parses, so each failure below is due to the cut alone.
    ASSERT_EQ(all(parse(good)).size(), 3u);
    // The cuts fall inside the Base64, inside a start tag, between two records, before the closing
    // root tag and within that tag. At the third and fourth, every record so far is complete and
    // only the missing end of the root gives the truncation away.
    std::size_t in_data = good.find("data=\"") + 20;
    std::size_t in_tag = good.find("<mms") + 10;
    std::size_t between = good.find("</mms>") + 7;
    std::size_t before_close = good.find("</smses>");
    for (std::size_t cut : {in_data, in_tag, between, before_close, good.size() - 3}) {
        auto path = write(good.substr(0, cut));
        try {
            parse_xml_file({.xml_file = path});
            ADD_FAILURE() << "no error for a file cut at " << cut;
        } catch (const XmlParseError& e) {
            std::string what = e.what();
            EXPECT_NE(what.find(path.string()), std::string::npos) << what;
            EXPECT_NE(what.find("line"), std::string::npos) << what;
            EXPECT_GT(e.line(), 0u);
        }
        // The quick scan has to refuse the same files, rather than return counts for the part it
        // could read.
        EXPECT_THROW(scan_xml_metadata(path), XmlParseError) << cut;
    }

    struct Case {
        std::string xml;
        std::uint64_t line;
    } cases[] = {
        {kHead + sms("fine") + sms("a<b") + "</smses>\n", 4},
        {kHead + sms("fine") + "<mms date=\"1\"><parts>\n\n<part ct=\"image/png\" data=\"QUJD\nQU<JD\" /></parts></mms></smses>\n", 7},
        {kHead + "<mms date=\"1\"><parts><part data=\"QUJD&nbsp;\" /></parts></mms></smses>\n", 3},
        {kHead + "<mms date=\"1\"><parts><part data=\"QUJD&#;\" /></parts></mms></smses>\n", 3},
        {kHead + "<mms date=\"1\"><parts><part data=\"QU\x01JD\" /></parts></mms></smses>\n", 3},
        {kHead + "<mms date=\"1\"><parts><part data=\"QU\xC3JD\" /></parts></mms></smses>\n", 3},
        {kHead + sms("x") + "<sms date=\"1\" />\n</smses>\n<sms/>\n", 6},
        {kHead + "<sms date=\"1\" body=\"&bogus;\" />\n</smses>\n", 3},
    };
    for (const auto& c : cases) {
        try {
            parse(c.xml);
            ADD_FAILURE() << "no error for " << c.xml;
        } catch (const XmlParseError& e) {
            EXPECT_EQ(e.line(), c.line) << e.what();
        }
    }
    EXPECT_THROW(parse_xml_file({.xml_file = dir_ / "missing.xml"}), XmlParseError);
}

TEST_F(StreamTest, MarkupThatOnlyLooksLikeDataIsLeftAlone) {
    ByteVec png = make_png(8, 8);
    std::string b64 = base64_encode(png);
    // Sets traps for a filter that searches for `data=` without following the markup: look-alikes
    // in the document type, a processing instruction, a CDATA section and a comment, and a `data`
    // attribute on an SMS. The real picture has blanks around '=', single quotes, and a double
    // quote within the value that must not end it.
    std::string xml =
        "<?xml version='1.0' encoding='UTF-8'?>\n"
        "<!DOCTYPE smses [\n<!ELEMENT smses ANY>\n<!-- <part data=\"x\"> ] > -->\n<!ATTLIST sms note CDATA \"a>b]\">\n]>\n"
        "<?meta data=\"<part data=\"?>\n"
        "<smses>\n<![CDATA[ <part data=\"&#55357;\"> ]]>\n"
        "<!-- <part data=\"QUJ\" /> &#55357; -->\n"
        "<sms date=\"" + kDate + "\" address=\"5554442222\" data=\"&#55357;&#56832;\" body='b&amp;&apos;\"' />\n"
        "<mms date=\"" + kDate + "\" address=\"5554442222\" msg_box=\"1\"><parts>\n"
        "<part ct = 'image/png' data = '" + b64.substr(0, 4) + "&amp;&quot;\"\t" + b64.substr(4) + "' />\n"
        "<part ct=\"text/plain\" text=\"t\"><part ct=\"image/png\" data=\"QUJ\" /></part>\n"
        "</parts><parts><part ct=\"image/png\" data=\"QUJ\" /></parts></mms>\n"
        "</smses>\n";
    auto records = all(parse(xml));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "b&'\"");
    EXPECT_EQ(records[1].text, "t");
    ASSERT_TRUE(records[1].images);
    ASSERT_EQ(records[1].images->size(), 1u);  // nested parts and the second `parts` do not count
    ASSERT_TRUE((*records[1].images)[0].data);
    // The entities, the quote and the tab within the value are no Base64 characters, so dropping
    // them has to restore the exact bytes.
    EXPECT_EQ((*records[1].images)[0].data->read(), png);
}

TEST_F(StreamTest, Utf16BackupsAreRead) {
    ByteVec png = make_png(8, 8);
    std::string ascii = "<?xml version='1.0' encoding='UTF-16'?>\n<smses>\n" + sms("hello") +
                        "<mms date=\"" + kDate + "\" address=\"5554442222\" msg_box=\"1\"><parts><part ct=\"image/png\" data=\"" +
                        base64_encode(png) + "\" /></parts></mms>\n</smses>\n";
    // The byte-order mark of little-endian UTF-16.
    std::string utf16 = "\xFF\xFE";
    // Adding a zero high byte is a correct conversion only because this text is pure ASCII.
    // `to_utf16le` below handles other characters.
    for (char c : ascii) {
        utf16.push_back(c);
        utf16.push_back('\0');
    }
    auto records = all(parse(utf16));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "hello");
    ASSERT_TRUE(records[1].images && (*records[1].images)[0].data);
    EXPECT_EQ((*records[1].images)[0].data->read(), png);
}

}  // namespace

namespace {

// UTF-8 to UTF-16LE with a byte-order mark: the reader hands such files to expat untouched.
std::string to_utf16le(const std::string& utf8) {
    std::string out = "\xFF\xFE";
    // Writes one 16-bit unit, low byte first, to match the mark.
    auto put = [&](unsigned u) {
        out.push_back(static_cast<char>(u & 0xFF));
        out.push_back(static_cast<char>(u >> 8));
    };
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // The lead byte gives the length of the sequence, and the mask on the next line strips its
        // length bits. Nothing is checked, so the input must be well-formed UTF-8.
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        unsigned cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) & 0x3F);
        i += static_cast<std::size_t>(len);
        // Code points beyond 16 bits need two units. For U+1F600 the remainder is 0xF600: its
        // upper ten bits are 0x3D, giving D83D, and its lower ten are 0x200, giving DE00.
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Compares video or audio lists entry by entry, down to the bytes. A list that is absent differs
// from one that is empty. A failed ASSERT leaves only this helper, so the calling test goes on
// with its next record.
void expect_same(const std::optional<std::vector<MediaEntry>>& a, const std::optional<std::vector<MediaEntry>>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a) return;
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        EXPECT_EQ((*a)[i].filename, (*b)[i].filename);
        EXPECT_EQ((*a)[i].content_type, (*b)[i].content_type);
        EXPECT_EQ((*a)[i].size, (*b)[i].size);
        ASSERT_EQ((*a)[i].data.has_value(), (*b)[i].data.has_value());
        if ((*a)[i].data) {
            EXPECT_EQ((*a)[i].data->read(), (*b)[i].data->read());
        }
    }
}

}  // namespace

// Expat's own reading serves as the reference: if the pre-filter altered anything it should leave
// alone, the two results would differ. Both files come from one generated backup, so the encoding
// is the only difference between them.
TEST_F(StreamTest, PreFilterChangesNothingExpatWouldReport) {
    // The same backup through the pre-filter (UTF-8) and straight into expat (UTF-16).
    SyntheticBackupOptions o;
    o.target_bytes = 2u << 20;
    o.picture_bytes = 16 * 1024;
    o.mms_fraction = 0.15;
    o.seed = 7;
    write_synthetic_backup(dir_ / "utf8.xml", o);
    std::string xml = read_file(dir_ / "utf8.xml");
    // The declaration has to name the encoding the bytes are really in. 16 is the length of
    // `encoding='UTF-8'` with its quotes.
    xml.replace(xml.find("encoding='UTF-8'"), 16, "encoding='UTF-16'");
    write_file(dir_ / "utf16.xml", to_utf16le(xml));
    // Run with and without video extraction, since the setting may change which parts are kept,
    // and both routes must agree either way.
    for (bool videos : {false, true}) {
        auto a = parse_xml_file({.xml_file = dir_ / "utf8.xml", .extract_videos = videos});
        auto b = parse_xml_file({.xml_file = dir_ / "utf16.xml", .extract_videos = videos});
        // The key checks here and for the months must stop the test on a mismatch, because the
        // `find` results that follow are dereferenced unchecked.
        ASSERT_EQ(a.keys(), b.keys());
        for (const auto& [key, months] : a) {
            const auto& other = *b.find(key);
            ASSERT_EQ(months.keys(), other.keys());
            for (const auto& [month, list] : months) {
                const auto& list2 = *other.find(month);
                ASSERT_EQ(list.size(), list2.size());
                for (std::size_t i = 0; i < list.size(); ++i) {
                    EXPECT_EQ(list[i].timestamp, list2[i].timestamp);
                    EXPECT_EQ(list[i].sender_name, list2[i].sender_name);
                    EXPECT_EQ(list[i].text, list2[i].text);
                    EXPECT_EQ(list[i].is_sent, list2[i].is_sent);
                    ASSERT_EQ(list[i].images.has_value(), list2[i].images.has_value());
                    if (list[i].images) {
                        ASSERT_EQ(list[i].images->size(), list2[i].images->size());
                        for (std::size_t k = 0; k < list[i].images->size(); ++k) {
                            EXPECT_EQ((*list[i].images)[k].error, (*list2[i].images)[k].error);
                            // Each generated picture must decode on both routes; two equal
                            // failures would not pass.
                            ASSERT_TRUE((*list[i].images)[k].data && (*list2[i].images)[k].data);
                            EXPECT_EQ((*list[i].images)[k].data->read(), (*list2[i].images)[k].data->read());
                        }
                    }
                    expect_same(list[i].videos, list2[i].videos);
                    expect_same(list[i].audios, list2[i].audios);
                }
            }
        }
    }
    // The quick scan is held to the same rule, with the keys compared in order.
    auto s1 = scan_xml_metadata(dir_ / "utf8.xml");
    auto s2 = scan_xml_metadata(dir_ / "utf16.xml");
    EXPECT_EQ(s1.total_count, s2.total_count);
    EXPECT_EQ(s1.conversations.keys(), s2.conversations.keys());
    EXPECT_EQ(s1.months.keys(), s2.months.keys());
    EXPECT_EQ(s1.phone_names.keys(), s2.phone_names.keys());
}
