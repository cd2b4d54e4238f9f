// The host's work over the 88 level slots at a grid point of a run, in one
// pass with the Euler step from it: the watch for a level that turns NaN or
// infinite, the peak and the time of the peak of chosen level blocks, and
// the update level + dt * rate.
//
// This runs at every grid point of every case of a sweep, so it reads each
// level once, takes whole blocks (eight levels) a few at a time without a
// branch per level, and runs on the widest vectors the processor has among
// those the host is built for (SSE2 everywhere, AVX2 where the processor
// has it and the platform keeps its registers; the same bits on either).
// The Euler update is the expression of model_run::euler_step, level by
// level, with the same operands in the same order.
#pragma once

#include <cstdint>
#include <vector>

#include "sim_slots.h"

namespace simhost {

// The first level that turned NaN or infinite in a run: its slot (-1 for
// none), its value there, and the grid point (time and step) where it did.
struct nonfinite_level {
    int slot = -1;
    double value = 0.0;
    double time = 0.0;
    int64_t step = 0;
};

class level_pass {
public:
    static constexpr int blocks = (SIM_RATE_SLOTS - SIM_LEVEL_1) / SIM_ELEMENTS;  // 11
    static constexpr uint32_t all_blocks = (uint32_t{1} << blocks) - 1;

    // Summarises no block; runs on the widest vectors of this processor.
    level_pass();
    // The vector widths (doubles) that this processor runs the pass on,
    // narrowest first, and the choice of one of them (for tests: every
    // width gives the same bits).
    static std::vector<int> widths();
    void use_width(int width);

    // Keeps the peak and the time of the peak of the level blocks whose bits
    // are set in `chosen` (bit b: the block of slots 1 + 8b to 8 + 8b) from
    // the next grid point taken on.
    void summarise(uint32_t chosen);
    // Whether the peak of level slot `slot` is kept (false for any other slot).
    bool summarised(int slot) const { return (chosen_ & block_bit(slot)) != 0; }
    // The bit of the level block that holds `slot`, or 0 for a slot that is
    // no level.
    static uint32_t block_bit(int slot) {
        if (slot < SIM_LEVEL_1 || slot >= SIM_RATE_SLOTS) return 0;
        return uint32_t{1} << ((slot - SIM_LEVEL_1) / SIM_ELEMENTS);
    }

    // The highest value of `slot` so far and the first time it had it (NaN
    // never counts as a peak; NaN for both while it has been NaN only). For
    // a summarised slot.
    double peak(int slot) const { return peaks_[slot - SIM_LEVEL_1]; }
    double peak_time(int slot) const { return peak_times_[slot - SIM_LEVEL_1]; }
    const nonfinite_level &nonfinite() const { return nonfinite_; }

    // Whether the pass watches for a level that turns NaN or infinite (it
    // does unless told otherwise). Without the watch, nonfinite() finds
    // nothing; a caller can instead test the levels of the run's last grid
    // point with finite_levels and, only if that fails, run again with the
    // watch to learn where: a level that is NaN or infinite stays so under
    // the Euler and RK4 steps (NaN + x is NaN, inf + x is inf or NaN), and
    // after the initial pass the library writes no level.
    void watch(bool on) {
        watching_ = on;
        choose_path();
    }
    // The pass of the straight path (no watch, every block summarised,
    // every peak a number) at one vector width: the levels from the first
    // level slot, their rates, dt, the time, the peaks and their times.
    using straight_kernel = void (*)(double *, const double *, double, double, double *, double *);

    // Whether every level slot of `vars` (the variable store) is finite.
    static bool finite_levels(const double *vars);

    // Takes in the levels of `vars` (the variable store) at grid point
    // `step`, time `time`.
    void take(const double *vars, int64_t step, double time);
    // The same, then the Euler step from it: every level slot s becomes
    // vars[s] + dt * rates[s].
    void take_and_step(double *vars, const double *rates, double dt, int64_t step, double time) {
        if (straight_) [[likely]]
            straight_kernel_(vars + SIM_LEVEL_1, rates + SIM_LEVEL_1, dt, time, peaks_, peak_times_);
        else
            pass(vars, vars, rates, dt, step, time);
    }

private:
    void pass(const double *vars, double *stepped, const double *rates, double dt, int64_t step, double time);
    // The rest of a pass whose watch found a level (`found`: its block, or
    // -1), and the check whether every peak is a number yet.
    [[gnu::noinline]] void finish(const void *args, int found, int64_t step);

    // Whether a step can take the straight path: no watch, every block
    // summarised, every peak a number.
    void choose_path() { straight_ = !watching_ && chosen_ == all_blocks && peaks_are_numbers_; }

    int width_;
    void (*kernel_)();  // the width's, as level_pass.cpp has it
    straight_kernel straight_kernel_;  // the width's
    bool straight_ = false;
    uint32_t chosen_ = 0;
    bool peaks_are_numbers_ = false;  // every chosen block's
    bool watching_ = true;
    nonfinite_level nonfinite_;
    alignas(32) double peaks_[SIM_RATE_SLOTS - SIM_LEVEL_1];
    alignas(32) double peak_times_[SIM_RATE_SLOTS - SIM_LEVEL_1];
};

}  // namespace simhost
