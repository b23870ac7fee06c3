// Helpers of the iPhone-style renderer's tests: records, pictures, and pixel probes of rendered pages.
#pragma once

#include <filesystem>
#include <string>

#include "dur_id_ave/core/records.hpp"
#include "tests/renderer/pdf_inspect.hpp"

namespace ios_test {

// Apple-style emoji images are fetched from nowhere reachable (a closed port on 127.0.0.1), so
// no test reaches the network; tests of the look-up start a local server instead.
void keep_emoji_downloads_local();

dur_id_ave::MessageRecord message(int i, const std::string& who, bool sent, const std::string& text,
                                  const char* service = "iMessage");

// Moving down from (x, y_from_top) while the colour stays `colour`: the first y where it differs.
double scan_down_while(const renderer_test::Raster& r, double x, double y_from_top, const std::string& colour);

// The page of `pdf` that holds a word equal to `text`, with that word; page 0 when none does.
struct Found {
    int page = 0;
    renderer_test::Word word;
};
Found find_on_pages(const std::filesystem::path& pdf, const std::string& text);

}  // namespace ios_test
