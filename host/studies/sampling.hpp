// Monte Carlo plans: inputs drawn from distributions by a design (plain
// random, Latin hypercube or a Sobol sequence), as a sweep_plan of cases
// that any front end runs. The draws are fixed by the seed alone: the same
// on every thread count, process and front end.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "run/scenario.hpp"
#include "studies/sweep.hpp"

namespace simhost {

enum class distribution_kind { uniform, normal, lognormal, triangular, discrete };

// uniform(a,b) with a < b; normal(mean,sd) and lognormal(mu,sigma) with a
// positive spread (lognormal: exp of a normal with mean mu and sd sigma);
// triangular(low,mode,high) with low ≤ mode ≤ high and low < high;
// discrete(v1,v2,...), each value equally likely. Every parameter finite.
struct distribution {
    distribution_kind kind = distribution_kind::uniform;
    std::vector<double> parameters;
    std::string text;
    // The value whose cumulative probability is u, 0 < u < 1 (the inverse
    // distribution function; discrete: the value of index ⌊u·n⌋).
    double quantile(double u) const;
    double mean() const;
    double variance() const;
};

// Parses "normal(0.4,0.05)"; throws input_error starting with `what` for an
// unknown distribution or bad parameters (naming which).
distribution parse_distribution(std::string_view text, const std::string &what);

// An input and the distribution it is drawn from: a block gets one draw for
// all its elements, "282[3]" a draw of its own.
struct sampled_input {
    input_ref ref;
    distribution dist;
};
// Parses "--sample SLOT=DIST"; errors name the option.
sampled_input parse_sample(std::string_view option);
// Each of `options`; an input sampled twice is refused.
std::vector<sampled_input> parse_samples(const std::vector<std::string> &options);

enum class sample_design { random, lhs, sobol };
sample_design parse_design(std::string_view name, const std::string &what);
// False where this build has no Sobol generator (then parse_design refuses
// sobol).
bool sobol_available();

// `points` points in the open unit cube of `dims` dimensions, fixed by the
// seed: random, each coordinate (k + 0.5)·2⁻⁵³ from a 64-bit generator; lhs,
// a Latin hypercube; sobol, the Sobol sequence (Boost.Random's 64-bit
// engine) from its first point, with a random digital shift of all 64 bits
// drawn from the seed, each coordinate (k + 0.5)·2⁻⁵³ from the top 53 bits.
std::vector<std::vector<double>> design_points(sample_design design, size_t points, size_t dims, uint64_t seed);

// The Monte Carlo plan: `samples` cases, input j of case i the quantile of
// the point's coordinate j. Throws input_error for no inputs or no samples.
sweep_plan sample_plan(const std::vector<sampled_input> &inputs, size_t samples, sample_design design, uint64_t seed);

// A plan as a cases file that --cases reads back to the same values bit
// for bit: a header of the inputs, a row per case.
void write_cases(std::ostream &out, const sweep_plan &plan);

}  // namespace simhost
