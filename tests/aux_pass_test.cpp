// comp_aux: the 23 auxiliary blocks, the host's eight lookups, and what the
// pass leaves alone. Tables give each of the eight elements its own case.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/cases.hpp"
#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

const double mzero = neg_zero();
const double nan_in = std::numeric_limits<double>::quiet_NaN();

// A ready block with the standard inputs, the clock at its start and every
// level at an ordinary value of its own.
void prepare(host &h) {
    h.make_ready();
    set_standard_inputs(h);
    api().init_time(&h.gv);
    for (int i = 0; i < 11; ++i)
        for (int e = 0; e < SIM_ELEMENTS; ++e) h.V(level_blocks[i] + e) = 0.5 + 0.25 * i + 0.03125 * e;
    reset_lookups(h, [](sim_lookup_record *, double x) { return table_lookup(x); });
}

// Compares the 23 blocks with the equations evaluated on the store as it was
// before the pass. NaN payloads chosen by the arithmetic from two NaN operands
// are compared only as "a NaN" when `exact_nans` is false.
void expect_equations(host &h, const std::vector<double> &before,
                      const std::function<double(int, double)> &lookup, bool exact_nans = true) {
    std::vector<double> expected = before;
    expected_aux(expected, lookup);
    for (int b : aux_blocks)
        for (int e = 0; e < SIM_ELEMENTS; ++e) {
            const double got = h.V(b + e);
            const double want_value = expected[b + e];
            if (!exact_nans && std::isnan(got) && std::isnan(want_value)) continue;
            EXPECT_BITS(got, want_value) << "block " << b << " element " << e;
        }
}

double standard_lookup(int, double x) { return table_lookup(x); }

// Scenarios compared with the equations as a whole: every block, every element.
struct scenario {
    const char *name;
    void (*set)(host &);
    bool exact_nans;  // false where two NaN operands meet and either may come out
};

const scenario scenarios[] = {
    {"standard inputs", [](host &) {}, true},
    {"varied inputs",
     [](host &h) {
         // Every input and level element its own inexact value, so that any
         // other grouping or operand order of a formula would round differently.
         for (int s = 89; s < SIM_VAR_SLOTS; ++s) h.V(s) *= 1.0 + 0.0123 * (s % 11) + 1e-9 * s;
         for (int s = 1; s <= 88; ++s) h.V(s) = 0.3 + 0.7 / (s + 0.1);
         for (int e = 0; e < SIM_ELEMENTS; ++e) {
             h.V(411 + e) = 1.7 + 0.3 * e;  // powers through log and exp
             h.V(468 + e) = (e % 3 == 0) ? 0.0 : 1.0;
             h.V(444 + e) = (e % 2 == 0) ? 0.0 : 1.0;
             h.V(460 + e) = (e % 4 == 1) ? 1.0 : 0.0;
             h.V(452 + e) = (e % 4 == 2) ? 1.0 : 0.0;
             h.V(436 + e) = (e % 4 == 3) ? 1.0 : 0.0;
             h.V(234 + e) = 0.11 + 0.1 * e;  // lookups along the whole table
         }
     },
     true},
    {"awkward values everywhere",
     [](host &h) {
         // Every slot from a cycle of awkward values; the 23 blocks start as NaN.
         const double awkward[] = {0.0,     mzero, 1.0,   -1.0, inf(),  -inf(), payload_nan(0x42), 1e300,
                                   -1e-310, 2.5,   -3.75, 1e-5, 700.0, -750.0, 0.5,              signalling_nan()};
         size_t k = 0;
         for (int s = 0; s < SIM_VAR_SLOTS; ++s) h.V(s) = awkward[k++ % std::size(awkward)];
         for (int b : aux_blocks) fill_block(h, b, payload_nan(0x999));
     },
     false},
};

TEST(AuxPass, ScenariosFollowTheEquations) {
    for (const scenario &sc : scenarios) {
        SCOPED_TRACE(sc.name);
        host h;
        prepare(h);
        sc.set(h);
        h.set_counter(1000);
        const std::vector<double> before = vars_copy(h);
        const snapshot start(h);
        api().comp_aux(&h.gv);
        expect_equations(h, before, standard_lookup, sc.exact_nans);
        EXPECT_EQ(h.counter(), 8);
        EXPECT_EQ(h.gv.cur_slot, simfacts::last_slot(simfacts::pass::aux));
        EXPECT_EQ(lookups().calls.size(), 8u);
        // Only the 23 blocks, cur_slot and the counter change: levels, clock,
        // inputs, untouched slots, rate store, records and host bytes do not.
        EXPECT_EQ(unexpected_changes(start, snapshot(h),
                                     {.gv_bytes = {cur_slot_bytes}, .var_slots = aux_slot_ranges(), .elem_counter = true}),
                  std::vector<std::string>{});

        // A second call on the same stores, from another garbage counter,
        // gives the same bits.
        const std::vector<double> first = vars_copy(h);
        h.set_counter(3);
        api().comp_aux(&h.gv);
        for (size_t s = 0; s < first.size(); ++s) EXPECT_EQ(bits(h.V(static_cast<int>(s))), bits(first[s])) << "slot " << s;
    }
}

