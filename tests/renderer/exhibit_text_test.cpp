// What a reader of an exhibit must find on its pages, in both looks, read back with poppler-utils:
// a line for every attachment, names that cannot reorder the program's own text, emoji in the
// text layer, and no text past the page or its card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>

#include "dur_id_ave/core/datetime.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"
#include "tests/fixtures/renderer_conversations.hpp"
#include "tests/renderer/pdf_inspect.hpp"
#include "tests/renderer_ios/ios_test_util.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
using namespace renderer_test;
namespace fs = std::filesystem;

namespace {

enum class Look { android, iphone };

std::string look_name(Look look) { return look == Look::android ? "android" : "iphone"; }

std::unique_ptr<MessagePDFGenerator> generator(const obrinth_test::TempDir& dir, Look look,
                                               MessagePDFGeneratorOptions o = {}) {
    o.output_dir = dir / "out";
    if (look == Look::android) return std::make_unique<MessagePDFGenerator>(o);
    return std::make_unique<iOSMessagePDFGenerator>(o);
}

MessageRecord record(int i, const std::string& who, bool sent, const std::string& text) {
    return ios_test::message(i, who, sent, text);
}

// The time stamp of a message header as the look writes it.
std::string header_time(Look look, const LocalDateTime& t) {
    return look == Look::android ? format_message_time(t) : ios_message_time(t);
}

std::vector<std::string> split_words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Whether the words of `phrase` stand on one line of `page`, left to right, in their order.
bool reads_in_order(const PageWords& page, const std::string& phrase) {
    const auto want = split_words(phrase);
    for (std::size_t start = 0; start < page.size(); ++start) {
        if (page[start].text != want.front()) continue;
        bool ok = true;
        for (std::size_t k = 1; ok && k < want.size(); ++k) {
            const std::size_t i = start + k;
            ok = i < page.size() && page[i].text == want[k] && page[i].x_min > page[i - 1].x_min &&
                 std::abs(page[i].y_max - page[start].y_max) < 1.0;
        }
        if (ok) return true;
    }
    return false;
}

std::string all_text(const fs::path& pdf) {
    std::string out;
    for (const auto& page : pdf_words(pdf)) out += page_text(page) + "\n";
    return out;
}

}  // namespace

// An attachment that is neither picture, video nor voice message leaves a line with its type and
// name in its message; a message that holds only such an attachment still shows.
TEST(ExhibitText, EveryAttachmentLeavesALine) {
    for (Look look : {Look::android, Look::iphone}) {
        SCOPED_TRACE(look_name(look));
        obrinth_test::TempDir dir;
        auto gen = generator(dir, look);
        MessageRecord with_text = record(0, "Alice", false, "Contract attached");
        with_text.other_attachments = std::vector<MediaEntry>{{"document.pdf", "application/pdf", {}, std::nullopt}};
        MessageRecord only_attachment = record(1, "Me", true, "");
        only_attachment.other_attachments =
            std::vector<MediaEntry>{{std::nullopt, "application/x-corrupt", {}, std::nullopt},
                                    {"card <1>.vcf", "", {}, std::nullopt}};
        auto [path, range] = gen->create_pdf({with_text, only_attachment}, "2024-03", "attachments.pdf");
        ASSERT_TRUE(qpdf_check(path));
        const std::string text = all_text(path);
        EXPECT_NE(text.find("Contract attached"), std::string::npos) << text;
        EXPECT_NE(text.find("[Attachment - application/pdf - document.pdf]"), std::string::npos) << text;
        EXPECT_NE(text.find("[Attachment - application/x-corrupt]"), std::string::npos) << text;
        EXPECT_NE(text.find("[Attachment - unknown type - card <1>.vcf]"), std::string::npos) << text;
    }
}

