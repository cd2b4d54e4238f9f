// Bit-exact helpers shared by the three passes.
#pragma once

#include <bit>
#include <cmath>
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
// form, the first register source of the three-operand AVX form. `right` is
// the constraint of `b`: a register or memory for the scalar forms.
#if defined(__AVX__)
#define SIM_PINNED_OPERATION(type, name, instruction, right)                 \
    [[gnu::always_inline]] inline type name(type a, type b) {               \
        type r;                                                              \
        asm("v" instruction " %2, %1, %0" : "=x"(r) : "x"(a), right(b));     \
        return r;                                                            \
    }
#else
#define SIM_PINNED_OPERATION(type, name, instruction, right)                 \
    [[gnu::always_inline]] inline type name(type a, type b) {               \
        asm(instruction " %1, %0" : "+x"(a) : right(b));                     \
        return a;                                                            \
    }
#endif
SIM_PINNED_OPERATION(double, mul, "mulsd", "xm")
SIM_PINNED_OPERATION(double, add, "addsd", "xm")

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

// exp of the equations: the mathematics library's, one call per element.
[[gnu::always_inline]] inline double exp(double x) {
    return std::exp(x);
}

// ---- Two elements at once ---------------------------------------------------
// The unordered path runs most equations on two neighbouring elements at a
// time, as one value of type double2 (elements e and e + 1 of a block). The
// helpers below do on each of its two lanes exactly what their one-element
// namesakes above do: the same IEEE operation, the same bits, the same
// exception flags (a packed instruction raises the union of its lanes',
// which is what the two scalar ones leave behind), so that an equation
// written once over either type gives the same store.
//
// Division, subtraction and the constants' broadcast are the compiler's own
// vector arithmetic: their operands cannot be swapped. Products, sums and
// the compares that must stay quiet are asm statements, one instruction each,
// for the reasons given above (SIM_PINNED_OPERATION).
using double2 = double __attribute__((vector_size(16)));
using bits2 = std::int64_t __attribute__((vector_size(16)));
// Two neighbouring slots of a store as one double2: a store and its blocks
// are 8-byte aligned only. Accessed as doubles, so a pair's stores alias the
// stores' doubles and nothing else (not the gv block's pointers, not the
// element counter), and the compiler keeps those in registers across them.
// A typedef, not an alias declaration: Clang drops the lowered alignment of
// the latter (and its undefined-behaviour sanitizer rightly reports the
// access as misaligned).
typedef double2 unaligned_double2 __attribute__((aligned(8)));
static_assert(alignof(unaligned_double2) == alignof(double), "a pair starts at any slot");

[[gnu::always_inline]] inline double2 copy_bits(double2 x) {
    return std::bit_cast<double2>(std::bit_cast<bits2>(x));
}

[[gnu::always_inline]] inline double2 flip_sign(double2 x) {
    return std::bit_cast<double2>(std::bit_cast<bits2>(x) ^ static_cast<std::int64_t>(0x8000000000000000u));
}

// A pair's right operand is a register only (the SSE forms would need a
// 16-byte aligned memory operand).
SIM_PINNED_OPERATION(double2, mul, "mulpd", "x")
SIM_PINNED_OPERATION(double2, add, "addpd", "x")
// Quiet compares (they raise invalid operation for a signalling NaN only, as
// ucomisd does): all ones in a lane where a = b, where a != b (NaN included),
// where neither is NaN.
SIM_PINNED_OPERATION(double2, equal_lanes, "cmpeqpd", "x")
SIM_PINNED_OPERATION(double2, unequal_lanes, "cmpneqpd", "x")
SIM_PINNED_OPERATION(double2, ordered_lanes, "cmpordpd", "x")
#undef SIM_PINNED_OPERATION

// The lane of `a` where `mask` is all ones, of `b` where it is zero, bit for bit.
[[gnu::always_inline]] inline double2 select_lanes(double2 mask, double2 a, double2 b) {
    const bits2 m = std::bit_cast<bits2>(mask);
    return std::bit_cast<double2>((std::bit_cast<bits2>(a) & m) | (std::bit_cast<bits2>(b) & ~m));
}

// max(0, p) on each lane: +0 where 0 > p, that is where p is a number, not
// zero and has its sign bit set; NaN and -0 pass through unchanged. The
// compares raise what ucomisd raises in the one-element clamp.
[[gnu::always_inline]] inline double2 clamp_at_zero(double2 p) {
    const double2 zero{0.0, 0.0};
    const bits2 negative = std::bit_cast<bits2>(p) >> 63;  // all ones where the sign bit is set
    const bits2 below_zero = negative & std::bit_cast<bits2>(ordered_lanes(p, p)) &
                             std::bit_cast<bits2>(unequal_lanes(p, zero));
    return std::bit_cast<double2>(std::bit_cast<bits2>(p) & ~below_zero);
}

// if x = 0 then a else b, on each lane.
[[gnu::always_inline]] inline double2 switch_on_zero(double2 x, double2 a, double2 b) {
    return select_lanes(equal_lanes(x, double2{0.0, 0.0}), a, b);
}

// exp on each lane: the same calls, in element order, as one element at a time.
[[gnu::always_inline]] inline double2 exp(double2 x) {
    const double low = std::exp(x[0]);
    const double high = std::exp(x[1]);
    return double2{low, high};
}

}  // namespace sim::model