TEST(AuxPass, NegationFlipsTheSignBit) {
    // (-a) x b in blocks 169, 161, 177 and 185 with a single NaN operand: the NaN's
    // sign shows whether a was negated by flipping its sign bit (0 - a keeps
    // it) and whether the product was negated instead of its first factor.
    const double a[SIM_ELEMENTS] = {payload_nan(0x1), 2, -payload_nan(0x2), 1, 0.0, mzero, 1e300, -2};
    const double b[SIM_ELEMENTS] = {1, payload_nan(0x3), 1, -payload_nan(0x4), 1, -inf(), -1e300, 3};
    host h;
    prepare(h);
    fill_block(h, 460, 1.0);  // 420 = V[428]
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        h.V(242 + e) = a[e];
        h.V(41 + e) = b[e];
        h.V(250 + e) = a[e];
        h.V(1 + e) = b[e];  // 331, and with V[444] = 0 also 201
        h.V(97 + e) = a[e];
        h.V(428 + e) = b[e];
        h.V(371 + e) = a[e];
        h.V(57 + e) = b[e];
    }
    const std::vector<double> before = vars_copy(h);
    api().comp_aux(&h.gv);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        SCOPED_TRACE("element " + std::to_string(e) + ": a " + describe(a[e]) + ", b " + describe(b[e]));
        const double product = from_bits(bits(a[e]) ^ neg_zero_bits) * b[e];
        EXPECT_BITS(h.V(169 + e), 1.0 - std::exp(product));
        EXPECT_BITS(h.V(161 + e), std::exp(product));
        EXPECT_BITS(h.V(177 + e), std::exp(product));
        EXPECT_BITS(h.V(185 + e), std::exp(product));
    }
    EXPECT_BITS(h.V(161), std::exp(-payload_nan(0x1)));
    EXPECT_TRUE(std::signbit(h.V(161))) << "the NaN's sign bit was flipped";
    EXPECT_FALSE(std::signbit(h.V(162))) << "b's NaN comes through with its own sign";
}

TEST(AuxPass, LookupCallsAndTheirResults) {
    // What each element's lookup returns, stored as returned and flowing on.
    const double returned[SIM_ELEMENTS] = {nan_in, payload_nan(0xABC), signalling_nan(0x321), inf(),
                                           -inf(), mzero, 0.25, -payload_nan(0x55)};
    host h;
    prepare(h);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        h.V(73 + e) = 0.1 * (e + 1);         // x = V[73+e] x V[234+e] differs per element
        h.V(234 + e) = 1.0 / 3.0 + e;
        h.V(452 + e) = (e % 2 == 0) ? 0.0 : 1.0;  // 307 takes 299 only where 452 is zero
        h.V(315 + e) = -7.0 - e;
    }
    reset_lookups(h, [&](sim_lookup_record *record, double) { return returned[record_element(h, record)]; });
    const std::vector<double> before = vars_copy(h);
    api().comp_aux(&h.gv);

    const auto &calls = lookups().calls;
    ASSERT_EQ(calls.size(), 8u);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        SCOPED_TRACE("element " + std::to_string(e));
        const lookup_call &c = calls[e];
        EXPECT_EQ(reinterpret_cast<const unsigned char *>(c.record),
                  reinterpret_cast<const unsigned char *>(h.gv.lookups) + 64 * e);
        EXPECT_BITS(c.x, before[73 + e] * before[234 + e]);
        EXPECT_EQ(c.cur_slot, 291 + e);
        EXPECT_EQ(c.elem_counter, e);
        EXPECT_BITS(h.V(291 + e), returned[e]);
        if (std::isnan(returned[e])) {
            EXPECT_WANT(h.V(299 + e), some_nan());
        }
        if (e % 2 == 0) {
            EXPECT_EQ(bits(h.V(307 + e)), bits(h.V(299 + e)));
        } else {
            EXPECT_BITS(h.V(307 + e), -7.0 - e);
        }
    }
    expect_equations(h, before, [&](int e, double) { return returned[e]; }, false);
}

