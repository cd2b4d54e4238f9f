// What the plots and the bar charts share (files/plot.cpp and
// files/bar_chart.cpp, nothing else): the margins, the palette of distinct
// hues, value ranges and their ticks, text, dashes, a panel's grid and
// frame, and render, which draws a picture into a file of any format.
#pragma once

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <string>
#include <vector>
#include <utility>

#include "files/plot_format.hpp"

namespace simhost::canvas {

constexpr double left = 100, top = 70, bottom = 60;
constexpr double narrowest_right = 170, widest_right = 420;
constexpr double panel_gap = 42;

// Scenario colours: distinct hues that stay apart for most colour-blind
// readers (blue, orange, green, vermilion, purple, sky, yellow, black).
constexpr double categories[][3] = {
    {0x00 / 255.0, 0x72 / 255.0, 0xb2 / 255.0}, {0xe6 / 255.0, 0x9f / 255.0, 0x00 / 255.0},
    {0x00 / 255.0, 0x9e / 255.0, 0x73 / 255.0}, {0xd5 / 255.0, 0x5e / 255.0, 0x00 / 255.0},
    {0xcc / 255.0, 0x79 / 255.0, 0xa7 / 255.0}, {0x56 / 255.0, 0xb4 / 255.0, 0xe9 / 255.0},
    {0xb8 / 255.0, 0xa4 / 255.0, 0x00 / 255.0}, {0x00 / 255.0, 0x00 / 255.0, 0x00 / 255.0},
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
double tick_step(const range &r, int count);
// A tick's text ("250k", "1.5M" for large values on a coarse step).
std::string tick_text(double v, double step);

// `text` with its ink's box placed at (x, y) by its fractions `align_x`
// and `align_y` (0: left or top, 1: right or bottom).
void text_at(cairo_t *cr, const std::string &text, double x, double y, double align_x, double align_y);
// A legend entry in lines of at most 12 characters (the legend column is
// narrow), the first at `y` and each next `legend_line_gap` below.
constexpr double legend_line_gap = 16;
std::vector<std::string> wrapped_lines(const std::string &text);
void wrapped_legend(cairo_t *cr, const std::string &text, double x, double y);
// Dash pattern `dash` of the figures' eight (0 solid).
void set_dash(cairo_t *cr, int dash);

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
                 const std::string &axis_label);

// A picture to render: measured once, with a context that measures text as
// the surfaces it is painted on draw it, then painted, perhaps a band of
// rows at a time on several threads at once. Its text is in the face that
// render sets on each context (a picture sets only the sizes).
class drawing {
public:
    virtual ~drawing() = default;
    virtual void measure(cairo_t *cr) = 0;
    // Paints (at least) the rows from `rows.first` to `rows.second`, in the
    // picture's own coordinates.
    virtual void paint(cairo_t *cr, std::pair<double, double> rows) const = 0;
};

// Draws `picture`, of `width` × `height`, into `out` in `format`; throws
// host_error when Cairo fails. One picture at a time in a process (Cairo's
// font caches are released after each, which is safe only while nothing
// else uses them): a thread that renders while another does waits.
void render(std::ostream &out, plot_format format, double width, double height, drawing &picture);

}  // namespace simhost::canvas
