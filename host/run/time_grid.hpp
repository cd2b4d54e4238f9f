// The run's time settings and the grid of evaluation points that they
// give, and which grid points a run outputs: every k-th step and the last.
// Below the scenario and the run, which both use it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace simhost {

enum class integration_method { euler, rk4 };

struct run_settings {
    double start = 0.0;
    double stop = 0.0;
    double dt = 1.0;
    integration_method method = integration_method::euler;
    int64_t every = 1;  // output every k-th step
};

// The run's evaluation points: start + k·dt for k = 0 to steps.
struct time_grid {
    double start = 0.0;
    double dt = 1.0;
    int64_t steps = 0;
    double at(int64_t k) const { return start + static_cast<double>(k) * dt; }
    double end() const { return at(steps); }
};

// The grid of a run: the whole steps from start that reach stop. Throws
// input_error for a run of more than a billion steps or a time step too
// small for the clock.
time_grid make_grid(const run_settings &run);
// Throws input_error when the clock cannot tell two grid times apart
// (start + dt == start, or start + k·dt equal for consecutive k).
void check_clock_resolution(const time_grid &grid);

// Whether point `step` of a grid whose last point is `last_step` gives an
// output row when a run outputs every `every`-th step: those steps and the
// last one.
constexpr bool is_output_step(int64_t step, int64_t every, int64_t last_step) {
    return step % every == 0 || step == last_step;
}
// How many rows that gives on a grid of `steps` steps.
constexpr size_t output_rows(int64_t steps, int64_t every) {
    return static_cast<size_t>(steps / every + (steps % every != 0 ? 2 : 1));
}
// The times of those rows.
std::vector<double> output_times(const time_grid &grid, int64_t every);
// The rows, and their times, of a run with these settings (each case of a
// sweep of them has the same). Throw as make_grid does.
size_t output_rows(const run_settings &run);
std::vector<double> output_times(const run_settings &run);

// A plot draws a run in at most about this many strides of plot_stride
// grid points: of each stride, its first point and each line's lowest and
// highest value (files/outputs.hpp, plot_points).
inline constexpr int64_t most_plot_points = 4000;
constexpr int64_t plot_stride(int64_t steps) { return std::max<int64_t>(1, steps / most_plot_points); }

}  // namespace simhost
