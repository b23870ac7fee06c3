// The iPhone-style message block: a table of records through create_message_bubble, checked
// element by element (kinds, order, spacers, markup and line texts).
#include <gtest/gtest.h>

#include <vips/vips8>

#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/apple_emoji.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/fonts.hpp"
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/renderer_conversations.hpp"
#include "tests/renderer/block_util.hpp"
#include "tests/support/emoji_server_test.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
namespace fs = std::filesystem;
namespace pl = pdf_layout;
using obrinth_fixtures::make_picture;
using obrinth_test::TempDir;

namespace {

// The header text below and the names of saved files both come from this moment: 15:07 reads as
// 3:07 PM in a header and as 20240305_150700 in a name such as image_20240305_150700_001.jpg.
// Changing it means changing kHeaderTime and the file names written out in the want lists.
const LocalDateTime kTime{2024, 3, 5, 15, 7, 0, 0};
const std::string kHeaderTime = "Mar 05, 2024 at 3:07 PM";

// One element of a block, written as a short code: "P:<text>" paragraph, "S<h>" spacer,
// "B<colour>:<markup>" text bubble, "I<w>x<h>" picture bubble, "L<height>" link card,
// "H:<markup>" sent header, "A<colour>[?]:<name>" avatar header ("?" when unknown).
std::string describe(const pl::ElementPtr& e) {
    // The formats use %g, which drops trailing zeros, so expected codes read S3.6 or L44 and not
    // S3.600000. Numbers this short stay far below the 64 bytes, and snprintf would cut a longer
    // one rather than overrun.
    char buf[64];
    // The first cast that succeeds decides the code. A spacer has no text to show, so its wrapped
    // height is what identifies it: 3.6 after the header, 7.2 before a media item, 14.4 at the end
    // of the block.
    if (auto s = std::dynamic_pointer_cast<pl::Spacer>(e)) {
        std::snprintf(buf, sizeof buf, "S%g", s->wrap(0, 0).height);
        return buf;
    }
    if (auto p = std::dynamic_pointer_cast<pl::Paragraph>(e)) return "P:" + p->plain_text();
    if (auto b = std::dynamic_pointer_cast<iOSBubble>(e)) return std::string("B") + b->bubble_color() + ":" + b->text;
    if (auto i = std::dynamic_pointer_cast<iOSImageBubble>(e)) {
        // A sent picture gets a trailing R, as in I288x216R, so the side it is drawn on is
        // compared along with its size.
        std::snprintf(buf, sizeof buf, "I%gx%g%s", i->img_width, i->img_height, i->is_sent ? "R" : "");
        return buf;
    }
    if (auto c = std::dynamic_pointer_cast<LinkPreviewBubble>(e)) {
        std::snprintf(buf, sizeof buf, "L%g", c->wrap(0, 0).height);
        return buf;
    }
    if (auto h = std::dynamic_pointer_cast<RightAlignedHeader>(e)) return "H:" + h->text;
    if (auto a = std::dynamic_pointer_cast<AvatarWithHeader>(e))
        return "A" + std::string(a->is_unknown ? "?" : "") + ":" + a->sender_name;
    // No want list holds a bare question mark, so an element of a kind not handled above shows up
    // as a mismatch in the comparison instead of being skipped.
    return "?";
}

// Turns a block into the flat list of codes the tests compare. A message with nothing to show
// gives an empty block, which is answered here with an empty list before block_elements is asked
// to open it.
std::vector<std::string> describe_block(const std::vector<pl::ElementPtr>& block) {
    if (block.empty()) return {};
    std::vector<std::string> out;
    for (const auto& e : renderer_test::block_elements(block)) out.push_back(describe(e));
    return out;
}

// Without data the entry stands for an attachment whose bytes could not be had, which the block
// shows as a placeholder line. The error text is optional and ends up at the end of that line.
ImageEntry picture(std::optional<Bytes> data, const std::string& type, std::optional<std::string> error = {}) {
    ImageEntry e;
    if (data) e.data = Blob(*data);
    e.type = type;
    e.error = std::move(error);
    return e;
}

// An absent name and absent data are separate cases: the name falls back to "unknown" in the shown
// line, while missing data means there is no file to save or link to.
MediaEntry media(std::optional<std::string> name, const std::string& type, std::optional<Bytes> data) {
    MediaEntry e;
    e.filename = std::move(name);
    e.content_type = type;
    if (data) e.data = Blob(*data);
    return e;
}

// One row of the table: the message to render and the codes expected for it. The defaults describe
// a received iMessage from Al without an avatar, so a row names just what differs. Rows use
// designated initializers, which C++ requires in declaration order, so moving a field here breaks
// the rows that set it.
struct Record {
    std::string name;
    std::optional<std::string> text = {};
    std::string sender = "Al";
    bool is_sent = false;
    std::optional<std::vector<ImageEntry>> images = {};
    std::optional<std::vector<MediaEntry>> videos = {};
    std::optional<std::vector<MediaEntry>> audios = {};
    // On a received message a colour swaps the plain text header for the avatar header. The code
    // from describe leaves the colour out, so rows check which header appears and not how it is
    // tinted.
    std::optional<std::string> avatar_color = {};
    // An empty optional is a case of its own, different from the default: a sent message without a
    // service gets the same green bubble as SMS.
    std::optional<std::string> service = "iMessage";
    std::optional<LinkPreview> link_preview = {};
    // Left empty, it says that the message produces no block, not even a header.
    std::vector<std::string> want = {};
};

LinkPreview preview_of(std::string url, std::string title) {
    LinkPreview p;
    p.url = std::move(url);
    p.title = std::move(title);
    return p;
}

}  // namespace

