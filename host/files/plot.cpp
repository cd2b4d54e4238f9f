#include "files/plot.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "files/draw_parts.hpp"
#include "files/plot_canvas.hpp"
#include "system/errors.hpp"

namespace simhost {

namespace {

using namespace canvas;

// Element colours: a sequential scale from dark violet to yellow-green, so
// that the order of the elements shows.
constexpr double palette[][3] = {
    {0x44 / 255.0, 0x01 / 255.0, 0x54 / 255.0}, {0x46 / 255.0, 0x32 / 255.0, 0x7e / 255.0},
    {0x36 / 255.0, 0x5c / 255.0, 0x8d / 255.0}, {0x27 / 255.0, 0x7f / 255.0, 0x8e / 255.0},
    {0x1f / 255.0, 0xa1 / 255.0, 0x87 / 255.0}, {0x4a / 255.0, 0xc1 / 255.0, 0x6d / 255.0},
    {0x9f / 255.0, 0xd9 / 255.0, 0x38 / 255.0}, {0xd0 / 255.0, 0xc4 / 255.0, 0x1b / 255.0},
};

const double *colour_of(const plot_figure &f, int colour, size_t position) {
    static constexpr double grey[3] = {0.35, 0.35, 0.35};
    if (colour == -2) return grey;
    const size_t i = colour < 0 ? position : static_cast<size_t>(colour);
    return f.palette == plot_palette::categorical ? categories[i % std::size(categories)] : palette[i % std::size(palette)];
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

// The figure's layout and where its panels reach, measured up front; the
// rest of a panel's geometry is worked out by the first band of rows that
// draws it (on whichever thread paints that band), once.
class figure_geometry {
public:
    figure_geometry(cairo_t *cr, const plot_figure &f) : figure_(&f), once_(f.panels.size()), panels_(f.panels.size()) {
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
// Where the legend's rows go: the middle of row `row` (an entry, then the
// points' and the marks' entries).
constexpr double legend_first_row = top + 30, legend_row_gap = 22;
double legend_row(size_t row) { return legend_first_row + legend_row_gap * static_cast<double>(row); }

bool has_points(const plot_figure &f) {
    return std::any_of(f.panels.begin(), f.panels.end(), [](const plot_panel &p) { return !p.point_values.empty(); });
}

// The lowest pixel row the legend's text and marks reach, with a few
// rows to spare.
double legend_bottom(const plot_figure &f) {
    const size_t rows = f.legend.size() + (has_points(f) ? 1 : 0);
    double bottom = rows > 0 ? legend_row(rows - 1) + 16 : top + 20;
    if (!f.marks.empty()) {
        const size_t lines = std::max<size_t>(1, wrapped_lines(f.marks_legend).size());
        bottom = legend_row(rows) + 4 + legend_line_gap * static_cast<double>(lines - 1) + 16;
    }
    return bottom;
}

void draw_legend(cairo_t *cr, const plot_figure &f, const figure_layout &l) {
    const double x = l.width - l.right;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 13);
    text_at(cr, f.legend_title, x + 24, top, 0.0, 0.0);
    for (size_t i = 0; i < f.legend.size(); ++i) {
        const double y = legend_row(i);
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
    const bool points = has_points(f);
    if (points) {
        const double y = legend_row(f.legend.size());
        cairo_set_source_rgb(cr, point_colour[0], point_colour[1], point_colour[2]);
        point_mark(cr, x + 39, y);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text_at(cr, f.points_legend, x + 62, y, 0.0, 0.5);
    }
    if (!f.marks.empty()) {
        const double y = legend_row(f.legend.size() + (points ? 1 : 0)) + 4;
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
void draw(cairo_t *cr, const plot_figure &f, const figure_geometry &g, double panels_end, std::pair<double, double> rows) {
    const figure_layout &l = g.layout;
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 20);
    text_at(cr, f.title, l.width / 2, 28, 0.5, 0.5);
    for (size_t p = 0; p < f.panels.size(); ++p)
        if (g.y0[p] + l.panel_height + g.reach[p] > rows.first && g.y0[p] - g.reach[p] < rows.second)
            draw_panel(cr, f, l, g.panel(p), p + 1 == f.panels.size());
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 13);
    text_at(cr, f.time_label, left + l.plot_w / 2, panels_end - 18, 0.5, 1.0);
    draw_legend(cr, f, l);
}

// The figure as render draws it: its geometry measured once, then painted.
class figure_drawing : public drawing {
public:
    figure_drawing(const plot_figure &f, double panels_end) : figure_(f), panels_end_(panels_end) {}
    void measure(cairo_t *cr) override { geometry_.emplace(cr, figure_); }
    void paint(cairo_t *cr, std::pair<double, double> rows) const override {
        draw(cr, figure_, *geometry_, panels_end_, rows);
    }

private:
    const plot_figure &figure_;
    double panels_end_;  // the bottom of the time axis's label
    std::optional<figure_geometry> geometry_;
};

}  // namespace

void cairo_plot(std::ostream &out, plot_format format, const plot_figure &figure) {
    const double panels_end = top + bottom + figure.panels.size() * (figure.panel_height + panel_gap) - panel_gap + 10;
    // A legend longer than the panels (many scenarios and elements beside
    // one panel) makes the picture taller rather than running off it.
    const double height = std::max(panels_end, std::ceil(legend_bottom(figure)));
    figure_drawing picture(figure, panels_end);
    render(out, format, figure.width, height, picture);
}

}  // namespace simhost
