/*
 * Scores points of a fit as log prior plus log likelihood. posterior_model_of parses and checks
 * the prior texts once; log_posterior then takes that model and scores points in parallel, with
 * log_density for the priors and log_likelihood for the objective of a model run. Priors sit at
 * the indices of the fitted parameters, so both calls need the same parameters in the same order.
 * An impossible point scores -infinity, while malformed input throws input_error.
 */
#include "studies/calibration_posterior.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "studies/parallel.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// log √(2π)
constexpr double log_root_two_pi = 0.91893853320467274178;

// With an error of 2, an objective of 8 gives -8 / (2 * 2 * 2) = -1. Only the last form, for an
// unknown spread, uses n.
double log_likelihood(objective_kind kind, const std::optional<double> &error, double objective, size_t n) {
    if (std::isnan(objective) || objective == infinity) return -infinity;
    if (kind == objective_kind::poisson) return -objective / 2.0;
    if (error) return -objective / (2.0 * *error * *error);
    // A perfect fit would make the density infinite: the smallest normal
    // double stands for zero.
    return -(static_cast<double>(n) / 2.0) * std::log(std::max(objective, std::numeric_limits<double>::min()));
}

}  // namespace

double log_density(const distribution &d, double x) {
    const std::vector<double> &p = d.parameters;
    switch (d.kind) {
    case distribution_kind::uniform: return x >= p[0] && x <= p[1] ? -std::log(p[1] - p[0]) : -infinity;
    case distribution_kind::normal: {
        const double z = (x - p[0]) / p[1];
        return -0.5 * z * z - std::log(p[1]) - log_root_two_pi;
    }
    case distribution_kind::lognormal: {
        // Written as a negation so that NaN is turned away along with zero and negatives, before
        // the logarithm is taken.
        if (!(x > 0.0)) return -infinity;
        const double z = (std::log(x) - p[0]) / p[1];
        // The extra -log(x) turns the density of log(x) into a density of x itself.
        return -0.5 * z * z - std::log(p[1]) - std::log(x) - log_root_two_pi;
    }
    case distribution_kind::triangular: {
        const double low = p[0], mode = p[1], high = p[2];
        if (x < low || x > high) return -infinity;
        // Height relative to the peak. For 0, 1, 4 and x = 2 it is (4 - 2) / (4 - 1) = 2/3, a
        // density of 2 * 2/3 / 4 = 1/3. The separate case at the mode avoids 0/0 when the mode
        // equals low or high.
        const double rise = x < mode ? (x - low) / (mode - low) : x > mode ? (high - x) / (high - mode) : 1.0;
        return std::log(2.0 * rise / (high - low));
    }
    case distribution_kind::discrete: return -infinity;
    }
    return -infinity;
}

posterior_model posterior_model_of(const std::vector<std::string> &priors, std::optional<double> error,
                                   objective_kind kind, const std::vector<fit_parameter> &parameters) {
    posterior_model model;
    // A slot left empty adds nothing to the sum in log_posterior, which makes that input uniform
    // within its bounds.
    model.priors.resize(parameters.size());
    for (const std::string &text : priors) {
        const size_t eq = text.find('=');
        const std::string where = "priors " + text;
        if (eq == std::string::npos) throw input_error(where + ": write INPUT=DIST, as 97=normal(1.5,0.2)");
        const std::string name = text.substr(0, eq);
        size_t j = 0;
        while (j < parameters.size() && fit_name(parameters[j]) != name) ++j;
        if (j == parameters.size()) throw input_error(where + ": " + name + " is not one of the fitted inputs");
        if (model.priors[j]) throw input_error(where + ": " + name + " has a prior already");
        distribution d = parse_distribution(text.substr(eq + 1), where);
        // Refused before the scan below, where log_density gives -infinity for a discrete kind and
        // the message would wrongly blame the bounds.
        if (d.kind == distribution_kind::discrete)
            throw input_error(where + ": a prior needs a density; a discrete distribution has none");
        const fit_parameter &p = parameters[j];
        // A prior with no mass within the bounds leaves nothing to draw.
        const double step = (p.high - p.low) / 64.0;
        bool mass = false;
        // Tries 65 evenly spaced points, both bounds included, and stops at the first with a
        // density above zero. Bounds 0 to 32 are tried every 0.5.
        for (int i = 0; i <= 64 && !mass; ++i) mass = log_density(d, p.low + step * i) > -infinity;
        if (!mass)
            throw input_error(where + ": the prior has no weight within the bounds " + number_text(p.low) + " to " +
                              number_text(p.high));
        model.priors[j] = std::move(d);
    }
    if (error) {
        if (kind == objective_kind::poisson) throw input_error("error: the poisson likelihood has no spread to give");
        if (!(*error > 0.0) || !std::isfinite(*error))
            throw input_error("error: the spread of the errors must be a finite number above 0, not " +
                              number_text(*error));
    }
    model.error = error;
    return model;
}

std::vector<double> log_posterior(const sim_library &library, const scenario &base, const observed_data &data,
                                  const std::vector<fit_parameter> &parameters, objective_kind kind,
                                  const posterior_model &model, const std::vector<std::vector<double>> &points,
                                  unsigned threads, const std::function<void()> &poll) {
    // Starting at -infinity lets the early returns below stand as the answer for a point. Each
    // task writes only its own element, so no lock is needed.
    std::vector<double> out(points.size(), -infinity);
    parallel_for(points.size(), threads, [&](size_t i) {
        const std::vector<double> &v = points[i];
        if (v.size() != parameters.size())
            throw input_error("a point of " + counted(v.size(), "value") + " for " +
                              counted(parameters.size(), "fitted input"));
        double prior = 0.0;
        for (size_t j = 0; j < v.size(); ++j) {
            const fit_parameter &p = parameters[j];
            // The negated test also rejects a NaN coordinate.
            if (!(v[j] >= p.low && v[j] <= p.high)) return;
            if (model.priors[j]) prior += log_density(*model.priors[j], v[j]);
        }
        // Skips the model run, since no likelihood could lift the sum from -infinity.
        if (prior == -infinity) return;
        const double f = objective_of(kind, data, predict(library, fitted_scenario(base, parameters, v), data));
        out[i] = prior + log_likelihood(kind, model.error, f, data.points());
    }, poll);
    return out;
}

}  // namespace simhost
