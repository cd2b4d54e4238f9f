// comp_init: the initial values of the 11 levels and blocks 403, 121 and 129.
// Each run gives its eight elements eight different cases, so one pass checks
// eight cases and shows that element e reads only element e.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/cases.hpp"
#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

// The inputs of one element and what blocks 403, 121, 129 (and with it levels
// 41 and 57) and level 81 must hold afterwards.
struct init_case {
    const char *name;
    double divisor_517, factor_266, switch_436, alternative_137, start_363;
    want aux_403, aux_121, aux_129, level_81;
};

const double qnan = payload_nan(0xBEEF);
const double snan = signalling_nan(0x0F0F);
const double nan_in = std::numeric_limits<double>::quiet_NaN();
const double mzero = neg_zero();

// The levels that the pass starts at +0: its equations without operands.
constexpr auto zero_levels = [] {
    std::array<int, 8> out{};
    std::size_t k = 0;
    for (const simfacts::equation &q : simfacts::init_equations)
        if (q.operand_count == 0) out.at(k++) = q.block;
    return out;
}();

void set_inputs(host &h, const std::vector<init_case> &cases) {
    set_elements(h, cases.data(),
                 {{517, &init_case::divisor_517}, {266, &init_case::factor_266}, {436, &init_case::switch_436},
                  {137, &init_case::alternative_137}, {363, &init_case::start_363}});
}

void check_results(host &h, const std::vector<init_case> &cases) {
    for (int e = 0; e < SIM_ELEMENTS; ++e) {
        const init_case &c = cases.at(static_cast<size_t>(e));
        SCOPED_TRACE("element " + std::to_string(e) + ": " + c.name);
        for (int level : zero_levels) EXPECT_BITS(h.V(level + e), 0.0) << "level " << level;
        EXPECT_WANT(h.V(403 + e), c.aux_403);
        EXPECT_WANT(h.V(121 + e), c.aux_121);
        EXPECT_WANT(h.V(129 + e), c.aux_129);
        // Levels 41 and 57 are copies of 129 as the pass has just left it.
        EXPECT_EQ(bits(h.V(41 + e)), bits(h.V(129 + e)));
        EXPECT_EQ(bits(h.V(57 + e)), bits(h.V(129 + e)));
        EXPECT_WANT(h.V(81 + e), c.level_81);
    }
}

void run_table(const std::vector<init_case> &cases) {
    ASSERT_EQ(cases.size(), static_cast<size_t>(SIM_ELEMENTS));
    host h;
    h.make_ready();
    set_inputs(h, cases);
    api().comp_init(&h.gv);
    check_results(h, cases);
    EXPECT_EQ(h.counter(), 8);
    EXPECT_EQ(h.gv.cur_slot, 88);
}

// +0 / divisor: a signed zero for a nonzero number (infinities included), NaN
// for a zero or NaN divisor; then times V[266] and the switch.
const std::vector<init_case> &divisor_cases() {
    static const std::vector<init_case> cases = {
        {"positive divisor", 7, 0.99, 0, 5, 1e6, exactly(0.0), exactly(0.0), exactly(0.0), exactly(999999)},
        {"negative divisor, factor 2", -3, 2, 0, 5, 2, exactly(mzero), exactly(mzero), exactly(mzero), exactly(1)},
        {"+0 divisor, switch zero", 0.0, 0.99, 0, 5, 1, some_nan(), some_nan(), some_nan(), exactly(0.0)},
        {"-0 divisor, switch 1", mzero, 0.99, 1, qnan, 0.5, some_nan(), some_nan(), exactly(qnan), exactly(-0.5)},
        {"NaN divisor", nan_in, 0.99, 0, 5, nan_in, some_nan(), some_nan(), some_nan(), some_nan()},
        {"+inf divisor", inf(), 0.5, 0, 5, 0.0, exactly(0.0), exactly(0.0), exactly(0.0), exactly(-1)},
        {"-inf divisor", -inf(), 0.5, mzero, 5, -inf(), exactly(mzero), exactly(mzero), exactly(mzero), exactly(-inf())},
        {"finite divisor, infinite factor", 7, inf(), 0, 5, inf(), exactly(0.0), some_nan(), some_nan(), exactly(inf())},
    };
    return cases;
}

TEST(InitPass, DivisorsOfBlock403) {
    run_table(divisor_cases());
}

