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

// Products and sums of two operands that may both be NaN. IEEE arithmetic
// leaves open which NaN comes out where two meet; x86 gives the first source
// operand's, and the compiler may swap the operands of a commutative
// operation, differently in differently scheduled or vectorised code. These
// two pin the order: where two NaNs meet, the left operand's NaN comes out
// (quieted), whichever of the passes' instantiations runs and however it is
// compiled. Each is exactly one multiply or add instruction, with the same
// floating-point flags and traps as `a * b` and `a + b`. A subtraction or
// division needs no pin: its operands cannot be swapped.
#if !defined(__x86_64__) && !defined(__i386__)
#error "the operand order of mul and add is pinned for x86 only"
#endif
// The first source operand is `a`: the destination of the two-operand SSE
// form, the first register source of the three-operand AVX form.
#if defined(__AVX__)
#define SIM_PINNED_OPERATION(name, instruction)                              \
    [[gnu::always_inline]] inline double name(double a, double b) {         \
        double r;                                                            \
        asm("v" instruction " %2, %1, %0" : "=x"(r) : "x"(a), "xm"(b));      \
        return r;                                                            \
    }
#else
#define SIM_PINNED_OPERATION(name, instruction)                              \
    [[gnu::always_inline]] inline double name(double a, double b) {         \
        asm(instruction " %1, %0" : "+x"(a) : "xm"(b));                      \
        return a;                                                            \
    }
#endif
SIM_PINNED_OPERATION(mul, "mulsd")
SIM_PINNED_OPERATION(add, "addsd")
#undef SIM_PINNED_OPERATION

// The switches' test: IEEE equality with zero, true for +0 and -0, false for NaN.
[[gnu::always_inline]] inline bool is_zero(double x) {
    return x == 0.0;
}

// Ordered "a > b" without the invalid-operation flag that an ordered compare
// raises on a quiet NaN: false when either side is NaN. A host that runs with
// invalid-operation traps on then faults only where a NaN is made, not where
// one merely flows through a clamp or a divisor choice. One quiet scalar
// compare (ucomisd; "above" is false for unordered operands): a vectorised
// __builtin_isgreater can become a signalling packed compare (cmpnltpd),
// which raises that flag on the unordered path.
[[gnu::always_inline]] inline bool greater(double a, double b) {
    bool above;
#if defined(__AVX__)
    asm("vucomisd %2, %1" : "=@cca"(above) : "x"(a), "xm"(b));
#else
    asm("ucomisd %2, %1" : "=@cca"(above) : "x"(a), "xm"(b));
#endif
    return above;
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
