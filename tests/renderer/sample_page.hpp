// What the documentation's two sample-page programs (render_sample, render_ios_sample) share:
// the command line, the options and the way a sample conversation is written down.
#pragma once

#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dur_id_ave/render/pdf_generator.hpp"
#include "tests/fixtures/renderer_conversations.hpp"

namespace sample_page {

// The footer shows the export date; the samples keep one fixed date so that they only change
// when the look changes.
inline const dur_id_ave::LocalDateTime kExportDate{2024, 4, 2, 10, 30, 0, 0};

// The sample pages' options: Bates numbers from 1 with `bates_prefix`, the device, a fixed
// database date, the footer and its fixed export date.
inline dur_id_ave::MessagePDFGeneratorOptions options(const std::filesystem::path& output_dir,
                                                      const std::string& bates_prefix, const std::string& device_name,
                                                      const std::string& device_serial) {
    dur_id_ave::MessagePDFGeneratorOptions o;
    o.output_dir = output_dir;
    o.bates_prefix = bates_prefix;
    o.bates_start = 1;
    o.device_name = device_name;
    o.device_serial = device_serial;
    o.db_modified_date = dur_id_ave::LocalDateTime{2024, 3, 31, 9, 0, 0, 0};
    o.show_footer = true;
    o.export_date = kExportDate;
    return o;
}


// The messages of a sample conversation, in the order they are added.
struct Conversation {
    std::vector<dur_id_ave::MessageRecord> messages;

    // Message `i` of the fixtures' clock; the pointer is good until the next add.
    dur_id_ave::MessageRecord* add(int i, const std::string& who, bool sent, const std::string& text) {
        dur_id_ave::MessageRecord r;
        r.timestamp = obrinth_fixtures::message_time(i);
        r.sender_name = who;
        r.is_sent = sent;
        r.text = text;
        messages.push_back(r);
        return &messages.back();
    }
};

// main() of a sample program: `render` writes the PDF into the folder given on the command line
// and returns its path, which is printed.
inline int run(int argc, char** argv, const char* program,
               const std::function<std::filesystem::path(const std::filesystem::path& output_dir)>& render) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    try {
        const std::filesystem::path path = render(argv[1]);
        std::printf("%s\n", path.c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", program, e.what());
        return 1;
    }
}

}  // namespace sample_page
