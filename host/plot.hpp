// The plot of a run: one panel per block, one line per element, a shared
// time axis, axis labels, a legend of the elements and a title; drawn with
// Cairo as SVG or PNG.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace simhost {

enum class plot_format { svg, png };

// The format that the file name asks for; throws input_error for another.
plot_format plot_format_of(const std::filesystem::path &path);

struct plot_panel {
    std::string heading;                       // "level 81"
    std::string axis_label;                    // "V81"
    std::vector<const std::vector<double> *> lines;  // one per element, along `time`
    // Observations drawn as points over the lines, at times of their own.
    std::vector<double> point_times;
    std::vector<double> point_values;
    // Another run's lines, one per element, drawn dashed beneath `lines`
    // along the same time axis (a run to compare with).
    std::vector<const std::vector<double> *> baseline;
};

struct plot_figure {
    std::string title;
    std::string time_label = "time";
    const std::vector<double> *time = nullptr;
    std::vector<plot_panel> panels;
    std::vector<std::string> legend;           // one name per line of a panel
    std::string legend_title = "elements";
    std::string points_legend = "observed";    // the legend's entry for the points, if any
    std::string baseline_legend;               // the legend's entry for the dashed lines, if any
    // Times marked in every panel by a vertical dashed line (where an
    // input given as a step series changes).
    std::vector<double> marks;
    std::string marks_legend = "an input steps";
};

// Draws `figure` into `out`; throws host_error when Cairo fails.
void draw_plot(std::ostream &out, plot_format format, const plot_figure &figure);

}  // namespace simhost
