#include "files/plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "system/errors.hpp"

#ifndef SIMHOST_NO_PLOT
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <png.h>
#include <zlib.h>
#endif

namespace simhost {

plot_format plot_format_of(const std::filesystem::path &path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".svg") return plot_format::svg;
    if (ext == ".png") return plot_format::png;
    if (ext == ".pdf") return plot_format::pdf;
    throw input_error("--plot " + path.string() + ": the plot file must end in .svg, .png or .pdf");
}

std::vector<size_t> same_lines(const std::vector<const std::vector<double> *> &lines) {
    std::vector<size_t> first(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        first[i] = i;
        for (size_t j = 0; j < i; ++j)
            if (first[j] == j && lines[j]->size() == lines[i]->size() &&
                std::memcmp(lines[j]->data(), lines[i]->data(), lines[i]->size() * sizeof(double)) == 0) {
                first[i] = j;
                break;
            }
    }
    return first;
}

namespace {

// The square of how far (x, y) is from the segment from (ax, ay) to (bx, by).
double segment_distance2(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    double u = length2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / length2 : 0;
    u = std::clamp(u, 0.0, 1.0);
    const double ex = x - (ax + u * dx), ey = y - (ay + u * dy);
    return ex * ex + ey * ey;
}

}  // namespace

std::vector<size_t> drawn_points(const std::vector<double> &x, const std::vector<double> &y, double tolerance) {
    const size_t n = std::min(x.size(), y.size());
    // Each pixel column's first, lowest, highest and last point, in order.
    std::vector<size_t> column;
    for (size_t i = 0; i < n;) {
        const double at = std::floor(x[i]);
        size_t end = i + 1, low = i, high = i;
        for (; end < n && std::floor(x[end]) == at; ++end) {
            if (y[end] < y[low]) low = end;
            if (y[end] > y[high]) high = end;
        }
        size_t kept[4] = {i, low, high, end - 1};
        std::sort(std::begin(kept), std::end(kept));
        for (const size_t k : kept)
            if (column.empty() || column.back() != k) column.push_back(k);
        i = end;
    }
    if (column.size() <= 2) return column;
    // Of those, the ones that stand off the segment between the points kept
    // on either side (halving each stretch at its farthest point).
    std::vector<char> keep(column.size(), 0);
    keep.front() = keep.back() = 1;
    std::vector<std::pair<size_t, size_t>> stretches{{0, column.size() - 1}};
    while (!stretches.empty()) {
        const auto [a, b] = stretches.back();
        stretches.pop_back();
        double farthest = tolerance * tolerance;
        size_t at = a;
        for (size_t k = a + 1; k < b; ++k) {
            const double d = segment_distance2(x[column[k]], y[column[k]], x[column[a]], y[column[a]], x[column[b]],
                                              y[column[b]]);
            if (d > farthest) farthest = d, at = k;
        }
        if (at == a) continue;
        keep[at] = 1;
        stretches.push_back({a, at});
        stretches.push_back({at, b});
    }
    std::vector<size_t> drawn;
    for (size_t k = 0; k < column.size(); ++k)
        if (keep[k]) drawn.push_back(column[k]);
    return drawn;
}