// Each row is rendered by its own generator into its own folder, so the numbers in saved file
// names start again at 001 and rows can be added or moved without disturbing others.
TEST(iOSMessageBlock, RecordsThroughTheBlock) {
    // Shown at 288x216: the width of 4032 is scaled by 1/14 to 288, and 3024 / 14 gives 216, so
    // the proportions hold.
    const Bytes jpeg = make_picture(4032, 3024, "jpeg");
    Bytes cut = make_picture(800, 600, "jpeg");
    // A third of the file still starts like a JPEG but its picture data ends early. It stands for
    // damage that a look at the first bytes would miss.
    cut.resize(cut.size() / 3);
    const Bytes junk = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c'};
    const std::string recv_header = "P:Al - " + kHeaderTime;
    // Sent headers are a right-aligned element with the name in bold markup, hence the H code,
    // while a received message without an avatar has a plain paragraph.
    const std::string sent_header = "H:<b>Me</b> - " + kHeaderTime;
    const std::string thumbs = "\xF0\x9F\x91\x8D";

    std::vector<Record> records;
    records.push_back(Record{.name = "blank text", .text = "   \n ", .want = {}});
    records.push_back(Record{.name = "nothing at all", .text = std::nullopt, .want = {}});
    // A title alone does not make a card: with an empty address the preview counts as nothing, and
    // with empty text beside it the block is empty.
    records.push_back(Record{.name = "empty link preview only", .text = "", .link_preview = preview_of("", "T"), .want = {}});
    // This is the basic shape of a block: header, 3.6 gap, content, 14.4 gap. The bubble holds
    // markup, so the three special characters must arrive as entities or they would be read as
    // tags.
    records.push_back(Record{.name = "escaped text", .text = "a < b & c > d",
         .want = {recv_header, "S3.6", "B#E9E9EB:a &lt; b &amp; c &gt; d", "S14.4"}});
    // Text is not trimmed once it has something visible in it: the leading space stays and the
    // final newline becomes a break of its own.
    records.push_back(Record{.name = "line breaks kept", .text = " one\ntwo\n",
         .want = {recv_header, "S3.6", "B#E9E9EB: one<br/>two<br/>", "S14.4"}});
    // The bytes are U+FFFC between x and y and U+200B between y and z. A hex escape in C++ takes
    // in any hex digits that follow, so a letter from a to f right after one would change the
    // string.
    records.push_back(Record{.name = "invisible characters go after the emoji step", .text = "x\xEF\xBF\xBCy\xE2\x80\x8Bz",
         .want = {recv_header, "S3.6", "B#E9E9EB:xyz", "S14.4"}});
    // Double quotes stay as they are in bubble text, unlike the angle brackets and ampersand, and
    // the thumb stays a character because the loop builds its generators with Apple emoji off.
    records.push_back(Record{.name = "reaction text as the reader makes it", .text = thumbs + " Reacted to: \"see you\"",
         .want = {recv_header, "S3.6", "B#E9E9EB:" + thumbs + " Reacted to: \"see you\"", "S14.4"}});
    records.push_back(Record{.name = "sent by iMessage", .text = "hi", .sender = "Me", .is_sent = true,
         .want = {sent_header, "S3.6", "B#007AFF:hi", "S14.4"}});
    records.push_back(Record{.name = "sent by SMS", .text = "hi", .sender = "Me", .is_sent = true, .service = "SMS",
         .want = {sent_header, "S3.6", "B#34C759:hi", "S14.4"}});
    // Blue needs the service to be iMessage; with no service at all the sent bubble falls back to
    // the SMS green.
    records.push_back(Record{.name = "sent without service", .text = "hi", .sender = "Me", .is_sent = true, .service = std::nullopt,
         .want = {sent_header, "S3.6", "B#34C759:hi", "S14.4"}});
    records.push_back(Record{.name = "avatar colour ignored when sent", .text = "hi", .sender = "Me", .is_sent = true,
         .avatar_color = "#F9A825", .want = {sent_header, "S3.6", "B#007AFF:hi", "S14.4"}});
    records.push_back(Record{.name = "group chat avatar", .text = "hi", .avatar_color = "#F9A825",
         .want = {"A:Al", "S3.6", "B#E9E9EB:hi", "S14.4"}});
    // Both the avatar colour and this form of sender name matter here: the colour brings the
    // avatar header, and the name makes it the unknown kind, marked by the question mark.
    records.push_back(Record{.name = "unknown sender avatar", .text = "hi", .sender = "(Unknown: 5551234567)", .avatar_color = "#4CAF50",
         .want = {"A?:(Unknown: 5551234567)", "S3.6", "B#E9E9EB:hi", "S14.4"}});
    // The three entries walk through the wording: type alone, type followed by the error, and an
    // empty type read as "unknown". Placeholder lines get no 7.2 gap before them, unlike pictures
    // that are shown.
    records.push_back(Record{.name = "placeholders", .text = std::nullopt,
         .images = std::vector<ImageEntry>{picture(std::nullopt, "image/heic"),
                                           picture(std::nullopt, "image/heic", "HEIC not supported"),
                                           picture(std::nullopt, "")},
         .want = {recv_header, "S3.6", "P:[Image attachment - image/heic]",
                  "P:[Image attachment - image/heic - HEIC not supported]", "P:[Image attachment - unknown]", "S14.4"}});
    // Showing and saving are independent. The junk and the cut picture fail to display yet are
    // still saved, so they take numbers 002 and 003 and their links say "View image" instead of
    // "View full size". The 7.2 gap comes just before pictures that are shown. The small PNG keeps
    // its 100x50 size, and with an empty type its file is named .jpg.
    records.push_back(Record{.name = "pictures shown, saved and failed", .text = "look", .sender = "Me", .is_sent = true,
         .images = std::vector<ImageEntry>{picture(jpeg, "image/jpeg"), picture(junk, "image/jpeg"),
                                           picture(cut, "image/jpeg"), picture(make_picture(100, 50, "png"), "")},
         .want = {sent_header, "S3.6", "B#007AFF:look", "S7.2", "I288x216R",
                  "P:View full size: image_20240305_150700_001.jpg", "P:[Image attachment - could not be displayed]",
                  "P:View image: image_20240305_150700_002.jpg", "P:[Image attachment - could not be displayed]",
                  "P:View image: image_20240305_150700_003.jpg", "S7.2", "I100x50R",
                  "P:View full size: image_20240305_150700_004.jpg", "S14.4"}});
    // Videos come before voice messages and the two count separately, so both saved files are
    // number 001. A 7.2 gap precedes each line, which is why the first one directly follows the
    // 3.6 header gap. The bytes are not checked as media before saving, and the .caf recording is
    // linked under an .m4a name.
    records.push_back(Record{.name = "videos and voice messages", .text = std::nullopt,
         .videos = std::vector<MediaEntry>{media("clip.mov", "video/quicktime", junk),
                                           media(std::nullopt, "video/mp4", std::nullopt)},
         .audios = std::vector<MediaEntry>{media("Audio Message.caf", "audio/x-caf", junk),
                                           media(std::nullopt, "audio/amr", std::nullopt)},
         .want = {recv_header, "S3.6", "S7.2", "P:Video: clip.mov - video_20240305_150700_001.mov (click to play)", "S7.2",
                  "P:Video: unknown", "S7.2", "P:Voice message: Audio Message.caf - voice_20240305_150700_001.m4a (click to play)", "S7.2",
                  "P:Voice message: unknown", "S14.4"}});
    // With its title the card is 44 high; the next row has no title and gets 28, so this one-line
    // title accounts for 16.
    records.push_back(Record{.name = "link preview card", .text = "read this", .link_preview = preview_of("https://www.example.com/a", "Title"),
         .want = {recv_header, "S3.6", "B#E9E9EB:read this", "S7.2", "L44", "S14.4"}});
    records.push_back(Record{.name = "link preview without text", .text = "", .link_preview = preview_of("https://example.com", ""),
         .want = {recv_header, "S3.6", "S7.2", "L28", "S14.4"}});

    for (const Record& r : records) {
        SCOPED_TRACE(r.name);
        TempDir dir;
        MessagePDFGeneratorOptions o;
        o.output_dir = dir / "out";
        // Videos have to be switched on here, while pictures and voice messages are saved by
        // default, as the links in the want lists show.
        o.extract_videos = true;
        const bool saved_frames = VIDEO_FRAME_SUPPORT;
        // The switch is a global shared with other tests. It is off while the generator is built
        // and used, so the video rows expect no still frame whatever tools the machine has, and it
        // is put back before the comparison.
        VIDEO_FRAME_SUPPORT = false;
        iOSMessagePDFGenerator gen(o, /*use_apple_emoji=*/false);
        auto block = gen.create_message_bubble({.text = r.text,
                                                .sender_name = r.sender,
                                                .timestamp = kTime,
                                                .is_sent = r.is_sent,
                                                .images = r.images,
                                                .videos = r.videos,
                                                .audios = r.audios,
                                                .avatar_color = r.avatar_color,
                                                .service = r.service,
                                                .link_preview = r.link_preview});
        VIDEO_FRAME_SUPPORT = saved_frames;
        EXPECT_EQ(describe_block(block), r.want);
    }
}