TEST(AuxPass, LookupCallbackThatMovesTheCounter) {
    // During one element's call the host moves the element counter: in place,
    // or by pointing `work` at a second area whose counter holds another
    // value. The result goes to the slot of the counter so found and the loop
    // goes on from there.
    struct move_case {
        const char *name;
        int at_element;
        bool second_area;
        int32_t counter;
        std::vector<int> called;           // elements whose lookup is called, in order
        std::vector<int> stored_from;      // per element: which call's result lands there (-1: none)
    } const cases[] = {
        {"counter set to 5 during element 2", 2, false, 5, {0, 1, 2, 6, 7}, {0, 1, -1, -1, -1, 2, 6, 7}},
        {"work moved to an area with counter 6 during element 1", 1, true, 6, {0, 1, 7}, {0, -1, -1, -1, -1, -1, 1, 7}},
        // Counters that select no element: the result is dropped rather than
        // stored through the table's end marker or past the table, and the
        // equation ends (or, from -1, starts over at element 0).
        {"counter set to 8 during element 2", 2, false, 8, {0, 1, 2}, {0, 1, -1, -1, -1, -1, -1, -1}},
        {"counter set to 1000 during element 2", 2, false, 1000, {0, 1, 2}, {0, 1, -1, -1, -1, -1, -1, -1}},
        {"counter set to INT32_MAX during element 2", 2, false, INT32_MAX, {0, 1, 2}, {0, 1, -1, -1, -1, -1, -1, -1}},
        {"counter set to -1 during element 2", 2, false, -1, {0, 1, 2, 0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6, 7}},
        // Moved back, the elements in between are called again: ten calls.
        {"counter set back to 0 during element 2", 2, false, 0, {0, 1, 2, 1, 2, 3, 4, 5, 6, 7}, {2, 1, 2, 3, 4, 5, 6, 7}},
        {"counter set to INT32_MIN during element 2", 2, false, INT32_MIN, {0, 1, 2}, {0, 1, -1, -1, -1, -1, -1, -1}},
    };
    for (const move_case &c : cases) {
        SCOPED_TRACE(c.name);
        host h;
        prepare(h);
        alignas(8) unsigned char second[SIM_WORK_SIZE] = {};
        void *first_area = h.gv.work;
        fill_block(h, 291, payload_nan(0x291));
        bool moved = false;
        reset_lookups(h, [&](sim_lookup_record *record, double) {
            const int e = record_element(h, record);
            if (e == c.at_element && !moved) {
                moved = true;
                if (c.second_area) h.gv.work = second;
                h.set_counter(c.counter);
            }
            return 100.0 + e;
        });
        const snapshot before(h);
        api().comp_aux(&h.gv);
        EXPECT_EQ(unexpected_changes(before, snapshot(h),
                                     {.gv_bytes = {cur_slot_bytes, SIM_GV_FIELD_BYTES(work)}, .var_slots = aux_slot_ranges(), .elem_counter = true}),
                  std::vector<std::string>{});
        const auto &calls = lookups().calls;
        ASSERT_EQ(calls.size(), c.called.size());
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].record, h.records.data() + c.called[i]);
            EXPECT_EQ(calls[i].cur_slot, 291 + c.called[i]);
        }
        for (int e = 0; e < SIM_ELEMENTS; ++e) {
            const int from = c.stored_from[e];
            EXPECT_BITS(h.V(291 + e), from < 0 ? payload_nan(0x291) : 100.0 + from) << "element " << e;
        }
        EXPECT_EQ(h.counter(), 8) << "the later steps count in the area that work designates";
        EXPECT_EQ(h.gv.cur_slot, simfacts::last_slot(simfacts::pass::aux));
        if (c.second_area) {
            int32_t old_counter;
            std::memcpy(&old_counter, static_cast<unsigned char *>(first_area) + SIM_ELEM_COUNTER_OFFSET, 4);
            EXPECT_EQ(old_counter, c.at_element) << "the first area was left as the call found it";
            h.gv.work = first_area;
        }
    }
}

