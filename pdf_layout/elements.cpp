#include "pdf_layout/elements.hpp"

namespace pdf_layout {

std::vector<ElementPtr> Element::split(double, double) { return {}; }

void Element::draw_on(Canvas& canvas, double x, double y) {
    canvas.save_state();
    canvas.translate(x, y);
    try {
        draw(canvas);
    } catch (...) {
        canvas.restore_state();
        throw;
    }
    canvas.restore_state();
}

ParagraphStyle body_text_style() {
    ParagraphStyle s;
    s.name = "BodyText";
    s.space_before = 6;
    return s;
}

ParagraphStyle heading1_style() {
    ParagraphStyle s;
    s.name = "Heading1";
    s.font_name = "Helvetica-Bold";
    s.font_size = 18;
    s.leading = 22;
    s.space_after = 6;
    return s;
}

ParagraphStyle heading2_style() {
    ParagraphStyle s;
    s.name = "Heading2";
    s.font_name = "Helvetica-Bold";
    s.font_size = 14;
    s.leading = 18;
    s.space_before = 12;
    s.space_after = 6;
    return s;
}

Size KeepTogether::wrap(double avail_width, double avail_height) {
    sizes_.clear();
    double h = 0, w = 0;
    for (size_t i = 0; i < elements_.size(); ++i) {
        const auto& e = elements_[i];
        if (i > 0) h += e->space_before();
        Size s = e->wrap(avail_width, avail_height);
        sizes_.push_back(s);
        h += s.height;
        if (i + 1 < elements_.size()) h += e->space_after();
        w = std::max(w, s.width);
    }
    return {w, h};
}

void KeepTogether::draw(Canvas& canvas) {
    // Stacked from the top of the box the last wrap measured.
    double total = 0;
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (i > 0) total += elements_[i]->space_before();
        total += sizes_.at(i).height;
        if (i + 1 < elements_.size()) total += elements_[i]->space_after();
    }
    double y = total;
    for (size_t i = 0; i < elements_.size(); ++i) {
        if (i > 0) y -= elements_[i]->space_before();
        y -= sizes_[i].height;
        elements_[i]->draw_on(canvas, 0, y);
        y -= elements_[i]->space_after();
    }
}

std::vector<ElementPtr> KeepTogether::split(double, double) { return elements_; }

double KeepTogether::space_before() const { return elements_.empty() ? 0 : elements_.front()->space_before(); }
double KeepTogether::space_after() const { return elements_.empty() ? 0 : elements_.back()->space_after(); }

}  // namespace pdf_layout