#ifdef SIMHOST_NO_PLOT
void draw_plot(std::ostream &, plot_format, const plot_figure &) {
    throw host_error("this simrun was built without plotting (SIM_HOST_PLOT=OFF)");
}
void draw_bar_chart(std::ostream &, plot_format, const bar_chart &) {
    throw host_error("this simrun was built without plotting (SIM_HOST_PLOT=OFF)");
}
#else
namespace {

constexpr double left = 100, top = 70, bottom = 60;
constexpr double narrowest_right = 170, widest_right = 420;
constexpr double panel_gap = 42;

// Element colours: a sequential scale from dark violet to yellow-green, so
// that the order of the elements shows.
constexpr double palette[][3] = {
    {0x44 / 255.0, 0x01 / 255.0, 0x54 / 255.0}, {0x46 / 255.0, 0x32 / 255.0, 0x7e / 255.0},
    {0x36 / 255.0, 0x5c / 255.0, 0x8d / 255.0}, {0x27 / 255.0, 0x7f / 255.0, 0x8e / 255.0},
    {0x1f / 255.0, 0xa1 / 255.0, 0x87 / 255.0}, {0x4a / 255.0, 0xc1 / 255.0, 0x6d / 255.0},
    {0x9f / 255.0, 0xd9 / 255.0, 0x38 / 255.0}, {0xd0 / 255.0, 0xc4 / 255.0, 0x1b / 255.0},
};

struct range {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
    void take(double v) {
        if (!std::isfinite(v)) return;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    // A range that can be drawn: not empty, not a single value.
    void settle(bool pad) {
        if (!(low <= high)) low = 0, high = 1;
        if (low == high) {
            const double d = low == 0 ? 1.0 : std::fabs(low) * 0.1;
            low -= d, high += d;
        } else if (pad) {
            const double d = (high - low) * 0.05;
            low -= d, high += d;
        }
    }
};

// A step of 1, 2 or 5 times a power of ten that gives about `count` ticks.
double tick_step(const range &r, int count) {
    const double raw = (r.high - r.low) / count;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / power;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

std::string tick_text(double v, double step) {
    char buffer[40];
    if (std::fabs(v) < step * 1e-9) v = 0;
    const double a = std::fabs(v);
    if (a >= 1e6 && step >= 1e4) std::snprintf(buffer, sizeof buffer, "%gM", v / 1e6);
    else if (a >= 1e4 && step >= 10) std::snprintf(buffer, sizeof buffer, "%gk", v / 1e3);
    else std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

void text_at(cairo_t *cr, const std::string &text, double x, double y, double align_x, double align_y) {
    cairo_text_extents_t ext;
    cairo_text_extents(cr, text.c_str(), &ext);
    cairo_move_to(cr, x - ext.x_bearing - ext.width * align_x, y - ext.y_bearing - ext.height * align_y);
    cairo_show_text(cr, text.c_str());
}

// A legend entry in lines of at most 12 characters (the legend column is
// narrow), the first at `y`.
void wrapped_legend(cairo_t *cr, const std::string &text, double x, double y) {
    std::string line;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find(' ', begin);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(begin, end - begin);
        if (!line.empty() && line.size() + 1 + word.size() > 12) {
            text_at(cr, line, x, y, 0.0, 0.5);
            y += 16;
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        begin = end + 1;
    }
    if (!line.empty()) text_at(cr, line, x, y, 0.0, 0.5);
}

cairo_status_t write_to_stream(void *closure, const unsigned char *data, unsigned int length) {
    auto *out = static_cast<std::ostream *>(closure);
    out->write(reinterpret_cast<const char *>(data), length);
    return *out ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// Scenario colours: distinct hues that stay apart for most colour-blind
// readers (blue, orange, green, vermilion, purple, sky, yellow, black).
constexpr double categories[][3] = {
    {0x00 / 255.0, 0x72 / 255.0, 0xb2 / 255.0}, {0xe6 / 255.0, 0x9f / 255.0, 0x00 / 255.0},
    {0x00 / 255.0, 0x9e / 255.0, 0x73 / 255.0}, {0xd5 / 255.0, 0x5e / 255.0, 0x00 / 255.0},
    {0xcc / 255.0, 0x79 / 255.0, 0xa7 / 255.0}, {0x56 / 255.0, 0xb4 / 255.0, 0xe9 / 255.0},
    {0xb8 / 255.0, 0xa4 / 255.0, 0x00 / 255.0}, {0x00 / 255.0, 0x00 / 255.0, 0x00 / 255.0},
};

const double *colour_of(const plot_figure &f, int colour, size_t position) {
    static constexpr double grey[3] = {0.35, 0.35, 0.35};
    if (colour == -2) return grey;
    const size_t i = colour < 0 ? position : static_cast<size_t>(colour);
    return f.palette == plot_palette::categorical ? categories[i % std::size(categories)] : palette[i % std::size(palette)];
}

void set_dash(cairo_t *cr, int dash) {
    static const std::vector<std::vector<double>> patterns = {
        {}, {7, 4}, {2, 3}, {9, 3, 2, 3}, {14, 5}, {4, 2, 4, 6}, {1, 5}, {9, 3, 2, 3, 2, 3},
    };
    const std::vector<double> &p = patterns[static_cast<size_t>(std::max(0, dash)) % patterns.size()];
    cairo_set_dash(cr, p.data(), static_cast<int>(p.size()), 0);
}

// The value axis's grid lines across the panel and their tick labels, at
// every multiple of `step` within `r`; `label` gives a tick's text.
template <class Y, class Label>
void value_grid(cairo_t *cr, double plot_w, const range &r, double step, const Y &vy, const Label &label) {
    cairo_set_line_width(cr, 1);
    cairo_set_font_size(cr, 12);
    for (double v = std::ceil(r.low / step) * step; v <= r.high; v += step) {
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, left, std::round(vy(v)) + 0.5);
        cairo_line_to(cr, left + plot_w, std::round(vy(v)) + 0.5);
        cairo_stroke(cr);
        cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
        text_at(cr, label(v), left - 8, vy(v), 1.0, 0.5);
    }
}

// A panel's frame (in the colour set), its heading above it and its axis
// label turned along its left side.
void frame_panel(cairo_t *cr, double y0, double plot_w, double panel_height, const std::string &heading,
                 const std::string &axis_label) {
    cairo_rectangle(cr, left + 0.5, y0 + 0.5, plot_w - 1, panel_height - 1);
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 14);
    text_at(cr, heading, left, y0 - 8, 0.0, 1.0);
    cairo_save(cr);
    cairo_translate(cr, 24, y0 + panel_height / 2);
    cairo_rotate(cr, -M_PI / 2);
    cairo_set_font_size(cr, 13);
    text_at(cr, axis_label, 0, 0, 0.5, 0.5);
    cairo_restore(cr);
}

constexpr double point_colour[3] = {0.80, 0.15, 0.10};
constexpr double mark_colour[3] = {0.55, 0.10, 0.10};
constexpr int mark_dash = 1;

void point_mark(cairo_t *cr, double x, double y) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x, y, 3.2, 0, 2 * M_PI);
}

template <class X, class Y>
void draw_points(cairo_t *cr, const plot_panel &panel, const X &tx, const Y &vy) {
    if (panel.point_values.empty()) return;
    cairo_set_source_rgb(cr, point_colour[0], point_colour[1], point_colour[2]);
    for (size_t i = 0; i < panel.point_values.size() && i < panel.point_times.size(); ++i)
        if (std::isfinite(panel.point_values[i])) point_mark(cr, tx(panel.point_times[i]), vy(panel.point_values[i]));
    cairo_fill(cr);
}

// Points `begin` to `end` − 1 of a line, in pixels.
struct stretch {
    std::vector<double> x, y;
};
template <class X, class Y>
stretch stretch_of(const std::vector<double> &time, const std::vector<double> &values, size_t begin, size_t end,
                   const X &tx, const Y &vy) {
    stretch s;
    s.x.reserve(end - begin);
    s.y.reserve(end - begin);
    for (size_t k = begin; k < end; ++k) {
        s.x.push_back(tx(time[k]));
        s.y.push_back(vy(values[k]));
    }
    return s;
}

// A panel on a logarithmic axis: its values as log10, NaN where a value is
// not above zero, so that the linear drawing below leaves them out.
struct log_panel {
    plot_panel panel;
    std::vector<std::vector<double>> storage;
};

log_panel logarithmic(const plot_panel &original) {
    log_panel out{original, {}};
    auto log_of = [&](const std::vector<double> &v) {
        std::vector<double> l(v.size());
        for (size_t i = 0; i < v.size(); ++i) l[i] = v[i] > 0 ? std::log10(v[i]) : std::nan("");
        return l;
    };
    out.storage.reserve(original.lines.size() + 2 * original.bands.size());
    for (size_t i = 0; i < original.lines.size(); ++i) {
        out.storage.push_back(log_of(*original.lines[i]));
        out.panel.lines[i] = &out.storage.back();
    }
    for (size_t i = 0; i < original.bands.size(); ++i) {
        out.storage.push_back(log_of(*original.bands[i].low));
        out.panel.bands[i].low = &out.storage.back();
        out.storage.push_back(log_of(*original.bands[i].high));
        out.panel.bands[i].high = &out.storage.back();
    }
    out.panel.point_values = log_of(original.point_values);
    return out;
}

void draw(cairo_t *cr, const plot_figure &f, double height) {
    const double width = f.width;
    const double panel_height = f.panel_height;
    std::vector<log_panel> logs;
    if (f.log_scale)
        for (const plot_panel &p : f.panels) logs.push_back(logarithmic(p));
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    // The legend's column is as wide as its longest name needs, within bounds.
    double right = narrowest_right;
    cairo_set_font_size(cr, 13);
    for (const std::string &name : f.legend) {
        cairo_text_extents_t ext;
        cairo_text_extents(cr, name.c_str(), &ext);
        right = std::clamp(ext.x_advance + 62 + 16, right, widest_right);
    }

    const double plot_w = width - left - right;
    range tr;
    for (const double t : *f.time) tr.take(t);
    tr.settle(false);
    const double tstep = tick_step(tr, 8);
    auto tx = [&](double t) { return left + (t - tr.low) / (tr.high - tr.low) * plot_w; };

    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 20);
    text_at(cr, f.title, width / 2, 28, 0.5, 0.5);

