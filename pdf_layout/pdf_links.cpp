#include "pdf_layout/pdf_links.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace pdf_layout::detail {
namespace {

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

QPDFObjectHandle annotation(const LinkAnnotation& l) {
    QPDFObjectHandle action = QPDFObjectHandle::newDictionary();
    action.replaceKey("/S", QPDFObjectHandle::newName("/URI"));
    action.replaceKey("/URI", QPDFObjectHandle::newString(l.target));
    QPDFObjectHandle annot = QPDFObjectHandle::newDictionary();
    annot.replaceKey("/Type", QPDFObjectHandle::newName("/Annot"));
    annot.replaceKey("/Subtype", QPDFObjectHandle::newName("/Link"));
    annot.replaceKey("/Rect", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{
                                  QPDFObjectHandle::newReal(l.x0, 2), QPDFObjectHandle::newReal(l.y0, 2),
                                  QPDFObjectHandle::newReal(l.x1, 2), QPDFObjectHandle::newReal(l.y1, 2)}));
    annot.replaceKey("/Border", QPDFObjectHandle::newArray(std::vector<QPDFObjectHandle>{
                                    QPDFObjectHandle::newInteger(0), QPDFObjectHandle::newInteger(0),
                                    QPDFObjectHandle::newInteger(0)}));
    annot.replaceKey("/A", action);
    return annot;
}

// Whole-file rewrite through qpdf: for files the byte copy does not handle.
void rewrite_whole(QPDF& pdf, std::FILE* out, const std::vector<LinkAnnotation>& links) {
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    for (const auto& l : links) {
        if (l.page < 0 || static_cast<size_t>(l.page) >= pages.size()) continue;
        QPDFObjectHandle page = pages[static_cast<size_t>(l.page)].getObjectHandle();
        QPDFObjectHandle annots = page.getKey("/Annots");
        if (!annots.isArray()) {
            annots = QPDFObjectHandle::newArray();
            page.replaceKey("/Annots", annots);
        }
        annots.appendItem(pdf.makeIndirectObject(annotation(l)));
    }
    QPDFWriter w(pdf);
    w.setOutputFile("PDF", out, false);
    w.setStreamDataMode(qpdf_s_preserve);
    w.setDeterministicID(true);
    w.write();
}

// The byte offset after "startxref" at the end of the file, or -1.
long long find_startxref(std::FILE* f, long long& file_size) {
    if (fseeko(f, 0, SEEK_END) != 0) return -1;
    file_size = ftello(f);
    const long long tail = std::min<long long>(file_size, 1024);
    std::string buf(static_cast<size_t>(tail), '\0');
    if (fseeko(f, file_size - tail, SEEK_SET) != 0 || std::fread(buf.data(), 1, buf.size(), f) != buf.size()) return -1;
    const size_t at = buf.rfind("startxref");
    if (at == std::string::npos) return -1;
    const char* p = buf.c_str() + at + 9;
    while (*p == ' ' || *p == '\r' || *p == '\n') ++p;
    char* end = nullptr;
    const long long value = std::strtoll(p, &end, 10);
    return end == p ? -1 : value;
}

class Output {
public:
    explicit Output(std::FILE* f) : f_(f) {}
    void write(const char* data, size_t n) {
        if (n > 0 && std::fwrite(data, 1, n, f_) != n) throw std::runtime_error("write failed");
        pos_ += static_cast<long long>(n);
    }
    void write(const std::string& s) { write(s.data(), s.size()); }
    void copy(std::FILE* in, long long from, long long to) {
        if (fseeko(in, from, SEEK_SET) != 0) throw std::runtime_error("seek failed");
        char buf[1 << 16];
        while (from < to) {
            const size_t want = static_cast<size_t>(std::min<long long>(to - from, sizeof buf));
            if (std::fread(buf, 1, want, in) != want) throw std::runtime_error("read failed");
            write(buf, want);
            from += static_cast<long long>(want);
        }
    }
    long long pos() const { return pos_; }

private:
    std::FILE* f_;
    long long pos_ = 0;
};

std::string object_text(QPDFObjGen og, const std::string& body) {
    return std::to_string(og.getObj()) + " " + std::to_string(og.getGen()) + " obj\n" + body + "\nendobj\n";
}

