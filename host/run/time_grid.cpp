#include "run/time_grid.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

namespace {

constexpr double most_steps = 1e9;

}  // namespace

time_grid make_grid(const run_settings &run) {
    if (!(run.dt > 0.0)) throw input_error("[run] dt, the time step, must be a positive number, not " + number_text(run.dt));
    if (!(run.stop >= run.start))
        throw input_error("[run] stop = " + number_text(run.stop) + " lies before start = " + number_text(run.start));
    const double q = (run.stop - run.start) / run.dt;
    if (!(q <= most_steps))
        throw input_error("[run] from start = " + number_text(run.start) + " to stop = " + number_text(run.stop) +
                          " in steps of dt = " + number_text(run.dt) + " takes more than a billion steps");
    // A tolerance for a stop that the rounding of dt puts a hair's breadth
    // short of a whole number of steps.
    const time_grid grid{run.start, run.dt, static_cast<int64_t>(std::floor(q + 1e-9))};
    check_clock_resolution(grid);
    return grid;
}

namespace {

// A double as m · 2^e with m odd (m = 0 for zero).
struct binary_parts {
    uint64_t m = 0;
    int e = 0;
};
binary_parts parts_of(double v) {
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(v), &exponent);
    binary_parts p{static_cast<uint64_t>(std::ldexp(fraction, 53)), exponent - 53};
    if (p.m == 0) return p;
    while ((p.m & 1) == 0) p.m >>= 1, ++p.e;
    return p;
}
int bits_of(uint64_t v) { return v == 0 ? 0 : 64 - std::countl_zero(v); }

// Whether every k · dt and start + k · dt is exact (no rounding at all):
// dt's odd significand times the last step fits in 53 bits, and every time
// is a multiple of the finer of dt's and start's last bit below 2^53 of them.
bool exact_grid(const time_grid &grid) {
    const binary_parts dt = parts_of(grid.dt), start = parts_of(grid.start);
    if (bits_of(dt.m) + bits_of(static_cast<uint64_t>(grid.steps)) > 53) return false;
    const int finest = start.m == 0 ? dt.e : std::min(dt.e, start.e);
    const double reach = std::fabs(grid.start) + static_cast<double>(grid.steps) * grid.dt;
    return reach * (1.0 + 1e-12) < std::ldexp(1.0, 53 + finest);
}

// The distance from |v| to the next double up.
double spacing_above(double v) {
    v = std::fabs(v);
    return std::nextafter(v, HUGE_VAL) - v;
}

}  // namespace

void check_clock_resolution(const time_grid &grid) {
    auto too_small = [&](int64_t k) {
        throw input_error("[run] dt = " + number_text(grid.dt) + " is too small for the clock at time " +
                          number_text(grid.at(k)) + ": start + k * dt gives the same time for steps " +
                          std::to_string(k) + " and " + std::to_string(k + 1) +
                          " (the run would repeat its times and fire a pulse again and again)");
    };
    if (grid.start + grid.dt == grid.start) too_small(0);
    if (exact_grid(grid)) return;
    // The times of steps k to k + n differ when dt exceeds the spacing of
    // doubles around them (their largest magnitude is at an end, and a few
    // spacings up covers a power of two just above) plus the spacing around
    // (k + n) · dt, which bounds the rounding of each j · dt. Stretches that
    // this shows apart are passed over, growing; the steps it cannot show
    // apart are compared one by one, in order, so that the first repeat is
    // the one named.
    auto shown_apart = [&](int64_t k, int64_t n) {
        const double largest = std::fmax(std::fabs(grid.at(k)), std::fabs(grid.at(k + n)));
        const double around = spacing_above(largest + 4.0 * spacing_above(largest));
        return grid.dt > around + spacing_above(static_cast<double>(k + n) * grid.dt);
    };
    int64_t n = 1;
    for (int64_t k = 0; k < grid.steps;) {
        n = std::min(n, grid.steps - k);
        if (shown_apart(k, n)) {
            k += n;
            n *= 2;
        } else if (n > 1) {
            n /= 2;
        } else {
            if (!(grid.at(k + 1) > grid.at(k))) too_small(k);
            ++k;
        }
    }
}

std::vector<double> output_times(const time_grid &grid, int64_t every) {
    std::vector<double> times;
    times.reserve(output_rows(grid.steps, every));
    for (int64_t k = 0; k <= grid.steps; ++k)
        if (is_output_step(k, every, grid.steps)) times.push_back(grid.at(k));
    return times;
}

size_t output_rows(const run_settings &run) { return output_rows(make_grid(run).steps, run.every); }

std::vector<double> output_times(const run_settings &run) { return output_times(make_grid(run), run.every); }

}  // namespace simhost
