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
// value finite.
inline double interpolate(const double *x, const double *y, std::size_t n, double v) {
    if (std::isnan(v)) return v;
    if (!(v > x[0])) return y[0];
    if (!(v < x[n - 1])) return y[n - 1];
    // x[i - 1] < v <= x[i]
    const std::size_t i = static_cast<std::size_t>(std::lower_bound(x, x + n, v) - x);
    if (v == x[i]) return y[i];
    const double x0 = x[i - 1], y0 = y[i - 1];
    return y0 + (y[i] - y0) * ((v - x0) / (x[i] - x0));
}

}  // namespace simfacts
