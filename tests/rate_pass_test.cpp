// comp_rate: R[0] and the rates of the 11 level blocks, from the variable
// store alone. Tables give each of the eight elements its own case.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/cases.hpp"
#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

const double mzero = neg_zero();
const double nan_in = std::numeric_limits<double>::quiet_NaN();

void fill_rates(host &h, double value) {
    for (int s = 0; s < SIM_RATE_SLOTS; ++s) h.R(s) = value;
}

// Compares the rates bit by bit with what the reference model derives from `store`. Callers may
// pass a copy of the variable store taken after the pass, since comp_rate leaves that store alone.
// With exact_nans false, two NaNs agree whatever their payloads; a NaN against a number still
// fails.
void expect_rates(host &h, const std::vector<double> &store, bool exact_nans = true) {
    const std::vector<double> expected = expected_rates(store);
    for (int s = 0; s < SIM_RATE_SLOTS; ++s) {
        const double got = h.R(s);
        if (!exact_nans && std::isnan(got) && std::isnan(expected[s])) continue;
        EXPECT_BITS(got, expected[s]) << "R[" << s << "]";
    }
}

TEST(RatePass, FollowsTheEquationsWhateverTheRateStoreHeld) {
    host h;  // the fixture's store: a distinct ordinary value in every slot
    h.make_ready();
    struct prior {
        double fill;
        int32_t counter;
    };
    std::vector<double> first;
    // Each fill would show in the results if the pass used an old rate, and the starts 1000, -1
    // and 3 show that the final counter of 8 does not depend on what was there. set_counter writes
    // through gv.work, which the constructor leaves null, hence make_ready comes first.
    for (prior p : {prior{nan_in, 1000}, prior{-inf(), -1}, prior{signalling_nan(), 8}, prior{payload_nan(), 3}}) {
        fill_rates(h, p.fill);
        h.set_counter(p.counter);
        // Taken after the test's own writes to the rates and the counter, so that the comparison
        // reports the pass's changes alone.
        const snapshot before(h);
        api().comp_rate(&h.gv);
        EXPECT_BITS(h.R(0), 1.0);
        expect_rates(h, vars_copy(h));
        // The variable store, the rest of the rate store, the records, the
        // work area and the host's bytes are untouched.
        EXPECT_EQ(unexpected_changes(before, snapshot(h),
                                     {.gv_bytes = {cur_slot_bytes}, .rate_slots = {{0, 88}}, .elem_counter = true}),
                  std::vector<std::string>{});
        EXPECT_EQ(h.counter(), 8);
        // The last slot stored is element 7 of block 81: 81 + 7 = 88.
        EXPECT_EQ(h.gv.cur_slot, 88);
        const std::vector<double> now = rates_copy(h);
        if (first.empty()) first = now;
        for (int s = 0; s < SIM_RATE_SLOTS; ++s) EXPECT_EQ(bits(now[s]), bits(first[s])) << "R[" << s << "]";
    }
}

TEST(RatePass, UnusualStoreFollowsTheEquations) {
    const double awkward[] = {0.0, mzero, 1.0, -1.0, inf(), -inf(), payload_nan(0x42), 1e300, -1e-310, 2.5, 7.0};
    host h;
    h.make_ready();
    size_t k = 0;
    // Slot s gets value s % 11. As 11 and the block width of 8 share no factor, neighbouring
    // blocks start at different points of the list and the operands meet in varied pairs: V[1]
    // holds -0 while V[17] (17 % 11 = 6) holds the NaN.
    for (int s = 0; s < SIM_VAR_SLOTS; ++s) h.V(s) = awkward[k++ % std::size(awkward)];
    api().comp_rate(&h.gv);
    // Two NaN operands, or an invalid operation such as inf - inf, leave the NaN's sign and
    // payload to the arithmetic, so NaNs are matched loosely here.
    expect_rates(h, vars_copy(h), false);
}

