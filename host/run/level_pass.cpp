#include "run/level_pass.hpp"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "run/slot_map.hpp"

namespace simhost {

namespace {

constexpr int level_count = SIM_RATE_SLOTS - SIM_LEVEL_1;
static_assert(level_blocks.front() == SIM_LEVEL_1 && level_blocks.size() == level_pass::blocks &&
                  level_blocks.back() + SIM_ELEMENTS == SIM_RATE_SLOTS,
              "the level blocks fill slots 1 to 88, one after the other");

// What one grid point's pass reads and writes, from the first level slot on.
struct level_args {
    const double *levels;  // the variable store's levels at the grid point
    double *stepped;       // where the Euler step puts them (the same slots), or null
    const double *rates;
    double dt;
    double time;
    double *peaks;
    double *peak_times;
    uint32_t chosen;
};

// The Euler step of a vector of levels `v` with rates `r`: v + dt * r, as
// model_run::euler_step has it, with its operands in the order that its
// instructions take them (the rate times dt, then that product plus the
// level): a NaN level with a NaN rate keeps the bits it always had.
namespace sse2 {
constexpr int width = 2;
using vec = double __attribute__((vector_size(16)));
using bits = long long __attribute__((vector_size(16)));
[[gnu::always_inline]] inline bool any_negative(bits b) { return _mm_movemask_pd(reinterpret_cast<__m128d>(b)) != 0; }
[[gnu::always_inline]] inline vec greater_of(vec v, vec w) { return _mm_max_pd(v, w); }
[[gnu::always_inline]] inline vec unless(bits m, vec v, vec w) { return m ? w : v; }
[[gnu::always_inline]] inline vec euler(vec v, vec product) {
    asm("addpd %1, %0" : "+x"(product) : "xm"(v));
    return product;
}
[[gnu::always_inline]] inline void higher_peak(double *peak_at, double *time_at, vec v, vec times) {
    vec peak, time;
    std::memcpy(&peak, peak_at, sizeof peak);
    std::memcpy(&time, time_at, sizeof time);
    const vec greater = greater_of(v, peak), chosen = unless(!(v > peak), times, time);
    std::memcpy(peak_at, &greater, sizeof greater);
    std::memcpy(time_at, &chosen, sizeof chosen);
}
#include "run/level_kernel.inc"
}  // namespace sse2

#if defined(__x86_64__) && !defined(_WIN32) && !defined(__clang__)
// AVX2 where the processor has it. Not on Windows, where the compiler
// cannot keep the stack aligned for spills of its registers; not with
// clang (the fuzz build), which takes no target from the pragma below.
#define SIMHOST_LEVELS_AVX2 1
#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
constexpr int width = 4;
using vec = double __attribute__((vector_size(32)));
using bits = long long __attribute__((vector_size(32)));
[[gnu::always_inline]] inline bool any_negative(bits b) {
    return _mm256_movemask_pd(reinterpret_cast<__m256d>(b)) != 0;
}
[[gnu::always_inline]] inline vec greater_of(vec v, vec w) { return _mm256_max_pd(v, w); }
[[gnu::always_inline]] inline vec unless(bits m, vec v, vec w) {
    return _mm256_blendv_pd(v, w, reinterpret_cast<__m256d>(m));
}
[[gnu::always_inline]] inline vec euler(vec v, vec product) {
    vec sum;
    asm("vaddpd %2, %1, %0" : "=x"(sum) : "x"(product), "xm"(v));
    return sum;
}
// The compare, the greater and the choice of time each read the peak or
// its time from memory, as the compiler does not have them do on its own.
[[gnu::always_inline]] inline void higher_peak(double *peak_at, double *time_at, vec v, vec times) {
    const vec &peak = *reinterpret_cast<const vec *>(peak_at);
    const vec &time = *reinterpret_cast<const vec *>(time_at);
    vec not_above, greater, chosen;
    // not_above = !(v > peak), predicate 10 (not greater, unordered);
    // greater = v > peak ? v : peak, as max takes them;
    // chosen = not_above ? time : times.
    asm("vcmppd $10, %1, %2, %0" : "=x"(not_above) : "m"(peak), "x"(v));
    asm("vmaxpd %1, %2, %0" : "=x"(greater) : "m"(peak), "x"(v));
    asm("vblendvpd %1, %2, %3, %0" : "=x"(chosen) : "x"(not_above), "m"(time), "x"(times));
    std::memcpy(peak_at, &greater, sizeof greater);
    std::memcpy(time_at, &chosen, sizeof chosen);
}
#include "run/level_kernel.inc"
}  // namespace avx2
#pragma GCC pop_options
#endif

using kernel = int (*)(const level_args &, int, bool, bool, bool);

kernel kernel_of(int width) {
#ifdef SIMHOST_LEVELS_AVX2
    if (width == 4) return avx2::run_blocks;
#endif
    return width == 2 ? sse2::run_blocks : nullptr;
}

level_pass::straight_kernel straight_kernel_of([[maybe_unused]] int width) {
#ifdef SIMHOST_LEVELS_AVX2
    if (width == 4) return avx2::step_every_block;
#endif
    return sse2::step_every_block;
}

int widest() {
#ifdef SIMHOST_LEVELS_AVX2
    if (__builtin_cpu_supports("avx2")) return 4;
#endif
    return 2;
}

}  // namespace