TEST(AuxPass, LookupCallbackThatRepointsTheStore) {
    // During element 3's call the host points vars at a second store: element
    // 3's result and everything after it go there, and are computed from it.
    host h;
    prepare(h);
    std::vector<double> other = vars_copy(h);
    for (int e = 0; e < SIM_ELEMENTS; ++e) other[73 + e] = 2.0 + e;  // other x for e > 3
    const std::vector<double> other_before = other;
    reset_lookups(h, [&](sim_lookup_record *record, double x) {
        if (record_element(h, record) == 3) h.gv.vars = other.data();
        return table_lookup(x);
    });
    const std::vector<double> original_before = vars_copy(h);
    api().comp_aux(&h.gv);
    ASSERT_EQ(h.gv.vars, other.data());

    // The original store: the blocks before 291 and elements 0 to 2 of 291,
    // and nothing else.
    std::vector<double> expected = original_before;
    expected_aux(expected, standard_lookup);
    std::vector<double> want_original = original_before;
    for (int b : aux_blocks) {
        if (b == 291) break;
        for (int e = 0; e < SIM_ELEMENTS; ++e) want_original[b + e] = expected[b + e];
    }
    for (int e = 0; e < 3; ++e) want_original[291 + e] = expected[291 + e];
    for (size_t s = 0; s < want_original.size(); ++s)
        EXPECT_BITS(h.V(static_cast<int>(s)), want_original[s]) << "original store slot " << s;

    // The other store: elements 3 to 7 of block 291 (x of element 3 formed
    // before the call, from the original store) and the blocks after it, computed
    // from what the other store holds.
    std::vector<double> W = other_before;
    for (int e = 3; e < SIM_ELEMENTS; ++e)
        W[291 + e] = table_lookup((e == 3 ? original_before : other_before)[73 + e] * W[234 + e]);
    simref::double_model after{W.data(), nullptr, standard_lookup};
    simref::run_equations<simfacts::pass::aux>(after, simref::equation_number(simfacts::pass::aux, 299));
    for (size_t s = 0; s < W.size(); ++s) EXPECT_BITS(other[s], W[s]) << "other store slot " << s;
    EXPECT_EQ(lookups().calls.size(), 8u);
    EXPECT_EQ(h.counter(), 8);
    EXPECT_EQ(h.gv.cur_slot, simfacts::last_slot(simfacts::pass::aux));
}

TEST(AuxPass, LookupCallbackThatWritesTheStores) {
    // During element 3's call the host writes into both stores. What the pass
    // computes after the call reads what it wrote; what the pass stored
    // before stays as the host wrote it; a slot that the pass writes later
    // gets the pass's value; the rates are the host's alone during comp_aux.
    host h;
    prepare(h);
    const std::vector<double> before = vars_copy(h);
    reset_lookups(h, [&](sim_lookup_record *record, double x) {
        if (record_element(h, record) == 3) {
            h.V(73 + 5) = 7.0;      // element 5's lookup argument
            h.V(105 + 2) = 0.125;   // stored before the call; 299 reads it
            h.V(291 + 1) = 42.0;    // an element of 291 stored before the call
            h.V(299 + 4) = -1.0;    // written by the pass after the call
            h.R(10) = 5.0;
        }
        return table_lookup(x);
    });
    api().comp_aux(&h.gv);

    const auto &calls = lookups().calls;
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_BITS(calls[5].x, 7.0 * before[234 + 5]);
    EXPECT_BITS(h.V(291 + 5), table_lookup(7.0 * before[234 + 5]));
    EXPECT_BITS(h.V(291 + 1), 42.0);
    EXPECT_BITS(h.V(105 + 2), 0.125);
    for (int e : {1, 2, 4})
        EXPECT_BITS(h.V(299 + e), (1.0 - h.V(291 + e)) * h.V(105 + e) + h.V(291 + e)) << "element " << e;
    EXPECT_BITS(h.R(10), 5.0);
}

double negated_lookup(sim_lookup_record *, double x) { return -x; }

