// The defaults of the studies' settings, named once: the command-line
// options and their help texts, and the Python package (through the
// module's `defaults`), read them here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace simhost {

// The draws of a Monte Carlo plan: the same seed gives the same draws.
inline constexpr uint64_t default_seed = 1;
// The design of a sweep's draws (a sensitivity study's: default_study_design).
inline constexpr const char *default_sweep_design = "random";
// The percentiles of the bands over the cases, and the most memory that
// their values may hold.
inline constexpr const char *default_percentiles = "5,25,50,75,95";
inline constexpr const char *default_band_memory = "4GiB";
// A sensitivity study's bootstrap resamples and the confidence level of
// its intervals.
inline constexpr size_t default_resamples = 1000;
inline constexpr double default_level = 0.95;

// A bounded search (a calibration's, an optimisation's): the searches from
// the best screened points (1 to most_search_starts), the relative change
// of the objective that ends the polish, and the most runs of the model,
// all stages together (fewest_runs to most_search_runs).
struct search_defaults {
    unsigned starts;
    double tolerance;
    size_t most_runs;
    size_t fewest_runs;
};
inline constexpr unsigned most_search_starts = 256;
inline constexpr size_t most_search_runs = 100'000'000;
inline constexpr search_defaults calibration_search_defaults{4, 1e-10, 20000, 10};
inline constexpr search_defaults optimization_search_defaults{4, 1e-8, 20000, 20};
// A calibration's objective, and how the intervals of its inputs are found.
inline constexpr const char *default_calibration_objective = "sse";
inline constexpr const char *default_calibration_intervals = "curvature";

}  // namespace simhost
