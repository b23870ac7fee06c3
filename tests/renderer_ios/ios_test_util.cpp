/*
 * Builds message records and probes finished pages for the renderer's tests. The namespace-scope
 * initialiser changes the shared settings while the program starts, so a test that links this in
 * need not call anything first.
 */
#include "tests/renderer_ios/ios_test_util.hpp"

#include "dur_id_ave/core/settings.hpp"
#include "tests/fixtures/renderer_conversations.hpp"

namespace ios_test {

void keep_emoji_downloads_local() {
    dur_id_ave::settings().apple_emoji_base_url = "https://127.0.0.1:9";
    dur_id_ave::settings().emoji_download_timeout = std::chrono::milliseconds(1000);
}

namespace {
[[maybe_unused]] const bool kLocal = [] {
    keep_emoji_downloads_local();
    return true;
}();
}  // namespace

dur_id_ave::MessageRecord message(int i, const std::string& who, bool sent, const std::string& text,
                                  const char* service) {
    dur_id_ave::MessageRecord m;
    m.timestamp = obrinth_fixtures::message_time(i);
    m.sender_name = who;
    m.is_sent = sent;
    m.text = text;
    if (service) m.service = service;
    return m;
}

double scan_down_while(const renderer_test::Raster& r, double x, double y, const std::string& colour) {
    while (y < r.height && r.at(x, y) == colour) y += 1;
    // A result at or past r.height means that no other colour was met before the bottom edge.
    return y;
}

Found find_on_pages(const std::filesystem::path& pdf, const std::string& text) {
    const auto pages = renderer_test::pdf_words(pdf);
    // Pages count from 1 here, which leaves the default page 0 free to mean that no page matched.
    for (std::size_t p = 0; p < pages.size(); ++p)
        if (const auto* w = renderer_test::find_word(pages[p], text)) return {static_cast<int>(p + 1), *w};
    return {};
}

}  // namespace ios_test