TEST(InitPass, SwitchOfBlock129CopiesTheChosenSlot) {
    // Divisor -3 makes V[121] = -0 in every element, so the chosen side shows.
    const double tiny = from_bits(1);  // the smallest subnormal: not zero
    const want m0 = exactly(mzero);
    run_table({
        {"switch +0", -3, 2, 0.0, 5, 1, m0, m0, m0, exactly(0.0)},
        {"switch -0", -3, 2, mzero, 5, 1, m0, m0, m0, exactly(0.0)},
        {"switch NaN", -3, 2, nan_in, 5, 1, m0, m0, exactly(5), exactly(0.0)},
        {"switch +inf", -3, 2, inf(), -6, 1, m0, m0, exactly(-6), exactly(0.0)},
        {"switch -inf", -3, 2, -inf(), inf(), 1, m0, m0, exactly(inf()), exactly(0.0)},
        {"switch 1, payload NaN", -3, 2, 1, qnan, 1, m0, m0, exactly(qnan), exactly(0.0)},
        {"switch 1, signalling NaN", -3, 2, 1, snan, 1, m0, m0, exactly(snan), exactly(0.0)},
        {"switch subnormal, negative payload NaN", -3, 2, tiny, -qnan, 1, m0, m0, exactly(-qnan), exactly(0.0)},
    });
}

TEST(InitPass, PriorContentsChangeNoResult) {
    const std::vector<init_case> &cases = divisor_cases();
    // Reference: an ordinary prior store.
    host ref;
    ref.make_ready();
    set_inputs(ref, cases);
    api().comp_init(&ref.gv);

    struct prior {
        const char *name;
        double fill;      // written into every level and blocks 403, 121, 129
        int32_t counter;  // left in the work area
    };
    for (prior p : {prior{"NaN-filled, counter 8", payload_nan(0x77), 8},
                    prior{"NaN-filled, counter -1", nan_in, -1},
                    prior{"infinite, counter 1000", -inf(), 1000}}) {
        SCOPED_TRACE(p.name);
        host h;
        h.make_ready();
        set_inputs(h, cases);
        for (int s = 1; s <= 88; ++s) h.V(s) = p.fill;
        for (int b : {403, 121, 129}) fill_block(h, b, p.fill);
        h.set_counter(p.counter);
        h.V(0) = 42.5;  // the clock, which the pass does not touch

        const snapshot before(h);
        api().comp_init(&h.gv);
        EXPECT_EQ(unexpected_changes(before, snapshot(h),
                                     {.gv_bytes = {cur_slot_bytes},
                                      .var_slots = {{1, 88}, {121, 136}, {403, 410}},
                                      .elem_counter = true}),
                  std::vector<std::string>{});
        check_results(h, cases);
        for (int s = 1; s <= 88; ++s) EXPECT_EQ(bits(h.V(s)), bits(ref.V(s))) << "slot " << s;
        for (int b : {403, 121, 129})
            for (int e = 0; e < SIM_ELEMENTS; ++e)
                EXPECT_EQ(bits(h.V(b + e)), bits(ref.V(b + e))) << "slot " << b + e;
        EXPECT_EQ(h.counter(), 8);
        EXPECT_EQ(h.gv.cur_slot, 88);
    }
}

// The pass as the reference model states it, on stores whose input blocks
// hold awkward values in every element (signed zeros, infinities, NaNs with
// payloads, subnormals): every slot of the variable store as the model gives
// it. Where two NaN operands meet (403 times 266) either may come out.
TEST(InitPass, FollowsTheReferenceModel) {
    const double awkward[] = {0.0, mzero, 1.0, -3.0, inf(), -inf(), qnan, snan, 1e300, -1e-310, 2.5, 7.0, 0.99};
    for (size_t shift = 0; shift < std::size(awkward); shift += 4) {
        SCOPED_TRACE("shift " + std::to_string(shift));
        host h;
        h.make_ready();
        size_t k = shift;
        for (int s = 0; s < SIM_VAR_SLOTS; ++s) h.V(s) = awkward[k++ % std::size(awkward)];
        std::vector<double> expected = vars_copy(h);
        expected_init(expected);
        api().comp_init(&h.gv);
        for (int s = 0; s < SIM_VAR_SLOTS; ++s) {
            if (std::isnan(h.V(s)) && std::isnan(expected[s])) {
                const bool two_nans_met = s >= 121 && s < 137;
                if (two_nans_met) continue;
            }
            EXPECT_BITS(h.V(s), expected[s]) << "slot " << s;
        }
    }
}

}  // namespace
