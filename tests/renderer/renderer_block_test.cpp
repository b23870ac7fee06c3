// The message block: its elements, their order and markup, pictures, placeholders, media lines.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include <vips/vips8>

#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"
#include "tests/fixtures/log_capture.hpp"
#include "tests/fixtures/renderer_conversations.hpp"
#include "tests/renderer/block_util.hpp"
#include "tests/support/test_util.hpp"

using namespace dur_id_ave;
namespace fs = std::filesystem;
namespace pl = pdf_layout;
using obrinth_fixtures::make_picture;
using obrinth_test::TempDir;
using renderer_test::block_elements;

namespace {

// Saved media files take their names from this time, which is why the tests below expect names
// such as image_20240305_140709_001.png. Changing a field here means changing those names too.
const LocalDateTime kTime{2024, 3, 5, 14, 7, 9, 0};

// Returns -1 for an element of another kind, so a misplaced element shows up as a wrong number
// instead of a null dereference. The spacers are wrapped in no room at all: their height must not
// depend on the space offered.
double spacer_height(const pl::ElementPtr& e) {
    auto s = std::dynamic_pointer_cast<pl::Spacer>(e);
    return s ? s->wrap(0, 0).height : -1;
}

// Gives the text after the paragraph's markup has been read, so expectations are written with
// plain characters such as & and <, not their escapes. The fallback string makes a failed cast
// readable in the test output.
std::string paragraph_text(const pl::ElementPtr& e) {
    auto p = std::dynamic_pointer_cast<pl::Paragraph>(e);
    return p ? p->plain_text() : "<not a paragraph>";
}

// The generator is declared after the folder it writes to, so it is destroyed first. The options
// come in by value and their output folder is always replaced, which lets a test set just the
// switches it cares about.
struct Renderer {
    TempDir dir;
    std::unique_ptr<MessagePDFGenerator> gen;
    explicit Renderer(MessagePDFGeneratorOptions o = {}) {
        o.output_dir = dir / "out";
        gen = std::make_unique<MessagePDFGenerator>(o);
    }
};

// The type is only what the entry claims and is not checked against the bytes: the size test
// passes JPEG, GIF and WebP data under the default image/png and still expects them to be drawn.
ImageEntry picture(const Bytes& data, const std::string& type = "image/png") {
    return ImageEntry{Blob(data), type, std::nullopt, std::nullopt};
}

}  // namespace

TEST(MessageBlock, SentTextGivesHeaderBubbleAndSpacers) {
    Renderer r;
    auto e = block_elements(r.gen->create_message_bubble(std::string("hello"), "Me", kTime, true));
    // The element count is asserted before any index is used. The order is header, spacer, bubble,
    // closing spacer, and the other tests rely on it: with no text, index 2 is the first picture
    // or media element.
    ASSERT_EQ(e.size(), 4u);
    auto header = std::dynamic_pointer_cast<RightAlignedHeader>(e[0]);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->text, "<b>Me</b> - " + format_message_time(kTime));
    EXPECT_EQ(header->page_width, 432);
    // The bubble takes 0.7 of the 432-point column, that is 302.4 points, and the header needs the
    // same two numbers to line up with it.
    EXPECT_EQ(header->bubble_width_ratio, 0.7);
    // Lengths are in points, 72 to the inch: 3.6 is 0.05 inch, the closing 14.4 is 0.2 inch, and
    // the 7.2 used before pictures and media lines is 0.1 inch.
    EXPECT_DOUBLE_EQ(spacer_height(e[1]), 3.6);
    auto bubble = std::dynamic_pointer_cast<RoundedBubble>(e[2]);
    ASSERT_TRUE(bubble);
    EXPECT_EQ(bubble->style.name, "MessageRight");
    EXPECT_TRUE(bubble->is_sent);
    EXPECT_EQ(bubble->width, 432);
    EXPECT_DOUBLE_EQ(spacer_height(e[3]), 14.4);
}

