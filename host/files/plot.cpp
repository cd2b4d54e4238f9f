#include "files/plot.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <string>
#include <vector>

#include "files/png_writer.hpp"
#include "system/errors.hpp"

#ifndef SIMHOST_NO_PLOT
#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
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
plot_fonts_loader::plot_fonts_loader() = default;
plot_fonts_loader::~plot_fonts_loader() = default;
void draw_plot(std::ostream &, plot_format, const plot_figure &) {
    throw host_error("this simrun was built without plotting (SIM_HOST_PLOT=OFF)");
}
void draw_bar_chart(std::ostream &, plot_format, const bar_chart &) {
    throw host_error("this simrun was built without plotting (SIM_HOST_PLOT=OFF)");
}
#else
plot_fonts_loader::plot_fonts_loader() {
    try {
        loading_ = std::thread([] { FcInit(); });
    } catch (const std::system_error &) {  // no thread: drawing loads them
    }
}

plot_fonts_loader::~plot_fonts_loader() {
    if (loading_.joinable()) loading_.join();
}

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

// A line's points in pixels.
struct polyline {
    std::vector<double> x, y;
};

// The stretches [begin, end) of the figure's times where every edge is
// finite: a line (one edge) or a band (two) is broken where one is not.
std::vector<std::pair<size_t, size_t>> finite_stretches(size_t times, const std::vector<const std::vector<double> *> &edges) {
    size_t n = times;
    for (const auto *e : edges) n = std::min(n, e->size());
    auto finite = [&](size_t k) {
        return std::all_of(edges.begin(), edges.end(), [k](const std::vector<double> *e) { return std::isfinite((*e)[k]); });
    };
    std::vector<std::pair<size_t, size_t>> stretches;
    for (size_t i = 0; i < n;) {
        if (!finite(i)) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < n && finite(end)) ++end;
        stretches.emplace_back(i, end);
        i = end;
    }
    return stretches;
}

// Where a figure's parts go: the legend's column (as wide as its longest
// name needs, within bounds), the plotting area's width and the time axis.
struct figure_layout {
    double width = 0, panel_height = 0, right = 0, plot_w = 0;
    range tr;
    double tstep = 1;
    double tx(double t) const { return left + (t - tr.low) / (tr.high - tr.low) * plot_w; }
};

// What a panel draws, worked out once for every band of rows it is painted
// in: its values (as log10 on a logarithmic axis), their range and ticks,
// and the points its lines and its bands' edges are drawn through.
struct panel_geometry {
    const plot_panel *panel = nullptr;
    std::unique_ptr<log_panel> logs;  // what `panel` points to on a logarithmic axis
    double y0 = 0;
    double reach = 0;  // how far above and below its frame it draws
    range vr;
    double vstep = 1;
    std::vector<std::vector<polyline>> lines;                         // per line, per finite stretch
    std::vector<std::vector<std::pair<polyline, polyline>>> bands;  // per band, per stretch: low and high edge
    double vy(double v, double panel_height) const { return y0 + panel_height - (v - vr.low) / (vr.high - vr.low) * panel_height; }
};


// Points `begin` to `end` − 1 of a line, of which the drawn ones, in pixels.
polyline drawn_stretch(const std::vector<double> &time, const std::vector<double> &values, std::pair<size_t, size_t> s,
                       const figure_layout &l, const panel_geometry &g) {
    polyline all;
    all.x.reserve(s.second - s.first);
    all.y.reserve(s.second - s.first);
    for (size_t k = s.first; k < s.second; ++k) {
        all.x.push_back(l.tx(time[k]));
        all.y.push_back(g.vy(values[k], l.panel_height));
    }
    polyline drawn;
    for (const size_t k : drawn_points(all.x, all.y)) {
        drawn.x.push_back(all.x[k]);
        drawn.y.push_back(all.y[k]);
    }
    return drawn;
}

figure_layout layout_of(cairo_t *cr, const plot_figure &f) {
    figure_layout l;
    l.width = f.width;
    l.panel_height = f.panel_height;
    l.right = narrowest_right;
    cairo_set_font_size(cr, 13);
    for (const std::string &name : f.legend) {
        cairo_text_extents_t ext;
        cairo_text_extents(cr, name.c_str(), &ext);
        l.right = std::clamp(ext.x_advance + 62 + 16, l.right, widest_right);
    }
    l.plot_w = l.width - left - l.right;
    for (const double t : *f.time) l.tr.take(t);
    l.tr.settle(false);
    l.tstep = tick_step(l.tr, 8);
    return l;
}