// Pictures, videos and voice messages are named by the source's own file names in both looks: a
// picture without data, one that cannot be shown and one shown, and a saved video and voice
// message beside the names they were saved under; a message of one picture without data shows it.
TEST(ExhibitText, MediaLinesNameTheSourcesFiles) {
    const Bytes junk = {'n', 'o', 'p', 'e'};
    const ImageEntry lost{std::nullopt, "image/jpeg", std::nullopt, "lost.jpg"};
    for (Look look : {Look::android, Look::iphone}) {
        SCOPED_TRACE(look_name(look));
        obrinth_test::TempDir dir;
        MessagePDFGeneratorOptions o;
        o.extract_videos = true;
        auto gen = generator(dir, look, o);
        MessageRecord m = record(0, "Alice", false, "see");
        m.images = std::vector<ImageEntry>{lost, {Blob(junk), "image/jpeg", std::nullopt, "IMG_1.jpeg"},
                                           {Blob(obrinth_fixtures::make_picture(20, 10, "png")), "image/png",
                                            std::nullopt, "IMG_2.png"}};
        m.videos = std::vector<MediaEntry>{{"video.mp4", "video/mp4", {}, Blob(junk)}};
        m.audios = std::vector<MediaEntry>{{"rec.amr", "audio/amr", {}, Blob(junk)}};
        MessageRecord only_lost = record(1, "Alice", false, "");
        only_lost.images = std::vector<ImageEntry>{lost};
        auto [path, range] = gen->create_pdf({m, only_lost}, "2024-03", "media.pdf");
        ASSERT_TRUE(qpdf_check(path));
        const std::string text = all_text(path);
        const auto count = [&](const std::string& what) {
            std::size_t n = 0;
            for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("[Image attachment - image/jpeg - lost.jpg]"), 2u) << text;
        EXPECT_EQ(count(look == Look::android ? "[Image attachment - image/jpeg - IMG_1.jpeg - could not be displayed]"
                                              : "[Image attachment - IMG_1.jpeg - could not be displayed]"),
                  1u)
            << text;
        EXPECT_EQ(count("IMG_2.png - View full size: image_20"), 1u) << text;
        EXPECT_EQ(count("Video: video.mp4 - video_20"), 1u) << text;
        EXPECT_EQ(count("Voice message: rec.amr - voice_20"), 1u) << text;
    }
}

// A name holding a right-to-left override is set apart from the header's time stamp, which reads
// left to right in both looks, beside a plain header, over a sent bubble and beside an avatar;
// the same for a file name in an attachment's line.
TEST(ExhibitText, NamesFromBackupsCannotReorderTheTimeStamp) {
    const std::string evil = "invoice\u202Eexe.jpg";
    for (Look look : {Look::android, Look::iphone}) {
        SCOPED_TRACE(look_name(look));
        obrinth_test::TempDir dir;
        auto gen = generator(dir, look);
        MessageRecord one = record(0, evil, false, "first");
        MessageRecord sent = record(1, evil, true, "second");
        MessageRecord file = record(2, "Alice", false, "third");
        file.other_attachments = std::vector<MediaEntry>{{evil, "application/pdf", {}, std::nullopt}};
        auto [plain, r1] = gen->create_pdf({one, sent}, "2024-03", "plain.pdf");
        // Two received senders: the group look, with avatars.
        auto [group, r2] = gen->create_pdf({one, file}, "2024-03", "group.pdf");
        for (const auto& [pdf, times] :
             {std::pair{plain, std::vector{one.timestamp, sent.timestamp}},
              std::pair{group, std::vector{one.timestamp, file.timestamp}}}) {
            SCOPED_TRACE(pdf.filename().string());
            ASSERT_TRUE(qpdf_check(pdf));
            const auto pages = pdf_words(pdf);
            ASSERT_FALSE(pages.empty());
            for (const LocalDateTime& t : times)
                EXPECT_TRUE(reads_in_order(pages[0], header_time(look, t)))
                    << header_time(look, t) << "\n" << page_text(pages[0]);
        }
        const auto pages = pdf_words(group);
        EXPECT_TRUE(reads_in_order(pages[0], "[Attachment - application/pdf -")) << page_text(pages[0]);
    }
}

namespace {

// The left edge of the header that holds `time_text`: its leftmost word, past the avatar circle
// (whose initial is text too) with `avatar`.
std::optional<double> header_left(const PageWords& page, const std::string& time_text, bool avatar) {
    const auto want = split_words(time_text);
    double frame_left = 1e9;
    for (const auto& w : page) frame_left = std::min(frame_left, w.x_min);
    if (!avatar) frame_left = -1e9;
    for (std::size_t start = 0; start + want.size() <= page.size(); ++start) {
        bool found = true;
        for (std::size_t k = 0; found && k < want.size(); ++k) found = page[start + k].text == want[k];
        if (!found) continue;
        // On the line: its middle within the time's box (glyphs of another script's font stand a
        // little higher or lower).
        const Word& time = page[start];
        double left = 1e9;
        for (const auto& w : page) {
            const double middle = (w.y_min + w.y_max) / 2;
            if (middle > time.y_min && middle < time.y_max && w.x_min > frame_left + 17) left = std::min(left, w.x_min);
        }
        return left;
    }
    return std::nullopt;
}

}  // namespace