    for (size_t p = 0; p < f.panels.size(); ++p) {
        const plot_panel &panel = f.log_scale ? logs[p].panel : f.panels[p];
        const double y0 = top + p * (panel_height + panel_gap);
        range vr;
        for (const auto *line : panel.lines)
            for (const double v : *line) vr.take(v);
        for (const plot_band &b : panel.bands)
            for (const auto *edge : {b.low, b.high})
                for (const double v : *edge) vr.take(v);
        for (const double v : panel.point_values) vr.take(v);
        vr.settle(true);
        // On a logarithmic axis the ticks are whole powers of ten.
        const double vstep = f.log_scale ? std::max(1.0, std::round(tick_step(vr, 5))) : tick_step(vr, 5);
        auto vy = [&](double v) { return y0 + panel_height - (v - vr.low) / (vr.high - vr.low) * panel_height; };

        // Grid and ticks.
        value_grid(cr, plot_w, vr, vstep, vy, [&](double v) {
            return f.log_scale ? tick_text(std::pow(10.0, v), std::pow(10.0, v)) : tick_text(v, vstep);
        });
        for (double t = std::ceil(tr.low / tstep) * tstep; t <= tr.high + tstep * 1e-9; t += tstep) {
            cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
            cairo_move_to(cr, std::round(tx(t)) + 0.5, y0);
            cairo_line_to(cr, std::round(tx(t)) + 0.5, y0 + panel_height);
            cairo_stroke(cr);
            if (p + 1 == f.panels.size()) {
                cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
                text_at(cr, tick_text(t, tstep), tx(t), y0 + panel_height + 8, 0.5, 0.0);
            }
        }

        // The lines, broken where a value is not finite.
        cairo_save(cr);
        cairo_rectangle(cr, left, y0, plot_w, panel_height);
        cairo_clip(cr);
        for (const double t : f.marks) {
            cairo_set_source_rgb(cr, mark_colour[0], mark_colour[1], mark_colour[2]);
            cairo_set_line_width(cr, 1.2);
            set_dash(cr, mark_dash);
            cairo_move_to(cr, std::round(tx(t)) + 0.5, y0);
            cairo_line_to(cr, std::round(tx(t)) + 0.5, y0 + panel_height);
            cairo_stroke(cr);
            set_dash(cr, 0);
        }
        // Bands: filled between their edges, one stretch per run of finite
        // values.
        for (const plot_band &b : panel.bands) {
            const double *c = colour_of(f, b.colour, 0);
            cairo_set_source_rgba(cr, c[0], c[1], c[2], b.opacity);
            const size_t n = std::min({b.low->size(), b.high->size(), f.time->size()});
            for (size_t i = 0; i < n;) {
                auto finite = [&](size_t k) { return std::isfinite((*b.low)[k]) && std::isfinite((*b.high)[k]); };
                if (!finite(i)) {
                    ++i;
                    continue;
                }
                size_t end = i;
                while (end < n && finite(end)) ++end;
                const stretch low = stretch_of(*f.time, *b.low, i, end, tx, vy);
                const stretch high = stretch_of(*f.time, *b.high, i, end, tx, vy);
                bool first = true;
                for (const size_t k : drawn_points(low.x, low.y)) {
                    if (first) cairo_move_to(cr, low.x[k], low.y[k]);
                    else cairo_line_to(cr, low.x[k], low.y[k]);
                    first = false;
                }
                const std::vector<size_t> back = drawn_points(high.x, high.y);
                for (size_t k = back.size(); k-- > 0;) cairo_line_to(cr, high.x[back[k]], high.y[back[k]]);
                cairo_close_path(cr);
                cairo_fill(cr);
                i = end;
            }
        }
        cairo_set_line_width(cr, 1.6);
        cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
        for (size_t l = 0; l < panel.lines.size(); ++l) {
            const line_style style = l < panel.styles.size() ? panel.styles[l] : line_style{};
            const double *c = colour_of(f, style.colour, l);
            cairo_set_source_rgb(cr, c[0], c[1], c[2]);
            set_dash(cr, style.dash);
            const std::vector<double> &values = *panel.lines[l];
            const size_t n = std::min(values.size(), f.time->size());
            for (size_t i = 0; i < n;) {
                if (!std::isfinite(values[i])) {
                    ++i;
                    continue;
                }
                size_t end = i;
                while (end < n && std::isfinite(values[end])) ++end;
                const stretch line = stretch_of(*f.time, values, i, end, tx, vy);
                bool first = true;
                for (const size_t k : drawn_points(line.x, line.y)) {
                    if (first) cairo_move_to(cr, line.x[k], line.y[k]);
                    else cairo_line_to(cr, line.x[k], line.y[k]);
                    first = false;
                }
                i = end;
            }
            cairo_stroke(cr);
        }
        set_dash(cr, 0);
        draw_points(cr, panel, tx, vy);
        cairo_restore(cr);

        // Frame, heading and the axis label.
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        cairo_set_line_width(cr, 1);
        frame_panel(cr, y0, plot_w, panel_height, panel.heading, panel.axis_label);
    }

