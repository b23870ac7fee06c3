#pragma once

#include <stdexcept>
#include <string>

namespace pdf_layout {

// Paragraph markup that cannot be read (unknown tag, unclosed tag, bad entity, bad attribute).
// what() names the problem and the byte offset in the markup.
class MarkupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Fonts, images and PDF output that fail.
class LayoutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace pdf_layout
