// Cost of the emoji finder and of drawing emoji from the bundled images, per message text.
//
//   bench_emoji [--messages N]
//
// Builds N (default 20000) message texts of mixed prose and emoji, runs the finder over all of
// them, then the replacement with the resources folder of the build (no network: the image host
// is pointed at a closed local port), and prints messages and emoji per second.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "dur_id_ave/core/settings.hpp"
#include "dur_id_ave/render/emoji.hpp"
#include "dur_id_ave/render/fonts.hpp"

int main(int argc, char** argv) {
    int messages = 20000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0) messages = std::atoi(argv[++i]);
    }
    dur_id_ave::settings().emoji_base_url = "https://127.0.0.1:9";
    const std::vector<std::string> pieces = {
        "See you at 5:30 tomorrow, ok? ", "\U0001F600", "Thanks so much ", "\u2764\uFE0F",
        " the kids say hi ", "\U0001F468\u200D\U0001F469\u200D\U0001F467", " flying home ",
        "\U0001F1FA\U0001F1F8", "\U0001F44D\U0001F3FD", " call me at 555-1234 #2 ", "\U0001F602\U0001F602"};
    std::vector<std::string> texts;
    texts.reserve(static_cast<std::size_t>(messages));
    for (int i = 0; i < messages; ++i) {
        std::string t;
        for (int k = 0; k < 6; ++k) t += pieces[static_cast<std::size_t>((i * 7 + k * 3) % pieces.size())];
        texts.push_back(t);
    }

    auto t0 = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (const auto& t : texts) found += dur_id_ave::emoji_list(t).size();
    auto t1 = std::chrono::steady_clock::now();

    auto resources = dur_id_ave::get_bundled_resources_dir();
    std::filesystem::path cache = std::filesystem::temp_directory_path() / "obrinth-bench-emoji-cache";
    dur_id_ave::EmojiHandler handler(cache);
    std::size_t bytes = 0;
    auto t2 = std::chrono::steady_clock::now();
    for (const auto& t : texts) bytes += handler.replace_emojis_with_images(t).size();
    auto t3 = std::chrono::steady_clock::now();
    std::filesystem::remove_all(cache);

    double find_s = std::chrono::duration<double>(t1 - t0).count();
    double repl_s = std::chrono::duration<double>(t3 - t2).count();
    std::printf("resources folder: %s\n", resources ? resources->c_str() : "(none)");
    std::printf("messages: %d, emoji found: %zu, not drawn: %zu\n", messages, found, handler.failed_emojis.size());
    std::printf("finder:      %.3f s, %.0f messages/s, %.0f emoji/s\n", find_s, messages / find_s, found / find_s);
    std::printf("replacement: %.3f s, %.0f messages/s, %.0f emoji/s (%zu bytes of markup)\n", repl_s,
                messages / repl_s, found / repl_s, bytes);
    return 0;
}
