// Bar charts: a panel per heading, a group of bars per category, drawn with
// what the plots share (files/plot_canvas.hpp).
#include "files/plot.hpp"

#include <algorithm>
#include <cmath>

#include "files/draw_parts.hpp"
#include "files/plot_canvas.hpp"
#include "system/errors.hpp"

namespace simhost {

namespace {

using namespace canvas;

// Bar charts keep the plots' size.
constexpr double width = 1100, panel_height = 190;

// A bar's whisker from `low` to `high` (in pixels) at x = `mid`.
void whisker(cairo_t *cr, double mid, double low, double high) {
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_line_width(cr, 1.4);
    cairo_move_to(cr, mid, low);
    cairo_line_to(cr, mid, high);
    cairo_move_to(cr, mid - 6, low);
    cairo_line_to(cr, mid + 6, low);
    cairo_move_to(cr, mid - 6, high);
    cairo_line_to(cr, mid + 6, high);
    cairo_stroke(cr);
}

// Panel p: its grid and ticks, a group of bars per category (a bar per
// series, with its whisker), the categories' names, the zero line and the
// frame.
void draw_bar_panel(cairo_t *cr, const bar_chart &chart, size_t p, double plot_w) {
    const bar_panel &panel = chart.panels[p];
    const size_t series = chart.series_names.size();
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
                std::isfinite(panel.highs[c][s]))
                whisker(cr, x + bar / 2, vy(panel.lows[c][s]), vy(panel.highs[c][s]));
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

// The chart: the background, the title, the panels and the legend of the
// series at the right.
void draw_bars(cairo_t *cr, const bar_chart &chart) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    const double right = narrowest_right, plot_w = width - left - right;
    cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
    cairo_set_font_size(cr, 20);
    text_at(cr, chart.title, width / 2, 28, 0.5, 0.5);
    for (size_t p = 0; p < chart.panels.size(); ++p) draw_bar_panel(cr, chart, p, plot_w);
    cairo_set_font_size(cr, 13);
    for (size_t s = 0; s < chart.series_names.size(); ++s) {
        const double y = top + 30 + 22 * s;
        const auto &colour = categories[s % std::size(categories)];
        cairo_set_source_rgb(cr, colour[0], colour[1], colour[2]);
        cairo_rectangle(cr, width - right + 24, y - 7, 24, 14);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
        text_at(cr, chart.series_names[s], width - right + 56, y, 0.0, 0.5);
    }
}

// The chart as render draws it: nothing to measure first.
class chart_drawing : public drawing {
public:
    explicit chart_drawing(const bar_chart &chart) : chart_(chart) {}
    void measure(cairo_t *) override {}
    void paint(cairo_t *cr, std::pair<double, double>) const override { draw_bars(cr, chart_); }

private:
    const bar_chart &chart_;
};

}  // namespace

void cairo_bar_chart(std::ostream &out, plot_format format, const bar_chart &chart) {
    const double height = top + bottom + chart.panels.size() * (panel_height + panel_gap + 24) - panel_gap - 14;
    chart_drawing picture(chart);
    render(out, format, width, height, picture);
}

}  // namespace simhost