// A header whose name is written right to left (or begins with a direction control) stands where
// every header of its side stands: by the avatar, at the left edge, or over the sent bubble.
TEST(ExhibitText, RightToLeftNamesKeepTheirHeadersInPlace) {
    for (Look look : {Look::android, Look::iphone}) {
        for (const std::string name : {"\u0645\u062D\u0645\u062F \u0639\u0644\u064A", "\u05D3\u05D5\u05D3 \u05DB\u05D4\u05DF",
                                       "\u202EAlice Hale"}) {
            SCOPED_TRACE(look_name(look) + " " + name);
            obrinth_test::TempDir dir;
            auto gen = generator(dir, look);
            // Beside a Latin name of the same side: two received senders (avatars) and two senders
            // of sent messages.
            const std::vector<MessageRecord> group = {record(0, name, false, "one"), record(1, "Bob", false, "two"),
                                                      record(2, name, true, "three"), record(3, "Me", true, "four")};
            auto [group_pdf, r1] = gen->create_pdf(group, "2024-03", "group.pdf");
            const auto pages = pdf_words(group_pdf);
            ASSERT_FALSE(pages.empty());
            for (const auto& [mine, latin] : {std::pair{0, 1}, std::pair{2, 3}}) {
                const bool avatar = !group[mine].is_sent;
                const auto at = header_left(pages[0], header_time(look, group[mine].timestamp), avatar);
                const auto want = header_left(pages[0], header_time(look, group[latin].timestamp), avatar);
                ASSERT_TRUE(at && want) << page_text(pages[0]);
                EXPECT_NEAR(*at, *want, 0.5) << group[mine].text << "\n" << page_text(pages[0]);
            }
            // One received sender: a plain header, at the same place as a Latin name's.
            auto [plain_pdf, r2] = gen->create_pdf({group[0]}, "2024-03", "plain.pdf");
            auto [latin_pdf, r3] = gen->create_pdf({record(0, "Bob", false, "one")}, "2024-03", "latin.pdf");
            const auto at = header_left(pdf_words(plain_pdf).at(0), header_time(look, group[0].timestamp), false);
            const auto want = header_left(pdf_words(latin_pdf).at(0), header_time(look, group[0].timestamp), false);
            ASSERT_TRUE(at && want);
            EXPECT_NEAR(*at, *want, 0.5);
        }
    }
}

namespace {

const std::string kPleading = "\U0001F979";                                 // 🥹
const std::string kSkinTone = "\U0001F3FD";                                 // 🏽 alone
const std::string kFlagUS = "\U0001F1FA\U0001F1F8";                         // 🇺🇸
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 👨‍👩‍👧
const std::string kHeart = "\u2764\uFE0F";                                  // ❤️
const std::string kSmile = "\U0001F642";                                    // 🙂
const std::string kCar = "\U0001F697";                                      // 🚗
const std::string kKeycap1 = "1\uFE0F\u20E3";                               // 1️⃣

// Whether the box holds a clearly coloured pixel (the colour pictures have them; a font's black
// outline, a box of hex digits and the grey bubble do not).
bool coloured_inside(const Raster& r, const Word& w) {
    for (double y = w.y_min; y <= w.y_max; y += 1)
        for (double x = w.x_min; x <= w.x_max; x += 1) {
            const std::string c = r.at(x, y);
            if (c.size() != 7) continue;
            const int red = std::stoi(c.substr(1, 2), nullptr, 16), green = std::stoi(c.substr(3, 2), nullptr, 16),
                      blue = std::stoi(c.substr(5, 2), nullptr, 16);
            if (std::max({red, green, blue}) - std::min({red, green, blue}) > 80) return true;
        }
    return false;
}

}  // namespace

// Emoji drawn as pictures keep their characters in the text layer, in both looks: search and copy
// find them, a keycap keeps its digit, and a sequence comes back whole.
TEST(ExhibitText, EmojiPicturesKeepTheirText) {
    for (Look look : {Look::android, Look::iphone}) {
        SCOPED_TRACE(look_name(look));
        obrinth_test::TempDir dir;
        auto gen = generator(dir, look);
        const std::string text = "Reply with emoji " + kSmile + " and heart " + kHeart + " and family " + kFamily +
                                 " and key " + kKeycap1 + " and flag " + kFlagUS;
        auto [path, range] = gen->create_pdf({record(0, "Alice", false, text)}, "2024-03", "emoji.pdf");
        ASSERT_TRUE(qpdf_check(path));
        EXPECT_GE(pdf_images(path).size(), 5u);
        const std::string got = all_text(path);
        for (const std::string& e : {kSmile, std::string("\u2764"), kFamily, kFlagUS})
            EXPECT_NE(got.find(e), std::string::npos) << got;
        EXPECT_TRUE(got.find("1\u20E3") != std::string::npos || got.find(kKeycap1) != std::string::npos) << got;
        std::string boxes;
        const auto pages = pdf_words(path);
        for (const Word& w : pages[0])
            boxes += w.text + " " + std::to_string(w.x_min) + "," + std::to_string(w.y_min) + "-" +
                     std::to_string(w.x_max) + "," + std::to_string(w.y_max) + "\n";
        EXPECT_NE(got.find("Reply with emoji " + kSmile + " and heart"), std::string::npos) << boxes;
    }
}