// Saving follows the switches: nothing saved means plain lines; a save that fails says so.
TEST(iOSMessageBlock, MediaLinesFollowTheSwitches) {
    const Bytes junk = {'x', 'y'};
    TempDir dir;
    MessagePDFGeneratorOptions o;
    o.output_dir = dir / "out";
    // extract_videos is left alone: its default is off, so the video line comes out plain as well.
    // None of the three lines names a saved file.
    o.extract_images = false;
    o.extract_audio = false;
    iOSMessagePDFGenerator off(o, false);
    auto block = off.create_message_bubble({.sender_name = "Me",
                                            .timestamp = kTime,
                                            .is_sent = true,
                                            .images = std::vector<ImageEntry>{picture(junk, "image/jpeg")},
                                            .videos = std::vector<MediaEntry>{media("c.mov", "video/quicktime", junk)},
                                            .audios = std::vector<MediaEntry>{media("v.amr", "audio/amr", junk)}});
    EXPECT_EQ(describe_block(block),
              (std::vector<std::string>{"H:<b>Me</b> - " + kHeaderTime, "S3.6", "P:[Image attachment - could not be displayed]",
                                        "S7.2", "P:Video: c.mov", "S7.2", "P:Voice message: v.amr", "S14.4"}));
    // Media lines of a sent message are right-aligned in the media line style.
    auto group = std::dynamic_pointer_cast<pl::KeepTogether>(block.at(0));
    // Index 2 is the first element after the header and its gap, here the failed picture's line.
    // The block's first entry is a KeepTogether group, so the elements are reached through it.
    EXPECT_EQ(std::dynamic_pointer_cast<pl::Paragraph>(group->elements()[2])->style().name, "iOSTimestampRight");
    // std::filesystem::is_empty reports an error for a path that does not exist, so this also
    // needs the output folder to have been made even with nothing to save.
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    // A voice message whose save fails (its folder is a file now).
    o.extract_audio = true;
    iOSMessagePDFGenerator on(o, false);
    // The swap comes after the generator is built, so it is the save that meets a file where its
    // folder should be, not the generator's setup. Done earlier, this would test something else.
    fs::remove_all(dir / "out" / "audio");
    obrinth_test::write_file(dir / "out" / "audio", "");
    // Neither text nor is_sent is given, so this is a received message, and its SMS service has no
    // effect on the lines. The failed save keeps the recording's name and puts the reason where
    // the link would be.
    auto failed = on.create_message_bubble({.sender_name = "Al",
                                            .timestamp = kTime,
                                            .audios = std::vector<MediaEntry>{media("v.amr", "audio/amr", junk)},
                                            .service = "SMS"});
    EXPECT_EQ(describe_block(failed), (std::vector<std::string>{"P:Al - " + kHeaderTime, "S3.6", "S7.2",
                                                                 "P:Voice message: v.amr (extraction failed)", "S14.4"}));
}

