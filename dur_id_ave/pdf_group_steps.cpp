// Adds each PDF module's set-up step to the process-wide group. This file is compiled into every
// program that links the library (an interface source of the umbrella target) rather than archived
// with it: a registration that lives in a static library's object would be dropped by the linker
// whenever nothing else in that object is referenced.
#include <stdexcept>
#include <string>

#include "dur_id_ave/pdf_group_steps.hpp"

#include "dur_id_ave/render/fonts.hpp"
#include "dur_id_ave/render/ios_pdf_generator.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"
#include "pdf_layout/fonts.hpp"

namespace dur_id_ave {
namespace {

// Registers Roboto and the emoji font, and hands out the two flags as they stand once that is
// done: what the group reports is whether the fonts could be registered, and it stays so even
// when a later registration succeeds.
void fonts_setup_step(PdfGroupExports& exports) {
    register_roboto_font();
    register_emoji_font();
    exports.ROBOTO_FONT_REGISTERED = ROBOTO_FONT_REGISTERED;
    exports.EMOJI_FONT_REGISTERED = EMOJI_FONT_REGISTERED;
}

// The report sets all its text in the layout library's standard faces: a machine without their
// files fails here, with the missing file named, rather than half-way through a report.
void verification_setup_step(PdfGroupExports&) {
    for (const char* face : {"Helvetica", "Helvetica-Bold", "Courier"}) {
        if (!pdf_layout::is_known_face(face)) throw std::runtime_error(std::string("font face not available: ") + face);
    }
}

}  // namespace

void add_pdf_group_steps(PdfGroup& group) {
    group.add_step(PdfModule::fonts, fonts_setup_step);
    group.add_step(PdfModule::pdf_generator, pdf_generator_setup_step);
    group.add_step(PdfModule::ios_pdf_style, ios_pdf_style_setup_step);
    group.add_step(PdfModule::verification, verification_setup_step);
    // PdfModule::cli: the converter keeps no state of its own and has nothing to set up.
}

namespace {

[[maybe_unused]] const bool library_steps_added = [] {
    add_pdf_group_steps(pdf_group());
    return true;
}();

}  // namespace
}  // namespace dur_id_ave
