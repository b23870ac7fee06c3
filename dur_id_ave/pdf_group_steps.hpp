// The set-up steps of the library's PDF modules (fonts, the Android-style renderer, the report),
// which the process-wide group holds from the start.
#pragma once

#include "dur_id_ave/core/pdf_group.hpp"

namespace dur_id_ave {

// Adds every PDF module's step to `group`, each under its module.
void add_pdf_group_steps(PdfGroup& group);

}  // namespace dur_id_ave
