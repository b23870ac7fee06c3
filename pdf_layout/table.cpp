#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "pdf_layout/elements.hpp"
#include "pdf_layout/errors.hpp"
#include "pdf_layout/fonts.hpp"

namespace pdf_layout {
namespace {

constexpr double kFuzz = 1e-6;

std::vector<std::string> split_lines(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t nl = s.find('\n', start);
        out.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

int resolve(int index, int count) { return index < 0 ? count + index : index; }

bool is_line(TableStyleCommand::Kind k) {
    using K = TableStyleCommand;
    return k == K::Grid || k == K::Box || k == K::InnerGrid || k == K::LineBelow || k == K::LineAbove;
}

}  // namespace

Table::Table(std::vector<std::vector<TableCell>> rows, std::vector<double> col_widths,
             std::vector<TableStyleCommand> style, HAlign h_align)
    : rows_(std::move(rows)), col_widths_(std::move(col_widths)), h_align_(h_align) {
    const int ncols = static_cast<int>(col_widths_.size());
    const int nrows = static_cast<int>(rows_.size());
    for (const auto& r : rows_) {
        if (static_cast<int>(r.size()) != ncols) throw LayoutError("table row has a different number of cells than columns");
    }
    styles_.assign(rows_.size(), std::vector<CellStyle>(col_widths_.size()));
    using K = TableStyleCommand;
    for (const auto& cmd : style) {
        const int c0 = resolve(cmd.col0, ncols), c1 = resolve(cmd.col1, ncols);
        const int r0 = resolve(cmd.row0, nrows), r1 = resolve(cmd.row1, nrows);
        if (is_line(cmd.kind)) {
            TableStyleCommand abs = cmd;
            abs.col0 = c0; abs.col1 = c1; abs.row0 = r0; abs.row1 = r1;
            lines_.push_back(abs);
            continue;
        }
        if (cmd.kind == K::Font && !cmd.text.empty() && !is_known_face(cmd.text))
            throw LayoutError("unknown font face in table style: " + cmd.text);
        for (int r = std::max(0, r0); r <= std::min(r1, nrows - 1); ++r) {
            for (int c = std::max(0, c0); c <= std::min(c1, ncols - 1); ++c) {
                CellStyle& cs = styles_[static_cast<size_t>(r)][static_cast<size_t>(c)];
                switch (cmd.kind) {
                    case K::Font:
                        cs.font_name = cmd.text;
                        if (cmd.number > 0) cs.font_size = cmd.number;
                        break;
                    case K::FontSize: cs.font_size = cmd.number; break;
                    case K::Leading: cs.leading = cmd.number; break;
                    case K::TextColor: cs.text_color = cmd.color; break;
                    case K::Align:
                        cs.align = cmd.text == "RIGHT" ? HAlign::Right : cmd.text == "CENTER" || cmd.text == "CENTRE" ? HAlign::Center : HAlign::Left;
                        break;
                    case K::VAlign:
                        cs.valign = cmd.text == "TOP" ? CellStyle::Top : cmd.text == "MIDDLE" ? CellStyle::Middle : CellStyle::Bottom;
                        break;
                    case K::LeftPadding: cs.left_padding = cmd.number; break;
                    case K::RightPadding: cs.right_padding = cmd.number; break;
                    case K::TopPadding: cs.top_padding = cmd.number; break;
                    case K::BottomPadding: cs.bottom_padding = cmd.number; break;
                    case K::Background: cs.background = cmd.color; break;
                    default: break;
                }
            }
        }
    }
}

Table::Table(std::vector<std::vector<TableCell>> rows, std::vector<double> col_widths,
             std::vector<std::vector<CellStyle>> styles, std::vector<TableStyleCommand> lines, HAlign h_align)
    : rows_(std::move(rows)), col_widths_(std::move(col_widths)), styles_(std::move(styles)), lines_(std::move(lines)),
      h_align_(h_align) {}

void Table::compute_rows(double avail_height) {
    row_heights_.clear();
    for (size_t r = 0; r < rows_.size(); ++r) {
        double h = 0;
        for (size_t c = 0; c < col_widths_.size(); ++c) {
            const CellStyle& cs = styles_[r][c];
            double content = 0;
            if (const auto* text = std::get_if<std::string>(&rows_[r][c])) {
                if (!text->empty()) content = static_cast<double>(split_lines(*text).size()) * cs.leading.value_or(1.2 * cs.font_size);
            } else if (const auto& el = std::get<ElementPtr>(rows_[r][c])) {
                content = el->wrap(col_widths_[c] - cs.left_padding - cs.right_padding, avail_height).height;
            }
            h = std::max(h, content + cs.top_padding + cs.bottom_padding);
        }
        row_heights_.push_back(h);
    }
}

Size Table::wrap(double, double avail_height) {
    compute_rows(avail_height);
    return {std::accumulate(col_widths_.begin(), col_widths_.end(), 0.0),
            std::accumulate(row_heights_.begin(), row_heights_.end(), 0.0)};
}

void Table::draw(Canvas& canvas) {
    if (row_heights_.size() != rows_.size()) compute_rows(1e9);
    const double total_h = std::accumulate(row_heights_.begin(), row_heights_.end(), 0.0);
    std::vector<double> row_top(rows_.size() + 1), col_x(col_widths_.size() + 1);
    row_top[0] = total_h;
    for (size_t r = 0; r < rows_.size(); ++r) row_top[r + 1] = row_top[r] - row_heights_[r];
    col_x[0] = 0;
    for (size_t c = 0; c < col_widths_.size(); ++c) col_x[c + 1] = col_x[c] + col_widths_[c];

    for (size_t r = 0; r < rows_.size(); ++r) {
        const double rowpos = row_top[r + 1], rowh = row_heights_[r];
        for (size_t c = 0; c < col_widths_.size(); ++c) {
            const CellStyle& cs = styles_[r][c];
            const double colpos = col_x[c], colw = col_widths_[c];
            if (cs.background) {
                canvas.save_state();
                canvas.set_fill_color(*cs.background);
                canvas.rect(colpos, rowpos, colw, rowh, true, false);
                canvas.restore_state();
            }
            if (const auto* text = std::get_if<std::string>(&rows_[r][c])) {
                if (text->empty()) continue;
                const auto lines = split_lines(*text);
                const double leading = cs.leading.value_or(1.2 * cs.font_size);
                const double n = static_cast<double>(lines.size());
                double y = 0;
                switch (cs.valign) {
                    case CellStyle::Bottom: y = rowpos + cs.bottom_padding + n * leading - cs.font_size; break;
                    case CellStyle::Top: y = rowpos + rowh - cs.top_padding - cs.font_size; break;
                    case CellStyle::Middle:
                        y = rowpos + (cs.bottom_padding + rowh - cs.top_padding + n * leading) / 2.0 - cs.font_size;
                        break;
                }
                canvas.save_state();
                canvas.set_font(cs.font_name, cs.font_size);
                canvas.set_fill_color(cs.text_color);
                for (const auto& line : lines) {
                    switch (cs.align) {
                        case HAlign::Left: canvas.draw_string(colpos + cs.left_padding, y, line); break;
                        case HAlign::Right: canvas.draw_right_string(colpos + colw - cs.right_padding, y, line); break;
                        case HAlign::Center:
                            canvas.draw_centred_string(colpos + (colw + cs.left_padding - cs.right_padding) / 2, y, line);
                            break;
                    }
                    y -= leading;
                }
                canvas.restore_state();
            } else if (const auto& el = std::get<ElementPtr>(rows_[r][c])) {
                const Size s = el->wrap(colw - cs.left_padding - cs.right_padding, rowh);
                double y = rowpos + cs.bottom_padding;
                if (cs.valign == CellStyle::Top) y = rowpos + rowh - cs.top_padding - s.height;
                else if (cs.valign == CellStyle::Middle) y = rowpos + (rowh - s.height + cs.bottom_padding - cs.top_padding) / 2;
                el->draw_on(canvas, colpos + cs.left_padding, y);
            }
        }
    }

    using K = TableStyleCommand;
    for (const auto& ln : lines_) {
        const int nr = static_cast<int>(rows_.size()), nc = static_cast<int>(col_widths_.size());
        const int r0 = std::max(0, ln.row0), r1 = std::min(nr - 1, ln.row1);
        const int c0 = std::max(0, ln.col0), c1 = std::min(nc - 1, ln.col1);
        if (r0 > r1 || c0 > c1) continue;
        canvas.save_state();
        canvas.set_stroke_color(ln.color);
        canvas.set_line_width(ln.number > 0 ? ln.number : 1);
        const double x0 = col_x[static_cast<size_t>(c0)], x1 = col_x[static_cast<size_t>(c1) + 1];
        const double yt = row_top[static_cast<size_t>(r0)], yb = row_top[static_cast<size_t>(r1) + 1];
        if (ln.kind == K::Box || ln.kind == K::Grid) canvas.rect(x0, yb, x1 - x0, yt - yb, false, true);
        if (ln.kind == K::InnerGrid || ln.kind == K::Grid) {
            for (int r = r0 + 1; r <= r1; ++r) canvas.line(x0, row_top[static_cast<size_t>(r)], x1, row_top[static_cast<size_t>(r)]);
            for (int c = c0 + 1; c <= c1; ++c) canvas.line(col_x[static_cast<size_t>(c)], yb, col_x[static_cast<size_t>(c)], yt);
        }
        if (ln.kind == K::LineBelow)
            for (int r = r0; r <= r1; ++r) canvas.line(x0, row_top[static_cast<size_t>(r) + 1], x1, row_top[static_cast<size_t>(r) + 1]);
        if (ln.kind == K::LineAbove)
            for (int r = r0; r <= r1; ++r) canvas.line(x0, row_top[static_cast<size_t>(r)], x1, row_top[static_cast<size_t>(r)]);
        canvas.restore_state();
    }
}

std::vector<ElementPtr> Table::split(double avail_width, double avail_height) {
    wrap(avail_width, avail_height);
    double h = 0;
    size_t fit = 0;
    for (double rh : row_heights_) {
        if (h + rh > avail_height + kFuzz) break;
        h += rh;
        ++fit;
    }
    if (fit == 0 || fit >= rows_.size()) return {};
    auto part = [&](size_t from, size_t to) {
        std::vector<std::vector<TableCell>> rows(rows_.begin() + static_cast<long>(from), rows_.begin() + static_cast<long>(to));
        std::vector<std::vector<CellStyle>> styles(styles_.begin() + static_cast<long>(from), styles_.begin() + static_cast<long>(to));
        std::vector<TableStyleCommand> lines;
        for (auto ln : lines_) {
            const int r0 = std::max(ln.row0, static_cast<int>(from)), r1 = std::min(ln.row1, static_cast<int>(to) - 1);
            if (r0 > r1) continue;
            ln.row0 = r0 - static_cast<int>(from);
            ln.row1 = r1 - static_cast<int>(from);
            lines.push_back(ln);
        }
        return std::shared_ptr<Table>(new Table(std::move(rows), col_widths_, std::move(styles), std::move(lines), h_align_));
    };
    return {part(0, fit), part(fit, rows_.size())};
}

}  // namespace pdf_layout
