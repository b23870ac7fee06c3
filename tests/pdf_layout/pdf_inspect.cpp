#include "tests/pdf_layout/pdf_inspect.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_util.hpp"

namespace pdf_inspect {
namespace {

std::string run(const std::vector<std::string>& argv) {
    auto r = obrinth_test::run_command(argv);
    if (r.exit_code != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
}

std::string unescape_html(std::string s) {
    const std::pair<const char*, const char*> ents[] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto& [from, to] : ents) {
        for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + 1)) s.replace(p, std::strlen(from), to);
    }
    return s;
}

}  // namespace

std::vector<Word> words(const std::filesystem::path& pdf) {
    const std::string html = run({"pdftotext", "-bbox", pdf.string(), "-"});
    std::vector<Word> out;
    int page = 0;
    std::istringstream in(html);
    std::string line;
    auto attr = [](const std::string& l, const std::string& name) {
        const size_t p = l.find(name + "=\"");
        if (p == std::string::npos) throw std::runtime_error("bad pdftotext line: " + l);
        return std::stod(l.substr(p + name.size() + 2));
    };
    while (std::getline(in, line)) {
        if (line.find("<page ") != std::string::npos) ++page;
        const size_t w = line.find("<word ");
        if (w == std::string::npos) continue;
        const size_t open_end = line.find('>', w), close = line.rfind("</word>");
        if (open_end == std::string::npos || close == std::string::npos) continue;
        out.push_back(Word{page, attr(line, "xMin"), attr(line, "yMin"), attr(line, "xMax"), attr(line, "yMax"),
                           unescape_html(line.substr(open_end + 1, close - open_end - 1))});
    }
    return out;
}

std::vector<Word> find(const std::vector<Word>& all, const std::string& text) {
    std::vector<Word> out;
    for (const auto& w : all)
        if (w.text == text) out.push_back(w);
    return out;
}

std::string pdfinfo(const std::filesystem::path& pdf) { return run({"pdfinfo", pdf.string()}); }

int page_count(const std::filesystem::path& pdf) {
    const std::string info = pdfinfo(pdf);
    const size_t p = info.find("Pages:");
    if (p == std::string::npos) throw std::runtime_error("no page count");
    return std::stoi(info.substr(p + 6));
}

std::string fonts(const std::filesystem::path& pdf) { return run({"pdffonts", pdf.string()}); }

std::vector<ImageInfo> images(const std::filesystem::path& pdf) {
    const std::string out = run({"pdfimages", "-list", pdf.string()});
    std::vector<ImageInfo> list;
    std::istringstream in(out);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        if (++n <= 2) continue;  // header lines
        std::istringstream ls(line);
        ImageInfo i;
        int num = 0;
        // page num type width height color comp bpc enc interp object ID ...
        std::string comp, bpc, enc, interp;
        ls >> i.page >> num >> i.type >> i.width >> i.height >> i.color >> comp >> bpc >> enc >> interp >> i.object;
        if (ls) list.push_back(i);
    }
    return list;
}

std::vector<Link> links(const std::filesystem::path& pdf) {
    const auto j = nlohmann::json::parse(run({"qpdf", "--json=1", "--json-key=pages", "--json-key=objects", pdf.string()}));
    const auto& objects = j.at("objects");
    auto deref = [&](const nlohmann::json& v) -> const nlohmann::json& {
        return v.is_string() ? objects.at(v.get<std::string>()) : v;
    };
    std::vector<Link> out;
    int page_no = 0;
    for (const auto& page : j.at("pages")) {
        ++page_no;
        const auto& po = objects.at(page.at("object").get<std::string>());
        if (!po.contains("/Annots")) continue;
        for (const auto& ref : deref(po.at("/Annots"))) {
            const auto& annot = deref(ref);
            if (annot.value("/Subtype", "") != "/Link") continue;
            Link l;
            l.page = page_no;
            const auto& r = annot.at("/Rect");
            l.x0 = r[0].get<double>();
            l.y0 = r[1].get<double>();
            l.x1 = r[2].get<double>();
            l.y1 = r[3].get<double>();
            l.uri = deref(annot.at("/A")).at("/URI").get<std::string>();
            out.push_back(l);
        }
    }
    return out;
}

bool qpdf_clean(const std::filesystem::path& pdf, std::string* report) {
    auto r = obrinth_test::run_command({"qpdf", "--check", pdf.string()});
    if (report) *report = r.out + r.err;
    return r.exit_code == 0 && r.out.find("WARNING") == std::string::npos && r.err.empty();
}

}  // namespace pdf_inspect
