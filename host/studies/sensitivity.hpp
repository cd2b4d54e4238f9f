// Variance-based sensitivity: a Saltelli design of cases, and first-order
// and total Sobol indices of each sampled input for a measure, with
// bootstrap confidence intervals.
//
// The design draws 2k coordinates per base sample (k inputs): the first k
// make the matrix A, the others B. Its cases are A's N rows, then B's, then
// for each input i the rows of A with column i taken from B (A_B^i): N × (k
// + 2) cases, a sweep_plan that any front end runs.
//
// With f_A, f_B and f_ABi the measure's values, m and V the mean and the
// variance of f_A and f_B together (2N values, divided by 2N):
//   first order  S_i  = (1/N) Σ (f_B − m) (f_ABi − f_A) / V
//   total        ST_i = (1/(2N)) Σ (f_A − f_ABi)² / V
// summed in case order. (Centring f_B changes nothing in expectation, as
// the differences average zero, but keeps a measure far from zero from
// swamping the estimate with noise.) The intervals are percentiles of the same
// estimates over bootstrap resamples of the N base samples.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "studies/defaults.hpp"
#include "studies/measures.hpp"
#include "files/plot.hpp"
#include "studies/sampling.hpp"
#include "studies/sweep.hpp"

namespace simhost {

// What a sensitivity study takes, checked as simrun sensitivity checks it
// (errors naming its options): the sampled inputs of --sample texts, one at
// least; the measures of --measure texts, one at least; the design by name,
// or with none sobol where this build has it and lhs otherwise; a
// confidence level between 0 and 1.
std::vector<sampled_input> study_inputs(const std::vector<std::string> &samples);
std::vector<column_measure> study_measures(const scenario &base, const std::vector<std::string> &texts);
sample_design study_design(const std::string &name);
// The design a study takes when none is named: sobol where this build has
// it, lhs otherwise.
std::string default_study_design();
void check_level(double level);

// The Saltelli plan of `samples` base samples (N) of `inputs` (k): N × (k +
// 2) cases. Throws input_error for fewer than two base samples, no inputs
// or more than ten million cases.
sweep_plan saltelli_plan(const std::vector<sampled_input> &inputs, size_t samples, sample_design design,
                         uint64_t seed);

struct sobol_index {
    double first = 0, first_low = 0, first_high = 0;
    double total = 0, total_low = 0, total_high = 0;
};

// The indices of `inputs` inputs from the values of a measure over the
// cases of a Saltelli plan of `samples` base samples: value of case c at
// values[c × stride]. `resamples` bootstrap resamples (0: no intervals,
// which are then the estimates themselves) drawn from `seed`; intervals at
// `level` (as 0.95). A measure with no variance gives NaN indices.
std::vector<sobol_index> sobol_indices(const double *values, size_t stride, size_t samples, size_t inputs,
                                       size_t resamples, uint64_t seed, double level = default_level);

// One measure's indices, for tables and charts.
struct measure_indices {
    std::string measure;              // the measure's column name (V49[7].peak)
    std::vector<std::string> inputs;  // the inputs' names, in plan order
    std::vector<sobol_index> indices;
};

// Every measure's indices from the values of the cases of a Saltelli plan
// of `samples` base samples: `values` holds, case after case, a value per
// measure. Bootstrap as sobol_indices.
std::vector<measure_indices> indices_of_measures(const std::vector<column_measure> &measures, const sweep_plan &plan,
                                                 const std::vector<double> &values, size_t samples,
                                                 size_t resamples, uint64_t seed, double level);

// CSV: measure,input,rank,first,first_low,first_high,total,total_low,total_high,
// each measure's inputs ranked by total index (the largest first; NaN last).
void write_indices(std::ostream &out, const std::vector<measure_indices> &all, double level);
// The same as a readable table.
std::string indices_text(const std::vector<measure_indices> &all, double level);
// The order of the inputs by total index, the largest first.
std::vector<size_t> ranked(const std::vector<sobol_index> &indices);

// The chart: a panel per measure, a pair of bars (first order, total) per
// input in ranked order, with the intervals as whiskers.
bar_chart indices_chart(const std::vector<measure_indices> &all, size_t samples, double level);

}  // namespace simhost
