// The plot of a run: one panel per block, one line per element, a shared
// time axis, axis labels, a legend of the elements and a title; drawn with
// Cairo as SVG, PNG or PDF.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "files/plot_format.hpp"

namespace simhost {

// The format that the file name asks for; throws input_error for another.
plot_format plot_format_of(const std::filesystem::path &path);

// How a line is drawn: a colour of the figure's palette (by default the
// line's position in its panel; -2 grey) and a dash pattern (0 solid). In
// a legend, the colour legend_heading makes the entry a heading, no line.
inline constexpr int legend_heading = -3;
struct line_style {
    int colour = -1;
    int dash = 0;
};

// A shaded band between two lines along the figure's time, in a colour of
// the palette.
struct plot_band {
    const std::vector<double> *low = nullptr;
    const std::vector<double> *high = nullptr;
    int colour = 0;
    double opacity = 0.25;
};

// Colours by position: a sequential scale (elements, whose order matters)
// or distinct hues (scenarios, which have no order).
enum class plot_palette { sequential, categorical };

struct plot_panel {
    std::string heading;                       // "level 81"
    std::string axis_label;                    // "V81"
    std::vector<const std::vector<double> *> lines;  // one per element, along `time`
    std::vector<line_style> styles;            // one per line, or none: by position, solid
    std::vector<plot_band> bands;              // drawn under the lines
    // Observations drawn as points over the lines, at times of their own.
    std::vector<double> point_times;
    std::vector<double> point_values;
};

struct plot_figure {
    std::string title;
    std::string time_label = "time";
    const std::vector<double> *time = nullptr;
    std::vector<plot_panel> panels;
    std::vector<std::string> legend;           // one name per line of a panel
    std::vector<line_style> legend_styles;     // one per legend entry, or none: by position
    plot_palette palette = plot_palette::sequential;
    std::string legend_title = "elements";
    std::string points_legend = "observed";    // the legend's entry for the points, if any
    // Times marked in every panel by a vertical dashed line (where an
    // input given as a step series changes).
    std::vector<double> marks;
    std::string marks_legend = "an input steps";
    // Size: the figure's width and each panel's height, in pixels (points
    // in SVG); a logarithmic value axis (values of 0 or less are left out).
    double width = 1100;
    double panel_height = 190;
    bool log_scale = false;
};

// The points of a polyline (x, y in pixels, x not decreasing) that are
// drawn: within each pixel column its first, last, lowest and highest
// point, in their order, and of those only the ones that stand more than
// `tolerance` pixels off the line through the points kept around them, so
// that the picture is the same to the eye with far fewer points stroked.
// The first and last points are always kept. Gives the points' indices, in
// order.
std::vector<size_t> drawn_points(const std::vector<double> &x, const std::vector<double> &y, double tolerance = 0.1);

// The lines of `lines` (each along the same time) that stand for others the
// same bit for bit: for each line, the index of the first line equal to it.
// Lines the same bit for bit would hide each other: a figure draws one.
std::vector<size_t> same_lines(const std::vector<const std::vector<double> *> &lines);

// Loads the configuration of the fonts that plots are drawn with (a few
// milliseconds of reading files) on a thread of its own, so that it
// overlaps the run that a front end is about to plot; drawing then finds
// it loaded. Destroying the loader waits for it. A plot is the same bytes
// with or without one.
class plot_fonts_loader {
public:
    plot_fonts_loader();
    ~plot_fonts_loader();
    plot_fonts_loader(const plot_fonts_loader &) = delete;
    plot_fonts_loader &operator=(const plot_fonts_loader &) = delete;

private:
    std::thread loading_;
};

// Draws `figure` into `out`; throws host_error when Cairo fails. One
// figure or chart is drawn at a time in a process (Cairo's font caches are
// released after each, which is safe only while no other drawing uses
// them): a thread that draws while another does waits for it.
void draw_plot(std::ostream &out, plot_format format, const plot_figure &figure);

// A bar chart: a panel per heading, a group of bars per category (one bar
// per series, in the colours of the categorical palette), each bar with a
// whisker from its low to its high value where those are given.
struct bar_panel {
    std::string heading;
    std::vector<std::string> categories;
    std::vector<std::vector<double>> values;       // per category, per series
    std::vector<std::vector<double>> lows, highs;  // the same shape, or empty
};
struct bar_chart {
    std::string title;
    std::string value_label;
    std::vector<std::string> series_names;
    std::vector<bar_panel> panels;
};
// Drawn as draw_plot draws.
void draw_bar_chart(std::ostream &out, plot_format format, const bar_chart &chart);

}  // namespace simhost
