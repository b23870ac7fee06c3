#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pdf_layout {

// Text is set through a private font configuration naming exact files, so layout never
// depends on the machine's installed fonts:
//   "Helvetica", "Helvetica-Bold"  -> Nimbus Sans (fonts-urw-base35), metric-compatible
//   "Courier", "Courier-Bold"      -> Nimbus Mono PS (fonts-urw-base35)
//   other scripts fall back to Noto Sans faces (fonts-noto-core, fonts-noto-cjk).
// Files are looked for by name in font_search_dirs() and their sub-folders, earlier folders
// first (default: /usr/share/fonts; a program that ships fonts puts its resources folder's
// "fonts" in front). Set-up happens lazily on first use and is process-wide.

// Folders searched for the bundled font files, in order. The first call of any text
// operation fixes the list; set_font_search_dirs must come before it.
void set_font_search_dirs(std::vector<std::filesystem::path> dirs);
std::vector<std::filesystem::path> font_search_dirs();

// Makes a TrueType/OpenType file known under a face name (e.g. "Roboto", "Roboto-Bold").
// A face "X-Bold" also serves as the bold weight of face "X" (for <b> markup).
// Registering a name again replaces it. Throws LayoutError when the file is missing or
// not a font.
void register_font(const std::string& face_name, const std::filesystem::path& file);

// Whether a face name is usable (standard or registered).
bool is_known_face(const std::string& face_name);

// Width in points of a single line of plain text (no markup) in a face and size.
// Throws LayoutError for an unknown face.
double string_width(const std::string& text, const std::string& face_name, double size);

}  // namespace pdf_layout
