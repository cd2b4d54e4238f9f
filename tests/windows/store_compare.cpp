#include "store_compare.hpp"

#include "model_facts.hpp"
#include "support/reference_model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

namespace simwin {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

double value(uint64_t bits) { return std::bit_cast<double>(bits); }
uint64_t bits_of(double d) { return std::bit_cast<uint64_t>(d); }

// Spacing of the doubles at |x|: one unit in the last place.
double ulp(double x) {
    x = std::fabs(x);
    if (!std::isfinite(x)) return 0.0;
    return std::nextafter(x, infinity) - x;
}

// A value of the reference run with a bound on how far the other platform's
// value may be from it. Every operation computes the value as the library
// does (one IEEE operation) and carries the bound to first order; a result
// computed from uncertain operands may also round differently (one unit).
struct approx {
    double v;
    double e = 0.0;
};

approx rounded(double v, double e) {
    if (e == 0.0) return {v, 0.0};
    if (std::isnan(v) || std::isnan(e)) return {v, infinity};
    return {v, e + ulp(v)};
}

approx operator+(approx a, approx b) { return rounded(a.v + b.v, a.e + b.e); }
approx operator-(approx a, approx b) { return rounded(a.v - b.v, a.e + b.e); }
approx operator*(approx a, approx b) {
    return rounded(a.v * b.v, std::fabs(b.v) * a.e + std::fabs(a.v) * b.e + a.e * b.e);
}
approx operator/(approx a, approx b) {
    const double v = a.v / b.v;
    if (a.e == 0.0 && b.e == 0.0) return {v, 0.0};
    const double room = std::fabs(b.v) - b.e;
    return rounded(v, room > 0.0 ? (a.e + std::fabs(v) * b.e) / room : infinity);
}
approx flip_sign(approx a) { return {-a.v, a.e}; }
// max(0, p) moves no value further from another: the bound passes through.
approx clamp_at_zero(approx p) { return (0.0 > p.v) ? approx{0.0, p.e} : p; }

// exp and log: the platforms' results may differ by one unit in the last
// place even for the same argument.
approx exp_of(approx a) {
    const double v = std::exp(a.v);
    if (std::isnan(v)) return {v, infinity};
    return {v, std::fabs(v) * std::expm1(a.e) + ulp(v)};
}
approx log_of(approx a) {
    const double v = std::log(a.v);
    if (std::isnan(v)) return {v, infinity};
    const double room = std::fabs(a.v) - a.e;
    return {v, (room > 0.0 ? a.e / room : infinity) + ulp(v)};
}

// Chooses by an ordered test of two uncertain values x and y: where their
// bounds overlap, the other platform may take the other branch, so the bound
// covers both results.
approx branch(bool first, approx a, approx b, approx x, approx y) {
    approx chosen = first ? a : b;
    const approx other = first ? b : a;
    if (x.e + y.e > 0.0 && std::fabs(x.v - y.v) <= x.e + y.e)
        chosen.e = std::max(chosen.e, std::fabs(other.v - chosen.v) + other.e);
    return chosen;
}

// The host's lookup of element e, with the bound carried through its slope.
approx lookup(int e, approx x) {
    sim_lookup_record record{};
    record.bytes[0] = static_cast<uint8_t>(e);
    const double v = scenario_lookup(&record, x.v);
    if (x.e == 0.0) return {v, 0.0};
    const double up = scenario_lookup(&record, x.v + x.e), down = scenario_lookup(&record, x.v - x.e);
    return {v, std::max(std::fabs(up - v), std::fabs(down - v)) + 4 * ulp(v)};
}

// The stores of one record as the reference model sees them: operands are
// the reference values with their bounds; a store checks the equation's value
// against the reference and keeps its bound.
class pass_state {
public:
    using number = approx;

    pass_state(const store_record &operands, const store_record &results, record_bounds &bounds,
               std::vector<std::string> &violations)
        : operands_(operands), results_(results), bounds_(bounds), violations_(violations) {}

    approx V(int s) const {
        return {value(operands_.vars[static_cast<size_t>(s)]), bounds_.vars[static_cast<size_t>(s)]};
    }
    approx R(int s) const {
        return {value(operands_.rates[static_cast<size_t>(s)]), bounds_.rates[static_cast<size_t>(s)]};
    }
    void store(simfacts::store target, int s, approx a) { store(target == simfacts::store::vars, s, a); }
    void set_var(int s, approx a) { store(true, s, a); }