// How far above and below its frame a panel draws: its heading, its time
// ticks' labels and its axis label, which may be longer than the panel is
// high.
double panel_reach(cairo_t *cr, const plot_panel &panel, const figure_layout &l) {
    cairo_set_font_size(cr, 13);
    cairo_text_extents_t ext;
    cairo_text_extents(cr, panel.axis_label.c_str(), &ext);
    return std::max(30.0, ext.width / 2 - l.panel_height / 2 + 4);
}

panel_geometry panel_geometry_of(const plot_figure &f, const figure_layout &l, size_t p, double y0, double reach) {
    panel_geometry g;
    g.panel = &f.panels[p];
    if (f.log_scale) {
        g.logs = std::make_unique<log_panel>(logarithmic(f.panels[p]));
        g.panel = &g.logs->panel;
    }
    const plot_panel &panel = *g.panel;
    g.y0 = y0;
    g.reach = reach;
    for (const auto *line : panel.lines)
        for (const double v : *line) g.vr.take(v);
    for (const plot_band &b : panel.bands)
        for (const auto *edge : {b.low, b.high})
            for (const double v : *edge) g.vr.take(v);
    for (const double v : panel.point_values) g.vr.take(v);
    g.vr.settle(true);
    // On a logarithmic axis the ticks are whole powers of ten.
    g.vstep = f.log_scale ? std::max(1.0, std::round(tick_step(g.vr, 5))) : tick_step(g.vr, 5);
    const size_t times = f.time->size();
    for (const plot_band &b : panel.bands) {
        auto &stretches = g.bands.emplace_back();
        for (const auto &s : finite_stretches(times, {b.low, b.high}))
            stretches.emplace_back(drawn_stretch(*f.time, *b.low, s, l, g), drawn_stretch(*f.time, *b.high, s, l, g));
    }
    for (const auto *line : panel.lines) {
        auto &stretches = g.lines.emplace_back();
        for (const auto &s : finite_stretches(times, {line})) stretches.push_back(drawn_stretch(*f.time, *line, s, l, g));
    }
    return g;
}

// The figure's layout and its panels' geometry, measured with `cr` (text
// is measured as the surface drawn on will draw it).
// The figure's layout and where its panels reach, measured up front; the
// rest of a panel's geometry is worked out by the first band of rows that
// draws it (on whichever thread paints that band), once.
class figure_geometry {
public:
    figure_geometry(cairo_t *cr, const plot_figure &f) : figure_(&f), once_(f.panels.size()), panels_(f.panels.size()) {
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
        layout = layout_of(cr, f);
        for (const plot_panel &panel : f.panels) {
            y0.push_back(top + static_cast<double>(y0.size()) * (layout.panel_height + panel_gap));
            reach.push_back(panel_reach(cr, panel, layout));
        }
    }
    figure_layout layout;
    std::vector<double> y0, reach;  // per panel
    const panel_geometry &panel(size_t p) const {
        std::call_once(once_[p], [&] { panels_[p] = panel_geometry_of(*figure_, layout, p, y0[p], reach[p]); });
        return panels_[p];
    }

private:
    const plot_figure *figure_;
    mutable std::vector<std::once_flag> once_;
    mutable std::vector<panel_geometry> panels_;
};

void trace(cairo_t *cr, const polyline &line) {
    for (size_t k = 0; k < line.x.size(); ++k) {
        if (k == 0) cairo_move_to(cr, line.x[k], line.y[k]);
        else cairo_line_to(cr, line.x[k], line.y[k]);
    }
}

