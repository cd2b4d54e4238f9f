// What a sweep keeps of each case beside its trajectory: measures of the
// output columns over the run, chosen as "KIND:BLOCK" (every element of
// the block), "KIND:BLOCK[E]" (one element) or "KIND:BLOCK[*]" (the total
// of the block's elements at each grid point, added in element order from
// 0), KIND one of
//
//   final            the value at the last grid point
//   peak             the highest value (NaN never counts as a peak)
//   peak_time        the first time of the peak
//   at=T             the value at time T: a grid point's own value, or
//                    between grid points t0 < T < t1 v0 + (v1 − v0) × ((T − t0) / (t1 − t0))
//   crossing=X       the first time the value reaches X from the side it
//                    starts on (its first value that is not NaN), linear
//                    between the grid points that straddle X; the start if it
//                    starts at X; NaN if it never does
//   integral         the time integral over the run, trapezoidal on the grid
//                    (the sum over steps of (t1 − t0) × ((v0 + v1) × 0.5), in
//                    step order)
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "files/outputs.hpp"
#include "run/run.hpp"
#include "run/scenario.hpp"
#include "studies/sweep.hpp"

namespace simhost {

enum class measure_kind { final, peak, peak_time, at, crossing, integral };

// The element of a measure of a block's total, "49[*]".
inline constexpr int total_of_elements = -2;

struct measure_spec {
    measure_kind kind = measure_kind::final;
    double parameter = 0;  // T of at, X of crossing
    int block = 0;
    int element = -1;      // -1: every element of the block; total_of_elements: their total
    std::string text;      // as given, for messages
};

// Parses "peak:49", "at=100:49[3]", ...; throws input_error starting with
// `what` for an unknown kind, a missing or bad parameter or a slot that is
// no block.
measure_spec parse_measure(std::string_view text, const std::string &what);

// A measure of one column, with its name in a table (V49[0].peak,
// V49[0].at_100, V49[0].crossing_5000, V49[0].integral, V49[*].final). A
// total's column is the block's first slot and `width` its elements.
struct column_measure {
    measure_kind kind;
    double parameter;
    column col;
    std::string name;
    int width = 1;
};

// The measures of every column that `specs` name, in order. Throws
// input_error when a time of `at` lies outside the run of `s`.
std::vector<column_measure> expand_measures(const scenario &s, const std::vector<measure_spec> &specs);

// The measures of a case, one value each: a case_measure for sweeps.
class case_measures : public case_measure {
public:
    explicit case_measures(std::vector<column_measure> measures) : measures_(std::move(measures)) {}
    size_t width() const override { return measures_.size(); }
    std::unique_ptr<step_observer> observe(const scenario &s, const model_run &run, double *out) const override;
    const std::vector<column_measure> &measures() const { return measures_; }

private:
    std::vector<column_measure> measures_;
};

// The measures of --measure texts ("peak:49", ...) over the scenario `s`,
// as parse_measure and expand_measures give them, errors naming --measure.
std::vector<column_measure> measures_of(const scenario &s, const std::vector<std::string> &texts);

// The names of the measures, in order.
std::vector<std::string> measure_names(const std::vector<column_measure> &measures);

}  // namespace simhost
