#include "store_compare.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <sstream>

namespace simwin {

namespace {

// An operand of an equation: a block (element e reads slot first + e) or a
// scalar slot (every element reads the same one).
struct operand {
    int slot;
    bool scalar = false;
};
operand scalar(int slot) { return {slot, true}; }

struct operands {
    std::vector<operand> read;
    bool exp_log = false;  // the equation itself takes an exp or a log
};

// One equation: the block it writes and what it reads; a switch reads one set
// or the other depending on whether its input V[switch_input + e] is 0.
struct equation {
    int target;
    bool rate = false;
    operands otherwise;
    int switch_input = -1;
    operands when_zero;
};

operands reads(std::initializer_list<operand> ops, bool exp_log = false) { return {ops, exp_log}; }
equation var(int target, operands ops) { return {target, false, std::move(ops), -1, {}}; }
equation rate(int target, operands ops) { return {target, true, std::move(ops), -1, {}}; }
equation switched(int target, int input, operands zero, operands nonzero) {
    return {target, false, std::move(nonzero), input, std::move(zero)};
}

const operands none{};
const operands exp_of_base{{{411}}, true};  // block 525 when switched on

// Blocks 403, 121 and 129, in both the initial-value and the auxiliary pass.
const std::vector<equation> equations_403_121_129{
    var(403, reads({{49}, {517}})),
    var(121, reads({{403}, {266}})),
    switched(129, 436, reads({{121}}), reads({{137}})),
};

std::vector<equation> init_equations() {
    std::vector<equation> eq{var(1, none), var(9, none), var(17, none), var(25, none), var(33, none), var(49, none)};
    eq.insert(eq.end(), equations_403_121_129.begin(), equations_403_121_129.end());
    eq.push_back(var(41, reads({{129}})));
    eq.push_back(var(57, reads({{129}})));
    eq.push_back(var(65, none));
    eq.push_back(var(73, none));
    eq.push_back(var(81, reads({{363}})));
    return eq;
}

std::vector<equation> aux_equations() {
    std::vector<equation> eq{
        var(89, reads({{509}})),
        var(169, reads({{242}, {41}}, true)),
        var(331, reads({{1}})),
        switched(201, 444, reads({{331}}), reads({{209}})),
        var(161, reads({{250}, {201}}, true)),
        var(347, reads({{161}, {169}, {113}})),
        switched(420, 460, reads({{347}}), reads({{428}})),
        var(177, reads({{97}, {420}}, true)),
        var(185, reads({{371}, {57}}, true)),
        var(153, reads({{379}, {201}}, true)),
        var(105, reads({{185}, {177}, {153}})),
    };
    eq.insert(eq.end(), equations_403_121_129.begin(), equations_403_121_129.end());
    const std::vector<equation> rest{
        switched(525, 468, none, exp_of_base),
        var(193, reads({{81}, {282}, {49}, {363}, {105}, {525}})),
        var(274, reads({{33}, {258}})),
        var(291, reads({{73}, {234}})),  // the host's lookup: plain arithmetic
        var(299, reads({{291}, {105}})),
        switched(307, 452, reads({{299}}), reads({{315}})),
        var(339, reads({scalar(0), {476}, scalar(508)})),
        var(387, reads({{266}, {403}})),
        var(395, reads({{65}, {25}})),
    };
    eq.insert(eq.end(), rest.begin(), rest.end());
    return eq;
}

std::vector<equation> rate_equations() {
    return {
        rate(1, reads({{17}, {1}, {89}})),
        rate(9, reads({{307}, {217}, {9}, {89}})),
        rate(17, reads({{9}, {17}, {89}})),
        rate(25, reads({{121}})),
        rate(33, reads({{339}, {193}, {274}})),
        rate(41, reads({{129}, {41}, {484}, {492}})),
        rate(49, reads({{274}, {121}, {387}})),
        rate(57, reads({{129}, {57}, {500}})),
        rate(65, reads({{387}})),
        rate(73, reads({{129}, {266}})),
        rate(81, reads({{193}})),
    };
}

double value(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

bool is_nan(uint64_t b) { return (b & 0x7FF0000000000000u) == 0x7FF0000000000000u && (b & 0xFFFFFFFFFFFFFu) != 0; }

// Which slots depend on an exp or log result, carried from record to record.
struct dependence {
    std::vector<bool> vars = std::vector<bool>(SIM_VAR_SLOTS, false);
    std::vector<bool> rates = std::vector<bool>(SIM_RATE_SLOTS, false);

    void apply(const std::vector<equation> &eqs, const store_record &r) {
        for (const equation &eq : eqs) {
            for (int e = 0; e < SIM_ELEMENTS; ++e) {
                const bool zero = eq.switch_input >= 0 && value(r.vars[static_cast<size_t>(eq.switch_input + e)]) == 0.0;
                const operands &ops = zero ? eq.when_zero : eq.otherwise;
                bool tainted = ops.exp_log;
                for (const operand &o : ops.read) tainted = tainted || vars[static_cast<size_t>(o.scalar ? o.slot : o.slot + e)];
                (eq.rate ? rates : vars)[static_cast<size_t>(eq.target + e)] = tainted;
            }
        }
    }

    void after(const store_record &r) {
        static const std::vector<equation> init = init_equations();
        static const std::vector<equation> aux = aux_equations();
        static const std::vector<equation> rate = rate_equations();
        switch (r.after) {
            case stage::init: apply(init, r); break;
            case stage::aux: apply(aux, r); break;
            case stage::rate:
                rates[0] = false;  // the clock's rate is the constant 1
                apply(rate, r);
                break;
            case stage::step:
                // The host's Euler step: clock and levels take on their rates' dependence.
                for (int s = 0; s < SIM_RATE_SLOTS; ++s) vars[static_cast<size_t>(s)] = vars[static_cast<size_t>(s)] || rates[static_cast<size_t>(s)];
                break;
        }
    }
};

std::string hex(uint64_t b) {
    char text[20];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(b));
    return text;
}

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

comparison compare_records(const std::vector<store_record> &reference, const std::vector<store_record> &other,
                           uint64_t max_ulps) {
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
    dependence dep;
    for (size_t i = 0; i < reference.size(); ++i) {
        const store_record &a = reference[i], &b = other[i];
        const std::string where = std::string(stage_name(a.after)) + " " + std::to_string(a.point);
        if (a.after != b.after || a.point != b.point) {
            c.violations.push_back("record " + std::to_string(i) + ": " + where + " against " + stage_name(b.after) +
                                   " " + std::to_string(b.point));
            return c;
        }
        dep.after(a);
        for (int s = 0; s < SIM_VAR_SLOTS + SIM_RATE_SLOTS; ++s) {
            slot_summary &sum = c.slots[static_cast<size_t>(s)];
            const size_t k = static_cast<size_t>(sum.slot);
            const uint64_t x = sum.vars ? a.vars[k] : a.rates[k];
            const uint64_t y = sum.vars ? b.vars[k] : b.rates[k];
            const bool loose = sum.vars ? dep.vars[k] : dep.rates[k];
            sum.depends_on_exp_log = sum.depends_on_exp_log || loose;
            if (x == y) continue;
            ++sum.differing;
            const std::string name = where + (sum.vars ? ": V[" : ": R[") + std::to_string(sum.slot) + "] " + hex(x) +
                                     " against " + hex(y);
            if (!loose) {
                c.violations.push_back(name + " differ, and the slot depends on no exp or log result");
            } else if (is_nan(x) || is_nan(y)) {
                if (!(is_nan(x) && is_nan(y))) c.violations.push_back(name + ": a NaN against a number");
            } else {
                const uint64_t d = ulp_distance(x, y);
                sum.max_ulps = std::max(sum.max_ulps, d);
                if (d > max_ulps)
                    c.violations.push_back(name + " differ by " + std::to_string(d) + " units in the last place (at most " +
                                           std::to_string(max_ulps) + " allowed)");
            }
        }
    }
    return c;
}

std::string describe(const comparison &c, uint64_t max_ulps) {
    // Group the slots by the block an equation writes (levels and auxiliaries
    // in the variable store, the levels' rates in the rate store); inputs,
    // scalars and unused slots form one group per store.
    static const std::vector<int> var_blocks = [] {
        std::vector<int> b;
        for (const auto &eqs : {init_equations(), aux_equations()})
            for (const equation &eq : eqs) b.push_back(eq.target);
        std::sort(b.begin(), b.end());
        b.erase(std::unique(b.begin(), b.end()), b.end());
        return b;
    }();
    struct group {
        int slots = 0, loose = 0, differing = 0;
        uint64_t max_ulps = 0;
    };
    std::map<std::pair<bool, int>, group> groups;  // (variable store?, first slot or -1)
    int exact_slots = 0, loose_slots = 0;
    for (const slot_summary &s : c.slots) {
        int first = -1;
        if (s.vars) {
            for (int b : var_blocks)
                if (s.slot >= b && s.slot < b + SIM_ELEMENTS) first = b;
        } else if (s.slot >= 1) {
            first = 1 + (s.slot - 1) / SIM_ELEMENTS * SIM_ELEMENTS;
        }
        group &g = groups[{s.vars, first}];
        ++g.slots;
        g.loose += s.depends_on_exp_log ? 1 : 0;
        g.differing += s.differing;
        g.max_ulps = std::max(g.max_ulps, s.max_ulps);
        (s.depends_on_exp_log ? loose_slots : exact_slots) += 1;
    }
    std::ostringstream out;
    out << exact_slots << " slots compared bit for bit in every record, " << loose_slots
        << " depend on exp or log in some record (allowed: " << max_ulps << " units in the last place)\n";
    for (const auto &[key, g] : groups) {
        const auto &[vars, first] = key;
        out << (vars ? "V" : "R");
        if (first < 0) out << (vars ? " inputs, scalars, unused" : " clock");
        else out << " block " << first;
        out << ": " << g.slots << " slots, ";
        if (g.loose == 0) out << "exact";
        else out << g.loose << " on exp/log";
        out << "; " << g.differing << " values differ";
        if (g.differing > 0) out << ", at most " << g.max_ulps << " ulps";
        out << '\n';
    }
    for (const std::string &v : c.violations) out << "FAIL " << v << '\n';
    return out.str();
}

}  // namespace simwin