TEST(AuxPass, LookupCallbackThatSwapsRecordsFunctionOrRates) {
    // During element 3's call the host gives its block other non-null
    // records, another lookup function or another rate store; or the block
    // has no records at all. Each later call gets the records and the
    // function that the block then names; comp_aux never touches either rate
    // store, and the next comp_rate writes the one the block names.
    enum class swap { records, function, rates, no_records };
    const struct {
        const char *name;
        swap what;
    } cases[] = {
        {"records swapped during element 3", swap::records},
        {"lookup_fn swapped during element 3", swap::function},
        {"rates swapped during element 3", swap::rates},
        {"no records", swap::no_records},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host h;
        prepare(h);
        std::array<sim_lookup_record, SIM_ELEMENTS> other_records{};
        std::vector<double> other_rates(SIM_RATE_SLOTS, -3.5);
        if (c.what == swap::no_records) h.gv.lookups = nullptr;
        int call = 0;
        reset_lookups(h, [&](sim_lookup_record *, double x) {
            if (call++ == 3) {
                if (c.what == swap::records) h.gv.lookups = other_records.data();
                if (c.what == swap::function) h.gv.lookup_fn = negated_lookup;
                if (c.what == swap::rates) h.gv.rates = other_rates.data();
            }
            return table_lookup(x);
        });
        const std::vector<double> before = vars_copy(h);
        const std::vector<double> rates_before = rates_copy(h);
        api().comp_aux(&h.gv);

        const auto &calls = lookups().calls;
        ASSERT_EQ(calls.size(), c.what == swap::function ? 4u : 8u) << "the other function's calls go unrecorded";
        for (int e = 0; e < static_cast<int>(calls.size()); ++e) {
            sim_lookup_record *const want = c.what == swap::no_records            ? nullptr
                                            : (c.what == swap::records && e > 3) ? other_records.data() + e
                                                                                  : h.records.data() + e;
            EXPECT_EQ(calls[e].record, want) << "call " << e;
        }
        for (int e = 0; e < SIM_ELEMENTS; ++e) {
            const double x = before[73 + e] * before[234 + e];
            EXPECT_BITS(h.V(291 + e), c.what == swap::function && e > 3 ? -x : table_lookup(x)) << "element " << e;
        }
        EXPECT_EQ(rates_copy(h), rates_before);
        EXPECT_EQ(other_rates, std::vector<double>(SIM_RATE_SLOTS, -3.5));
        api().comp_rate(&h.gv);
        EXPECT_EQ(c.what == swap::rates ? other_rates[0] : h.R(0), 1.0) << "the rate of the clock";
        if (c.what == swap::rates) EXPECT_EQ(rates_copy(h), rates_before);
        h.gv.rates = h.rates.data();
    }
}

TEST(AuxPass, WithoutLookupFunctionWritesNothing) {
    // A ready block whose lookup_fn is null: comp_aux writes nothing at all,
    // as on a block without a work area. The other passes call no lookup and
    // still run.
    host h;
    prepare(h);
    h.gv.lookup_fn = nullptr;
    h.set_counter(3);
    const snapshot before(h);
    api().comp_aux(&h.gv);
    EXPECT_EQ(unexpected_changes(before, snapshot(h), {}), std::vector<std::string>{});
    EXPECT_TRUE(lookups().calls.empty());

    api().comp_rate(&h.gv);
    EXPECT_EQ(h.gv.cur_slot, 88);
    EXPECT_EQ(h.counter(), 8);
}

std::jmp_buf out_of_the_pass;

TEST(AuxPass, LookupCallbackThatLeavesTheBlockUnusable) {
    // During one element's call the host takes from its block what the pass
    // needs to go on: it runs set_gv on it (which clears work), or sets work,
    // vars or lookup_fn to null; or it leaves the pass by longjmp. The pass
    // ends with that call: the elements before it are stored, the call's
    // result and everything after it are not, and neither the counter nor
    // cur_slot is written again.
    enum class spoil { set_gv, null_work, null_vars, null_lookup_fn, long_jump };
    struct spoil_case {
        const char *name;
        spoil what;
        int at_element;
        std::pair<size_t, size_t> field;  // gv bytes the callback changes
    } const cases[] = {
        {"set_gv during element 0", spoil::set_gv, 0, {824, 832}},
        {"set_gv during element 5", spoil::set_gv, 5, {824, 832}},
        {"work set to null during element 7", spoil::null_work, 7, {824, 832}},
        {"work set to null during element 2", spoil::null_work, 2, {824, 832}},
        {"vars set to null during element 3", spoil::null_vars, 3, {16, 24}},
        {"vars set to null during element 7", spoil::null_vars, 7, {16, 24}},
        {"lookup_fn set to null during element 0", spoil::null_lookup_fn, 0, {504, 512}},
        {"lookup_fn set to null during element 6", spoil::null_lookup_fn, 6, {504, 512}},
        // A callback that leaves the pass by longjmp instead of returning
        // leaves the same: the library holds nothing of the pass it left.
        {"longjmp out of the call during element 0", spoil::long_jump, 0, {0, 0}},
        {"longjmp out of the call during element 4", spoil::long_jump, 4, {0, 0}},
    };
    for (const spoil_case &c : cases) {
        SCOPED_TRACE(c.name);
        host h;
        prepare(h);
        void *const area = h.gv.work;
        fill_block(h, 291, payload_nan(0x291));
        reset_lookups(h, [&](sim_lookup_record *record, double x) {
            if (record_element(h, record) == c.at_element) {
                switch (c.what) {
                    case spoil::set_gv: EXPECT_EQ(api().set_gv(&h.gv), 1); break;
                    case spoil::null_work: h.gv.work = nullptr; break;
                    case spoil::null_vars: h.gv.vars = nullptr; break;
                    case spoil::null_lookup_fn: h.gv.lookup_fn = nullptr; break;
                    case spoil::long_jump: std::longjmp(out_of_the_pass, 1);
                }
            }
            return table_lookup(x);
        });
        lookups().gv = nullptr;  // the recorder cannot read a counter through a null work
        const std::vector<double> before_vars = vars_copy(h);
        const snapshot before(h);
        if (setjmp(out_of_the_pass) == 0) api().comp_aux(&h.gv);

        // Steps 1 to 17 and the elements of step 18 before the call are
        // stored; nothing else anywhere changes.
        std::vector<double> expected = before_vars;
        expected_aux(expected, standard_lookup);
        std::vector<std::pair<int, int>> stored;
        for (int b : aux_blocks) {
            if (b == 291) break;
            stored.emplace_back(b, b + SIM_ELEMENTS - 1);
        }
        if (c.at_element > 0) stored.emplace_back(291, 291 + c.at_element - 1);
        EXPECT_EQ(unexpected_changes(before, snapshot(h),
                                     {.gv_bytes = {cur_slot_bytes, c.field}, .var_slots = stored, .elem_counter = true}),
                  std::vector<std::string>{});
        for (auto [first, last] : stored)
            for (int s = first; s <= last; ++s) EXPECT_BITS(h.V(s), expected[s]) << "slot " << s;
        for (int e = c.at_element; e < SIM_ELEMENTS; ++e) EXPECT_BITS(h.V(291 + e), payload_nan(0x291));
        EXPECT_EQ(lookups().calls.size(), static_cast<size_t>(c.at_element + 1)) << "no call after it";
        EXPECT_EQ(h.gv.cur_slot, 291 + c.at_element);
        int32_t counter;
        std::memcpy(&counter, static_cast<unsigned char *>(area) + SIM_ELEM_COUNTER_OFFSET, 4);
        EXPECT_EQ(counter, c.at_element) << "the counter is left as the call found it";

        // Given back what it needs, the block runs the next pass as usual.
        h.gv.vars = h.vars.data();
        h.gv.lookup_fn = recording_lookup;
        if (h.gv.work == nullptr) api().init_time(&h.gv);
        reset_lookups(h, [](sim_lookup_record *, double x) { return table_lookup(x); });
        api().comp_aux(&h.gv);
        for (int b : aux_blocks)
            for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_BITS(h.V(b + e), expected[b + e]) << "block " << b;
        EXPECT_EQ(h.gv.cur_slot, simfacts::last_slot(simfacts::pass::aux));
        EXPECT_EQ(h.counter(), 8);
    }
}