// Inside a panel's frame (clipped to it): the marked times, the bands, the
// lines and the observed points.
void panel_contents(cairo_t *cr, const plot_figure &f, const figure_layout &l, const panel_geometry &g) {
    const plot_panel &panel = *g.panel;
    cairo_save(cr);
    cairo_rectangle(cr, left, g.y0, l.plot_w, l.panel_height);
    cairo_clip(cr);
    for (const double t : f.marks) {
        cairo_set_source_rgb(cr, mark_colour[0], mark_colour[1], mark_colour[2]);
        cairo_set_line_width(cr, 1.2);
        set_dash(cr, mark_dash);
        cairo_move_to(cr, std::round(l.tx(t)) + 0.5, g.y0);
        cairo_line_to(cr, std::round(l.tx(t)) + 0.5, g.y0 + l.panel_height);
        cairo_stroke(cr);
        set_dash(cr, 0);
    }
    // Bands: filled between their edges, one shape per stretch of finite
    // values.
    for (size_t b = 0; b < panel.bands.size(); ++b) {
        const double *c = colour_of(f, panel.bands[b].colour, 0);
        cairo_set_source_rgba(cr, c[0], c[1], c[2], panel.bands[b].opacity);
        for (const auto &[low, high] : g.bands[b]) {
            trace(cr, low);
            for (size_t k = high.x.size(); k-- > 0;) cairo_line_to(cr, high.x[k], high.y[k]);
            cairo_close_path(cr);
            cairo_fill(cr);
        }
    }
    // The lines, broken where a value is not finite.
    cairo_set_line_width(cr, 1.6);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (size_t i = 0; i < panel.lines.size(); ++i) {
        const line_style style = i < panel.styles.size() ? panel.styles[i] : line_style{};
        const double *c = colour_of(f, style.colour, i);
        cairo_set_source_rgb(cr, c[0], c[1], c[2]);
        set_dash(cr, style.dash);
        for (const polyline &stretch : g.lines[i]) trace(cr, stretch);
        cairo_stroke(cr);
    }
    set_dash(cr, 0);
    draw_points(cr, panel, [&](double t) { return l.tx(t); }, [&](double v) { return g.vy(v, l.panel_height); });
    cairo_restore(cr);
}

// A panel: its grid, ticks (the time's under the last panel), contents and
// frame.
void draw_panel(cairo_t *cr, const plot_figure &f, const figure_layout &l, const panel_geometry &g, bool last) {
    auto vy = [&](double v) { return g.vy(v, l.panel_height); };
    value_grid(cr, l.plot_w, g.vr, g.vstep, vy, [&](double v) {
        return f.log_scale ? tick_text(std::pow(10.0, v), std::pow(10.0, v)) : tick_text(v, g.vstep);
    });
    for (double t = std::ceil(l.tr.low / l.tstep) * l.tstep; t <= l.tr.high + l.tstep * 1e-9; t += l.tstep) {
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_move_to(cr, std::round(l.tx(t)) + 0.5, g.y0);
        cairo_line_to(cr, std::round(l.tx(t)) + 0.5, g.y0 + l.panel_height);
        cairo_stroke(cr);
        if (last) {
            cairo_set_source_rgb(cr, 0.2, 0.2, 0.2);
            text_at(cr, tick_text(t, l.tstep), l.tx(t), g.y0 + l.panel_height + 8, 0.5, 0.0);
        }
    }
    panel_contents(cr, f, l, g);
    cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
    cairo_set_line_width(cr, 1);
    frame_panel(cr, g.y0, l.plot_w, l.panel_height, g.panel->heading, g.panel->axis_label);
}

