// Conversation renderer throughput and memory.
//
// 1. A 10,000-message conversation with 200 pictures (1200 x 900 JPEG): pages per second and
//    peak memory; the same at 2,500 and 5,000 messages to show that memory stays flat as the
//    page count grows (each case runs in a child process of its own, so peaks are separate).
// 2. A text-only 10,000-message conversation beside the yardstick written with a Python layout
//    library (../shared/bench/rl_chat.py from the repository root, or --yardstick PATH), run in
//    the same invocation; the ratio of pages per second is printed.
//
// Usage: bench_renderer [--messages N] [--yardstick PATH] [--text-only]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <vips/vips8>

#include "bench/renderer_bench.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"
#include "tests/fixtures/renderer_conversations.hpp"

namespace fs = std::filesystem;
using namespace dur_id_ave;
using namespace renderer_bench;

namespace {

struct Result {
    int pages = 0;
    double seconds = 0;
    double rss_before = 0;  // after the records were made
    double peak = 0;
};

Result render(const fs::path& dir, int messages, int picture_every) {
    obrinth_fixtures::ConversationSpec spec;
    spec.messages = messages;
    spec.picture_every = picture_every;
    spec.senders = {"Alice"};
    const auto records = obrinth_fixtures::make_conversation(spec);
    MessagePDFGeneratorOptions o;
    o.output_dir = dir;
    o.bates_prefix = "DOC";
    o.bates_start = 1;
    o.show_footer = true;
    MessagePDFGenerator gen(o);
    Result r;
    r.rss_before = rss_mib();
    const auto t0 = std::chrono::steady_clock::now();
    auto [path, range] = gen.create_pdf(records, "2024-03", "bench.pdf");
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.pages = range ? static_cast<int>(range->second - range->first + 1) : 0;
    r.peak = peak_mib();
    return r;
}

std::string result_line(const char* label, int messages, const Result& r) {
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "%-34s messages=%d pages=%d seconds=%.2f pages_per_s=%.1f rss_before_mib=%.1f peak_mib=%.1f\n", label,
                  messages, r.pages, r.seconds, r.pages / r.seconds, r.rss_before, r.peak);
    return buf;
}

// One case, run in a process of its own (this program started again with --case), so that each
// case's peak memory is its own and no process forks after libraries have started threads.
int run_case(const std::string& kind, int messages, const fs::path& dir) {
    if (kind == "shrink") {
        // A typical phone picture as sent in a message, and a 12-megapixel camera photo, shrunk
        // with a decode-time shrink (as the renderer does) and from the fully decoded picture.
        for (const auto& [w, h, n] : {std::tuple{1200, 900, 20}, std::tuple{4000, 3000, 5}}) {
            const Bytes jpeg = obrinth_fixtures::make_picture(w, h, "jpeg");
            const auto time_ms = [&](PictureDecode decode) {
                shrink_picture(jpeg, 288, decode);
                const auto t0 = std::chrono::steady_clock::now();
                for (int i = 0; i < n; ++i) shrink_picture(jpeg, 288, decode);
                return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / n;
            };
            const double fast = time_ms(PictureDecode::shrink_on_load);
            const double full = time_ms(PictureDecode::full_resolution);
            const ShrunkPicture a = shrink_picture(jpeg, 288, PictureDecode::shrink_on_load);
            const ShrunkPicture b = shrink_picture(jpeg, 288, PictureDecode::full_resolution);
            const auto pixels = [](const ShrunkPicture& p) {
                return vips::VImage::new_from_memory(const_cast<char*>(p.pixels.data()), p.pixels.size(), p.width,
                                                     p.height, p.bands, VIPS_FORMAT_UCHAR);
            };
            const vips::VImage pa = pixels(a);
            const vips::VImage pb = pixels(b);
            const double diff = (pa.cast(VIPS_FORMAT_INT) - pb.cast(VIPS_FORMAT_INT)).abs().avg();
            std::printf("picture shrink %dx%d JPEG -> %dx%d pixels (full resolution %dx%d): shrink-on-load %.1f ms, "
                        "full resolution %.1f ms, speed-up %.1fx, mean absolute pixel difference %.3f of 255\n",
                        w, h, a.width, a.height, b.width, b.height, fast, full, full / fast, diff);
        }
        return 0;
    }
    const bool pictures = kind == "pictures";
    // One picture every 50 messages: 200 pictures in 10,000 messages.
    const Result r = render(dir, messages, pictures ? 50 : 0);
    std::fputs(result_line(pictures ? "with pictures (1 per 50 messages)" : "text only", messages, r).c_str(), stdout);
    return 0;
}
}  // namespace

int main(int argc, char** argv) {
    int messages = 10000;
    bool pictures = true;
    fs::path yardstick = default_yardstick(__FILE__);
    if (argc == 5 && std::strcmp(argv[1], "--case") == 0) {
        try {
            return run_case(argv[2], std::atoi(argv[3]), argv[4]);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_renderer case %s: %s\n", argv[2], e.what());
            return 1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc) messages = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--yardstick") == 0 && i + 1 < argc) yardstick = argv[++i];
        else if (std::strcmp(argv[i], "--text-only") == 0) pictures = false;
        else {
            std::fprintf(stderr, "usage: %s [--messages N] [--yardstick PATH] [--text-only]\n", argv[0]);
            return 2;
        }
    }
    const fs::path dir = fs::temp_directory_path() / ("bench_renderer-" + std::to_string(getpid()));
    fs::create_directories(dir);
    try {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        if (pictures) {
            run_case_child(self, "shrink", 0, dir / "shrink");
            for (int n : {messages / 4, messages / 2, messages})
                run_case_child(self, "pictures", n, dir / ("pictures-" + std::to_string(n)));
        }
        const std::string text = run_case_child(self, "text", messages, dir / "text");
        compare_with_yardstick(field(text, "pages_per_s"), yardstick, messages, dir);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_renderer: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}