    // The time axis label under the last panel, the legend at the right.
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 13);
    text_at(cr, f.time_label, left + plot_w / 2, height - 18, 0.5, 1.0);
    cairo_set_font_size(cr, 13);
    text_at(cr, f.legend_title, width - right + 24, top, 0.0, 0.0);
    for (size_t l = 0; l < f.legend.size(); ++l) {
        const double y = top + 30 + 22 * l;
        const line_style style = l < f.legend_styles.size() ? f.legend_styles[l] : line_style{};
        if (style.colour == legend_heading) {
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            text_at(cr, f.legend[l], width - right + 24, y + 4, 0.0, 0.5);
            continue;
        }
        const double *c = colour_of(f, style.colour, l);
        cairo_set_source_rgb(cr, c[0], c[1], c[2]);
        cairo_set_line_width(cr, style.dash == 0 ? 3 : 2);
        set_dash(cr, style.dash);
        cairo_move_to(cr, width - right + 24, y);
        cairo_line_to(cr, width - right + 54, y);
        cairo_stroke(cr);
        set_dash(cr, 0);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text_at(cr, f.legend[l], width - right + 62, y, 0.0, 0.5);
    }
    if (std::any_of(f.panels.begin(), f.panels.end(), [](const plot_panel &p) { return !p.point_values.empty(); })) {
        const double y = top + 30 + 22 * f.legend.size();
        cairo_set_source_rgb(cr, point_colour[0], point_colour[1], point_colour[2]);
        point_mark(cr, width - right + 39, y);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text_at(cr, f.points_legend, width - right + 62, y, 0.0, 0.5);
    }
    if (!f.marks.empty()) {
        const bool points =
            std::any_of(f.panels.begin(), f.panels.end(), [](const plot_panel &p) { return !p.point_values.empty(); });
        const double y = top + 30 + 22 * (f.legend.size() + (points ? 1 : 0)) + 4;
        cairo_set_source_rgb(cr, mark_colour[0], mark_colour[1], mark_colour[2]);
        cairo_set_line_width(cr, 1.2);
        set_dash(cr, mark_dash);
        cairo_move_to(cr, width - right + 39, y - 9);
        cairo_line_to(cr, width - right + 39, y + 9);
        cairo_stroke(cr);
        set_dash(cr, 0);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        wrapped_legend(cr, f.marks_legend, width - right + 62, y);
    }
}


