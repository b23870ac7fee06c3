/*
 * Reads PDFs back by running command-line tools and parsing what they print, so tests can compare
 * words, images, links and pixels with what was expected. Most readers go through one helper that
 * throws when a tool fails, so a broken PDF stops a test instead of looking like an empty page.
 * Word boxes and raster lookups both count points down from the top of the page, which lets a
 * word's box be used directly to look up pixels. Link rectangles keep the PDF's own upward y and
 * need converting before they are compared with words.
 */
#include "tests/renderer/pdf_inspect.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_util.hpp"

namespace renderer_test {

namespace fs = std::filesystem;

namespace {

// Replaces one entity at a time over the whole string. "&amp;" must stay last: "&amp;lt;" stands
// for the literal text "&lt;", and decoding the ampersand first would turn it into "<".
std::string unescape_html(std::string s) {
    const std::pair<const char*, const char*> entities[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                                            {"&apos;", "'"}, {"&#39;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : entities) {
        std::string out;
        std::size_t pos = 0;
        for (;;) {
            std::size_t hit = s.find(from, pos);
            if (hit == std::string::npos) break;
            out.append(s, pos, hit - pos);
            out += to;
            // Continues after the entity in the input, so replaced text is not scanned again in
            // the same pass.
            pos = hit + std::string(from).size();
        }
        out.append(s, pos, std::string::npos);
        s = out;
    }
    return s;
}

// Returns standard output only; a non-zero exit throws with the tool's name and its error output.
std::string run(const std::vector<std::string>& argv) {
    auto r = obrinth_test::run_command(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
}

}  // namespace

namespace {

// The value of attribute `name` in the tag text `tag`.
double attribute(const std::string& tag, const std::string& name) {
    const std::string key = name + "=\"";
    const std::size_t at = tag.find(key);
    if (at == std::string::npos) throw std::runtime_error("pdftotext: no " + name);
    // stod stops at the closing quote, so the value needs no cutting out: xMin="72.5" gives 72.5.
    return std::stod(tag.substr(at + key.size()));
}

}  // namespace

// Gives one entry per page in page order. A page without words still adds an empty entry, so index
// p is always page p + 1.
std::vector<PageWords> pdf_words(const fs::path& pdf) {
    const std::string html = run({"pdftotext", "-bbox", pdf.string(), "-"});
    std::vector<PageWords> pages;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t page = html.find("<page ", pos);
        if (page == std::string::npos) break;
        std::size_t end = html.find("</page>", page);
        if (end == std::string::npos) end = html.size();
        PageWords words;
        std::size_t w = page;
        for (;;) {
            w = html.find("<word ", w);
            // The search runs over the whole document, so a hit at or past this page's end belongs
            // to a later page.
            if (w == std::string::npos || w >= end) break;
            const std::size_t close = html.find('>', w);
            const std::size_t stop = html.find("</word>", close);
            const std::string tag = html.substr(w, close - w);
            Word word;
            word.x_min = attribute(tag, "xMin");
            word.y_min = attribute(tag, "yMin");
            word.x_max = attribute(tag, "xMax");
            word.y_max = attribute(tag, "yMax");
            // Unescaped only after the tags have been located, because a decoded "<" could be
            // mistaken for markup.
            word.text = unescape_html(html.substr(close + 1, stop - close - 1));
            words.push_back(word);
            w = stop;
        }
        pages.push_back(std::move(words));
        pos = end;
    }
    return pages;
}

std::string page_text(const PageWords& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w.text;
    }
    return out;
}

const Word* find_word(const PageWords& words, const std::string& text, std::size_t from) {
    for (std::size_t i = from; i < words.size(); ++i)
        if (words[i].text == text) return &words[i];
    return nullptr;
}

// `first` must be an element of `words` itself, such as the result of find_word: it is recognised
// by address, and a copy would give an empty string.
std::string line_from(const PageWords& words, const Word& first) {
    std::string out;
    bool started = false;
    for (const auto& w : words) {
        if (&w == &first) started = true;
        if (!started) continue;
        // Half a point of tolerance absorbs rounding. The first word off the line ends it, even if
        // later words return to the same height.
        if (std::abs(w.y_max - first.y_max) > 0.5) break;
        if (!out.empty()) out += ' ';
        out += w.text;
    }
    return out;
}

int pdf_page_count(const fs::path& pdf) {
    const std::string info = run({"pdfinfo", pdf.string()});
    const std::size_t at = info.find("Pages:");
    if (at == std::string::npos) throw std::runtime_error("pdfinfo gave no page count");
    return std::stoi(info.substr(at + 6));
}

std::vector<PdfImage> pdf_images(const fs::path& pdf) {
    const std::string list = run({"pdfimages", "-list", pdf.string()});
    std::vector<PdfImage> out;
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        PdfImage img;
        int num = 0, components = 0, bits = 0;
        // The column titles and the dashed rule fail to read as a page number and are dropped
        // here. Columns after the encoding are ignored.
        if (fields >> img.page >> num >> img.type >> img.width >> img.height >> img.color >> components >> bits >>
            img.encoding)
            out.push_back(img);
    }
    return out;
}