level_pass::level_pass()
    : width_(widest()), kernel_(reinterpret_cast<void (*)()>(kernel_of(width_))),
      straight_kernel_(straight_kernel_of(width_)) {
    for (int i = 0; i < level_count; ++i) peaks_[i] = peak_times_[i] = std::nan("");
}

std::vector<int> level_pass::widths() {
    std::vector<int> out{2};
    if (widest() >= 4) out.push_back(4);
    return out;
}

void level_pass::use_width(int width) {
    if (kernel_of(width) == nullptr || width > widest()) return;
    width_ = width;
    kernel_ = reinterpret_cast<void (*)()>(kernel_of(width));
    straight_kernel_ = straight_kernel_of(width);
}

void level_pass::summarise(uint32_t chosen) {
    chosen_ = chosen & all_blocks;
    peaks_are_numbers_ = false;
    choose_path();
}

void level_pass::take(const double *vars, int64_t step, double time) { pass(vars, nullptr, nullptr, 0.0, step, time); }

void level_pass::pass(const double *vars, double *stepped, const double *rates, double dt, int64_t step,
                      double time) {
    const level_args a{vars + SIM_LEVEL_1,
                       stepped != nullptr ? stepped + SIM_LEVEL_1 : nullptr,
                       rates != nullptr ? rates + SIM_LEVEL_1 : nullptr,
                       dt,
                       time,
                       peaks_,
                       peak_times_,
                       chosen_};
    const bool numbers = peaks_are_numbers_;
    const int found = reinterpret_cast<kernel>(kernel_)(a, 0, watching_ && nonfinite_.slot < 0, stepped != nullptr, numbers);
    if (found >= 0 || !numbers) [[unlikely]]
        finish(&a, found, step);
}

bool level_pass::finite_levels(const double *vars) {
    bool all = true;
    for (int i = SIM_LEVEL_1; i < SIM_RATE_SLOTS; ++i) all &= std::isfinite(vars[i]);
    return all;
}

void level_pass::finish(const void *args, int found, int64_t step) {
    const level_args &a = *static_cast<const level_args *>(args);
    const bool numbers = peaks_are_numbers_;
    if (found >= 0) {
        // The first NaN or infinite level, in slot order, of the block where
        // the watch found one; the rest of the pass goes on from that block.
        for (int e = 0; e < SIM_ELEMENTS; ++e) {
            const int i = SIM_ELEMENTS * found + e;
            if (!std::isfinite(a.levels[i])) {
                nonfinite_ = {SIM_LEVEL_1 + i, a.levels[i], a.time, step};
                break;
            }
        }
        reinterpret_cast<kernel>(kernel_)(a, found, false, a.stepped != nullptr, numbers);
    }
    if (numbers) return;
    // Until every peak is a number, which is at the first grid point unless
    // a level starts as NaN.
    bool all = true;
    for (int i = 0; i < level_count; ++i) all &= ((chosen_ >> (i / SIM_ELEMENTS)) & 1u) == 0 || !std::isnan(peaks_[i]);
    peaks_are_numbers_ = all;
    choose_path();
}

}  // namespace simhost
