// Writes the documentation's iPhone-style sample page: sent iMessage and SMS bubbles, received
// bubbles in a group chat with avatars, a picture, a link-preview card, a voice message line,
// footer and Bates numbers. Usage: render_ios_sample <output folder>
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "tests/renderer/sample_page.hpp"

using namespace dur_id_ave;

int main(int argc, char** argv) {
    return sample_page::run(argc, argv, "render_ios_sample", [](const std::filesystem::path& out) {
        // Emoji stay as characters: the sample must not depend on a download.
        iOSMessagePDFGenerator gen(sample_page::options(out, "IPH", "iPhone 14", "F2LXK0AAPLQ1"),
                                   /*use_apple_emoji=*/false);

        sample_page::Conversation c;
        const auto add = [&](int i, const std::string& who, bool sent, const std::string& text,
                             const char* service = "iMessage") {
            auto* m = c.add(i, who, sent, text);
            if (service) m->service = service;
            return m;
        };
        add(0, "Dana Whitfield", false, "Morning all! Are we still on for the site visit on Thursday?");
        add(1, "Me", true, "Yes, 10:30 at the north gate. I'll bring the signed copies of the lease.");
        add(3, "Sam Ortega", false, "I can make it. Can someone send the photo of the damaged fence again?");
        auto* link = add(7, "Me", true, "Thanks. This is the inspector's report:");
        link->link_preview = LinkPreview{};
        link->link_preview->url = "https://www.example.com/reports/fence-2024";
        link->link_preview->title = "Fence inspection report, March 2024";
        link->link_preview->image_data = Blob(obrinth_fixtures::make_picture(1200, 630, "png"));
        add(9, "Me", true, "(Sent as a text message while my data was off.)", "SMS");
        auto* pic = add(10, "Dana Whitfield", false, "Here it is");
        pic->images = std::vector<ImageEntry>{
            ImageEntry{Blob(obrinth_fixtures::make_picture(1200, 700, "jpeg")), "image/jpeg", std::nullopt, std::nullopt}};
        auto* voice = add(11, "(Unknown: 555-0142)", false, "");
        voice->audios = std::vector<MediaEntry>{MediaEntry{"voice-note.m4a", "audio/x-m4a", std::int64_t{24576}, std::nullopt}};
        add(12, "Sam Ortega", false, "Got it. See you Thursday");
        return gen.create_pdf(c.messages, "2024-03", "sample_iphone_conversation.pdf",
                              "Dana Whitfield (555-010-2233), Sam Ortega (555-010-4455), Me")
            .first;
    });
}
