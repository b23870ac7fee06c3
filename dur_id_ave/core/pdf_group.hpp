// The PDF group of the library (fonts, the two renderers, the verification report and the
// command-line converter) is set up as a whole, once, on its first use: the first renderer,
// report or converter run calls ensure_pdf_group(). The rest of the library needs none of it.
// The group lives down here so that every wing can ask for it; the modules' steps are added from
// the top of the library (pdf_group_steps.cpp), which is the only place that knows them all.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace dur_id_ave {

// The group's modules, in the order their set-up steps run.
enum class PdfModule { fonts = 0, pdf_generator = 1, ios_pdf_style = 2, verification = 3, cli = 4 };
const char* pdf_module_name(PdfModule module);

// What the set-up hands out beyond the group's names themselves: the font flags as they were
// when the group was set up. A font registered later does not change them.
struct PdfGroupExports {
    bool ROBOTO_FONT_REGISTERED = false;
    bool EMOJI_FONT_REGISTERED = false;
};

// One module's set-up: may fill in the exports; throws to report failure. A failed set-up is
// run again from the first step on the next request, so steps must cope with running again.
using PdfSetupStep = std::function<void(PdfGroupExports&)>;

class PdfGroup {
public:
    // Steps of one module run in the order they were added. Adding after the set-up succeeded
    // throws std::logic_error: the step would never run.
    void add_step(PdfModule module, PdfSetupStep step);
    // The first call runs every step in module order and keeps the exports; later calls give
    // them at once. When a step throws, the error goes to the caller unchanged, nothing is
    // kept, and the next call starts over.
    const PdfGroupExports& ensure();
    bool ready() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<PdfModule, PdfSetupStep>> steps_;
    bool done_ = false;
    PdfGroupExports exports_;
};

// The process-wide group, holding the set-up step of every PDF module of the library.
PdfGroup& pdf_group();
// The same as pdf_group().ensure().
const PdfGroupExports& ensure_pdf_group();

}  // namespace dur_id_ave