TEST(MessageBlock, HeaderKinds) {
    Renderer r;
    // Received without a colour: a plain paragraph in the timestamp style.
    auto plain = block_elements(r.gen->create_message_bubble(std::string("x"), "A & <B>", kTime, false, {}, {}, {}, std::nullopt));
    // The name holds characters that are special in paragraph markup. Reading them back unchanged
    // shows that they were escaped before the paragraph was made.
    EXPECT_EQ(paragraph_text(plain[0]), "A & <B> - " + format_message_time(kTime));
    // Received with a colour: the avatar header; a placeholder name is unknown.
    auto avatar = block_elements(r.gen->create_message_bubble(std::string("x"), "Bob", kTime, false, {}, {}, {}, "#4CAF50"));
    auto a = std::dynamic_pointer_cast<AvatarWithHeader>(avatar[0]);
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->is_unknown);
    EXPECT_EQ(a->avatar_color, pl::hex_color("#4CAF50"));
    // Only the name differs from the call for Bob, so it is the name that marks the sender as
    // unknown; the colour passed in then gives way to grey.
    auto unknown = block_elements(r.gen->create_message_bubble(std::string("x"), "(Unknown: 555)", kTime, false, {}, {}, {}, "#4CAF50"));
    auto u = std::dynamic_pointer_cast<AvatarWithHeader>(unknown[0]);
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->is_unknown);
    EXPECT_EQ(u->avatar_color, pl::hex_color("#9E9E9E"));
    // A sent message given a colour still gets the right-aligned header.
    auto sent = block_elements(r.gen->create_message_bubble(std::string("x"), "Me", kTime, true, {}, {}, {}, "#4CAF50"));
    EXPECT_TRUE(std::dynamic_pointer_cast<RightAlignedHeader>(sent[0]));
    // An empty colour counts as none.
    auto empty = block_elements(r.gen->create_message_bubble(std::string("x"), "Bob", kTime, false, {}, {}, {}, std::string()));
    EXPECT_TRUE(std::dynamic_pointer_cast<pl::Paragraph>(empty[0]));
}

TEST(MessageBlock, TextPresenceEscapingAndLineBreaks) {
    Renderer r;
    // Absent, empty and blank text must all behave alike. The blank one also holds a no-break
    // space (U+00A0) and an ideographic space (U+3000), so a test for ASCII white space alone
    // would let a bubble through.
    for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>(""),
                                                   std::optional<std::string>(" \t\n\xC2\xA0\xE3\x80\x80")}) {
        // The media lists are present but empty here, where other calls leave them out; neither
        // form may add a spacer or a line.
        auto e = block_elements(r.gen->create_message_bubble(text, "Me", kTime, true, std::vector<ImageEntry>{},
                                                       std::vector<MediaEntry>{}, std::vector<MediaEntry>{}));
        EXPECT_EQ(e.size(), 3u);  // header and the two spacers only
    }
    // Only U+FFFC: the presence test comes before sanitising, so an empty bubble is made.
    auto obj = block_elements(r.gen->create_message_bubble(std::string("\xEF\xBF\xBC"), "Me", kTime, true));
    ASSERT_EQ(obj.size(), 4u);
    EXPECT_EQ(std::dynamic_pointer_cast<RoundedBubble>(obj[2])->text, "");

    auto esc = block_elements(r.gen->create_message_bubble(std::string("a & b <c>\r\nd\xE2\x80\x8B"), "Al", kTime, false));
    auto bubble = std::dynamic_pointer_cast<RoundedBubble>(esc[2]);
    ASSERT_TRUE(bubble);
    // Only the \n turns into a break; the \r before it stays. The <br/> must survive as markup
    // while the message's own < and > are escaped, and the zero-width space before the d is
    // dropped.
    EXPECT_EQ(bubble->text, "a &amp; b &lt;c&gt;\r<br/>d");
    EXPECT_EQ(bubble->style.name, "MessageLeft");
}

