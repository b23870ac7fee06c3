#pragma once

// The flowing-document layer over cairo and pango: elements wrapped and drawn in their own
// y-up boxes, paragraphs with a small markup, tables, keep-together groups and a page
// template with per-page callbacks.
#include "pdf_layout/canvas.hpp"
#include "pdf_layout/color.hpp"
#include "pdf_layout/document.hpp"
#include "pdf_layout/elements.hpp"
#include "pdf_layout/errors.hpp"
#include "pdf_layout/fonts.hpp"
#include "pdf_layout/image.hpp"