// Draws with `paint` on a surface of `width` × `height` and writes it to `out`.
// Cairo numbers the surfaces that a process makes and names an SVG's
// drawing group after its own ("surface6" for a process's sixth): the group
// is named surface1 whatever came before, so that a figure is the same bytes
// in every process, whether it is the first that process draws or not.
void write_svg(std::ostream &out, std::string text) {
    const std::string group = "<g id=\"surface";
    if (const size_t at = text.find(group); at != std::string::npos) {
        const size_t digits = at + group.size();
        size_t end = digits;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > digits && end < text.size() && text[end] == '"') text.replace(digits, end - digits, "1");
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// PNG: the picture (opaque, white under everything) as 8-bit RGB, its rows
// unfiltered and compressed at zlib's fastest level. Plots are mostly runs
// of background between thin lines, which that compresses within a tenth
// of the slower levels and adaptive filters, in about half their time (see
// docs/performance.md). False when libpng fails or the stream cannot be
// written.
void png_write_stream(png_structp png, png_bytep data, size_t length) {
    auto *out = static_cast<std::ostream *>(png_get_io_ptr(png));
    out->write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(length));
    if (!*out) png_error(png, "cannot write the plot");
}
void png_flush_stream(png_structp) {}
void png_quiet(png_structp, png_const_charp) {}
void png_failed(png_structp png, png_const_charp) { png_longjmp(png, 1); }

