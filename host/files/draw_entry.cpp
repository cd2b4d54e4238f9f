// The drawing module's table (run/draw_module.hpp): what simhost calls,
// each function catching whatever its drawing throws, so that only a status
// and a message come back.
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "files/draw_parts.hpp"
#include "files/plot.hpp"
#include "run/draw_module.hpp"

#ifdef SIMHOST_DRAW_PLOTS
#include <fontconfig/fontconfig.h>
#endif

namespace simhost {

namespace {

// Copies the text because an exception's message dies with its handler. A longer text is cut to
// the array's size less one, and the last byte is set here since strncpy adds no terminator when
// it cuts.
void fail(simhost_draw_failure *failure, const char *text) {
    std::strncpy(failure->text, text, sizeof failure->text - 1);
    failure->text[sizeof failure->text - 1] = '\0';
}

// 0 when `draw` has drawn, else 1 with what went wrong in *failure.
template <class Draw>
int drawn(simhost_draw_failure *failure, const Draw &draw) noexcept {
    // `draw` runs wholly inside this try: the function is noexcept, so an escaping exception would
    // end the process.
    try {
        draw();
        // *failure is left untouched on success.
        return 0;
    } catch (const std::bad_alloc &) {
        // Caught ahead of std::exception, its base class, to give a fixed text in place of what().
        fail(failure, "cannot draw: out of memory");
    } catch (const std::exception &e) {
        fail(failure, e.what());
    } catch (...) {
        fail(failure, "cannot draw: an unknown failure");
    }
    return 1;
}

#ifdef SIMHOST_DRAW_PLOTS
void load_fonts() { FcInit(); }

int plot(std::ostream *out, int format, const plot_figure *figure, simhost_draw_failure *failure) {
    return drawn(failure, [&] { cairo_plot(*out, static_cast<plot_format>(format), *figure); });
}

int chart(std::ostream *out, int format, const bar_chart *chart, simhost_draw_failure *failure) {
    return drawn(failure, [&] { cairo_bar_chart(*out, static_cast<plot_format>(format), *chart); });
}
#endif

#ifdef SIMHOST_DRAW_DIAGRAM
int diagram(std::ostream *out, const char *dot, size_t length, int format, simhost_draw_failure *failure) {
    // The string is built inside the lambda, so running out of memory while copying `dot` is
    // reported like a drawing failure.
    return drawn(failure, [&] { graphviz_diagram(*out, std::string(dot, length), static_cast<diagram_format>(format)); });
}
#endif

// Filled by position, so the order must match the struct's members. A part that is not built in
// leaves null pointers, while both sizes are given either way.
constexpr simhost_draw_entry_points entry_points{
    sizeof(simhost_draw_entry_points),
    SIMHOST_VERSION,
#ifdef SIMHOST_DRAW_PLOTS
    sizeof(plot_figure), sizeof(bar_chart), load_fonts, plot, chart,
#else
    sizeof(plot_figure), sizeof(bar_chart), nullptr, nullptr, nullptr,
#endif
#ifdef SIMHOST_DRAW_DIAGRAM
    diagram,
#else
    nullptr,
#endif
};

}  // namespace

}  // namespace simhost

// C linkage keeps the symbol's name unmangled for lookup by name, and default visibility exports
// it even under hidden visibility. The table is static: the caller must not free it.
extern "C" __attribute__((visibility("default"))) const simhost_draw_entry_points *simhost_draw_entry(void) {
    return &simhost::entry_points;
}