// The renderer's link-preview card is the card its block shows: one card in the 6-inch column, on
// the message's side, in the text style of that side.
TEST(iOSMessageBlock, LinkPreviewCardOfTheRenderer) {
    TempDir dir;
    MessagePDFGeneratorOptions o;
    o.output_dir = dir / "out";
    iOSMessagePDFGenerator gen(o, false);
    const LinkPreview p = preview_of("https://www.example.com/a", "A page");
    for (const bool sent : {true, false}) {
        for (const bool imessage : {true, false}) {
            // A bool prints as a digit here, so the trace "10" means sent and not iMessage.
            SCOPED_TRACE(std::to_string(sent) + std::to_string(imessage));
            const auto card = gen._create_link_preview_card(p, sent, imessage);
            // The size is asserted, not just expected, because the next line indexes the list.
            ASSERT_EQ(card.size(), 1u);
            const auto c = std::dynamic_pointer_cast<LinkPreviewBubble>(card[0]);
            ASSERT_TRUE(c);
            // Widths are in points, 72 to the inch, so 6 x 72 = 432.
            EXPECT_DOUBLE_EQ(c->width, 432);
            EXPECT_EQ(c->is_sent, sent);
            EXPECT_EQ(c->is_imessage, imessage);
            EXPECT_EQ(c->style.name, sent ? "iOSMessageRight" : "iOSMessageLeft");
            EXPECT_EQ(c->drawn_title(), "A page");
            EXPECT_EQ(c->drawn_site_name(), "EXAMPLE.COM");

            // The same preview now goes through the full block. The card is picked out by type
            // because the bubble for "see" and the gaps sit around it.
            std::shared_ptr<LinkPreviewBubble> shown;
            for (const auto& e : renderer_test::block_elements(gen.create_message_bubble(
                     {.text = "see", .sender_name = "Al", .timestamp = kTime, .is_sent = sent,
                      .service = imessage ? "iMessage" : "SMS", .link_preview = p})))
                if (auto l = std::dynamic_pointer_cast<LinkPreviewBubble>(e)) shown = l;
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->style.name, c->style.name);
            EXPECT_EQ(shown->is_sent, c->is_sent);
            EXPECT_EQ(shown->is_imessage, c->is_imessage);
            // Equal heights at the same width show that both cards lay out their content alike,
            // beyond sharing a style name and a side.
            EXPECT_EQ(shown->wrap(432, 600).height, c->wrap(432, 600).height);
        }
    }
}