// The legend at the right: an entry per line (or a heading), then the
// observed points' and the marked times' entries where the figure has them.
void draw_legend(cairo_t *cr, const plot_figure &f, const figure_layout &l) {
    const double x = l.width - l.right;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 13);
    text_at(cr, f.legend_title, x + 24, top, 0.0, 0.0);
    for (size_t i = 0; i < f.legend.size(); ++i) {
        const double y = top + 30 + 22 * i;
        const line_style style = i < f.legend_styles.size() ? f.legend_styles[i] : line_style{};
        if (style.colour == legend_heading) {
            cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
            text_at(cr, f.legend[i], x + 24, y + 4, 0.0, 0.5);
            continue;
        }
        const double *c = colour_of(f, style.colour, i);
        cairo_set_source_rgb(cr, c[0], c[1], c[2]);
        cairo_set_line_width(cr, style.dash == 0 ? 3 : 2);
        set_dash(cr, style.dash);
        cairo_move_to(cr, x + 24, y);
        cairo_line_to(cr, x + 54, y);
        cairo_stroke(cr);
        set_dash(cr, 0);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text_at(cr, f.legend[i], x + 62, y, 0.0, 0.5);
    }
    const bool points =
        std::any_of(f.panels.begin(), f.panels.end(), [](const plot_panel &p) { return !p.point_values.empty(); });
    if (points) {
        const double y = top + 30 + 22 * f.legend.size();
        cairo_set_source_rgb(cr, point_colour[0], point_colour[1], point_colour[2]);
        point_mark(cr, x + 39, y);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text_at(cr, f.points_legend, x + 62, y, 0.0, 0.5);
    }
    if (!f.marks.empty()) {
        const double y = top + 30 + 22 * (f.legend.size() + (points ? 1 : 0)) + 4;
        cairo_set_source_rgb(cr, mark_colour[0], mark_colour[1], mark_colour[2]);
        cairo_set_line_width(cr, 1.2);
        set_dash(cr, mark_dash);
        cairo_move_to(cr, x + 39, y - 9);
        cairo_line_to(cr, x + 39, y + 9);
        cairo_stroke(cr);
        set_dash(cr, 0);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        wrapped_legend(cr, f.marks_legend, x + 62, y);
    }
}

// The figure, of the rows from `rows.first` to `rows.second` only (the
// panels that reach none of them are passed over): the background, the
// title, the panels, the time axis label and the legend.
void draw(cairo_t *cr, const plot_figure &f, const figure_geometry &g, double height, std::pair<double, double> rows) {
    const figure_layout &l = g.layout;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 20);
    text_at(cr, f.title, l.width / 2, 28, 0.5, 0.5);
    for (size_t p = 0; p < f.panels.size(); ++p)
        if (g.y0[p] + l.panel_height + g.reach[p] > rows.first && g.y0[p] - g.reach[p] < rows.second)
            draw_panel(cr, f, l, g.panel(p), p + 1 == f.panels.size());
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 13);
    text_at(cr, f.time_label, left + l.plot_w / 2, height - 18, 0.5, 1.0);
    draw_legend(cr, f, l);
}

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
using surface_holder = std::unique_ptr<cairo_surface_t, surface_deleter>;
using context_holder = std::unique_ptr<cairo_t, context_deleter>;

// What `prepare` gives (worked out once, measuring text with `cr`), then
// `paint` of the rows from `rows.first` to `rows.second` at least with it.
template <class Prepare>
using prepared = decltype(std::declval<const Prepare &>()(std::declval<cairo_t *>()));

// Paints on `surface`, moved up by `top` rows; Cairo's status after it.
// The context is held, so that a throw from `paint` leaks nothing.
template <class Paint, class Prepared>
cairo_status_t paint_on(cairo_surface_t *surface, double top, double bottom, const Prepared &what, const Paint &paint) {
    const context_holder cr(cairo_create(surface));
    cairo_translate(cr.get(), 0, -top);
    paint(cr.get(), what, std::pair<double, double>(top, bottom));
    return cairo_status(cr.get());
}

// A PNG is painted and compressed in bands of this many rows, each thread
// painting its bands on a surface of its own: a band's pixels are those of
// the same rows of the whole picture painted at once (the drawing is only
// moved, by whole pixels), and the file is the same bytes whatever thread
// painted which band.
constexpr int band_rows = 128;
// A few threads: more cost more in their start and in the system's
// bookkeeping of the memory they touch than they save (docs/performance.md).
constexpr size_t most_png_threads = 4;

