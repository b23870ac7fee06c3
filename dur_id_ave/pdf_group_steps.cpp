// Adds each PDF module's set-up step to the process-wide group. This file is compiled into every
// program that links the library (an interface source of the umbrella target) rather than archived
// with it: a registration that lives in a static library's object would be dropped by the linker
// whenever nothing else in that object is referenced.
#include "dur_id_ave/core/pdf_group.hpp"
#include "dur_id_ave/render/pdf_generator.hpp"

namespace dur_id_ave {
namespace {

[[maybe_unused]] const bool library_steps_added = [] {
    pdf_group().add_step(PdfModule::pdf_generator, pdf_generator_setup_step);
    return true;
}();

}  // namespace
}  // namespace dur_id_ave
