// The hosts' lookup rule: a piecewise-linear table, held at its end values
// outside its x range, NaN for a NaN argument, and exact at its points. The
// reference host, the tests and the benchmarks evaluate their lookup records
// with this one function, so that the same table gives the same bits in each.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace simfacts {

// Interpolates the n points (x, y) at v: n >= 1, x strictly increasing, every
// value finite. Between two finite points the result is finite: neighbours
// whose differences overflow take forms that cannot.
inline double interpolate(const double *x, const double *y, std::size_t n, double v) {
    if (std::isnan(v)) return v;
    if (!(v > x[0])) return y[0];
    if (!(v < x[n - 1])) return y[n - 1];
    // x[i - 1] < v <= x[i]
    const std::size_t i = static_cast<std::size_t>(std::lower_bound(x, x + n, v) - x);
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