// A still frame is read only once it decodes completely; a truncated one leaves the link alone.
TEST(iOSMessageBlock, StillFramesAreVerified) {
    TempDir dir;
    const Bytes good = make_picture(640, 360, "jpeg");
    Bytes cut = good;
    // Half the file still begins as a JPEG, so a reader that stopped at the size would accept it.
    // Throwing for it shows that the picture data is read to the end.
    cut.resize(cut.size() / 2);
    obrinth_test::write_file(dir / "good.jpg", std::string(good.begin(), good.end()));
    obrinth_test::write_file(dir / "cut.jpg", std::string(cut.begin(), cut.end()));
    const pl::ImageReader frame = read_still_frame(dir / "good.jpg");
    EXPECT_EQ(frame.pixel_width(), 640);
    EXPECT_THROW(read_still_frame(dir / "cut.jpg"), std::exception);
    EXPECT_THROW(read_still_frame(dir / "missing.jpg"), std::exception);
}

// Pictures and still frames are held to the pixel limit of the settings before they are decoded:
// a picture over it is the failure line with one warning saying why (a failure of any other
// kind stays unlogged), a still frame over it is refused. A still frame is only read from a
// regular file: a FIFO in its place would hold the export.
TEST(iOSMessageBlock, PicturesAndStillFramesOverThePixelLimit) {
    const Settings saved = settings();
    // The limit is a count of pixels and is inclusive: 200x100 is exactly 20000 and passes,
    // 200x101 is 20200 and is refused.
    settings().max_picture_pixels = 200 * 100;
    TempDir dir;
    MessagePDFGeneratorOptions o;
    o.output_dir = dir / "out";
    // With saving off there are no "View" lines, which leaves the shown picture and the two
    // failure lines alone in the expected list.
    o.extract_images = false;
    iOSMessagePDFGenerator gen(o, false);
    // Capturing starts after the generator is built, so the count further down covers what
    // rendering the block logs and not what its setup might.
    obrinth_test::LogCapture log;
    auto block = gen.create_message_bubble(
        {.sender_name = "Me",
         .timestamp = kTime,
         .is_sent = true,
         .images = std::vector<ImageEntry>{picture(make_picture(200, 100, "png"), "image/png"),
                                           picture(make_picture(200, 101, "png"), "image/png"),
                                           picture(Bytes{'x', 'y'}, "image/png")}});
    EXPECT_EQ(describe_block(block),
              (std::vector<std::string>{"H:<b>Me</b> - " + kHeaderTime, "S3.6", "S7.2", "I200x100R",
                                        "P:[Image attachment - could not be displayed]",
                                        "P:[Image attachment - could not be displayed]", "S14.4"}));
    EXPECT_EQ(log.find("warning", "Could not render image: picture too large: 200x101 pixels").size(), 1u);
    // Two pictures failed but one line was logged: the two junk bytes give the same failure line
    // in the block without a warning.
    EXPECT_EQ(log.lines().size(), 1u);

    const Bytes over = make_picture(200, 101, "jpeg");
    obrinth_test::write_file(dir / "over.jpg", std::string(over.begin(), over.end()));
    // The exact type matters here, since it tells a picture over the limit from a damaged one, for
    // which the other tests accept any std::exception.
    EXPECT_THROW(read_still_frame(dir / "over.jpg"), PictureRefused);
    {
        obrinth_test::FifoInTheWay fifo(dir / "fifo.jpg");
        // Opening a FIFO for reading normally waits until something opens it for writing, so a
        // throw by itself is not enough: it must come within four seconds. The steady clock keeps
        // the measure free of system time changes.
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(read_still_frame(dir / "fifo.jpg"), std::exception);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
    }
    // Settings are global to the process, so the old limit has to return or later tests would
    // refuse ordinary pictures.
    settings() = saved;
}

