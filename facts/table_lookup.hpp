// The hosts' lookup rule: a piecewise-linear table, held at its end values
// outside its x range, NaN for a NaN argument, and exact at its points. The
// reference host, the tests and the benchmarks evaluate their lookup records
// with this one function, so that the same table gives the same bits in each.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace simfacts {

// Tables of up to this many points are searched point by point.
inline constexpr std::size_t small_table = 16;

// Interpolates the n points (x, y) at v: n >= 1, x strictly increasing, every
// value finite. Between two finite points the result is finite: neighbours
// whose differences overflow take forms that cannot.
inline double interpolate(const double *x, const double *y, std::size_t n, double v) {
    if (std::isnan(v)) return v;
    if (!(v > x[0])) return y[0];
    if (!(v < x[n - 1])) return y[n - 1];
    // x[i - 1] < v <= x[i]: in a small table, the count of inner points
    // below v, without a branch per point (a model's tables have a few
    // points, and a search's branches are as unpredictable as the argument);
    // a bisection in a larger one. The same i either way.
    std::size_t i;
    if (n <= small_table) {
        i = 1;
        for (std::size_t k = 1; k + 1 < n; ++k) i += x[k] < v ? 1 : 0;
    } else {
        i = static_cast<std::size_t>(std::lower_bound(x, x + n, v) - x);
    }
    if (v == x[i]) return y[i];
    const double x0 = x[i - 1], x1 = x[i], y0 = y[i - 1], y1 = y[i];
    double along = v - x0, width = x1 - x0;
    // Neighbours so far apart that their difference overflows: the halves'
    // difference cannot (and halving such large numbers is exact).
    if (std::isinf(width)) along = v * 0.5 - x0 * 0.5, width = x1 * 0.5 - x0 * 0.5;
    const double t = along / width;  // 0 < t <= 1
    const double rise = y1 - y0;
    // y0 and y1 of opposite signs, too far apart to subtract: a weighted sum
    // of the two, whose terms cannot overflow. Every other table takes the
    // first form, bit for bit as it always has.
    if (std::isinf(rise)) return y0 * (1.0 - t) + y1 * t;
    return y0 + rise * t;
}

}  // namespace simfacts