TEST(MessageBlock, EmojiImagesOnlyWhenSwitchedOn) {
    // A grinning face (U+1F600) and a heart (U+2764), each followed by the variation selector
    // U+FE0F. The selector must vanish whether or not emoji become images, as it would otherwise
    // end up in the file name or the text.
    const std::string text = "ok \xF0\x9F\x98\x80\xEF\xB8\x8F \xE2\x9D\xA4\xEF\xB8\x8F";
    Renderer on;
    auto e = block_elements(on.gen->create_message_bubble(text, "Me", kTime, true));
    const std::string markup = std::dynamic_pointer_cast<RoundedBubble>(e[2])->text;
    // rfind with position 0 matches only at the very start. The folder part of the image path
    // depends on the machine, so the markup is checked up to the opening quote and again from the
    // file name on.
    EXPECT_EQ(markup.rfind("ok <img src=\"", 0), 0u) << markup;
    // The emoji's characters go along for the text layer (U+FE0F already gone).
    EXPECT_NE(markup.find("emoji_u1f600.png\" width=\"14\" height=\"14\" valign=\"middle\" alt=\"\xF0\x9F\x98\x80\"/>"),
              std::string::npos)
        << markup;
    EXPECT_NE(markup.find("emoji_u2764.png"), std::string::npos) << markup;
    MessagePDFGeneratorOptions o;
    o.use_emoji_images = false;
    Renderer off(o);
    auto f = block_elements(off.gen->create_message_bubble(text, "Me", kTime, true));
    EXPECT_EQ(std::dynamic_pointer_cast<RoundedBubble>(f[2])->text, "ok \xF0\x9F\x98\x80 \xE2\x9D\xA4");
}

// Pictures shrink into the 288-point box by the smaller ratio, never grow, and keep their
// mode when it is greyscale, RGB or RGBA.
TEST(MessageBlock, PictureSizesAndModes) {
    struct Case {
        int w, h;
        const char* format;
        int out_w, out_h;
        bool alpha;
    };
    // The ratio is the smaller of 288/w and 288/h, capped at 1, and the results are cut to whole
    // pixels, not rounded: 301x1000 gives 0.288, and 301 * 0.288 = 86.688 becomes 86. For 100x50
    // the ratio would be 2.88, so the picture keeps its size.
    const Case cases[] = {
        {1000, 500, "jpeg", 288, 144, false}, {500, 1000, "png", 144, 288, false},  {100, 50, "png", 100, 50, false},
        {301, 1000, "png", 86, 288, false},   {400, 300, "png-rgba", 288, 216, true}, {60, 40, "png-palette", 60, 40, false},
        {60, 40, "png-grey", 60, 40, false},  {60, 40, "gif", 60, 40, false},       {600, 400, "webp", 288, 192, false},
    };
    MessagePDFGeneratorOptions o;
    // With saving switched off there is no file to link to, so a picture adds just its spacer and
    // itself.
    o.extract_images = false;
    Renderer r(o);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        auto e = block_elements(r.gen->create_message_bubble(std::string(), "Me", kTime, true,
                                                       std::vector<ImageEntry>{picture(make_picture(c.w, c.h, c.format))}));
        ASSERT_EQ(e.size(), 5u);  // header, spacer, picture spacer, picture, closing spacer: no link
        EXPECT_DOUBLE_EQ(spacer_height(e[2]), 7.2);
        auto img = std::dynamic_pointer_cast<RoundedImage>(e[3]);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->img_width, c.out_w);
        EXPECT_EQ(img->img_height, c.out_h);
        // The picture handed to the layout already holds the reduced pixels; it is not the full
        // picture merely drawn smaller.
        EXPECT_EQ(img->img.pixel_width(), c.out_w);
        EXPECT_EQ(img->img.has_alpha(), c.alpha);
        EXPECT_EQ(img->available_width, 432);
        EXPECT_TRUE(img->is_sent);
    }
    // The switch must also keep the folder from being created, not just the files.
    EXPECT_FALSE(fs::exists(r.dir / "out" / "images"));
}

namespace {

// A PNG whose header claims `w` x `h` pixels, with no pixels behind it.
Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
    // CRC-32 as PNG defines it, one bit at a time. 0u - (c & 1u) is all ones when the low bit is
    // set and zero otherwise, so the polynomial is mixed in only for a set bit. It covers a
    // chunk's type and data but not its length, so callers pass the type along with the data.
    auto crc = [](const std::string& data) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char byte : data) {
            c ^= byte;
            for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
        return ~c;
    };
    // PNG stores its integers with the high byte first, whatever the machine's own order.
    auto be = [](std::uint32_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    // The explicit length is needed because the literal contains zero bytes, at which a plain C
    // string would end. The chunk data comes to 4 + 4 + 5 = 13 bytes, the length written in front
    // of it below.
    std::string ihdr = "IHDR" + be(w) + be(h) + std::string("\x08\x02\x00\x00\x00", 5);
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + ihdr + be(crc(ihdr));
    std::string idat = "IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
    png += be(8) + idat + be(crc(idat));
    std::string iend = "IEND";
    png += be(0) + iend + be(crc(iend));
    return Bytes(png.begin(), png.end());
}

}  // namespace

