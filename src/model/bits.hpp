// Bit-exact helpers shared by the three passes.
#pragma once

#include <bit>
#include <cstdint>

namespace sim::model {

// Moves the 64-bit pattern unchanged: a signalling NaN stays signalling and a
// NaN payload is kept.
[[gnu::always_inline]] inline double copy_bits(double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x));
}

// Negation as a sign-bit flip: +0 -> -0, and a NaN keeps its payload.
[[gnu::always_inline]] inline double flip_sign(double x) {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ 0x8000000000000000u);
}

// The switches' test: IEEE equality with zero, true for +0 and -0, false for NaN.
[[gnu::always_inline]] inline bool is_zero(double x) {
    return x == 0.0;
}

// Ordered "a > b" without the invalid-operation flag that an ordered compare
// raises on a quiet NaN: false when either side is NaN. A host that runs with
// invalid-operation traps on then faults only where a NaN is made, not where
// one merely flows through a clamp or a divisor choice.
[[gnu::always_inline]] inline bool greater(double a, double b) {
    return __builtin_isgreater(a, b);
}

// max(0, p): +0 only when 0 > p, so NaN and -0 pass through unchanged.
[[gnu::always_inline]] inline double clamp_at_zero(double p) {
    return greater(0.0, p) ? 0.0 : p;
}

// if x = 0 then a else b, the chosen value copied bit for bit.
[[gnu::always_inline]] inline double switch_on_zero(double x, double a, double b) {
    return copy_bits(is_zero(x) ? a : b);
}

}  // namespace sim::model
