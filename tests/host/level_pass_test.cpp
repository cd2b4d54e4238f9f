// The level pass: a run that takes its levels through it, on every vector
// width this processor has, gives the stores of a run that steps level by
// level, and the peaks, their times and the first NaN or infinite level
// that the rules give over the values it went through.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "run/level_pass.hpp"
#include "run/run.hpp"
#include "support.hpp"

using namespace simhost;

namespace {

// With level slots 1 to 88, as the rows and the block bits below use them, this is 88: eleven
// blocks of eight.
constexpr int levels = SIM_RATE_SLOTS - SIM_LEVEL_1;

// The levels and the clock at every grid point, as bits.
struct store_record : step_observer {
    std::vector<double> times;
    // One row for each grid point, slot 0 included. Bits are kept because, as doubles, two
    // identical NaNs would compare unequal and -0 would equal +0.
    std::vector<std::vector<uint64_t>> values;
    void at_step(const model_run &run, int64_t, double time) override {
        times.push_back(time);
        std::vector<uint64_t> v;
        for (int s = 0; s < SIM_RATE_SLOTS; ++s) v.push_back(std::bit_cast<uint64_t>(run.vars()[s]));
        values.push_back(v);
    }
};

double bits_double(uint64_t b) { return std::bit_cast<double>(b); }

struct case_row {
    const char *name;
    std::string toml;
    // Levels to resume from at step 0 (slot, bits); none: comp_init's.
    std::vector<std::pair<int, uint64_t>> changed;
};

// Runs the scenario once and takes the levels at grid point 0, before a step has changed them.
// Slot 0 is left out, so index 0 of the result is slot SIM_LEVEL_1.
std::vector<double> first_levels(const scenario &s) {
    store_record r;
    model_run run(hosttest::library(), s);
    run.add_observer(r);
    run.execute();
    std::vector<double> out;
    for (int s2 = SIM_LEVEL_1; s2 < SIM_RATE_SLOTS; ++s2) out.push_back(bits_double(r.values[0][s2]));
    return out;
}

TEST(LevelPass, GivesTheStoresPeaksAndWatchOfTheRulesOnEveryWidth) {
    // The NaNs differ in payload and sign, so that comparing bits shows which NaN came through a
    // step and not just that one did.
    const uint64_t quiet_payload = 0x7ff8000000000123u, other_payload = 0xfff80000000004d2u;
    const uint64_t signalling = 0x7ff0000000000abcu, minus_inf = 0xfff0000000000000u, minus_zero = 0x8000000000000000u;
    const uint64_t huge = std::bit_cast<uint64_t>(std::numeric_limits<double>::max());
    const std::vector<case_row> rows = {
        {"default, 20 days", "[run]\nstop = 20\n", {}},
        {"rk4", "[run]\nstop = 10\nmethod = \"rk4\"\n", {}},
        {"NaNs with payloads, infinities and -0 from the start",
         "[run]\nstop = 10\n",
         {{9, quiet_payload}, {10, other_payload}, {17, signalling}, {30, minus_inf}, {31, minus_zero}, {88, quiet_payload}}},
        {"levels that overflow on the way", "[run]\nstop = 30\n", {{5, huge}, {40, huge}, {41, huge}}},
        {"levels that turn infinite, then NaN", "[run]\nstop = 12\n[inputs]\n508 = 0\n", {}},
        {"levels infinite at the last grid point", "[run]\nstop = 10.25\n[inputs]\n508 = 0\n", {}},
        {"the last level alone NaN, at the one grid point", "[run]\nstop = 0\n", {{88, quiet_payload}}},
        {"the first level alone -inf, at the one grid point", "[run]\nstop = 0\n", {{1, minus_inf}}},
        {"a level NaN in the first step", "[run]\nstop = 3\n[inputs]\n282 = 1e308\n", {}},
        {"a whole block NaN, the rest -0", "[run]\nstop = 5\n",
         {{73, quiet_payload}, {74, quiet_payload}, {75, quiet_payload}, {76, quiet_payload}, {77, quiet_payload},
          {78, quiet_payload}, {79, quiet_payload}, {80, quiet_payload}, {1, minus_zero}, {2, minus_zero}}},
    };
    for (const case_row &row : rows) {
        SCOPED_TRACE(row.name);
        const scenario s = hosttest::scenario_with(row.toml);
        std::vector<double> start = first_levels(s);
        // The rows name slots while start counts from the first level: slot 9 goes to index 8.
        for (const auto &[slot, bits] : row.changed) start[static_cast<size_t>(slot - SIM_LEVEL_1)] = bits_double(bits);

        // Level by level, without a pass.
        store_record plain;
        {
            model_run run(hosttest::library(), s);
            // Without changed levels the run starts from comp_init's own. The span has a fixed
            // length, so levels must equal level_slot_count.
            if (!row.changed.empty()) run.resume_at(0, std::span<const double, level_slot_count>(start.data(), levels));
            run.add_observer(plain);
            run.execute();
        }
        // What the rules give over those values. A level that is NaN or
        // infinite stays so: a pass without the watch finds them all in the
        // last grid point's levels.
        std::vector<double> peak(levels, std::nan("")), peak_time(levels, std::nan(""));
        nonfinite_level first;
        for (size_t k = 0; k < plain.values.size(); ++k)
            for (int i = 0; i < levels; ++i) {
                const double v = bits_double(plain.values[k][static_cast<size_t>(SIM_LEVEL_1 + i)]);
                // While the peak is NaN, v <= peak is false, so the first value that is not NaN is
                // taken; after that only a larger one. For 3, 5, 5 the peak is 5 at the second
                // point's time. A level that is NaN throughout keeps NaN for both.
                if (!std::isnan(v) && !(v <= peak[i])) peak[i] = v, peak_time[i] = plain.times[k];
                // Grid points are the outer loop and slots the inner, so the earliest point wins
                // and, within it, the lowest slot. A negative slot means that nothing has been
                // found yet.
                if (first.slot < 0 && !std::isfinite(v))
                    first = {SIM_LEVEL_1 + i, v, plain.times[k], static_cast<int64_t>(k)};
                if (k > 0 && !std::isfinite(bits_double(plain.values[k - 1][static_cast<size_t>(SIM_LEVEL_1 + i)])))
                    EXPECT_FALSE(std::isfinite(v)) << "level slot " << SIM_LEVEL_1 + i << " at grid point " << k;
            }
        std::vector<double> last(SIM_RATE_SLOTS);
        for (int s2 = 0; s2 < SIM_RATE_SLOTS; ++s2) last[s2] = bits_double(plain.values.back()[static_cast<size_t>(s2)]);
        EXPECT_EQ(level_pass::finite_levels(last.data()), first.slot < 0);

        // Every block summarised (a sweep's default), or every block but the
        // fourth, so that the pass skips one; with the watch and without.
        for (const uint32_t chosen : {level_pass::all_blocks, level_pass::all_blocks & ~(uint32_t{1} << 3)})
        for (const bool watched : {true, false})
        for (const int width : level_pass::widths()) {
            SCOPED_TRACE("width " + std::to_string(width) + ", blocks " + std::to_string(chosen) +
                         (watched ? ", watched" : ", not watched"));
            // A new pass for each combination, so no peak or found level carries over. Width,
            // blocks and watch are set before the pass joins the run.
            level_pass pass;
            pass.use_width(width);
            pass.summarise(chosen);
            pass.watch(watched);
            store_record fused;
            model_run run(hosttest::library(), s);
            if (!row.changed.empty()) run.resume_at(0, std::span<const double, level_slot_count>(start.data(), levels));
            run.add_level_pass(pass);
            run.add_observer(fused);
            run.execute();
            // The lengths must agree before the loop below indexes both records by the count of
            // the plain one.
            ASSERT_EQ(fused.values.size(), plain.values.size());
            for (size_t k = 0; k < plain.values.size(); ++k) ASSERT_EQ(fused.values[k], plain.values[k]) << "grid point " << k;
            for (int i = 0; i < levels; ++i) {
                const int slot = SIM_LEVEL_1 + i;
                EXPECT_EQ(pass.summarised(slot), (chosen & level_pass::block_bit(slot)) != 0) << slot;
                if (!pass.summarised(slot)) continue;
                // Compared as bits because a peak may be NaN. The expected NaN is the plain one
                // set at the start, so the payload of a NaN level must not show up as its peak.
                EXPECT_EQ(std::bit_cast<uint64_t>(pass.peak(slot)), std::bit_cast<uint64_t>(peak[i])) << "peak of " << slot;
                EXPECT_EQ(std::bit_cast<uint64_t>(pass.peak_time(slot)), std::bit_cast<uint64_t>(peak_time[i]))
                    << "peak time of " << slot;
            }
            if (!watched) {
                // Slot -1 means nothing reported, and it must stand even in the rows whose levels
                // turn infinite or NaN.
                EXPECT_EQ(pass.nonfinite().slot, -1);
                continue;
            }
            // Where all levels stayed finite, first still has its default values, and the pass
            // must report the same.
            EXPECT_EQ(pass.nonfinite().slot, first.slot);
            EXPECT_EQ(std::bit_cast<uint64_t>(pass.nonfinite().value), std::bit_cast<uint64_t>(first.value));
            EXPECT_EQ(pass.nonfinite().time, first.time);
            EXPECT_EQ(pass.nonfinite().step, first.step);
        }
    }
}

// Eight slots share the bit numbered (slot - 1) / 8, rounded down: slot 8 gives 0, slot 9 gives 1
// and slot 88 gives 10. Slots outside 1 to 88 have no bit.
TEST(LevelPass, BlockBitsAreThoseOfTheLevelSlotsOnly) {
    EXPECT_EQ(level_pass::block_bit(0), 0u);
    EXPECT_EQ(level_pass::block_bit(1), 1u);
    EXPECT_EQ(level_pass::block_bit(8), 1u);
    EXPECT_EQ(level_pass::block_bit(9), 2u);
    EXPECT_EQ(level_pass::block_bit(88), uint32_t{1} << 10);
    EXPECT_EQ(level_pass::block_bit(89), 0u);
    EXPECT_EQ(level_pass::block_bit(-1), 0u);
    level_pass pass;
    // Even with all 32 bits set, slots 0 and 89 stay out of the summary, because their block bit
    // is 0.
    pass.summarise(~uint32_t{0});
    EXPECT_TRUE(pass.summarised(88));
    EXPECT_FALSE(pass.summarised(89));
    EXPECT_FALSE(pass.summarised(0));
}

}  // namespace