TEST(iOSMessageBlock, VideoStillFrameBeforeItsLink) {
    if (obrinth_test::run_command({"ffmpeg", "-version"}).exit_code != 0) GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    const fs::path clip = dir / "clip.mp4";
    // Makes a real two-second clip, because a still frame can't be taken from junk bytes as the
    // other video tests use.
    auto made = obrinth_test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                           "testsrc=duration=2:size=640x360:rate=10", "-pix_fmt", "yuv420p", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string bytes = obrinth_test::read_file(clip);
    MessagePDFGeneratorOptions o;
    o.output_dir = dir / "out";
    o.extract_videos = true;
    iOSMessagePDFGenerator gen(o, false);
    auto block = gen.create_message_bubble(
        {.sender_name = "Me",
         .timestamp = kTime,
         .is_sent = true,
         .videos = std::vector<MediaEntry>{media("clip.mp4", "video/mp4", Bytes(bytes.begin(), bytes.end()))}});
    const auto d = describe_block(block);
    // The seven elements are the header, 3.6 gap, 7.2 gap, frame, 3.6 gap, link line and 14.4 gap.
    // The count is asserted first because the checks below index into the list.
    ASSERT_EQ(d.size(), 7u);
    EXPECT_EQ(d[2], "S7.2");
    // Just the width is compared: 640x360 scaled to 200 wide gives a height of 112.5, and the test
    // does not depend on how that half pixel is rounded.
    EXPECT_EQ(d[3].substr(0, 5), "I200x");  // the saver's still frames are 200 pixels wide
    EXPECT_EQ(d[4], "S3.6");
    EXPECT_EQ(d[5], "P:Video: clip.mp4 - video_20240305_150700_001.mp4 (click to play)");
}