bool write_png(std::ostream &out, cairo_surface_t *surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    unsigned char *pixels = cairo_image_surface_get_data(surface);
    if (pixels == nullptr || width <= 0 || height <= 0) return false;
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int r = 0; r < height; ++r) rows[static_cast<size_t>(r)] = pixels + static_cast<size_t>(r) * stride;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_failed, png_quiet);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, png_write_stream, png_flush_stream);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_rows(png, info, rows.data());
    // Cairo's RGB24 pixels are 32-bit words 0x00RRGGBB in the machine's
    // byte order: libpng drops the unused byte (and swaps to RGB on a
    // little-endian machine) as it writes.
    const uint32_t one = 1;
    const bool little_endian = *reinterpret_cast<const unsigned char *>(&one) == 1;
    png_write_png(png, info,
                  little_endian ? PNG_TRANSFORM_BGR | PNG_TRANSFORM_STRIP_FILLER_AFTER
                                : PNG_TRANSFORM_STRIP_FILLER_BEFORE,
                  nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// A vector surface's text, written whole once the surface is finished.
cairo_surface_t *vector_surface(plot_format format, std::ostringstream &text, double width, double height) {
    if (format == plot_format::svg) return cairo_svg_surface_create_for_stream(write_to_stream, &text, width, height);
    cairo_surface_t *pdf = cairo_pdf_surface_create_for_stream(write_to_stream, &text, width, height);
    // No creation or modification time, so that a figure is the same bytes
    // whenever it is drawn.
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATE_DATE, "");
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_MOD_DATE, "");
    cairo_pdf_surface_set_metadata(pdf, CAIRO_PDF_METADATA_CREATOR, "simrun");
    return pdf;
}

struct surface_deleter {
    void operator()(cairo_surface_t *s) const { cairo_surface_destroy(s); }
};
struct context_deleter {
    void operator()(cairo_t *cr) const { cairo_destroy(cr); }
};

template <class Paint>
void render(std::ostream &out, plot_format format, double width, double height, const Paint &paint) {
    std::ostringstream text;
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    {
        // Owned here, so that a throw from `paint` leaks neither.
        std::unique_ptr<cairo_surface_t, surface_deleter> surface(
            format == plot_format::png
                ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(width), static_cast<int>(height))
                : vector_surface(format, text, width, height));
        {
            std::unique_ptr<cairo_t, context_deleter> cr(cairo_create(surface.get()));
            paint(cr.get());
            status = cairo_status(cr.get());
        }
        if (status == CAIRO_STATUS_SUCCESS && format == plot_format::png && !write_png(out, surface.get()))
            status = CAIRO_STATUS_WRITE_ERROR;
        cairo_surface_finish(surface.get());
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
    }
    // Cairo keeps its font caches until told; nothing of it is in use now.
    cairo_debug_reset_static_data();
    if (status == CAIRO_STATUS_SUCCESS && format == plot_format::svg) write_svg(out, std::move(text).str());
    if (status == CAIRO_STATUS_SUCCESS && format == plot_format::pdf) {
        const std::string pdf = std::move(text).str();
        out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    }
    if (status == CAIRO_STATUS_SUCCESS && !out) status = CAIRO_STATUS_WRITE_ERROR;
    if (status != CAIRO_STATUS_SUCCESS)
        throw host_error(std::string("cannot draw the plot: ") + cairo_status_to_string(status));
}