TEST(RatePass, ZeroDivisorsOfBlocks1To17) {
    // Dividends: block 1 V[17] - V[1], block 9 max(0, 1 - V[307]) x V[217] - V[9]
    // (V[307] = 0 here), block 17 V[9] - V[17].
    struct zero_case {
        const char *name;
        // V[89] divides all three. In the first row the dividends are 2 - 1 = 1, 1 x 5 - 3 = 2 and
        // 3 - 2 = 1, giving +inf over +0; the last row divides +0 by -7 and so expects -0.
        double tau_89, l1, l17, l9, in217;
        double r1, r9, r17;
    } cases[SIM_ELEMENTS] = {
        {"+0, positive dividends", 0.0, 1, 2, 3, 5, inf(), inf(), inf()},
        {"+0, negative dividends", 0.0, 2, 1, 0.5, 0, -inf(), -inf(), -inf()},
        {"+0, zero dividends", 0.0, 1, 1, 1, 1, nan_in, nan_in, nan_in},
        {"-0, positive dividends", mzero, 1, 2, 3, 5, -inf(), -inf(), -inf()},
        {"-0, negative dividends", mzero, 2, 1, 0.5, 0, inf(), inf(), inf()},
        {"-0, zero dividends", mzero, 1, 1, 1, 1, nan_in, nan_in, nan_in},
        {"positive, equal levels", 7, 4, 4, 4, 4, 0.0, 0.0, 0.0},
        {"negative, equal levels", -7, 4, 4, 4, 4, mzero, mzero, mzero},
    };
    host h;
    h.make_ready();
    set_elements(h, cases, {{89, &zero_case::tau_89}, {1, &zero_case::l1}, {17, &zero_case::l17},
                            {9, &zero_case::l9}, {217, &zero_case::in217}});
    fill_block(h, 307, 0.0);
    api().comp_rate(&h.gv);
    // A NaN in the table stands for any NaN; other entries must match to the bit, which keeps -0
    // and +0 apart.
    auto w = [](double x) { return std::isnan(x) ? some_nan() : exactly(x); };
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        SCOPED_TRACE(cases[e].name);
        EXPECT_WANT(h.R(1 + e), w(cases[e].r1));
        EXPECT_WANT(h.R(9 + e), w(cases[e].r9));
        EXPECT_WANT(h.R(17 + e), w(cases[e].r17));
    }
}

// From V[307] = 1 upwards the product is 0, leaving (0 - 1) / 2 = -0.5. A NaN in V[307] must come
// through: a maximum that dropped it in favour of 0 would give -0.5. At exactly 1 an infinite
// V[217] still makes NaN, since 0 x inf is invalid, so the product can't be skipped when the clamp
// gives 0.
TEST(RatePass, ClampOfBlock9) {
    // V[89] = 2, V[9] = 1, V[217] = 3 unless the case says otherwise.
    struct clamp_case {
        const char *name;
        double in307, in217;
        want r9;
    } cases[SIM_ELEMENTS] = {
        {"NaN", payload_nan(0x307), 3, some_nan()},
        {"1: the clamp gives +0", 1, 3, exactly(-0.5)},
        {"above 1", 2, 3, exactly(-0.5)},
        {"+inf", inf(), 3, exactly(-0.5)},
        {"-inf", -inf(), 3, exactly(inf())},
        {"1 with an infinite V[217]", 1, inf(), some_nan()},
        {"0.25", 0.25, 3, exactly(((0.75 * 3.0) - 1.0) / 2.0)},
        {"just below 1", std::nextafter(1.0, 0.0), 3, exactly(((0x1p-53 * 3.0) - 1.0) / 2.0)},
    };
    host h;
    h.make_ready();
    fill_block(h, 89, 2);
    fill_block(h, 9, 1);
    set_elements(h, cases, {{307, &clamp_case::in307}, {217, &clamp_case::in217}});
    api().comp_rate(&h.gv);
    for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_WANT(h.R(9 + e), cases[e].r9) << cases[e].name;
}

TEST(RatePass, DivisorChoiceOfBlock41) {
    struct divisor_case {
        const char *name;
        double target_129, level_41, rise_484, fall_492;
        bool rises;  // V[129] strictly above V[41]: V[484] is the divisor
        want r41;
    };
    // Sixteen cases need two rounds of eight elements. The rate is V[129] - V[41] over the chosen
    // divisor: "greater" gives (3 - 1) / 4 = 0.5, "smaller" (1 - 3) / 8 = -0.25. Equal values,
    // zeros of either sign and comparisons with NaN are not strictly above, so they take V[492].
    const divisor_case runs[2][SIM_ELEMENTS] = {
        {{"greater", 3, 1, 4, 8, true, exactly(0.5)},
         {"equal", 1, 1, 4, 8, false, exactly(0.0)},
         {"+0 against -0", 0.0, mzero, 4, 8, false, exactly(0.0)},
         {"-0 against +0", mzero, 0.0, 4, 8, false, exactly(mzero)},
         {"smaller", 1, 3, 4, 8, false, exactly(-0.25)},
         {"NaN target", nan_in, 1, 4, 8, false, some_nan()},
         {"NaN level", 1, nan_in, 4, 8, false, some_nan()},
         {"both +inf", inf(), inf(), 4, 8, false, some_nan()}},
        {{"equal, divisor +0", 2, 2, 4, 0.0, false, some_nan()},
         {"+inf above", inf(), 1, 4, 8, true, exactly(inf())},
         {"above -inf", 1, -inf(), 4, 8, true, exactly(inf())},
         {"-inf below", -inf(), 0, 4, 8, false, exactly(-inf())},
         {"greater, divisor -0", 5, 1, mzero, 8, true, exactly(-inf())},
         {"smaller, divisor +0", 1, 5, 4, 0.0, false, exactly(-inf())},
         {"both -inf", -inf(), -inf(), 4, 8, false, some_nan()},
         {"one ulp above", std::nextafter(1.0, 2.0), 1, 4, 8, true, exactly(0x1p-52 / 4.0)}},
    };
    for (const auto &run : runs) {
        // Whatever the divisor not chosen holds, the rate is the same.
        for (double unchosen : {nan_in, 0.0, -1e300}) {
            SCOPED_TRACE("divisor not chosen: " + describe(unchosen));
            host h;
            h.make_ready();
            set_elements(h, run, {{129, &divisor_case::target_129}, {41, &divisor_case::level_41},
                                  {484, &divisor_case::rise_484}, {492, &divisor_case::fall_492}});
            // Has to follow set_elements, which fills both divisor blocks; this overwrites the one
            // the case must not use.
            for (int e = 0; e < SIM_ELEMENTS; ++e) h.V((run[e].rises ? 492 : 484) + e) = unchosen;
            api().comp_rate(&h.gv);
            for (int e = 0; e < SIM_ELEMENTS; ++e) EXPECT_WANT(h.R(41 + e), run[e].r41) << run[e].name;
        }
    }
}