TEST(AuxPass, DivisionByThree) {
    const double dividends[SIM_ELEMENTS] = {5, 1, -7, 0.0, mzero, inf(), payload_nan(0x3), 1e-323};
    host h;
    prepare(h);
    for (int e = 0; e < SIM_ELEMENTS; ++e) h.V(509 + e) = dividends[e];
    api().comp_aux(&h.gv);
    EXPECT_BITS(h.V(89), 1.6666666666666667);
    EXPECT_EQ(bits(h.V(89)), 0x3FFAAAAAAAAAAAABu);
    EXPECT_NE(bits(h.V(89)), bits(5.0 * (1.0 / 3.0))) << "a multiplication by a rounded third";
    for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_BITS(h.V(89 + e), dividends[e] / 3.0) << "element " << e;
    EXPECT_BITS(h.V(92), 0.0);
    EXPECT_BITS(h.V(93), mzero);
    EXPECT_BITS(h.V(94), inf());
    EXPECT_BITS(h.V(95), payload_nan(0x3));
}

// Makes block 105 exactly 1 (185, 177 and 153 are exp of signed zeros) and
// block 525 exactly 1, so that block 193's product is V[81] x V[282] x V[49] / V[363].
void unit_factors(host &h) {
    fill_block(h, 371, 0.0);
    fill_block(h, 97, 0.0);
    fill_block(h, 379, 0.0);
    fill_block(h, 468, 0.0);
}

TEST(AuxPass, ClampOfBlock193) {
    struct clamp_case {
        const char *name;
        double l81, l49, in363;
        want result;
    } cases[SIM_ELEMENTS] = {
        {"negative", -2, 1, 1, exactly(0.0)},
        {"-0 passes", mzero, 1, 1, exactly(mzero)},
        {"NaN passes", payload_nan(0x81), 1, 1, exactly(payload_nan(0x81))},
        {"-inf", -2, 1, 0.0, exactly(0.0)},
        {"+inf", 2, 1, 0.0, exactly(inf())},
        {"0 x inf", inf(), 0.0, 1, some_nan()},
        {"positive", 3, 1, 2, exactly(1.5)},
        {"negative subnormal", -from_bits(1), 1, 1, exactly(0.0)},
    };
    host h;
    prepare(h);
    unit_factors(h);
    fill_block(h, 282, 1.0);
    set_elements(h, cases, {{81, &clamp_case::l81}, {49, &clamp_case::l49}, {363, &clamp_case::in363}});
    api().comp_aux(&h.gv);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        EXPECT_BITS(h.V(105 + e), 1.0);
        EXPECT_BITS(h.V(525 + e), 1.0);
        EXPECT_WANT(h.V(193 + e), cases[e].result) << cases[e].name;
    }
}