// With Apple-style emoji on, an emoji with an image becomes an inline image before the invisible
// characters are removed (so U+FE0F still picks the image); one without stays as characters.
TEST(iOSMessageBlock, AppleEmojiInTheBubble) {
    if (!EMOJI_SUPPORT) GTEST_SKIP() << "no emoji finder";
    // The ampersand in the folder name is deliberate input: the path lands in the src attribute of
    // the image tag, where it must be escaped.
    TempDir resources("obrinth-resources & co");
    void* buf = nullptr;
    size_t len = 0;
    vips::VImage::black(64, 64, vips::VImage::option()->set("bands", 4)).write_to_buffer(".png", &buf, &len);
    // The image is filed under the code point alone, without FE0F, while the text below carries
    // the heart with it. The rocket gets no file, which is what leaves it as a character.
    obrinth_test::write_file(resources / "emoji" / "apple" / "2764.png", std::string(static_cast<char*>(buf), len));
    // libvips allocates the buffer through GLib, so g_free releases it, after the bytes have been
    // copied into the string.
    g_free(buf);
    ResourcePlaces places;
    places.build_resources_dir = resources.path();
    set_resource_places(places);

    TempDir dir;
    MessagePDFGeneratorOptions o;
    o.output_dir = dir / "out";
    iOSMessagePDFGenerator gen(o);
    ASSERT_TRUE(gen.use_apple_emoji());
    const std::string heart = "\xE2\x9D\xA4\xEF\xB8\x8F";  // U+2764 U+FE0F
    const std::string rocket = "\xF0\x9F\x9A\x80";
    auto block = gen.create_message_bubble({.text = "love " + heart + " & " + rocket, .sender_name = "Al", .timestamp = kTime});
    // The resource places are global, so they are reset as soon as the block is made, before an
    // assertion below can leave the test early. The markup already holds the full path to the
    // image.
    set_resource_places(std::nullopt);
    const auto d = describe_block(block);
    ASSERT_EQ(d.size(), 4u);
    const std::string src = (resources / "emoji" / "apple" / "2764.png").string();
    std::string escaped_src;
    for (char c : src) escaped_src += c == '&' ? std::string("&amp;") : std::string(1, c);
    // Three steps show in one string: the heart becomes a 14x14 image whose alt text has lost
    // U+FE0F, the message's own ampersand is escaped, and the tag's brackets are not.
    EXPECT_EQ(d[2], "B#E9E9EB:love <img src=\"" + escaped_src +
                        "\" width=\"14\" height=\"14\" valign=\"middle\" alt=\"\xE2\x9D\xA4\"/> &amp; " + rocket);
    // The bubble's markup reads: the folder's "&" did not break it.
    auto group = std::dynamic_pointer_cast<pl::KeepTogether>(block.at(0));
    auto bubble = std::dynamic_pointer_cast<iOSBubble>(group->elements()[2]);
    // Wrapping makes the bubble lay out its markup, so a positive height shows the tag and the
    // escaped path could be read back.
    EXPECT_GT(bubble->wrap(432, 1000).height, 0);
}

