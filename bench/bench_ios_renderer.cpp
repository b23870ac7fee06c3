// iPhone-style renderer throughput and memory.
//
// 1. A 10,000-message iPhone conversation (iMessage and SMS, one picture per 50 messages, one link
//    preview per 100) at 2,500, 5,000 and 10,000 messages: pages per second and peak memory, each
//    in a child process of its own, so that the peaks show memory staying flat as pages grow.
// 2. A text-only 10,000-message conversation beside the yardstick written with a Python layout
//    library (../shared/bench/rl_chat.py from the repository root, or --yardstick PATH), run in
//    the same invocation; the ratio of pages per second is printed.
//
// Apple-style emoji images are off: the figures are about layout, not downloads.
// Usage: bench_ios_renderer [--messages N] [--yardstick PATH]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/renderer_bench.hpp"
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "tests/fixtures/renderer_conversations.hpp"

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace renderer_bench;

namespace {

int run_case(const std::string& kind, int messages, const fs::path& dir) {
    const bool rich = kind == "rich";
    obrinth_fixtures::ConversationSpec spec;
    spec.messages = messages;
    spec.picture_every = rich ? 50 : 0;
    auto records = obrinth_fixtures::make_conversation(spec);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].service = i % 7 == 0 ? "SMS" : "iMessage";
        if (rich && i % 100 == 3) {
            records[i].link_preview = LinkPreview{};
            records[i].link_preview->url = "https://www.example.com/article/" + std::to_string(i);
            records[i].link_preview->title = "An article shared in the conversation";
        }
    }
    MessagePDFGeneratorOptions o;
    o.output_dir = dir;
    o.bates_prefix = "DOC";
    o.bates_start = 1;
    o.show_footer = true;
    iOSMessagePDFGenerator gen(o, /*use_apple_emoji=*/false);
    const double before = rss_mib();
    const auto t0 = std::chrono::steady_clock::now();
    auto [path, range] = gen.create_pdf(records, "2024-03", "bench.pdf");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int pages = range ? static_cast<int>(range->second - range->first + 1) : 0;
    std::printf("%-40s messages=%d pages=%d seconds=%.2f pages_per_s=%.1f rss_before_mib=%.1f peak_mib=%.1f\n",
                rich ? "pictures 1/50, link previews 1/100" : "text only", messages, pages, seconds, pages / seconds,
                before, peak_mib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int messages = 10000;
    fs::path yardstick = default_yardstick(__FILE__);
    if (argc == 5 && std::strcmp(argv[1], "--case") == 0) {
        try {
            return run_case(argv[2], std::atoi(argv[3]), argv[4]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_ios_renderer case %s: %s\n", argv[2], e.what());
            return 1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) messages = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--yardstick") == 0 && i + 1 < argc) yardstick = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--messages N] [--yardstick PATH]\n", argv[0]);
            return 2;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("bench_ios_renderer-" + std::to_string(getpid()));
    fs::create_directories(dir);
    try {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        const auto child = [&](const std::string& kind, int n) {
            return run_case_child(self, kind, n, dir / (kind + "-" + std::to_string(n)));
        };
        for (int n : {messages / 4, messages / 2, messages}) child("rich", n);
        compare_with_yardstick(field(child("text", messages), "pages_per_s"), yardstick, messages, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_ios_renderer: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
