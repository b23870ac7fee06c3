// Paragraph markup from arbitrary bytes: read, wrapped and split, or refused with an error.

#include <cstddef>
#include <cstdint>
#include <string>

#include "pdf_layout/pdf_layout.hpp"

// The font stack keeps its tables for the life of the process in a form the leak checker
// cannot follow.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libpango-1.0.so\n"
           "leak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\nleak:libcairo.so\nleak:libharfbuzz.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    const std::string markup(reinterpret_cast<const char*>(data), size);
    if (markup.find("img") != std::string::npos) return 0;  // no file reads from fuzzed paths
    pdf_layout::ParagraphStyle style;
    style.wrap_anywhere = size % 2 == 0;
    try {
        pdf_layout::Paragraph p(markup, style);
        p.wrap(120, 1000);
        auto parts = p.split(120, 30);
        for (auto& part : parts) part->wrap(120, 1000);
    } catch (const pdf_layout::MarkupError&) {
    } catch (const pdf_layout::LayoutError&) {
    }
    return 0;
}
