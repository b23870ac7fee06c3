#include "pdf_layout/pdf_links.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

namespace pdf_layout::detail {

void add_links(const std::filesystem::path& in, const std::filesystem::path& out,
               const std::vector<LinkAnnotation>& links) {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(in.string().c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    for (const auto& l : links) {
        if (l.page < 0 || static_cast<size_t>(l.page) >= pages.size()) continue;
        QPDFObjectHandle page = pages[static_cast<size_t>(l.page)].getObjectHandle();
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
        QPDFObjectHandle annots = page.getKey("/Annots");
        if (!annots.isArray()) {
            annots = QPDFObjectHandle::newArray();
            page.replaceKey("/Annots", annots);
        }
        annots.appendItem(pdf.makeIndirectObject(annot));
    }
    QPDFWriter w(pdf, out.string().c_str());
    w.setStreamDataMode(qpdf_s_preserve);
    w.setDeterministicID(true);
    w.write();
}

}  // namespace pdf_layout::detail