    // The reference model's operations on bounded values.
    static approx constant(double v) { return {v, 0.0}; }
    static approx exp(approx a) { return exp_of(a); }
    static approx log(approx a) { return log_of(a); }
    static approx flip_sign(approx a) { return simwin::flip_sign(a); }
    static approx clamp_at_zero(approx p) { return simwin::clamp_at_zero(p); }
    // Switch inputs are exact, and so is the clock (1 per step): the tests
    // go the same way on both platforms.
    static bool is_zero(approx a) { return a.v == 0.0; }
    static bool same(approx a, approx b) { return a.v == b.v; }
    // n / d or n / f by an ordered test of a and b, which the other platform
    // may decide the other way where their bounds overlap.
    static approx over_chosen(approx n, approx a, approx b, approx d, approx f) {
        return branch(a.v > b.v, n / d, n / f, a, b);
    }
    static approx lookup(int e, approx x) { return simwin::lookup(e, x); }

private:
    void store(bool vars, int s, approx a) {
        const uint64_t expected = (vars ? results_.vars : results_.rates)[static_cast<size_t>(s)];
        if (bits_of(a.v) != expected && !(std::isnan(a.v) && std::isnan(value(expected)))) {
            char line[160];
            std::snprintf(line, sizeof line, "%s %d: %s[%d]: the equations give %.17g, the reference run stored %.17g",
                          stage_name(results_.after), results_.point, vars ? "V" : "R", s, a.v, value(expected));
            violations_.emplace_back(line);
        }
        (vars ? bounds_.vars : bounds_.rates)[static_cast<size_t>(s)] = a.e;
    }

    const store_record &operands_, &results_;
    record_bounds &bounds_;
    std::vector<std::string> &violations_;
};

// The host's Euler step of the clock and the levels (scenario.cpp).
void euler_step(pass_state &p) {
    for (int s = 0; s < SIM_RATE_SLOTS; ++s) p.set_var(s, p.V(s) + pass_state::constant(scenario_time_step) * p.R(s));
}

std::string hex(uint64_t b) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(b));
    return text;
}

bool is_nan(uint64_t b) { return std::isnan(value(b)); }

}  // namespace

uint64_t ulp_distance(uint64_t a, uint64_t b) {
    // Map the patterns onto a line on which neighbouring doubles are
    // neighbouring integers: negative numbers below zero, -0 onto +0.
    auto key = [](uint64_t x) -> int64_t {
        const int64_t magnitude = static_cast<int64_t>(x & 0x7FFFFFFFFFFFFFFFu);
        return (x >> 63) != 0 ? -magnitude : magnitude;
    };
    const int64_t ka = key(a), kb = key(b);
    return ka > kb ? static_cast<uint64_t>(ka) - static_cast<uint64_t>(kb) : static_cast<uint64_t>(kb) - static_cast<uint64_t>(ka);
}

bounds_result exp_log_bounds(const std::vector<store_record> &reference) {
    bounds_result out;
    record_bounds current{std::vector<double>(SIM_VAR_SLOTS, 0.0), std::vector<double>(SIM_RATE_SLOTS, 0.0)};
    for (size_t i = 0; i < reference.size(); ++i) {
        const store_record &r = reference[i];
        // The step reads the stores as they were before it: the previous record.
        const store_record &operands = (r.after == stage::step && i > 0) ? reference[i - 1] : r;
        pass_state p(operands, r, current, out.violations);
        switch (r.after) {
            case stage::init: simref::run_pass<simfacts::pass::init>(p); break;
            case stage::aux: simref::run_pass<simfacts::pass::aux>(p); break;
            case stage::rate: simref::run_pass<simfacts::pass::rate>(p); break;
            case stage::step: euler_step(p); break;
        }
        out.records.push_back(current);
    }
    return out;
}