TEST(MessageBlock, PicturePlaceholders) {
    Renderer r;
    obrinth_test::LogCapture log;
    // None of these entries has data, so the wording rests on the type and the reason: the HEIC
    // reason gives a hint on what to install, another reason says the picture could not be
    // displayed, and no reason leaves the type alone.
    const std::vector<ImageEntry> missing{
        ImageEntry{std::nullopt, "image/heic", std::string("HEIC not supported by this build"), {}},
        ImageEntry{std::nullopt, "image/<png>", std::string("broken"), {}},
        ImageEntry{std::nullopt, "image/gif", std::nullopt, {}},
    };
    auto e = block_elements(r.gen->create_message_bubble(std::string(), "Me", kTime, false, missing));
    // Header, spacer, three placeholders and the closing spacer: placeholders get no spacer of
    // their own, and without data there is no link.
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(paragraph_text(e[2]).rfind("[Image attachment - image/heic - install", 0), 0u) << paragraph_text(e[2]);
    EXPECT_EQ(paragraph_text(e[3]), "[Image attachment - image/<png> - could not be displayed]");
    EXPECT_EQ(paragraph_text(e[4]), "[Image attachment - image/gif]");
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(fs::exists(r.dir / "out" / "images" / "image_20240305_140709_001.jpg"));

    // Bytes that do not decode, a truncated JPEG and a picture over the pixel limit: placeholder,
    // one warning each, and a link to the saved file; no picture spacer.
    Bytes jpeg = make_picture(400, 300, "jpeg");
    // Half the file keeps the JPEG's header, with its width and height, but the pixel data breaks
    // off, so the failure shows only when the pixels are decoded.
    jpeg.resize(jpeg.size() / 2);
    const std::vector<ImageEntry> bad{picture(Bytes{'x', 'y'}, "image/png"), picture(jpeg, "image/jpeg"),
                                      picture(png_header_only(20000, 20000), "image/png")};
    auto b = block_elements(r.gen->create_message_bubble(std::string(), "Me", kTime, true, bad));
    ASSERT_EQ(b.size(), 2u + 6u + 1u);
    // Numbering starts at 001 although this renderer has already made a block, since entries
    // without data take no number. The extension follows the claimed type, and a file is saved
    // even if its bytes cannot be drawn.
    const char* names[] = {"image_20240305_140709_001.png", "image_20240305_140709_002.jpg", "image_20240305_140709_003.png"};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(paragraph_text(b[2 + 2 * i]), "[Image attachment - " + bad[i].type + " - could not be displayed]");
        EXPECT_EQ(paragraph_text(b[3 + 2 * i]), std::string("View image: ") + names[i]);
        EXPECT_TRUE(fs::exists(r.dir / "out" / "images" / names[i]));
    }
    const auto warnings = log.find("warning", "Could not render image: ");
    ASSERT_EQ(warnings.size(), 3u);
    // The header claims 20000 x 20000, or 400 million pixels, with nothing behind it, so the limit
    // has to be applied from the header before decoding. Warnings come in the order of the
    // pictures, which puts this one last.
    EXPECT_NE(warnings[2].find("too large"), std::string::npos) << warnings[2];
}

