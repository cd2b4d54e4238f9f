// Shared pieces of the pass suites: bit-level expectations, the standard
// scenario inputs, the hosts' lookup tables, and the reference model's passes
// (reference_model.hpp) over doubles, which the suites compare the library
// against.
//
// Everything here is compiled into the test programs (with -ffp-contract=off),
// never into the library: the expected values come from this code or from
// literals, not from the library's output.
#pragma once

#include <gtest/gtest.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "model_facts.hpp"
#include "guarded_host.hpp"
#include "reference_model.hpp"
#include "table_lookup.hpp"

namespace simtest {

// ---- Expectations on bit patterns ----------------------------------------------

inline std::string describe(double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g [0x%016" PRIx64 "]", x, bits(x));
    return text;
}

// An expected value: an exact 64-bit pattern, or any NaN at all (for results
// whose payload the arithmetic chooses).
struct want {
    bool any_nan = false;
    uint64_t pattern = 0;
};
inline want exactly(double x) { return {false, bits(x)}; }
inline want some_nan() { return {true, 0}; }

inline ::testing::AssertionResult matches(const char *actual_expr, const char *, double actual, want w) {
    const bool ok = w.any_nan ? is_nan_bits(bits(actual)) : bits(actual) == w.pattern;
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << actual_expr << " is " << describe(actual) << ", expected "
           << (w.any_nan ? std::string("a NaN") : describe(from_bits(w.pattern)));
}
#define EXPECT_WANT(actual, w) EXPECT_PRED_FORMAT2(::simtest::matches, actual, w)
#define EXPECT_BITS(actual, expected) EXPECT_WANT(actual, ::simtest::exactly(expected))

// ---- Blocks ----------------------------------------------------------------------

using simfacts::level_blocks;
// The auxiliary blocks in the order the auxiliary pass writes them.
inline constexpr auto aux_blocks = simfacts::write_order<simfacts::pass::aux>();

inline void fill_block(host &h, int block, double value) {
    for (int e = 0; e < SIM_ELEMENTS; ++e) h.V(block + e) = value;
}

// Writes a table of element cases into the store: for each (block, column),
// element e of the block gets that column of cases[e].
template <typename Case>
void set_elements(host &h, const Case *cases, std::initializer_list<std::pair<int, double Case::*>> columns) {
    for (int e = 0; e < SIM_ELEMENTS; ++e)
        for (auto [block, column] : columns) h.V(block + e) = cases[e].*column;
}

// Copies of the slots that the model uses: V[0] to V[532], R[0] to R[88].
inline std::vector<double> vars_copy(host &h) {
    std::vector<double> out(SIM_VAR_SLOTS);
    for (int s = 0; s < SIM_VAR_SLOTS; ++s) out[s] = h.V(s);
    return out;
}
inline std::vector<double> rates_copy(host &h) {
    std::vector<double> out(SIM_RATE_SLOTS);
    for (int s = 0; s < SIM_RATE_SLOTS; ++s) out[s] = h.R(s);
    return out;
}

// The variable store slots of the 23 auxiliary blocks, as allowed changes.
inline std::vector<std::pair<int, int>> aux_slot_ranges() {
    std::vector<std::pair<int, int>> out;
    for (int b : aux_blocks) out.emplace_back(b, b + SIM_ELEMENTS - 1);
    return out;
}

// gv block bytes of cur_slot.
inline constexpr std::pair<size_t, size_t> cur_slot_bytes = SIM_GV_FIELD_BYTES(cur_slot);

// ---- The standard scenario -----------------------------------------------------------

// The default scenario's inputs (facts/model_facts.hpp): every element the
// same value, except block 282. The initial time V[290] is the default start
// and the pulse divisor V[508] the host's time step.
inline void set_standard_inputs(host &h, double time_step = simfacts::default_run.dt) {
    simfacts::fill_default_inputs(h.vars);
    h.V(simfacts::pulse_divisor_slot) = time_step;
}

// The default scenario's lookup table, evaluated by the hosts' rule: linear
// between the points and held at the ends.
inline double table_lookup(double x) {
    const auto &t = simfacts::default_table;
    return simfacts::interpolate(t.x.data(), t.y.data(), t.x.size(), x);
}

// Element offset of a record address handed to lookup_fn.
inline int record_element(const host &h, const sim_lookup_record *record) {
    return static_cast<int>(record - h.records.data());
}

// Clears what an earlier test left in this thread's lookup recorder.
inline void reset_lookups(host &h, std::function<double(sim_lookup_record *, double)> behaviour = {}) {
    lookups().gv = &h.gv;
    lookups().calls.clear();
    lookups().behaviour = std::move(behaviour);
}

// ---- The equations, from the reference model --------------------------------------

// The auxiliary pass over a copy of the variable store: the 23 blocks in
// order, each element from element e of its operands. `lookup(e, x)` stands
// for the host's lookup of record e.
inline void expected_aux(std::vector<double> &V, const std::function<double(int, double)> &lookup) {
    simref::double_model m{V.data(), nullptr, lookup};
    simref::run_pass<simfacts::pass::aux>(m);
}

// The initial-value pass over a copy of the variable store.
inline void expected_init(std::vector<double> &V) {
    simref::double_model m{V.data(), nullptr, [](int, double x) { return x; }};
    simref::run_pass<simfacts::pass::init>(m);
}

// The rate pass: R[0] to R[88] from the variable store.
inline std::vector<double> expected_rates(const std::vector<double> &V) {
    std::vector<double> R(SIM_RATE_SLOTS);
    std::vector<double> vars = V;
    simref::double_model m{vars.data(), R.data(), [](int, double x) { return x; }};
    simref::run_pass<simfacts::pass::rate>(m);
    return R;
}

}  // namespace simtest