// Both looks make a bubble's markup from its text the same way: the emoji are found on the text as
// written (an invisible character between two emoji keeps them apart), and the invisible
// characters go from the text around them, never from the markup the pictures add.
TEST(iOSMessageBlock, BothLooksMakeTheSameBubbleText) {
    if (!EMOJI_SUPPORT) GTEST_SKIP() << "no emoji finder";
    // The folder's word joiner (U+2060) is one of the characters a text loses.
    TempDir resources("obrinth-res\xE2\x81\xA0 & co");
    const std::string png = obrinth_test::png_bytes(16);
    // The thumb and the skin tone have images both apart and joined, so either way of splitting
    // the sequence finds a file and the tags tell which one was chosen.
    for (const char* cp : {"1f44d", "1f3fb", "1f44d_1f3fb", "2764"})
        obrinth_test::write_file(resources / "emoji" / "noto" / ("emoji_u" + std::string(cp) + ".png"), png);
    ResourcePlaces places;
    places.build_resources_dir = resources.path();
    set_resource_places(places);
    const Settings saved = settings();
    // The base address points at this machine, so looking up an emoji there would not reach an
    // outside server.
    settings().emoji_base_url = "https://127.0.0.1:9";
    // Builds the expected tag for one image. The path keeps its word joiner and gets just its
    // ampersand escaped; losing the joiner would point src at a folder that does not exist.
    const auto tag = [&](const std::string& cp, const std::string& alt) {
        std::string src;
        for (char c : (resources / "emoji" / "noto" / ("emoji_u" + cp + ".png")).string())
            src += c == '&' ? std::string("&amp;") : std::string(1, c);
        return "<img src=\"" + src + "\" width=\"14\" height=\"14\" valign=\"middle\" alt=\"" + alt + "\"/>";
    };
    const std::string thumbs = "\xF0\x9F\x91\x8D", tone = "\xF0\x9F\x8F\xBB", heart = "\xE2\x9D\xA4";
    const std::string zwsp = "\xE2\x80\x8B", vs16 = "\xEF\xB8\x8F", obj = "\xEF\xBF\xBC";
    // Row by row: thumb and tone side by side become one joined image; a zero-width space between
    // them gives two images and then disappears; the heart loses its selector from the alt text
    // while the markup characters and newline around it are converted; and with no emoji, the
    // invisible characters go and the rest is escaped.
    const struct {
        std::string text, want;
    } cases[] = {
        {thumbs + tone + " ok", tag("1f44d_1f3fb", thumbs + tone) + " ok"},
        {"ok " + thumbs + zwsp + tone, "ok " + tag("1f44d", thumbs) + tag("1f3fb", tone)},
        {heart + vs16 + zwsp + "&" + obj + "<b>\n", tag("2764", heart) + "&amp;&lt;b&gt;<br/>"},
        {"a" + zwsp + "<" + vs16 + ">" + obj + "&", "a&lt;&gt;&amp;"},
    };

    TempDir dir;
    MessagePDFGeneratorOptions o;
    o.output_dir = dir / "out";
    MessagePDFGenerator android(o);
    iOSMessagePDFGenerator iphone(o);
    // Both generators must really be using emoji images, or the comparison would fail for a reason
    // unrelated to how the markup is made.
    ASSERT_TRUE(android.options().use_emoji_images && iphone.use_apple_emoji());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        const auto a = renderer_test::block_elements(android.create_message_bubble(c.text, "Al", kTime, false));
        const auto i = renderer_test::block_elements(
            iphone.create_message_bubble({.text = c.text, .sender_name = "Al", .timestamp = kTime}));
        // Both looks give header, gap, bubble, gap for a plain text message, so index 2 is the
        // bubble in either list, though the two bubble types differ.
        ASSERT_EQ(a.size(), 4u);
        ASSERT_EQ(i.size(), 4u);
        EXPECT_EQ(std::dynamic_pointer_cast<RoundedBubble>(a[2])->text, c.want);
        EXPECT_EQ(std::dynamic_pointer_cast<iOSBubble>(i[2])->text, c.want);
    }
    // Settings and resource places are both global; restoring them keeps the temporary folder and
    // the local base address from reaching later tests.
    settings() = saved;
    set_resource_places(std::nullopt);
}
