// The posterior of fitted inputs given the data, up to a constant: a prior
// per input (a distribution the sweeps know, cut at the fit's bounds, or
// uniform within them) times the likelihood that the objective stands for.
// A sampler (Python's, over emcee) asks for it at many points at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "studies/calibration.hpp"
#include "studies/sampling.hpp"

namespace simhost {

// The likelihood and the priors:
// - sse: normal errors of spread `error`, log L = -objective / (2 error²);
//   without `error`, a spread unknown and integrated out under the prior
//   1/spread, log L = -(n/2) log(objective);
// - weighted: the same, `error` being the spread of an observation of
//   weight 1 (each observation's is error / √weight);
// - poisson: log L = -deviance / 2 (and no `error`).
struct posterior_model {
    std::vector<std::optional<distribution>> priors;  // per fitted input; none: uniform within its bounds
    std::optional<double> error;
};

// `priors` as "SLOT=DIST" texts (SLOT a fitted input, named as the fit
// names it), checked with `error` against the objective; errors name what
// is wrong.
posterior_model posterior_model_of(const std::vector<std::string> &priors, std::optional<double> error,
                                   objective_kind kind, const std::vector<fit_parameter> &parameters);

// The log of the density of `d` at x (-inf outside its support).
double log_density(const distribution &d, double x);

// The log posterior, up to a constant, at each of `points` (a row of fitted
// values each): -inf outside the bounds or where the objective is not a
// number. Every point is run by one thread from its own values: the same
// numbers on any number of threads. `poll` as parallel_for takes it.
std::vector<double> log_posterior(const sim_library &library, const scenario &base, const observed_data &data,
                                  const std::vector<fit_parameter> &parameters, objective_kind kind,
                                  const posterior_model &model, const std::vector<std::vector<double>> &points,
                                  unsigned threads, const std::function<void()> &poll);

}  // namespace simhost
