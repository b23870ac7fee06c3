// Writes the documentation's sample conversation PDF: a group chat with sent and received
// messages, avatars, emoji, a picture, a voice message line, footer and Bates numbers.
// Usage: render_sample <output folder>
#include <cstdio>
#include <exception>
#include <filesystem>

#include "dur_id_ave/render/pdf_generator.hpp"
#include "tests/fixtures/renderer_conversations.hpp"

using namespace dur_id_ave;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    try {
        MessagePDFGeneratorOptions o;
        o.output_dir = argv[1];
        o.bates_prefix = "DOC";
        o.bates_start = 1;
        o.device_name = "Pixel 7";
        o.device_serial = "28071FDH2000AB";
        o.db_modified_date = LocalDateTime{2024, 3, 31, 9, 0, 0, 0};
        o.show_footer = true;
        o.header_on_all_pages = true;
        MessagePDFGenerator gen(o);
        // The footer shows the export date; the sample keeps one fixed date so that it only
        // changes when the look changes.
        gen.export_date = LocalDateTime{2024, 4, 2, 10, 30, 0, 0};

        auto t = [](int i) { return obrinth_fixtures::message_time(i); };
        std::vector<MessageRecord> m;
        auto add = [&](int i, const std::string& who, bool sent, const std::string& text) {
            MessageRecord r;
            r.timestamp = t(i);
            r.sender_name = who;
            r.is_sent = sent;
            r.text = text;
            m.push_back(r);
            return &m.back();
        };
        add(0, "Dana Whitfield", false, "Morning all! Are we still on for the site visit on Thursday? \xF0\x9F\x98\x80");
        add(1, "Me", true, "Yes, 10:30 at the north gate. I'll bring the signed copies of the lease.");
        add(3, "Sam Ortega", false, "I can make it. Can someone send the photo of the damaged fence again?");
        auto* pic = add(5, "Dana Whitfield", false, "Here it is \xF0\x9F\x91\x87");
        pic->images = std::vector<ImageEntry>{
            ImageEntry{Blob(obrinth_fixtures::make_picture(1200, 800, "jpeg")), "image/jpeg", std::nullopt, std::nullopt}};
        add(7, "Me", true, "Thanks \xF0\x9F\x91\x8D That matches what the inspector wrote in her report.");
        auto* voice = add(9, "(Unknown: 555-0142)", false, "");
        voice->audios = std::vector<MediaEntry>{MediaEntry{"voice-note.amr", "audio/amr", std::string("voice-note.amr"), std::nullopt}};
        add(12, "Sam Ortega", false, "Got it. See you Thursday \xE2\x9C\x85");
        auto [path, range] = gen.create_pdf(m, "2024-03", "sample_conversation.pdf", "Dana Whitfield (555-010-2233), Sam Ortega (555-010-4455), Me");
        std::printf("%s\n", path.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "render_sample: %s\n", e.what());
        return 1;
    }
}
