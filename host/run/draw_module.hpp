// The drawing module, simhost_draw.so: plots and bar charts (Cairo,
// fontconfig, FreeType, zlib) and the diagram's layout (Graphviz). Only the
// module links those libraries, so that a program that draws nothing never
// loads them: simhost loads it at the first drawing, beside the running
// program (or in the installed library folder, as the model library), and
// calls it through the table below alone.
//
//   const simhost_draw_entry_points &m = simhost::draw_module("plots need");
//   simhost_draw_failure failure;
//   if (m.plot(&out, format, &figure, &failure) != 0) throw host_error(failure.text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>

namespace simhost {
struct plot_figure;
struct bar_chart;
}  // namespace simhost

extern "C" {

// What a drawing that failed says ("cannot draw the plot: out of memory").
struct simhost_draw_failure {
    char text[1024];
};

// The module's table, the same for the life of the process; every function
// may be called from any thread. Each drawing returns 0 when it has written
// its picture to `out`, else 1 with *failure filled (and `out` holding
// whatever it had reached: the caller's output file is not committed). A
// function the module was built without is null.
struct simhost_draw_entry_points {
    uint32_t size;                // sizeof(simhost_draw_entry_points) of the module's build
    const char *version;          // simhost's version of the module's build
    uint32_t figure_size;         // sizeof(simhost::plot_figure) there
    uint32_t chart_size;          // sizeof(simhost::bar_chart) there
    // Loads the configuration of the fonts (fontconfig), so that the first
    // plot finds it loaded.
    void (*load_fonts)(void);
    // A plot_figure or bar_chart drawn in `format` (a simhost::plot_format).
    int (*plot)(std::ostream *out, int format, const simhost::plot_figure *figure, simhost_draw_failure *failure);
    int (*bar_chart)(std::ostream *out, int format, const simhost::bar_chart *chart, simhost_draw_failure *failure);
    // DOT text laid out and drawn in `format` (a simhost::diagram_format,
    // SVG or PNG).
    int (*diagram)(std::ostream *out, const char *dot, size_t length, int format, simhost_draw_failure *failure);
};

// The module's one exported symbol.
const simhost_draw_entry_points *simhost_draw_entry(void);

}  // extern "C"

namespace simhost {

// The module's file name.
#ifdef _WIN32
inline constexpr const char *draw_module_name = "simhost_draw.dll";
#else
inline constexpr const char *draw_module_name = "simhost_draw.so";
#endif

// The module, loaded by the first call (the process keeps it to its end).
// Throws host_error naming what needs it (`purpose`: "plots need", "a
// diagram in SVG or PNG needs") and where it was looked for when it is not there,
// cannot be loaded or is of another build: another version, or, where the
// sizes are given (not 0), other sizes of the figures it is handed.
const simhost_draw_entry_points &draw_module(const char *purpose, uint32_t figure_size = 0, uint32_t chart_size = 0);

// Where a front end whose program does not lie beside the module (the
// Python package: the interpreter is its program) has it; called before
// the first drawing. By default, beside the running program or in the
// installed library folder.
void draw_module_folder(const std::filesystem::path &folder);

}  // namespace simhost