TEST(RatePass, GroupingOfBlocks33And49) {
    // Elements 0 to 3 carry operands for which the other grouping,
    // V[339] + (V[193] - V[274]) or V[274] - (V[121] + V[387]), rounds
    // differently; the rest are ordinary.
    const double h53 = 0x1p-53, h51 = 0x1p-51;
    struct grouping_case {
        double in339, in193, in274, in121, in387;
    } cases[SIM_ELEMENTS] = {
        {1, h53, h53, -1, 1},   {1e16, -1e16, 1, -1e16, 1e16}, {-1, -h53, -h53, 1, -1}, {4, h51, h51, -4, 4},
        {0.1, 0.2, 0.3, 0.1, 0.2}, {1, 2, 3, 1, 1},             {0, mzero, mzero, mzero, 0.0}, {7, -3, 2.5, 1e-3, -0.5},
    };
    host h;
    h.make_ready();
    set_elements(h, cases, {{339, &grouping_case::in339}, {193, &grouping_case::in193}, {274, &grouping_case::in274},
                            {121, &grouping_case::in121}, {387, &grouping_case::in387}});
    api().comp_rate(&h.gv);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        SCOPED_TRACE("element " + std::to_string(e));
        const grouping_case &c = cases[e];
        const double r33 = (c.in339 + c.in193) - c.in274;
        const double r49 = (c.in274 - c.in121) - c.in387;
        if (e < 4) {
            // Checks the test's own operands: if both groupings gave the same bits, the
            // expectations below would pass for either one.
            ASSERT_NE(bits(r33), bits(c.in339 + (c.in193 - c.in274)));
            ASSERT_NE(bits(r49), bits(c.in274 - (c.in121 + c.in387)));
        }
        EXPECT_BITS(h.R(33 + e), r33);
        EXPECT_BITS(h.R(49 + e), r49);
    }
    // Element 0 again, against values worked by hand: for block 49, 2^-53 + 1 rounds to 1, and 1 -
    // 1 is 0.
    EXPECT_BITS(h.R(33), 1 - h53);
    EXPECT_BITS(h.R(49), 0.0);
}

TEST(RatePass, SignFlipOfBlock81AndCopiesOfBlocks25And65) {
    const double values[SIM_ELEMENTS] = {0.0,   mzero,  payload_nan(0xCAFE), signalling_nan(0x77),
                                         -signalling_nan(0x3), -inf(), from_bits(1), 3};
    host h;
    h.make_ready();
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        h.V(193 + e) = values[e];
        // The shifts of 3 and 5 give the three blocks different values in each element, so a copy
        // from the wrong block shows.
        h.V(121 + e) = values[(e + 3) % SIM_ELEMENTS];
        h.V(387 + e) = values[(e + 5) % SIM_ELEMENTS];
    }
    api().comp_rate(&h.gv);
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        SCOPED_TRACE("element " + std::to_string(e));
        // Computing 0 - x would fail here: it leaves +0 as +0 and quiets a signalling NaN.
        EXPECT_EQ(bits(h.R(81 + e)), bits(values[e]) ^ neg_zero_bits) << "only the sign bit flips";
        EXPECT_BITS(h.R(25 + e), values[(e + 3) % SIM_ELEMENTS]);
        EXPECT_BITS(h.R(65 + e), values[(e + 5) % SIM_ELEMENTS]);
    }
    EXPECT_BITS(h.R(81), mzero);
    EXPECT_BITS(h.R(82), 0.0);
}

}  // namespace