// Bar charts keep the plots' size.
constexpr double width = 1100, panel_height = 190;

void draw_bars(cairo_t *cr, const bar_chart &chart, double height) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    const double right = narrowest_right, plot_w = width - left - right;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 20);
    text_at(cr, chart.title, width / 2, 28, 0.5, 0.5);
    const size_t series = chart.series_names.size();
    for (size_t p = 0; p < chart.panels.size(); ++p) {
        const bar_panel &panel = chart.panels[p];
        const double y0 = top + p * (panel_height + panel_gap + 24);
        range vr;
        vr.take(0);
        vr.take(1);
        for (const auto *table : {&panel.values, &panel.lows, &panel.highs})
            for (const auto &row : *table)
                for (const double v : row) vr.take(v);
        vr.settle(true);
        const double vstep = tick_step(vr, 5);
        auto vy = [&](double v) { return y0 + panel_height - (v - vr.low) / (vr.high - vr.low) * panel_height; };
        value_grid(cr, plot_w, vr, vstep, vy, [&](double v) { return tick_text(v, vstep); });
        const size_t n = panel.categories.size();
        const double group = n == 0 ? plot_w : plot_w / static_cast<double>(n);
        const double bar = std::min(60.0, group * 0.7 / static_cast<double>(std::max<size_t>(1, series)));
        for (size_t c = 0; c < n; ++c) {
            const double gx = left + group * (static_cast<double>(c) + 0.5);
            for (size_t s = 0; s < series && s < panel.values[c].size(); ++s) {
                const double x = gx - bar * static_cast<double>(series) / 2 + bar * static_cast<double>(s);
                const double v = panel.values[c][s];
                const auto &colour = categories[s % std::size(categories)];
                if (std::isfinite(v)) {
                    cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
                    cairo_rectangle(cr, x + 2, std::min(vy(v), vy(0)), bar - 4, std::fabs(vy(v) - vy(0)));
                    cairo_fill(cr);
                }
                if (c < panel.lows.size() && c < panel.highs.size() && std::isfinite(panel.lows[c][s]) &&
                    std::isfinite(panel.highs[c][s])) {
                    const double mid = x + bar / 2, lo = vy(panel.lows[c][s]), hi = vy(panel.highs[c][s]);
                    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
                    cairo_set_line_width(cr, 1.4);
                    cairo_move_to(cr, mid, lo);
                    cairo_line_to(cr, mid, hi);
                    cairo_move_to(cr, mid - 6, lo);
                    cairo_line_to(cr, mid + 6, lo);
                    cairo_move_to(cr, mid - 6, hi);
                    cairo_line_to(cr, mid + 6, hi);
                    cairo_stroke(cr);
                }
            }
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            cairo_set_font_size(cr, 13);
            text_at(cr, panel.categories[c], gx, y0 + panel_height + 8, 0.5, 0.0);
        }
        // The zero line, the frame, the heading and the axis label.
        cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, left, std::round(vy(0)) + 0.5);
        cairo_line_to(cr, left + plot_w, std::round(vy(0)) + 0.5);
        cairo_stroke(cr);
        frame_panel(cr, y0, plot_w, panel_height, panel.heading, chart.value_label);
    }
    (void)height;
    cairo_set_font_size(cr, 13);
    for (size_t s = 0; s < series; ++s) {
        const double y = top + 30 + 22 * s;
        const auto &colour = categories[s % std::size(categories)];
        cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
        cairo_rectangle(cr, width - right + 24, y - 7, 24, 14);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text_at(cr, chart.series_names[s], width - right + 56, y, 0.0, 0.5);
    }
}

}  // namespace

void draw_plot(std::ostream &out, plot_format format, const plot_figure &figure) {
    const double height = top + bottom + figure.panels.size() * (figure.panel_height + panel_gap) - panel_gap + 10;
    render(out, format, figure.width, height, [&](cairo_t *cr) { draw(cr, figure, height); });
}

void draw_bar_chart(std::ostream &out, plot_format format, const bar_chart &chart) {
    const double height = top + bottom + chart.panels.size() * (panel_height + panel_gap + 24) - panel_gap - 14;
    render(out, format, width, height, [&](cairo_t *cr) { draw_bars(cr, chart, height); });
}

#endif

}  // namespace simhost
