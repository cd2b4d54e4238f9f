// What the drawing module (simhost_draw.so) is made of, behind its table
// (files/draw_entry.cpp, run/draw_module.hpp): none of it is in simhost,
// which reaches it through the table alone.
#pragma once

#include <ostream>
#include <string>

#include "files/plot_format.hpp"
#include "run/model_description.hpp"

namespace simhost {

struct plot_figure;  // files/plot.hpp
struct bar_chart;

// The figure drawn with Cairo (files/plot.cpp), as draw_plot gives it.
void cairo_plot(std::ostream &out, plot_format format, const plot_figure &figure);
// The chart drawn with Cairo (files/bar_chart.cpp), as draw_bar_chart gives it.
void cairo_bar_chart(std::ostream &out, plot_format format, const bar_chart &chart);
// DOT text laid out and drawn by Graphviz (files/diagram_layout.cpp) in SVG
// or PNG; throws host_error when Graphviz fails.
void graphviz_diagram(std::ostream &out, const std::string &dot, diagram_format format);

}  // namespace simhost
