// The drawing that files/plot.hpp declares, on simhost's side: handed to
// the drawing module (run/draw_module.hpp), which simhost loads at the first
// plot, so that a program that draws nothing never loads Cairo.
#include "files/plot.hpp"

#include <system_error>

#include "run/draw_module.hpp"
#include "system/errors.hpp"

namespace simhost {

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
namespace {

const simhost_draw_entry_points &plot_module() {
    const simhost_draw_entry_points &module = draw_module("plots need", sizeof(plot_figure), sizeof(bar_chart));
    if (module.plot == nullptr || module.bar_chart == nullptr || module.load_fonts == nullptr)
        throw host_error("this simrun's drawing module was built without plotting (SIM_HOST_PLOT=OFF)");
    return module;
}

}  // namespace

plot_fonts_loader::plot_fonts_loader() {
    try {
        // The module is loaded on the thread too: a missing one is told by
        // the drawing.
        loading_ = std::thread([] {
            try {
                plot_module().load_fonts();
            } catch (const std::exception &) {
            }
        });
    } catch (const std::system_error &) {  // no thread: drawing loads them
    }
}

plot_fonts_loader::~plot_fonts_loader() {
    if (loading_.joinable()) loading_.join();
}

void draw_plot(std::ostream &out, plot_format format, const plot_figure &figure) {
    simhost_draw_failure failure{};
    if (plot_module().plot(&out, static_cast<int>(format), &figure, &failure) != 0) throw host_error(failure.text);
}

void draw_bar_chart(std::ostream &out, plot_format format, const bar_chart &chart) {
    simhost_draw_failure failure{};
    if (plot_module().bar_chart(&out, static_cast<int>(format), &chart, &failure) != 0) throw host_error(failure.text);
}
#endif

}  // namespace simhost
