/*
 * Collects set-up steps sorted by module and runs them once, on the first ensure(). One mutex
 * guards the steps, the done flag and the exports, so concurrent first callers wait for a single
 * set-up.
 */
#include "dur_id_ave/core/pdf_group.hpp"

#include <algorithm>
#include <stdexcept>

namespace dur_id_ave {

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
    // upper_bound finds the first entry of a later module: with fonts and cli present,
    // verification lands before cli, and a second fonts step after the first.
    steps_.emplace(pos, module, std::move(step));
}

const PdfGroupExports& PdfGroup::ensure() {
    std::lock_guard lock(mutex_);
    if (done_) return exports_;
    PdfGroupExports fresh;
    // Steps run with the mutex held, so a step that calls back into this group would deadlock.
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
    return group;
}

const PdfGroupExports& ensure_pdf_group() { return pdf_group().ensure(); }

}  // namespace dur_id_ave
