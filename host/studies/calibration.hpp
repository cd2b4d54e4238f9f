// Calibration: the inputs of a scenario fitted to observed data.
//
// The data are columns named as simrun's CSV names them (V49[0], a label
// from [labels], or NAME[*] for the total of a block's eight elements) at
// times that need not lie on the run's grid: the model's value at a data
// time is interpolated linearly between the grid points around it.
//
// The fit is a bounded search in two stages, both deterministic for a seed
// whatever the number of threads:
//   1. the basin: a Latin hypercube of points over the bounds (drawn from
//      the seed), evaluated in parallel; from the best few of them (and the
//      starting values given), short local searches, run in parallel;
//   2. the polish: BOBYQA from the best point of stage 1, stopping when the
//      objective changes by less than the relative tolerance.
// Both local searches are NLopt's. Every evaluation is one run of the model
// with its own host memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/library.hpp"
#include "run/run.hpp"
#include "run/scenario.hpp"
#include "studies/defaults.hpp"

namespace simhost {

enum class objective_kind {
    sse,       // sum of squared differences
    weighted,  // sum of weighted squared differences (--weights, or 1/variance per series)
    poisson,   // Poisson deviance, for counts
};
objective_kind parse_objective(std::string_view name, const std::string &where);
const char *objective_name(objective_kind kind);

// One column of the data file.
struct observed_series {
    std::string name;         // as the header gives it
    std::vector<int> slots;   // the slot, or the eight slots whose total is observed
    std::vector<double> times;
    std::vector<double> values;
    std::vector<double> weights;  // one per value; 1 unless weighted
    std::vector<size_t> lines;    // where each value stands in the data file: line and column
    std::vector<size_t> columns;
};

struct observed_data {
    std::string source;  // the file, for messages
    std::vector<observed_series> series;
    size_t points() const;
};

// Reads a data file: a header "time,<column>...", then rows of numbers;
// empty cells are missing and skipped. Times must be finite, strictly
// increasing and inside the run of `grid`. Errors (an unknown column, a
// time outside the run, NaN, an empty file) name the file, line and column.
observed_data read_observed(const std::filesystem::path &path, const scenario &s, const time_grid &grid);
// The same from a stream of that text; `source` names it in messages.
observed_data read_observed(std::istream &in, const std::string &source, const scenario &s, const time_grid &grid);

// Refuses, for the Poisson objective, an observation below 0, naming the
// file, line and column.
void check_counts(const observed_data &data);

// Weights from a file of the same shape as the data (the same times and
// columns; a weight in every cell that holds an observation), or, without
// a file, 1/variance of each series' observations.
void read_weights(observed_data &data, const std::filesystem::path &path);
// The same from a stream of that text; `source` names it in messages.
void read_weights(observed_data &data, std::istream &in, const std::string &source);
void weights_by_variance(observed_data &data);

// An input to fit: "SLOT=LOW:HIGH" or "SLOT=LOW:HIGH:START" (SLOT a block,
// as 282, one element, as 282[3], or the scalar 508). "SLOT@T=..." fits a
// policy from time T on: the input keeps the scenario's values before T
// and takes the fitted value from T (a step in its series).
struct fit_parameter {
    input_ref ref;
    std::optional<double> from;
    double low = 0.0;
    double high = 0.0;
    std::optional<double> start;
    std::string text;  // the option as given, for messages
};
fit_parameter parse_fit_option(std::string_view text);
// "282", "282[3]", or "282@60" for a policy from time 60.
std::string fit_name(const fit_parameter &p);
// Refuses parameters that overlap (the same input twice), and a policy
// time outside the run of `base` or on an input given as a linear series.
void check_fit_parameters(const std::vector<fit_parameter> &parameters);
void check_fit_parameters(const std::vector<fit_parameter> &parameters, const scenario &base);

// The model's values at the data's times, one vector per series.
using predictions = std::vector<std::vector<double>>;

// Runs scenario `s` and gives the model's values at the data's times.
predictions predict(const sim_library &library, const scenario &s, const observed_data &data);

// The objective of predictions against the data (NaN when a prediction is
// NaN; +inf for a Poisson observation above zero that the model puts at
// zero or below).
double objective_of(objective_kind kind, const observed_data &data, const predictions &model);

// The scenario `base` with the parameters set to `values`. A parameter with
// a time `from` becomes a step series per element: the base's constant (or
// the base's step series) before it, the value from it on.
scenario fitted_scenario(const scenario &base, const std::vector<fit_parameter> &parameters,
                         const std::vector<double> &values);

// How the intervals of the fitted values are found: from the curvature of
// the objective at the optimum (fast, exact for a model linear in its
// inputs), or from its profile: the input fixed at points of a grid
// outward from the fit, the others refitted at each, up to where the
// objective has risen by the 95% limit (holds where the curvature does
// not: a curved or one-sided objective).
enum class interval_kind { curvature, profile };
interval_kind parse_intervals(std::string_view name, const std::string &where);
const char *intervals_name(interval_kind kind);

// What simrun calibrate is asked, as given (Python's calibrate asks the
// same), and what it makes of it against the base scenario: the fitted
// inputs, the objective and the intervals. Errors name the option.
struct calibration_request {
    std::vector<std::string> fits;   // SLOT=LOW:HIGH[:START] each
    std::string objective = default_calibration_objective;
    std::string intervals = default_calibration_intervals;
    bool weights_given = false;
    double tolerance = calibration_search_defaults.tolerance;
};
struct calibration_problem {
    std::vector<fit_parameter> parameters;
    objective_kind objective = objective_kind::sse;
    interval_kind intervals = interval_kind::curvature;
};
calibration_problem calibration_problem_of(const calibration_request &request, const scenario &base);

struct calibration_settings {
    objective_kind objective = objective_kind::sse;
    uint64_t seed = default_seed;
    unsigned threads = 1;
    unsigned starts = calibration_search_defaults.starts;        // local searches of stage 1
    size_t screening_points = 0;                        // Latin hypercube points; 0: 20 per parameter, at least 40
    double tolerance = calibration_search_defaults.tolerance;    // relative change of the objective that ends the polish
    size_t most_runs = calibration_search_defaults.most_runs;    // runs of the model, all stages together
    interval_kind intervals = interval_kind::curvature;
    // Called now and then from the calling thread: runs so far, best objective.
    std::function<void(size_t, double)> progress;
};

// How well each fitted value is determined. The curvature intervals come
// from the Gauss-Newton approximation of the objective at the optimum (the
// Jacobian of the standardised residuals, by central differences): value
// -/+ 1.96 standard errors. The profile intervals are where the objective,
// the other inputs refitted, stays within the 95% point of F(1, n - k)
// scales of the optimum (of chi-squared(1) for the Poisson deviance). The
// scale is the residual variance of the fit, objective / (n - k), for sse
// and weighted; 1 for the Poisson deviance.
enum class bound_side { none, lower, upper };

struct parameter_uncertainty {
    bool identified = false;   // false: the data cannot pin the value down
    double std_error = 0.0;    // +inf when not identified
    double low95 = 0.0;        // -inf/+inf when not identified
    double high95 = 0.0;
    // The fitted value at (within a millionth of the range of) a bound: the
    // best fit may lie beyond it, and no interval holds.
    bound_side at_bound = bound_side::none;
    // The interval reaches a bound: the curvature's past it (where the model
    // was not run), the profile's cut at it.
    bool low_past_bound = false;
    bool high_past_bound = false;
};

// Two fitted inputs whose estimates correlate beyond 0.99: the data
// determine a combination of them, not each.
struct confounded_pair {
    size_t first, second;
    double correlation;
};
inline constexpr double confounding_limit = 0.99;

struct calibration_result {
    std::vector<double> values;
    double objective = 0.0;
    size_t runs = 0;
    size_t screening_runs = 0;
    size_t search_runs = 0;
    size_t polish_runs = 0;
    size_t uncertainty_runs = 0;
    std::string stop_reason;
    interval_kind intervals = interval_kind::curvature;
    std::vector<parameter_uncertainty> uncertainty;
    std::vector<std::vector<double>> correlation;  // NaN where a parameter is not identified
    std::vector<confounded_pair> confounded;
};

// What the intervals of `kind` are, for the summary and the report.
const char *interval_method(interval_kind kind);

// The uncertainty of `result.values` as `settings.intervals` asks (its
// runs counted in result.uncertainty_runs): every field of the result from
// `intervals` on. Called by calibrate.
void estimate_uncertainty(const sim_library &library, const scenario &base, const observed_data &data,
                          const std::vector<fit_parameter> &parameters, const calibration_settings &settings,
                          calibration_result &result);

// Fits `parameters` of `base` to `data`. Throws input_error when the
// objective is NaN at every point tried (nothing can be fitted), host_error
// when a run fails.
calibration_result calibrate(const sim_library &library, const scenario &base, const observed_data &data,
                             const std::vector<fit_parameter> &parameters, const calibration_settings &settings);

}  // namespace simhost