// Large JPEG and WebP pictures are decoded at a smaller scale before the reduction: the size is
// the one the full decode gives, the pixels look the same, and a cut-off file still fails.
TEST(MessageBlock, DecodeTimeShrinkMatchesFullDecode) {
    struct Case {
        int w, h;
        const char* format;
    };
    // The uneven sizes catch rounding. An eighth of 3000x577, rounded up, is 375x73, and 73 * 288
    // / 375 gives a height of 56, while the original gives 577 * 288 / 3000 = 55. The final size
    // must therefore agree with the original dimensions, not the reduced ones.
    const Case cases[] = {{4000, 3000, "jpeg"}, {1601, 1203, "jpeg"}, {3000, 577, "jpeg"}, {2400, 1800, "webp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
        const Bytes data = make_picture(c.w, c.h, c.format);
        const ShrunkPicture fast = shrink_picture(data, 288, PictureDecode::shrink_on_load);
        const ShrunkPicture full = shrink_picture(data, 288, PictureDecode::full_resolution);
        EXPECT_EQ(fast.width, full.width);
        EXPECT_EQ(fast.height, full.height);
        const pl::ImageReader a = fast.image();
        const pl::ImageReader b = full.image();
        ASSERT_EQ(a.pixel_width(), full.width);
        ASSERT_EQ(b.pixel_width(), full.width);
        ASSERT_EQ(a.pixel_height(), full.height);
        // Mean absolute difference over every channel of every pixel, on 0..255.
        const auto pixels = [](const ShrunkPicture& p) {
            // The image refers to these pixels without copying them, so both pictures must outlive
            // the images built on them.
            return vips::VImage::new_from_memory(const_cast<char*>(p.pixels.data()), p.pixels.size(), p.width, p.height,
                                                 p.bands, VIPS_FORMAT_UCHAR);
        };
        const vips::VImage va = pixels(fast);
        const vips::VImage vb = pixels(full);
        ASSERT_EQ(va.bands(), vb.bands());
        // Taking absolute values keeps brighter and darker pixels from cancelling out. The two
        // ways of scaling may differ slightly, and an average of 2 out of 255 is under one
        // percent.
        EXPECT_LT((va.cast(VIPS_FORMAT_INT) - vb.cast(VIPS_FORMAT_INT)).abs().avg(), 2.0);
    }
    Bytes cut = make_picture(2400, 1800, "jpeg");
    cut.resize(cut.size() / 2);
    // Decoding at a smaller scale must not hide a file that ends early: it has to throw just as
    // the full decode does.
    EXPECT_THROW(shrink_picture(cut, 288, PictureDecode::shrink_on_load), std::exception);
    EXPECT_THROW(shrink_picture(cut, 288, PictureDecode::full_resolution), std::exception);
}

// A PDF laid out before it is drawn takes its pictures' sizes from a small decode: every picture
// gets the size, or the failure, that the full decode gives it, so the pages are the same.
TEST(MessageBlock, PictureSizeWithoutPixelsAgreesWithTheFullDecode) {
    struct Case {
        std::string name;
        Bytes data;
    };
    std::vector<Case> cases;
    for (const auto& [w, h, format] : std::vector<std::tuple<int, int, std::string>>{
             {1000, 500, "jpeg"}, {4000, 3000, "jpeg"}, {3000, 577, "jpeg"}, {100, 50, "jpeg"}, {500, 1000, "png"},
             {100, 50, "png"}, {400, 300, "png-rgba"}, {60, 40, "png-palette"}, {60, 40, "png-grey"},
             {60, 40, "gif"}, {600, 400, "webp"}, {2400, 1800, "webp"}}) {
        const std::string name = format + " " + std::to_string(w) + "x" + std::to_string(h);
        Bytes whole = make_picture(w, h, format);
        cases.push_back({name, whole});
        // Cut short at several points: the decode fails (or not) in both the same way.
        for (const double kept : {0.95, 0.7, 0.5, 0.1}) {
            Bytes cut = whole;
            cut.resize(static_cast<std::size_t>(static_cast<double>(whole.size()) * kept));
            cases.push_back({name + " cut to " + std::to_string(kept), cut});
        }
        Bytes damaged = whole;
        // XOR with a non-zero value changes every byte it touches, so the damage is certain and
        // the length stays the same. The second bound matters for files under 128 bytes, where the
        // middle plus 64 would run past the end.
        for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 64 && i < damaged.size(); ++i) damaged[i] ^= 0x5a;
        cases.push_back({name + " damaged", damaged});
    }
    cases.push_back({"not a picture", Bytes{'x', 'y'}});
    cases.push_back({"empty", Bytes{}});
    cases.push_back({"header only, over the pixel limit", png_header_only(20000, 20000)});
    // This size is well within the limit, so here the outcome turns on the missing pixels and not
    // on the dimensions.
    cases.push_back({"header only", png_header_only(300, 200)});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty value stands for a decode that threw. Comparing the two therefore accepts equal
        // sizes or failure on both sides, and rejects a size from one with a failure from the
        // other.
        std::optional<std::pair<int, int>> full, small;
        try {
            const ShrunkPicture p = shrink_picture(c.data, 288);
            full = std::make_pair(p.width, p.height);
        } catch (const std::exception&) {
        }
        try {
            small = shrunk_picture_size(c.data, 288);
        } catch (const std::exception&) {
        }
        EXPECT_EQ(small, full);
    }
}

