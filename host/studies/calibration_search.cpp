/*
 * Evaluates a fit's objective and minimises functions over the unit cube with NLopt.
 * objective_runner maps unit points to fitted values, runs the model and keeps the count and best
 * value under concurrent calls. local_search knows nothing of the model: it takes any function of
 * a unit point and counts its own evaluations.
 */
#include "studies/calibration_search.hpp"

#include <algorithm>
#include <cmath>

#include "system/errors.hpp"

namespace simhost::calibration_detail {

namespace {

// What a local search sees for a value that is not a number: far worse than
// any real value, but finite, so that its models stay usable.
constexpr double refused_value = 1e300;

struct search_context {
    const unit_function *f;
    size_t runs = 0;
};

// The gradient argument is ignored, so the algorithm must be one that needs no derivatives.
double nlopt_objective(unsigned n, const double *x, double *, void *data) {
    auto *context = static_cast<search_context *>(data);
    ++context->runs;
    const double f = (*context->f)(std::vector<double>(x, x + n));
    return std::isfinite(f) ? f : refused_value;
}

}  // namespace

// Bounds 2 to 10 map 0.25 to 4. At 1 the upper bound is returned as it is, so rounding cannot push
// it outside.
std::vector<double> objective_runner::values_of(const std::vector<double> &unit) const {
    std::vector<double> v(unit.size());
    for (size_t j = 0; j < unit.size(); ++j) {
        const fit_parameter &p = parameters_[j];
        v[j] = unit[j] >= 1.0 ? p.high : p.low + (p.high - p.low) * unit[j];
    }
    return v;
}

// The inverse of values_of; it needs bounds that differ, as it divides by their distance.
std::vector<double> objective_runner::unit_of(const std::vector<double> &values) const {
    std::vector<double> u(values.size());
    for (size_t j = 0; j < values.size(); ++j)
        u[j] = (values[j] - parameters_[j].low) / (parameters_[j].high - parameters_[j].low);
    return u;
}

double objective_runner::at_values(const std::vector<double> &values) {
    const double f = objective_of(kind_, data_, predict(library_, fitted_scenario(base_, parameters_, values), data_));
    ++runs_;
    if (!std::isnan(f)) {
        // The lock covers only the comparison, so model runs on several threads do not wait for
        // one another.
        const std::lock_guard<std::mutex> hold(lock_);
        best_ = std::min(best_, f);
    }
    return f;
}

double objective_runner::best() {
    const std::lock_guard<std::mutex> hold(lock_);
    return best_;
}

search_outcome local_search(const unit_function &f, nlopt_algorithm algorithm, const std::vector<double> &start,
                            double step, double ftol, size_t most_runs) {
    const unsigned n = static_cast<unsigned>(start.size());
    search_outcome out;
    out.unit = start;
    nlopt_opt opt = nlopt_create(algorithm, n);
    if (opt == nullptr) throw host_error("the optimiser could not be set up");
    search_context context{&f};
    const std::vector<double> low(n, 0.0), high(n, 1.0), steps(n, step);
    nlopt_set_lower_bounds(opt, low.data());
    nlopt_set_upper_bounds(opt, high.data());
    nlopt_set_initial_step(opt, steps.data());
    nlopt_set_min_objective(opt, nlopt_objective, &context);
    nlopt_set_ftol_rel(opt, ftol);
    nlopt_set_xtol_rel(opt, 1e-12);
    // NLopt reads a limit of 0 as none, hence at least 1; the cap keeps the count within an int.
    nlopt_set_maxeval(opt, static_cast<int>(std::min<size_t>(std::max<size_t>(most_runs, 1), 1u << 30)));
    double value = infinity;
    // NLopt rejects a start outside its bounds, which rounding in a caller's point could cause.
    for (double &u : out.unit) u = std::clamp(u, 0.0, 1.0);
    out.result = nlopt_optimize(opt, out.unit.data(), &value);
    nlopt_destroy(opt);
    // Also catches the initial infinity, left when the search fails before it has a value.
    out.objective = value >= refused_value ? std::nan("") : value;
    out.runs = context.runs;
    return out;
}

}  // namespace simhost::calibration_detail