comparison compare_records(const std::vector<store_record> &reference, const std::vector<store_record> &other,
                           double slack) {
    comparison c;
    for (int s = 0; s < SIM_VAR_SLOTS + SIM_RATE_SLOTS; ++s) {
        slot_summary sum;
        sum.vars = s < SIM_VAR_SLOTS;
        sum.slot = sum.vars ? s : s - SIM_VAR_SLOTS;
        c.slots.push_back(sum);
    }
    if (reference.size() != other.size()) {
        c.violations.push_back("the runs have " + std::to_string(reference.size()) + " and " +
                               std::to_string(other.size()) + " records");
        return c;
    }
    for (size_t i = 0; i < reference.size(); ++i)
        if (reference[i].after != other[i].after || reference[i].point != other[i].point) {
            c.violations.push_back("record " + std::to_string(i) + ": " + stage_name(reference[i].after) + " " +
                                   std::to_string(reference[i].point) + " against " + stage_name(other[i].after) + " " +
                                   std::to_string(other[i].point));
            return c;
        }
    bounds_result bounds = exp_log_bounds(reference);
    c.violations = std::move(bounds.violations);
    for (size_t i = 0; i < reference.size(); ++i) {
        const store_record &a = reference[i], &b = other[i];
        const std::string where = std::string(stage_name(a.after)) + " " + std::to_string(a.point);
        for (slot_summary &sum : c.slots) {
            const size_t k = static_cast<size_t>(sum.slot);
            const uint64_t x = sum.vars ? a.vars[k] : a.rates[k];
            const uint64_t y = sum.vars ? b.vars[k] : b.rates[k];
            const double bound = sum.vars ? bounds.records[i].vars[k] : bounds.records[i].rates[k];
            sum.depends_on_exp_log = sum.depends_on_exp_log || bound > 0.0;
            if (x == y) continue;
            ++sum.differing;
            const std::string name =
                where + (sum.vars ? ": V[" : ": R[") + std::to_string(sum.slot) + "] " + hex(x) + " against " + hex(y);
            if (bound == 0.0) {
                c.violations.push_back(name + " differ, and the slot depends on no exp or log result");
            } else if (is_nan(x) || is_nan(y)) {
                if (!(is_nan(x) && is_nan(y))) c.violations.push_back(name + ": a NaN against a number");
            } else {
                const double diff = std::fabs(value(x) - value(y));
                sum.max_ulps = std::max(sum.max_ulps, ulp_distance(x, y));
                if (std::isfinite(bound)) sum.max_share = std::max(sum.max_share, diff / bound);
                if (!(diff <= slack * bound)) {
                    char text[160];
                    std::snprintf(text, sizeof text, " differ by %.3g (%llu units in the last place), more than %g times the bound %.3g",
                                  diff, static_cast<unsigned long long>(ulp_distance(x, y)), slack, bound);
                    c.violations.push_back(name + text);
                }
            }
        }
    }
    return c;
}

std::string describe(const comparison &c) {
    // Group the slots by the block an equation writes (levels and auxiliaries
    // in the variable store, the levels' rates in the rate store); inputs,
    // scalars and unused slots form one group.
    struct group {
        int slots = 0, loose = 0, differing = 0;
        uint64_t max_ulps = 0;
        double max_share = 0;
    };
    std::map<std::pair<bool, int>, group> groups;  // (variable store?, first slot or -1)
    int exact_slots = 0, loose_slots = 0;
    for (const slot_summary &s : c.slots) {
        int first = -1;
        if (s.slot >= 1 && s.slot <= 88) first = 1 + (s.slot - 1) / SIM_ELEMENTS * SIM_ELEMENTS;
        if (s.vars)
            for (int b : simfacts::auxiliary_blocks)
                if (s.slot >= b && s.slot < b + SIM_ELEMENTS) first = b;
        if (!s.vars && s.slot == 0) first = 0;
        group &g = groups[{s.vars, first}];
        ++g.slots;
        g.loose += s.depends_on_exp_log ? 1 : 0;
        g.differing += s.differing;
        g.max_ulps = std::max(g.max_ulps, s.max_ulps);
        g.max_share = std::max(g.max_share, s.max_share);
        (s.depends_on_exp_log ? loose_slots : exact_slots) += 1;
    }
    std::ostringstream out;
    out << exact_slots << " slots bit for bit in every record; " << loose_slots
        << " depend on an exp or log result in some record\n";
    for (const auto &[key, g] : groups) {
        const auto &[vars, first] = key;
        out << (vars ? "V" : "R");
        if (first < 0) out << " inputs, scalars, unused";
        else if (first == 0) out << " clock";
        else out << " block " << first;
        out << ": " << g.slots << " slots, ";
        if (g.loose == 0) out << "exact";
        else out << g.loose << " on exp/log";
        out << "; " << g.differing << " values differ";
        if (g.differing > 0) out << ", at most " << g.max_ulps << " ulps (" << g.max_share << " of the bound)";
        out << '\n';
    }
    for (const std::string &v : c.violations) out << "FAIL " << v << '\n';
    return out.str();
}

}  // namespace simwin