TEST(MessageBlock, VideoAndVoiceLines) {
    MessagePDFGeneratorOptions o;
    o.extract_videos = true;
    Renderer r(o);
    const Bytes junk(64, 1);
    const std::vector<MediaEntry> videos{
        MediaEntry{"a<b>.mp4", "video/mp4", std::string("x"), std::nullopt},  // no data
        MediaEntry{"c.3gp", "video/3gpp", std::string("x"), Blob(junk)},      // saved, no usable thumbnail
    };
    const std::vector<MediaEntry> audios{
        MediaEntry{"n&m.amr", "audio/amr", std::string("x"), std::nullopt},
        MediaEntry{"v.amr", "audio/amr", std::string("x"), Blob(junk)},
    };
    auto e = block_elements(r.gen->create_message_bubble(std::string(), "Al", kTime, false, std::nullopt, videos, audios));
    // Each of the four items gives a spacer and a line. The 64 junk bytes yield no thumbnail,
    // which would have added two more elements.
    ASSERT_EQ(e.size(), 2u + 8u + 1u);
    for (int i = 2; i < 10; i += 2) EXPECT_DOUBLE_EQ(spacer_height(e[static_cast<std::size_t>(i)]), 7.2);
    EXPECT_EQ(paragraph_text(e[3]), "\xF0\x9F\x8E\xAC Video: a<b>.mp4 (video/mp4)");
    // The clip before this one had no data and used up no number, so this one is 001. Voice
    // messages count separately and start at 001 as well.
    EXPECT_EQ(paragraph_text(e[5]), "\xF0\x9F\x8E\xAC Video: c.3gp - video_20240305_140709_001.3gp (click to play)");
    EXPECT_EQ(paragraph_text(e[7]), "\xF0\x9F\x8E\xA4 Voice message: n&m.amr (audio/amr)");
    EXPECT_EQ(paragraph_text(e[9]), "\xF0\x9F\x8E\xA4 Voice message: v.amr - voice_20240305_140709_001.amr (click to play)");
    EXPECT_EQ(std::dynamic_pointer_cast<pl::Paragraph>(e[3])->style().name, "Timestamp");

    // A save that fails: the folders are gone and files stand in their way.
    fs::remove_all(r.dir / "out" / "videos");
    fs::remove_all(r.dir / "out" / "audio");
    // A plain file under the folder's name means the folder can be neither written to nor made
    // again, so the save is bound to fail.
    obrinth_test::write_file(r.dir / "out" / "videos", "");
    obrinth_test::write_file(r.dir / "out" / "audio", "");
    auto f = block_elements(r.gen->create_message_bubble(std::string(), "Me", kTime, true, std::nullopt,
                                                   std::vector<MediaEntry>{videos[1]}, std::vector<MediaEntry>{audios[1]}));
    // A failed save still leaves a spacer and a line for each item, so the reader learns that the
    // message had media.
    ASSERT_EQ(f.size(), 2u + 4u + 1u);
    EXPECT_EQ(paragraph_text(f[3]), "\xF0\x9F\x8E\xAC Video: c.3gp (extraction failed)");
    EXPECT_EQ(paragraph_text(f[5]), "\xF0\x9F\x8E\xA4 Voice message: v.amr (extraction failed)");
    EXPECT_EQ(std::dynamic_pointer_cast<pl::Paragraph>(f[5])->style().name, "TimestampRight");
}