// Offline (no Apple-style picture can be fetched), the iPhone look draws each sequence whole from
// the bundled colour pictures: no font outline, no box of hex digits, no flag as two letters and
// no family as three faces.
TEST(ExhibitText, IphoneEmojiOfflineComeFromTheBundledPictures) {
    if (!EMOJI_SUPPORT) GTEST_SKIP() << "no emoji finder";
    obrinth_test::TempDir dir;
    auto gen = generator(dir, Look::iphone);
    const std::vector<std::string> emoji = {kPleading, kSkinTone, kFlagUS, kFamily, kHeart, kSmile, kCar};
    std::string text;
    for (const auto& e : emoji) text += (text.empty() ? "" : " x ") + e;
    auto [path, range] = gen->create_pdf({record(0, "Alice", false, text)}, "2024-03", "offline.pdf");
    ASSERT_TRUE(qpdf_check(path));
    // One picture for each (all differ): none was left to the fonts or drawn in pieces.
    std::size_t pictures = 0;
    for (const PdfImage& i : pdf_images(path)) pictures += i.type == "image" ? 1 : 0;
    EXPECT_EQ(pictures, emoji.size());
    const auto pages = pdf_words(path);
    ASSERT_EQ(pages.size(), 1u);
    const Raster r = render_page(path, 1);
    for (const auto& e : emoji) {
        SCOPED_TRACE(e);
        const Word* w = find_word(pages[0], e);
        if (!w && e == kHeart) w = find_word(pages[0], "\u2764");
        ASSERT_TRUE(w) << page_text(pages[0]);
        // The unseen text's box is taller than the picture: look inside the picture's square.
        Word square = *w;
        const double mid = (w->y_min + w->y_max) / 2;
        square.y_min = mid - 7;
        square.y_max = mid + 7;
        // The family's picture is grey by design; every other one shows its colours.
        if (e != kFamily) {
            EXPECT_TRUE(coloured_inside(r, square));
        }
    }
}

// With the header on every page, a 40-person group's subtitle wraps within the page and ends with
// "..." where it must be cut, in both looks; a link card's title and site name of wide letters are
// cut to the card's width. Every word of every page lies inside the page and off its edges.
TEST(ExhibitText, NoTextRunsOffThePageOrItsCard) {
    std::string subtitle;
    for (int i = 1; i <= 40; ++i) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "Person %02d (555-000-%04d)", i, i);
        subtitle += (subtitle.empty() ? "" : ", ") + std::string(buf);
    }
    for (Look look : {Look::android, Look::iphone}) {
        SCOPED_TRACE(look_name(look));
        obrinth_test::TempDir dir;
        MessagePDFGeneratorOptions o;
        o.header_on_all_pages = true;
        auto gen = generator(dir, look, o);
        std::vector<MessageRecord> messages;
        for (int i = 0; i < 40; ++i)
            messages.push_back(record(i, "Person " + std::to_string(i % 3), i % 4 == 0, obrinth_fixtures::words(40, i)));
        MessageRecord card = record(41, "Person 1", false, "");
        card.link_preview = LinkPreview{};
        card.link_preview->url = "https://example.com/a";
        card.link_preview->title = std::string(45, 'W');
        card.link_preview->site_name = std::string(45, 'm');
        messages.push_back(card);
        auto [path, range] = gen->create_pdf(messages, "2024-03", "group.pdf", subtitle);
        ASSERT_TRUE(qpdf_check(path));
        const auto pages = pdf_words(path);
        ASSERT_GE(pages.size(), 3u);
        for (std::size_t p = 0; p < pages.size(); ++p)
            for (const Word& w : pages[p]) {
                EXPECT_GE(w.x_min, 36) << "page " << p + 1 << ": " << w.text;
                EXPECT_LE(w.x_max, 612 - 36) << "page " << p + 1 << ": " << w.text;
            }
        // A later page's header: more of the group than one line held, and a visible cut.
        const std::string later = page_text(pages[1]);
        EXPECT_NE(later.find("Person 09 (555-000-0009)"), std::string::npos) << later;
        EXPECT_NE(later.find("..."), std::string::npos) << later;
        if (look == Look::iphone) {
            // The received card stands at the column's left edge, 288 points wide.
            const Word* title = nullptr;
            const Word* site = nullptr;
            for (const auto& page : pages)
                for (const Word& w : page) {
                    if (w.text.rfind("WWW", 0) == 0) title = &w;
                    if (w.text.rfind("MMM", 0) == 0) site = &w;
                }
            ASSERT_TRUE(title && site);
            for (const Word* w : {title, site}) {
                EXPECT_LE(w->x_max, 60 + 288 - 8 + 0.5) << w->text;
                EXPECT_EQ(w->text.substr(w->text.size() - 3), "...") << w->text;
            }
        }
    }
}
