#include "dur_id_ave/pdf_group.hpp"

#include <algorithm>
#include <stdexcept>

namespace dur_id_ave {

namespace {

// Each PDF module adds its set-up step here, e.g.
//   group.add_step(PdfModule::fonts, fonts_setup_step);
// (kept in one place: a step registered from a static initializer of a module's own object
// file would be lost when the linker leaves that file out of the static library's users).
void add_library_steps(PdfGroup& group) { (void)group; }

}  // namespace

const char* pdf_module_name(PdfModule module) {
    switch (module) {
        case PdfModule::fonts: return "fonts";
        case PdfModule::pdf_generator: return "pdf_generator";
        case PdfModule::ios_pdf_style: return "ios_pdf_style";
        case PdfModule::verification: return "verification";
        case PdfModule::cli: return "cli";
    }
    return "";
}

void PdfGroup::add_step(PdfModule module, PdfSetupStep step) {
    std::lock_guard lock(mutex_);
    if (done_) throw std::logic_error(std::string("PDF group already set up; step of ") + pdf_module_name(module));
    // Keep module order, and the order of addition within a module.
    auto pos = std::upper_bound(steps_.begin(), steps_.end(), module,
                                [](PdfModule m, const auto& entry) { return m < entry.first; });
    steps_.emplace(pos, module, std::move(step));
}

const PdfGroupExports& PdfGroup::ensure() {
    std::lock_guard lock(mutex_);
    if (done_) return exports_;
    PdfGroupExports fresh;
    for (auto& [module, step] : steps_) step(fresh);
    exports_ = fresh;
    done_ = true;
    return exports_;
}

bool PdfGroup::ready() const {
    std::lock_guard lock(mutex_);
    return done_;
}

PdfGroup& pdf_group() {
    static PdfGroup group;
    static const bool steps_added = (add_library_steps(group), true);
    (void)steps_added;
    return group;
}

const PdfGroupExports& ensure_pdf_group() { return pdf_group().ensure(); }

}  // namespace dur_id_ave