TEST(MessageBlock, VideoThumbnailComesBeforeItsLink) {
    if (obrinth_test::run_command({"ffmpeg", "-version"}).exit_code != 0) GTEST_SKIP() << "no ffmpeg";
    TempDir tmp;
    const fs::path clip = tmp / "clip.mp4";
    // The clip is generated on the spot with ffmpeg's test pattern, so the test needs no stored
    // video.
    auto made = obrinth_test::run_command({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=duration=2:size=640x360:rate=10",
                                           "-pix_fmt", "yuv420p", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    const std::string bytes = obrinth_test::read_file(clip);
    MessagePDFGeneratorOptions o;
    o.extract_videos = true;
    Renderer r(o);
    const std::vector<MediaEntry> videos{MediaEntry{"clip.mp4", "video/mp4", std::string("x"), Blob(Bytes(bytes.begin(), bytes.end()))}};
    auto e = block_elements(r.gen->create_message_bubble(std::string(), "Me", kTime, true, std::nullopt, videos));
    // One video with a thumbnail gives four elements: a spacer, the thumbnail, a smaller spacer
    // and the link line.
    ASSERT_EQ(e.size(), 2u + 4u + 1u);
    EXPECT_DOUBLE_EQ(spacer_height(e[2]), 7.2);
    auto thumb = std::dynamic_pointer_cast<RoundedImage>(e[3]);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->img_width, 200);  // ffmpeg scales thumbnails to 200 pixels wide
    // 360 * 200 / 640 = 112.5, but a thumbnail has whole pixels, so either 112 or 113 is accepted.
    EXPECT_NEAR(thumb->img_height, 112.5, 0.6);
    EXPECT_DOUBLE_EQ(spacer_height(e[4]), 3.6);
    EXPECT_EQ(paragraph_text(e[5]), "\xF0\x9F\x8E\xAC Video: clip.mp4 - video_20240305_140709_001.mp4 (click to play)");
}

TEST(MessageBlock, MediaLinkAndSanitizing) {
    // Links are written relative to the output folder, so they keep working when the PDF and its
    // media folders are moved together.
    EXPECT_EQ(_format_media_link("/x/out/images/image_1.jpg", "View full size: image_1.jpg", "/x/out"),
              "<a href=\"images/image_1.jpg\" color=\"blue\">View full size: image_1.jpg</a>");
    EXPECT_EQ(_format_media_link("/x/out/images/image_1.jpg", "L", "/x/out/"), "<a href=\"images/image_1.jpg\" color=\"blue\">L</a>");
    EXPECT_EQ(_format_media_link("out/audio/v.amr", "L", "out"), "<a href=\"audio/v.amr\" color=\"blue\">L</a>");
    EXPECT_EQ(_format_media_link("/elsewhere/v.amr", "L", "/x/out"), "<a href=\"v.amr\" color=\"blue\">L</a>");
    // "/x/outside" begins with the letters of "/x/out" but does not lie inside it, so comparing
    // the paths as plain strings would give a wrong link. A file outside the folder is linked by
    // its bare name.
    EXPECT_EQ(_format_media_link("/x/outside/v.amr", "L", "/x/out"), "<a href=\"v.amr\" color=\"blue\">L</a>");

    Renderer r;
    EXPECT_EQ(r.gen->_sanitize_text(std::optional<std::string>()), std::nullopt);
    EXPECT_EQ(r.gen->_sanitize_text(std::string()), "");
    const std::string invisible = "\xEF\xBF\xBC\xEF\xB8\x8E\xEF\xB8\x8F\xE2\x80\x8B\xE2\x80\x8C\xE2\x81\xA0\xEF\xBB\xBF";
    // Only the invisible characters go; the space and line break at the end stay, as sanitising
    // does not trim.
    EXPECT_EQ(r.gen->_sanitize_text("a" + invisible + "b \n"), "ab \n");
    // The zero-width joiner (U+200D) binds the man and the woman into one emoji; removing it with
    // the other invisible characters would split them in two.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";  // joiner stays
    EXPECT_EQ(r.gen->_sanitize_text(family), family);
}