TEST(AuxPass, ClampOfBlock105) {
    // The factors of 105 are exponentials, so its product is never negative:
    // the clamp sees +0, +inf and NaN and passes them all.
    struct clamp_case {
        const char *name;
        double in371, l57, in379;
        want result;
    } cases[SIM_ELEMENTS] = {
        {"NaN factor", nan_in, 1, 0, some_nan()},
        {"factor underflows to +0", 1e300, 1e10, 0, exactly(0.0)},
        {"+0 x inf", 1e300, 1e10, 1e300, some_nan()},
        {"+inf", 0, 1, 1e300, exactly(inf())},
        {"1", 0, 1, 0, exactly(1.0)},
        {"-0 x level", 0, -inf(), 0, some_nan()},  // -0 x -inf is NaN
        {"exp of -0", 0, 5, 0, exactly(1.0)},
        {"NaN level", 0, nan_in, 0, some_nan()},
    };
    host h;
    prepare(h);
    unit_factors(h);
    fill_block(h, 444, 1.0);  // 201 = V[209] = 1, so 153 = exp(V[379])
    fill_block(h, 209, 1.0);
    set_elements(h, cases, {{371, &clamp_case::in371}, {57, &clamp_case::l57}, {379, &clamp_case::in379}});
    api().comp_aux(&h.gv);
    for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_WANT(h.V(105 + e), cases[e].result) << cases[e].name;
}

TEST(AuxPass, SwitchesCompareWithZeroAndCopyBits) {
    // The same switch value in all four switch blocks of an element.
    const double switches[SIM_ELEMENTS] = {0.0, mzero, nan_in, inf(), -inf(), 1, from_bits(1), -1};
    struct sw {
        int block, switch_block, when_zero, otherwise;
    } const all[] = {{201, 444, 331, 209}, {420, 460, 347, 428}, {129, 436, 121, 137}, {307, 452, 299, 315}};
    host h;
    prepare(h);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        h.V(1 + e) = signalling_nan(0x100 + e);  // copied into 331, then by the switch into 201
        for (const sw &s : all) {
            h.V(s.switch_block + e) = switches[e];
            h.V(s.otherwise + e) = signalling_nan(static_cast<uint64_t>(s.otherwise * 16 + e));
        }
    }
    api().comp_aux(&h.gv);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        SCOPED_TRACE("element " + std::to_string(e) + ", switch " + describe(switches[e]));
        EXPECT_BITS(h.V(331 + e), signalling_nan(0x100 + e));
        for (const sw &s : all) {
            if (e < 2) {
                EXPECT_EQ(bits(h.V(s.block + e)), bits(h.V(s.when_zero + e))) << "block " << s.block;
            } else {
                EXPECT_BITS(h.V(s.block + e), signalling_nan(static_cast<uint64_t>(s.otherwise * 16 + e)))
                    << "block " << s.block;
            }
        }
        if (e < 2) {
            EXPECT_BITS(h.V(201 + e), signalling_nan(0x100 + e));
        }
    }
}

TEST(AuxPass, PowerOfBlock525) {
    struct power_case {
        const char *name;
        double in468, base;
        want result;
    };
    const power_case runs[2][SIM_ELEMENTS] = {
        {{"switched off, NaN base", 0.0, nan_in, exactly(1.0)},
         {"switched off (-0), negative base", mzero, -4, exactly(1.0)},
         {"base +0", 1, 0.0, exactly(0.0)},
         {"base -0", 1, mzero, exactly(0.0)},
         {"negative base", 1, -2, some_nan()},
         {"base 1", 1, 1, exactly(1.0)},
         {"NaN switch, base 2", nan_in, 2, exactly(std::exp(std::log(2.0) * 2.64))},
         {"base +inf", 1, inf(), exactly(inf())}},
        {{"NaN base", 1, payload_nan(0x11), some_nan()},
         {"NaN switch, -0 base", nan_in, mzero, exactly(0.0)},
         {"base 0.3", -5, 0.3, exactly(std::exp(std::log(0.3) * 2.64))},
         {"infinite switch, base 7", inf(), 7, exactly(std::exp(std::log(7.0) * 2.64))},
         {"base -inf", 1, -inf(), some_nan()},
         {"subnormal base", 1, from_bits(1), exactly(std::exp(std::log(from_bits(1)) * 2.64))},
         {"switched off, +inf base", 0.0, inf(), exactly(1.0)},
         {"huge base", 1, 1e300, exactly(inf())}},
    };
    for (const auto &run : runs) {
        host h;
        prepare(h);
        set_elements(h, run, {{468, &power_case::in468}, {411, &power_case::base}});
        api().comp_aux(&h.gv);
        for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_WANT(h.V(525 + e), run[e].result) << run[e].name;
    }
    EXPECT_EQ(bits(std::exp(std::log(1.0) * 2.64)), bits(1.0));
}