// The copy; false (nothing written) when the file is not of the expected shape.
bool copy_with_links(QPDF& pdf, const std::filesystem::path& in_path, std::FILE* out,
                     const std::vector<LinkAnnotation>& links, const std::set<int>& tidy_pages) {
    if (pdf.anyWarnings()) return false;  // damaged: qpdf rebuilt its view of the file
    QPDFObjectHandle trailer = pdf.getTrailer();
    if (trailer.hasKey("/Prev") || trailer.hasKey("/XRefStm") || trailer.hasKey("/Encrypt")) return false;
    const int size = trailer.getKey("/Size").isInteger() ? trailer.getKey("/Size").getIntValueAsInt() : -1;
    if (size <= 0) return false;

    File in(std::fopen(in_path.c_str(), "rb"));
    if (!in) throw std::runtime_error("cannot open " + in_path.string());
    long long file_size = 0;
    const long long xref_at = find_startxref(in.get(), file_size);
    if (xref_at <= 0 || xref_at > file_size) return false;

    // Objects in file order, each running to the next one (the last to the xref table).
    std::vector<std::pair<long long, QPDFObjGen>> objects;
    for (const auto& [og, entry] : pdf.getXRefTable()) {
        if (entry.getType() != 1) return false;  // compressed objects: not a plain file
        if (og.getObj() >= size) return false;
        objects.emplace_back(entry.getOffset(), og);
    }
    if (objects.empty()) return false;
    std::sort(objects.begin(), objects.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < objects.size(); ++i) {
        const long long end = i + 1 < objects.size() ? objects[i + 1].first : xref_at;
        if (objects[i].first <= 0 || end <= objects[i].first) return false;
    }

    // The changed objects, by object number.
    std::map<int, std::string> replaced;
    std::map<int, std::vector<int>> annots_of_page;  // page index -> annotation object numbers
    // The page objects, from the one flat page list the writer makes (reading every page
    // through the page tree would hold all of them).
    QPDFObjectHandle tree = pdf.getRoot().getKey("/Pages");
    if (!tree.isDictionary()) return false;
    QPDFObjectHandle kids = tree.getKey("/Kids"), count = tree.getKey("/Count");
    if (!kids.isArray() || !count.isInteger() || count.getIntValue() != kids.getArrayNItems()) return false;
    const int page_count = kids.getArrayNItems();
    auto page_at = [&](int index) { return kids.getArrayItem(index); };
    int next_number = size;
    for (const auto& l : links) {
        if (l.page < 0 || l.page >= page_count) continue;
        annots_of_page[l.page].push_back(next_number++);
    }
    std::set<int> touched(tidy_pages);
    for (const auto& [page, numbers] : annots_of_page) touched.insert(page);
    for (int index : touched) {
        if (index < 0 || index >= page_count) continue;
        QPDFObjectHandle page = page_at(index);
        if (!page.isIndirect() || !page.isDictionary() || !page.getKey("/Type").isNameAndEquals("/Page") ||
            page.hasKey("/Annots"))
            return false;
        std::string body = page.unparseResolved();
        if (body.size() < 2 || body.compare(body.size() - 2, 2, ">>") != 0) return false;
        auto numbers = annots_of_page.find(index);
        if (numbers != annots_of_page.end()) {
            body.resize(body.size() - 2);
            body += "/Annots [";
            for (int n : numbers->second) body += " " + std::to_string(n) + " 0 R";
            body += " ] >>";
        }
        replaced[page.getObjectID()] = object_text(page.getObjGen(), body);
        // Parsing the resources keeps one entry per name; writing them back drops the repeats.
        QPDFObjectHandle resources = page.getKey("/Resources");
        if (resources.isIndirect()) replaced[resources.getObjectID()] = object_text(resources.getObjGen(), resources.unparseResolved());
        if (resources.isDictionary()) {
            QPDFObjectHandle xobjects = resources.getKey("/XObject");
            if (xobjects.isIndirect()) replaced[xobjects.getObjectID()] = object_text(xobjects.getObjGen(), xobjects.unparseResolved());
        }
    }

    Output o(out);
    o.copy(in.get(), 0, objects.front().first);
    std::vector<long long> offsets(static_cast<size_t>(next_number), -1);
    std::vector<int> generations(static_cast<size_t>(next_number), 0);
    for (size_t i = 0; i < objects.size(); ++i) {
        const auto [offset, og] = objects[i];
        offsets[static_cast<size_t>(og.getObj())] = o.pos();
        generations[static_cast<size_t>(og.getObj())] = og.getGen();
        if (auto r = replaced.find(og.getObj()); r != replaced.end()) {
            o.write(r->second);
        } else {
            o.copy(in.get(), offset, i + 1 < objects.size() ? objects[i + 1].first : xref_at);
        }
    }
    int number = size;
    for (const auto& l : links) {
        if (l.page < 0 || l.page >= page_count) continue;
        offsets[static_cast<size_t>(number)] = o.pos();
        o.write(object_text(QPDFObjGen(number, 0), annotation(l).unparse()));
        ++number;
    }

    const long long xref = o.pos();
    o.write("xref\n0 " + std::to_string(next_number) + "\n");
    char entry[32];
    for (size_t n = 0; n < offsets.size(); ++n) {
        if (offsets[n] < 0) {
            std::snprintf(entry, sizeof entry, "%010d %05d f \n", 0, n == 0 ? 65535 : 0);
        } else {
            std::snprintf(entry, sizeof entry, "%010lld %05d n \n", offsets[n], generations[n]);
        }
        o.write(entry, 20);
    }
    QPDFObjectHandle new_trailer = trailer.shallowCopy();
    new_trailer.replaceKey("/Size", QPDFObjectHandle::newInteger(next_number));
    o.write("trailer\n" + new_trailer.unparse() + "\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    return true;
}

}  // namespace

void add_links(const std::filesystem::path& in, std::FILE* out, const std::vector<LinkAnnotation>& links,
               const std::set<int>& tidy_pages) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(in.string().c_str());
    if (!copy_with_links(pdf, in, out, links, tidy_pages)) {
        // Nothing was written by the copy: start the output over with the whole rewrite.
        if (fseeko(out, 0, SEEK_SET) != 0) throw std::runtime_error("seek failed");
        rewrite_whole(pdf, out, links);
    }
}

}  // namespace pdf_layout::detail
