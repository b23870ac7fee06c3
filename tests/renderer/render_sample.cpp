// Writes the documentation's sample conversation PDF: a group chat with sent and received
// messages, avatars, emoji, a picture, a voice message line, footer and Bates numbers.
// Usage: render_sample <output folder>
#include "dur_id_ave/render/pdf_generator.hpp"
#include "tests/renderer/sample_page.hpp"

using namespace dur_id_ave;

// The lambda builds the conversation under the folder it is given and returns the path of the
// finished PDF.
int main(int argc, char** argv) {
    return sample_page::run(argc, argv, "render_sample", [](const std::filesystem::path& out) {
        MessagePDFGeneratorOptions o = sample_page::options(out, "DOC", "Pixel 7", "28071FDH2000AB");
        o.header_on_all_pages = true;
        MessagePDFGenerator gen(o);

        sample_page::Conversation c;
        c.add(0, "Dana Whitfield", false, "Morning all! Are we still on for the site visit on Thursday? \xF0\x9F\x98\x80");
        c.add(1, "Me", true, "Yes, 10:30 at the north gate. I'll bring the signed copies of the lease.");
        c.add(3, "Sam Ortega", false, "I can make it. Can someone send the photo of the damaged fence again?");
        // The picture is attached through the returned pointer before the next add, so nothing
        // relies on that pointer staying valid while the list grows.
        auto* pic = c.add(5, "Dana Whitfield", false, "Here it is \xF0\x9F\x91\x87");
        pic->images = std::vector<ImageEntry>{
            ImageEntry{Blob(obrinth_fixtures::make_picture(1200, 800, "jpeg")), "image/jpeg", std::nullopt, std::nullopt}};
        // The emoji are written as UTF-8 bytes. A hex escape takes in every hex digit that
        // follows, so the blank after \x8D also keeps later text out of it.
        c.add(7, "Me", true, "Thanks \xF0\x9F\x91\x8D That matches what the inspector wrote in her report.");
        auto* voice = c.add(9, "(Unknown: 555-0142)", false, "");
        // The message text is empty and the entry carries names but no data, so the voice message
        // line is all this message has to show.
        voice->audios = std::vector<MediaEntry>{MediaEntry{"voice-note.amr", "audio/amr", std::string("voice-note.amr"), std::nullopt}};
        c.add(12, "Sam Ortega", false, "Got it. See you Thursday \xE2\x9C\x85");
        // create_pdf returns a pair; only its first part, the path, is passed on.
        return gen.create_pdf(c.messages, "2024-03", "sample_conversation.pdf",
                              "Dana Whitfield (555-010-2233), Sam Ortega (555-010-4455), Me")
            .first;
    });
}