TEST(AuxPass, PulseOnAnExactClockMatch) {
    struct pulse_run {
        const char *name;
        double clock, divisor_508;
        double times[SIM_ELEMENTS];
        want result[SIM_ELEMENTS];
    };
    const want z = exactly(0.0);
    const pulse_run runs[] = {
        {"clock 10, V[508] 0.25",
         10,
         0.25,
         {10, std::nextafter(10.0, 11.0), std::nextafter(10.0, 9.0), nan_in, 10, -10, inf(), 10},
         {exactly(4), z, z, z, exactly(4), z, z, exactly(4)}},
        {"clock +0, V[508] +0",
         0.0,
         0.0,
         {mzero, 0.0, from_bits(1), -from_bits(1), nan_in, 1, mzero, -inf()},
         {exactly(inf()), exactly(inf()), z, z, z, z, exactly(inf()), z}},
        {"clock -0, V[508] -0",
         mzero,
         mzero,
         {0.0, mzero, 1, nan_in, 0.0, 2, 3, 4},
         {exactly(-inf()), exactly(-inf()), z, z, exactly(-inf()), z, z, z}},
        {"clock NaN",
         nan_in,
         0.25,
         {nan_in, 0.0, 10, inf(), -inf(), payload_nan(), mzero, 1},
         {z, z, z, z, z, z, z, z}},
        {"clock 3, V[508] 3",
         3,
         3,
         {3, 3, 3, 3.0000000000000004, 3, 3, 3, 3},
         {exactly(1.0 / 3.0), exactly(1.0 / 3.0), exactly(1.0 / 3.0), z, exactly(1.0 / 3.0),
          exactly(1.0 / 3.0), exactly(1.0 / 3.0), exactly(1.0 / 3.0)}},
    };
    for (const pulse_run &run : runs) {
        SCOPED_TRACE(run.name);
        host h;
        prepare(h);
        h.V(0) = run.clock;
        h.V(508) = run.divisor_508;
        for (int e = 0; e < SIM_ELEMENTS; ++e) h.V(476 + e) = run.times[e];
        api().comp_aux(&h.gv);
        for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_WANT(h.V(339 + e), run.result[e]) << "element " << e;
    }
}

TEST(AuxPass, Block299IsNotFused) {
    // Block 105 is exp(-V[371] x V[57]) (177 and 153 are exp of zeros); each
    // element's lookup returns an r for which a fused multiply-add of
    // (1 - r) x V[105] + r rounds differently from the two separate operations.
    host h;
    prepare(h);
    fill_block(h, 97, 0.0);
    fill_block(h, 379, 0.0);
    double returned[SIM_ELEMENTS];
    double unfused[SIM_ELEMENTS];
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        h.V(371 + e) = 0.3 + 0.1 * e;
        const double v105 = std::exp(-h.V(371 + e) * h.V(57 + e));
        bool found = false;
        for (int k = 0; k < 1000 && !found; ++k) {
            const double r = 0.1 + 0.0009765625 * (k + 37 * e);
            const double a = 1.0 - r;
            const double product = a * v105;
            const double sum = product + r;
            if (bits(sum) != bits(std::fma(a, v105, r))) {
                returned[e] = r;
                unfused[e] = sum;
                found = true;
            }
        }
        ASSERT_TRUE(found) << "no operands found for element " << e;
    }
    reset_lookups(h, [&](sim_lookup_record *record, double) { return returned[record_element(h, record)]; });
    api().comp_aux(&h.gv);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        SCOPED_TRACE("element " + std::to_string(e));
        EXPECT_BITS(h.V(105 + e), std::exp(-h.V(371 + e) * h.V(57 + e)));
        EXPECT_BITS(h.V(299 + e), unfused[e]);
        EXPECT_NE(bits(h.V(299 + e)), bits(std::fma(1.0 - returned[e], h.V(105 + e), returned[e])));
    }
}

}  // namespace
