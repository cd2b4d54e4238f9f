// The searches behind calibrate: the objective of a fit evaluated at points
// of the unit cube of its bounds, and one bounded local search (NLopt) over
// any function of such points. Shared by the fit and its profile intervals.
#pragma once

#include <nlopt.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "studies/calibration.hpp"

namespace simhost::calibration_detail {

inline constexpr double infinity = std::numeric_limits<double>::infinity();

// Evaluations of the objective, counted, at fitted values or at points of
// the unit cube of their bounds; the best value so far is kept for the
// progress line. Safe to call from several threads at once.
class objective_runner {
public:
    objective_runner(const sim_library &library, const scenario &base, const observed_data &data,
                     const std::vector<fit_parameter> &parameters, objective_kind kind)
        : library_(library), base_(base), data_(data), parameters_(parameters), kind_(kind) {}

    std::vector<double> values_of(const std::vector<double> &unit) const;
    std::vector<double> unit_of(const std::vector<double> &values) const;
    double at_values(const std::vector<double> &values);
    double at_unit(const std::vector<double> &unit) { return at_values(values_of(unit)); }

    size_t runs() const { return runs_.load(); }
    double best();

private:
    const sim_library &library_;
    const scenario &base_;
    const observed_data &data_;
    const std::vector<fit_parameter> &parameters_;
    objective_kind kind_;
    std::atomic<size_t> runs_{0};
    std::mutex lock_;
    double best_ = infinity;
};

struct search_outcome {
    std::vector<double> unit;
    double objective = infinity;  // NaN when no point tried gave a number
    nlopt_result result = NLOPT_FAILURE;
    size_t runs = 0;
};

// A function of a point of the unit cube, NaN or infinite where it has no value.
using unit_function = std::function<double(const std::vector<double> &)>;

// One bounded local search in the unit cube from `start`, with the initial
// step `step`, ending at a relative change `ftol` of the value or after
// `most_runs` evaluations.
search_outcome local_search(const unit_function &f, nlopt_algorithm algorithm, const std::vector<double> &start,
                            double step, double ftol, size_t most_runs);

}  // namespace simhost::calibration_detail
