#pragma once

// Reads what poppler-utils and qpdf say about a PDF, for the layout tests.

#include <filesystem>
#include <string>
#include <vector>

namespace pdf_inspect {

struct Word {
    int page = 0;  // 1-based
    double x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // points, y from the top of the page
    std::string text;
};

// Every word of the PDF with its box (pdftotext -bbox).
std::vector<Word> words(const std::filesystem::path& pdf);
// The words whose text is exactly `text`.
std::vector<Word> find(const std::vector<Word>& all, const std::string& text);

int page_count(const std::filesystem::path& pdf);  // pdfinfo
std::string pdfinfo(const std::filesystem::path& pdf);
std::string fonts(const std::filesystem::path& pdf);  // pdffonts

struct ImageInfo {
    int page = 0;
    int width = 0, height = 0;
    std::string type;   // "image", "smask"
    std::string color;  // "rgb", "gray"
    int object = 0;     // the image's PDF object number
};
std::vector<ImageInfo> images(const std::filesystem::path& pdf);  // pdfimages -list

struct Link {
    int page = 0;  // 1-based
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // PDF coordinates (y up)
    std::string uri;
};
std::vector<Link> links(const std::filesystem::path& pdf);  // qpdf --json

// `qpdf --check` passes with no warning; on failure the output is in `report`.
bool qpdf_clean(const std::filesystem::path& pdf, std::string* report = nullptr);

}  // namespace pdf_inspect
