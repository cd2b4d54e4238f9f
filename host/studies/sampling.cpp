/*
 * Turns option text such as 282=normal(0.4,0.05) into inputs with distributions, and those into a
 * plan of cases. The parsers check parameter counts and ranges once, and the distribution methods
 * then index and divide without checking again. A design supplies points in the unit cube, one
 * coordinate per input, and sample_plan sends each coordinate through that input's quantile
 * function. The position of an input in the list therefore ties together its reference, its
 * coordinate and its column in every case and in the written file.
 */
#include "studies/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "system/csv_fields.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "studies/parallel.hpp"

#ifdef SIMHOST_WITH_SOBOL
#include <boost/random/sobol.hpp>
#endif

namespace simhost {

namespace {

// The standard normal quantile: a rational first guess refined by one
// Halley step on erfc, good to a few units in the last place.
double normal_quantile(double p) {
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                   1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01,  -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                   -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                   3.754408661907416e+00};
    // Below this probability, and above 1 − 0.02425 = 0.97575, the tail formula in √(−2 ln p)
    // applies; between them a ratio of polynomials in p − 0.5. The upper tail is the lower one
    // mirrored: 1 − p goes in and the sign is turned.
    constexpr double low = 0.02425;
    double x;
    if (p < low) {
        // p must be above 0: the logarithm of 0 makes q infinite and the result NaN.
        const double q = std::sqrt(-2 * std::log(p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else if (p <= 1 - low) {
        const double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    } else {
        const double q = std::sqrt(-2 * std::log(1 - p));
        x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    }
    // The error of the guess as a probability: 0.5·erfc(−x/√2) is the normal distribution function
    // at x. Using erfc rather than 1 − erf keeps the digits of very small lower-tail
    // probabilities.
    const double e = 0.5 * std::erfc(-x / std::sqrt(2.0)) - p;
    // Dividing the error by the normal density at x turns it into a step in x; the return line
    // adds the second-order correction to that step.
    const double u = e * std::sqrt(2 * std::numbers::pi) * std::exp(x * x / 2);
    return x - u / (1 + x * u / 2);
}

struct named_kind {
    const char *name;
    distribution_kind kind;
    int count;  // parameters; −1: one or more
};
// The names parse_distribution accepts, matched exactly and in lower case. A new kind needs a row
// here, a case in quantile, mean and variance, and its parameter check in the parser.
constexpr named_kind kinds[] = {
    {"uniform", distribution_kind::uniform, 2},       {"normal", distribution_kind::normal, 2},
    {"lognormal", distribution_kind::lognormal, 2},   {"triangular", distribution_kind::triangular, 3},
    {"discrete", distribution_kind::discrete, -1},
};

// Checked in sample_plan before any point is allocated.
constexpr size_t most_samples = 10'000'000;

}  // namespace

// Relies on parameters that parse_distribution has accepted: p is indexed without a check of its
// size.
double distribution::quantile(double u) const {
    const std::vector<double> &p = parameters;
    switch (kind) {
    case distribution_kind::uniform: return p[0] + (p[1] - p[0]) * u;
    case distribution_kind::normal: return p[0] + p[1] * normal_quantile(u);
    case distribution_kind::lognormal: return std::exp(p[0] + p[1] * normal_quantile(u));
    case distribution_kind::triangular: {
        const double span = p[2] - p[0];
        // The mode splits the probability at (mode − low) / span. For triangular(0,1,4) that is
        // 0.25: u = 0.04 gives √(0.04·4·1) = 0.4, and u = 0.25 takes the other branch, 4 −
        // √(0.75·4·3) = 1. With mode equal to low the split is 0 and only the second branch is
        // used.
        if (u < (p[1] - p[0]) / span) return p[0] + std::sqrt(u * span * (p[1] - p[0]));
        return p[2] - std::sqrt((1 - u) * span * (p[2] - p[1]));
    }
    case distribution_kind::discrete: {
        const auto i = static_cast<size_t>(u * static_cast<double>(p.size()));
        // Of 4 values, u = 0.6 gives 2.4 and so index 2. The min keeps a u that has rounded up to
        // 1 on the last value.
        return p[std::min(i, p.size() - 1)];
    }
    }
    return NAN;
}

double distribution::mean() const {
    const std::vector<double> &p = parameters;
    switch (kind) {
    case distribution_kind::uniform: return (p[0] + p[1]) / 2;
    case distribution_kind::normal: return p[0];
    // Above exp(mu) by the factor exp(sigma²/2), because the exponential stretches the upper half
    // more: lognormal(0,1) has median 1 but mean about 1.649.
    case distribution_kind::lognormal: return std::exp(p[0] + p[1] * p[1] / 2);
    case distribution_kind::triangular: return (p[0] + p[1] + p[2]) / 3;
    case distribution_kind::discrete: {
        double sum = 0;
        for (const double v : p) sum += v;
        return sum / static_cast<double>(p.size());
    }
    }
    return NAN;
}

double distribution::variance() const {
    const std::vector<double> &p = parameters;
    switch (kind) {
    case distribution_kind::uniform: return (p[1] - p[0]) * (p[1] - p[0]) / 12;
    case distribution_kind::normal: return p[1] * p[1];
    case distribution_kind::lognormal: return (std::exp(p[1] * p[1]) - 1) * std::exp(2 * p[0] + p[1] * p[1]);
    case distribution_kind::triangular:
        return (p[0] * p[0] + p[1] * p[1] + p[2] * p[2] - p[0] * p[1] - p[0] * p[2] - p[1] * p[2]) / 18;
    case distribution_kind::discrete: {
        const double m = mean();
        double sum = 0;
        for (const double v : p) sum += (v - m) * (v - m);
        // Divided by n, not n − 1, since the listed values are the whole distribution and not a
        // sample of it: discrete(1,3) has mean 2 and variance 1.
        return sum / static_cast<double>(p.size());
    }
    }
    return NAN;
}

distribution parse_distribution(std::string_view text, const std::string &what) {
    distribution d;
    d.text = std::string(text);
    const size_t open = text.find('(');
    // Past this check the text holds a '(' and ends in ')', so the length size − open − 2 below
    // cannot wrap around. For normal(0.4,0.05) it is 16 − 6 − 2 = 8, the length of 0.4,0.05.
    if (open == std::string_view::npos || text.empty() || text.back() != ')')
        throw input_error(what + ": write a distribution as NAME(PARAMETERS), as normal(0.4,0.05)");
    const std::string_view name = text.substr(0, open);
    const named_kind *found = nullptr;
    for (const named_kind &k : kinds)
        if (name == k.name) found = &k;
    if (!found)
        throw input_error(what + ": unknown distribution '" + std::string(name) +
                          "' (uniform, normal, lognormal, triangular, discrete)");
    d.kind = found->kind;
    const std::string_view inside = text.substr(open + 1, text.size() - open - 2);
    for (const csv_field &f : split_fields(inside)) {
        const double v = parse_number(f.text, what);
        // Refused before the checks by kind, which an infinite bound could pass: a finite a is
        // less than an infinite b.
        if (!std::isfinite(v)) throw input_error(what + ": every parameter must be a finite number");
        d.parameters.push_back(v);
    }
    const std::string name_text(name);
    // Must come before the switch, which reads p[0] to p[2] by position. The −1 of discrete skips
    // it.
    if (found->count > 0 && d.parameters.size() != static_cast<size_t>(found->count))
        throw input_error(what + ": " + name_text + " takes " + counted(static_cast<size_t>(found->count), "parameter") + ", not " +
                          std::to_string(d.parameters.size()));
    const std::vector<double> &p = d.parameters;
    switch (d.kind) {
    case distribution_kind::uniform:
        if (!(p[0] < p[1])) throw input_error(what + ": uniform(a,b) needs a < b");
        break;
    case distribution_kind::normal:
        if (!(p[1] > 0)) throw input_error(what + ": normal(mean,sd) needs a positive sd, not " + number_text(p[1]));
        break;
    case distribution_kind::lognormal:
        if (!(p[1] > 0))
            throw input_error(what + ": lognormal(mu,sigma) needs a positive sigma, not " + number_text(p[1]));
        break;
    case distribution_kind::triangular:
        // The mode may lie on either end, but low < high is strict because quantile divides by
        // their difference.
        if (!(p[0] <= p[1] && p[1] <= p[2] && p[0] < p[2]))
            throw input_error(what + ": triangular(low,mode,high) needs low <= mode <= high and low < high");
        break;
    case distribution_kind::discrete: break;
    }
    return d;
}

sampled_input parse_sample(std::string_view option) {
    const std::string what = "--sample " + std::string(option);
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) throw input_error(what + ": write SLOT=DIST, as 282=normal(0.4,0.05)");
    sampled_input s;
    // Only the reference is parsed inside the try, where the option is put before the message.
    // parse_distribution receives the same prefix as an argument, and inside the try its errors
    // would carry it twice.
    try {
        s.ref = parse_input_ref(option.substr(0, eq));
    } catch (const input_error &e) {
        throw input_error(what + ": " + e.what());
    }
    s.dist = parse_distribution(option.substr(eq + 1), what);
    return s;
}

std::vector<sampled_input> parse_samples(const std::vector<std::string> &options) {
    std::vector<sampled_input> out;
    std::vector<input_ref> refs;
    for (const std::string &o : options) {
        out.push_back(parse_sample(o));
        // The new reference joins refs only after the check, so that it is not compared with
        // itself.
        check_distinct(refs, out.back().ref, "--sample " + o);
        refs.push_back(out.back().ref);
    }
    return out;
}

bool sobol_available() {
#ifdef SIMHOST_WITH_SOBOL
    return true;
#else
    return false;
#endif
}

sample_design parse_design(std::string_view name, const std::string &what) {
    if (name == "random") return sample_design::random;
    if (name == "lhs") return sample_design::lhs;
    if (name == "sobol") {
        if (!sobol_available()) throw input_error(what + ": this simrun was built without the Sobol generator");
        return sample_design::sobol;
    }
    throw input_error(what + ": unknown design '" + std::string(name) + "' (random, lhs, sobol)");
}

std::vector<std::vector<double>> design_points(sample_design design, size_t points, size_t dims, uint64_t seed) {
    std::vector<std::vector<double>> out(points, std::vector<double>(dims));
    splitmix64 random{seed};
    switch (design) {
    // The half keeps k = 0 off zero, giving 2⁻⁵⁴, where a normal quantile would otherwise fail.
    // Points are filled one after another, so for the same seed and dims a larger plan begins with
    // the points of a smaller one.
    case sample_design::random:
        for (auto &point : out)
            for (double &u : point) u = (static_cast<double>(random.next() >> 11) + 0.5) * 0x1.0p-53;
        break;
    case sample_design::lhs:
        // Starts its own generator from the seed. Here the strata depend on the number of points,
        // so a larger plan does not extend a smaller one.
        out = latin_hypercube(points, dims, seed);
        // Within (0, 1): a stratum's lowest point moves up by half a unit.
        for (auto &point : out)
            for (double &u : point) u = std::max(u, 0x1.0p-54);
        break;
    case sample_design::sobol: {
#ifdef SIMHOST_WITH_SOBOL
        if (dims > 3667) throw input_error("the Sobol design has at most 3667 dimensions");
        // 64-bit points; the digital shift applies to all 64 bits, and the
        // top 53 make the coordinate.
        std::vector<uint64_t> shift(dims);
        // One shift per dimension, the same for all points: the XOR moves the whole sequence and
        // keeps its even spread, while another seed gives another set of points.
        for (uint64_t &s : shift) s = random.next();
        // Each call of the engine yields one coordinate, dimension by dimension within a point, so
        // the loops below must keep the point outside and the dimension inside.
        boost::random::sobol sequence(static_cast<unsigned>(dims));
        for (auto &point : out)
            for (size_t d = 0; d < dims; ++d)
                point[d] = (static_cast<double>((static_cast<uint64_t>(sequence()) ^ shift[d]) >> 11) + 0.5) * 0x1.0p-53;
#else
        throw input_error("this simrun was built without the Sobol generator");
#endif
        break;
    }
    }
    return out;
}

sweep_plan sample_plan(const std::vector<sampled_input> &inputs, size_t samples, sample_design design, uint64_t seed) {
    if (inputs.empty()) throw input_error("a Monte Carlo plan needs --sample SLOT=DIST");
    if (samples == 0) throw input_error("--samples must be 1 or more");
    if (samples > most_samples) throw input_error("--samples: at most ten million");
    sweep_plan plan;
    for (const sampled_input &s : inputs) plan.parameters.push_back(s.ref);
    const std::vector<std::vector<double>> points = design_points(design, samples, inputs.size(), seed);
    plan.cases.reserve(samples);
    for (const auto &point : points) {
        std::vector<double> values(inputs.size());
        // A coordinate of 0.25 for uniform(10,20) becomes 12.5. Row i of the points makes case i,
        // so the order of cases is that of the design.
        for (size_t j = 0; j < inputs.size(); ++j) values[j] = inputs[j].dist.quantile(point[j]);
        plan.cases.push_back(std::move(values));
    }
    return plan;
}

void write_cases(std::ostream &out, const sweep_plan &plan) {
    std::string text;
    for (size_t j = 0; j < plan.parameters.size(); ++j) text += (j ? "," : "") + ref_name(plan.parameters[j]);
    text += '\n';
    for (const std::vector<double> &values : plan.cases) {
        for (size_t j = 0; j < values.size(); ++j) {
            if (j) text += ',';
            text += number_text(values[j]);
        }
        text += '\n';
        spill(out, text);
    }
    spill(out, text, true);
    // Flushed before the stream is tested, so a write error that shows only when the buffer
    // empties is still reported.
    out.flush();
    if (!out) throw host_error("cannot write the cases");
}

}  // namespace simhost
