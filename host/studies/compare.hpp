// Comparison of scenarios: every scenario run on the same time grid, in
// parallel, and each column set against the first scenario's (the
// baseline's): the largest absolute and relative difference and when it
// happens, besides the scenario's own final value and peak.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "run/library.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/scenario.hpp"

namespace simhost {

// What one column of one scenario gives against the baseline, over every
// grid point. A difference is |value − baseline|; two values of the same
// bits (NaNs among them) differ by exactly 0, a NaN on one side only by
// infinity. The relative difference divides by |baseline| (0 where both are
// 0, infinity where only the baseline is). The time is the first at which
// the largest absolute difference is reached.
struct column_difference {
    double max_abs_diff = 0;
    double time_of_max_abs_diff = 0;
    double max_rel_diff = 0;
    double final = 0;
    double peak = 0;       // the highest value; NaN never counts as a peak
    double peak_time = 0;  // the first time of the peak
};

struct comparison {
    std::vector<column> columns;
    // Per scenario, per column (in the order of `columns`).
    std::vector<std::vector<column_difference>> differences;
    // What a plot draws: the times and, per scenario, per column, the
    // values that plot_points keeps of the rows (a row a grid step).
    std::vector<double> plot_time;
    std::vector<std::vector<std::vector<double>>> plot_values;
    // What a run warns of each scenario whose levels turned NaN or
    // infinite, the scenario named first ("nan.toml: level 33[0] became
    // NaN ..."), in the order of the scenarios.
    std::vector<std::string> warnings;
};

// Runs every scenario (each checked by check_scenario) on up to `threads`
// threads and compares it with scenarios[0]. Throws input_error when a
// scenario's time grid differs from the baseline's (naming both `names`),
// host_error when a run fails.
// `poll`, when given, is called on the calling thread every 100 ms while
// the scenarios run; what it throws stops the comparison (the runs under
// way end at their next grid point, no more begin) and comes out of the
// call once every thread has stopped. A front end lets its user interrupt
// a long comparison through it.
comparison compare_scenarios(const sim_library &library, const std::vector<scenario> &scenarios,
                             const std::vector<std::string> &names, const std::vector<column> &columns,
                             unsigned threads, const std::function<void()> &poll = {});

// The comparison as CSV: a header
// scenario,column,max_abs_diff,time_of_max_abs_diff,max_rel_diff,final,peak,peak_time
// and a row per scenario and column, the scenario named by `names`.
void write_comparison(std::ostream &out, const comparison &c, const std::vector<std::string> &names);

// The plot of a comparison: a panel per block of `blocks` (whose columns
// are c.columns in that order, perhaps only some elements of each), the
// scenarios overlaid in a colour each and labelled by `labels`, a line
// style per element. Elements whose lines are the same bit for bit in every
// scenario are drawn as one (the panel's heading says so); `marks` are the
// times the scenarios' step series change, marked in every panel.
plot_figure comparison_figure(const comparison &c, const scenario &baseline, const std::vector<int> &blocks,
                              const std::vector<std::string> &labels, const std::vector<double> &marks = {});
// The same, marked where any of `scenarios`' step series changes.
plot_figure comparison_figure(const comparison &c, const std::vector<scenario> &scenarios,
                              const std::vector<int> &blocks, const std::vector<std::string> &labels);

// A text as one CSV field: quoted (with doubled quotes) when it holds a
// comma, a quote or a line break.
std::string csv_quoted(const std::string &text);

}  // namespace simhost