// Walks page, annotation, action and URI, following indirect references on the way. The lambdas
// return references into `doc`, which therefore has to outlive them.
std::vector<PdfLink> pdf_links(const fs::path& pdf) {
    using nlohmann::json;
    const json doc = json::parse(run({"qpdf", "--json", "--json-key=pages", "--json-key=qpdf", pdf.string()}));
    // The second element of the "qpdf" array maps keys such as "obj:12 0 R" to objects; the first
    // holds only header data.
    const json& objects = doc.at("qpdf").at(1);
    const auto object = [&](const std::string& ref) -> const json& { return objects.at("obj:" + ref).at("value"); };
    const auto resolve = [&](const json& v) -> const json& {
        // The shortest reference, "1 0 R", has five characters. Anything else counts as a direct
        // value and is returned unchanged.
        if (v.is_string() && v.get<std::string>().size() > 4 && v.get<std::string>().ends_with(" R")) return object(v.get<std::string>());
        return v;
    };
    const auto text = [](const json& v) {
        std::string s = v.get<std::string>();
        // qpdf marks strings in its JSON with "u:" or "b:"; the mark is not part of the URI.
        if (s.rfind("u:", 0) == 0 || s.rfind("b:", 0) == 0) s = s.substr(2);
        return s;
    };
    std::vector<PdfLink> out;
    int page_no = 0;
    for (const json& page : doc.at("pages")) {
        ++page_no;
        const json& dict = object(page.at("object").get<std::string>());
        if (!dict.contains("/Annots")) continue;
        for (const json& ref : resolve(dict.at("/Annots"))) {
            const json& annot = resolve(ref);
            if (!annot.contains("/A")) continue;
            const json& action = resolve(annot.at("/A"));
            // Annotations whose action has no URI, such as jumps within the document, are skipped.
            if (!action.contains("/URI")) continue;
            PdfLink l;
            l.page = page_no;
            l.uri = text(resolve(action.at("/URI")));
            const json& rect = resolve(annot.at("/Rect"));
            l.x0 = rect.at(0).get<double>();
            l.y0 = rect.at(1).get<double>();
            l.x1 = rect.at(2).get<double>();
            l.y1 = rect.at(3).get<double>();
            out.push_back(l);
        }
    }
    return out;
}

// Calls run_command directly so that a failed check returns false for an assertion rather than
// throwing.
bool qpdf_check(const fs::path& pdf) { return obrinth_test::run_command({"qpdf", "--check", pdf.string()}).exit_code == 0; }

std::string Raster::at(double x, double y) const {
    const int px = static_cast<int>(x), py = static_cast<int>(y);
    // A point off the page gives an empty string, which callers can tell from a colour by its
    // length.
    if (px < 0 || py < 0 || px >= width || py >= height) return "";
    // Rows are stored top down, three bytes per pixel. At width 612, point (10.7, 2.3) is pixel
    // (10, 2) and starts at byte (2 * 612 + 10) * 3 = 3702.
    const unsigned char* p = &rgb[(static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)) * 3];
    char buf[8];
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", p[0], p[1], p[2]);
    return buf;
}

Raster render_page(const fs::path& pdf, int page) {
    obrinth_test::TempDir dir("renderer-raster");
    const fs::path stem = dir / "page";
    // At 72 dpi a pixel is one point. With -singlefile the output is named just "page.ppm",
    // without a page number.
    run({"pdftoppm", "-r", "72", "-f", std::to_string(page), "-l", std::to_string(page), "-singlefile", pdf.string(),
         stem.string()});
    // Portable pixmap: "P6\n<w> <h>\n255\n" then RGB bytes.
    const std::string ppm = obrinth_test::read_file(stem.string() + ".ppm");
    std::size_t pos = 0;
    const auto token = [&]() {
        while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
        std::size_t start = pos;
        while (pos < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
        return ppm.substr(start, pos - start);
    };
    if (token() != "P6") throw std::runtime_error("pdftoppm gave no PPM");
    Raster r;
    r.width = std::stoi(token());
    r.height = std::stoi(token());
    token();  // max value
    // Exactly one whitespace byte separates the header from the pixels. Skipping more would
    // swallow pixel bytes that happen to equal a blank and shift every colour.
    ++pos;
    r.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(pos), ppm.end());
    if (r.rgb.size() < static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height) * 3)
        throw std::runtime_error("short PPM");
    return r;
}

}  // namespace renderer_test