template <class Prepare, class Paint>
cairo_status_t render_png(std::ostream &out, int width, int height, const Prepare &prepare, const Paint &paint) {
    std::optional<prepared<Prepare>> what;
    {
        // Text measured as an image surface draws it.
        const surface_holder scratch(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1));
        const context_holder cr(cairo_create(scratch.get()));
        what.emplace(prepare(cr.get()));
        if (const cairo_status_t status = cairo_status(cr.get()); status != CAIRO_STATUS_SUCCESS) return status;
    }
    const auto count = static_cast<size_t>(std::max(1, (height + band_rows - 1) / band_rows));
    std::vector<png_band> bands(count);
    std::vector<cairo_status_t> status(count, CAIRO_STATUS_SUCCESS);
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&]() noexcept {
        try {
            png_compressor compressor;
            const surface_holder surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, band_rows));
            for (size_t i; (i = next++) < count;) {
                const int top = static_cast<int>(i) * band_rows, rows = std::min(band_rows, height - top);
                status[i] = paint_on(surface.get(), top, top + rows, *what, paint);
                if (status[i] != CAIRO_STATUS_SUCCESS) continue;
                cairo_surface_flush(surface.get());
                const rgb_picture pixels{cairo_image_surface_get_data(surface.get()), width, rows,
                                         cairo_image_surface_get_stride(surface.get())};
                if (!compressor.compress(pixels, bands[i], i + 1 == count)) status[i] = CAIRO_STATUS_NO_MEMORY;
            }
        } catch (...) {
            next = count;
            const std::lock_guard<std::mutex> first(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    std::vector<std::thread> helpers;
    const size_t threads = std::min<size_t>({count, most_png_threads, std::max(1u, std::thread::hardware_concurrency())});
    try {
        while (helpers.size() + 1 < threads) helpers.emplace_back(work);
    } catch (const std::system_error &) {  // fewer threads, then
    }
    work();
    for (std::thread &t : helpers) t.join();
    if (failure) std::rethrow_exception(failure);
    for (const cairo_status_t s : status)
        if (s != CAIRO_STATUS_SUCCESS) return s;
    return write_png(out, width, height, bands) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

// An SVG or PDF: one surface, its text written whole once it is finished.
template <class Prepare, class Paint>
cairo_status_t render_vector(std::ostream &out, plot_format format, double width, double height, const Prepare &prepare,
                             const Paint &paint) {
    std::ostringstream text;
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    {
        const surface_holder surface(vector_surface(format, text, width, height));
        {
            const context_holder cr(cairo_create(surface.get()));
            const prepared<Prepare> what = prepare(cr.get());
            paint(cr.get(), what, std::pair<double, double>(0, height));
            status = cairo_status(cr.get());
        }
        cairo_surface_finish(surface.get());
        if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
    }
    if (status != CAIRO_STATUS_SUCCESS) return status;
    if (format == plot_format::svg) {
        write_svg(out, std::move(text).str());
    } else {
        const std::string pdf = std::move(text).str();
        out.write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
    }
    return out ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_WRITE_ERROR;
}

std::mutex &drawing_lock() {
    static std::mutex lock;
    return lock;
}

// Cairo keeps its font caches until told; once a drawing is done (or has
// failed), nothing of it is in use.
struct cairo_caches_released {
    cairo_caches_released() = default;
    cairo_caches_released(const cairo_caches_released &) = delete;
    cairo_caches_released &operator=(const cairo_caches_released &) = delete;
    ~cairo_caches_released() { cairo_debug_reset_static_data(); }
};

// Draws a figure of `width` × `height` into `out`: what `prepare` works out
// once, then `paint` with it; throws host_error when Cairo fails.
template <class Prepare, class Paint>
void render(std::ostream &out, plot_format format, double width, double height, const Prepare &prepare,
            const Paint &paint) {
    const std::lock_guard<std::mutex> one_at_a_time(drawing_lock());
    cairo_status_t status = CAIRO_STATUS_SUCCESS;
    {
        const cairo_caches_released after;
        status = format == plot_format::png
                     ? render_png(out, static_cast<int>(width), static_cast<int>(height), prepare, paint)
                     : render_vector(out, format, width, height, prepare, paint);
    }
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
    render(
        out, format, figure.width, height, [&](cairo_t *cr) { return figure_geometry(cr, figure); },
        [&](cairo_t *cr, const figure_geometry &g, std::pair<double, double> rows) { draw(cr, figure, g, height, rows); });
}

void draw_bar_chart(std::ostream &out, plot_format format, const bar_chart &chart) {
    const double height = top + bottom + chart.panels.size() * (panel_height + panel_gap + 24) - panel_gap - 14;
    render(
        out, format, width, height, [](cairo_t *) { return 0; },
        [&](cairo_t *cr, int, std::pair<double, double>) { draw_bars(cr, chart, height); });
}

#endif

}  // namespace simhost
