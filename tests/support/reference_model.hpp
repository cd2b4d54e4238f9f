// The reference model: the model's equations written a second time, apart
// from the library (src/model), for the suites to hold the library to. An
// equation changed in the library and not here, or the other way round, shows
// as a failing suite.
//
// The equations are written once, over a number type chosen by the caller:
// - `double` (double_model below): the pass suites' expected values, the
//   golden result, and the benchmarks' plain kernel, which runs them without
//   the library's element protocol;
// - a value with an error bound (tests/windows/store_compare.cpp): the
//   Windows store comparison, which carries the bound of each exp and log
//   result through the equations.
// Which blocks a pass writes, in which order and from which operands comes
// from the model's facts (facts/model_facts.hpp); this file only says what
// each equation computes. Every operation is the library's: the same grouping
// and operand order, one IEEE operation each (the tests are built with
// -ffp-contract=off, like the library).
//
// A model M provides, for its number type N (= typename M::number):
//   N V(int slot)                       the operand in the variable store
//   N lookup(int e, N x)                the host's lookup of record e at x
//   void store(simfacts::store, int slot, N value)
//   N constant(double), N exp(N), N log(N), N flip_sign(N), N clamp_at_zero(N)
//   bool is_zero(N)                     the switches' test (+0 and -0)
//   bool same(N, N)                     the pulse's exact match of the clock
//   N over_chosen(N n, N a, N b, N d, N f)
//                                       n / d when a > b (false for NaN), else n / f
// and the arithmetic operators + - * / on N.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "model_facts.hpp"

namespace simref {

using simfacts::pass;
using simfacts::store;

template <typename> inline constexpr bool unknown_block = false;

// Element e of the equation of block B in pass P.
template <pass P, int B, typename M>
[[gnu::always_inline]] inline typename M::number element(M &m, int e) {
    using N = typename M::number;
    const auto x = [&](int first) { return m.V(first + e); };  // element e of a block
    const auto c = [&](double v) { return m.constant(v); };

    if constexpr (P == pass::rate) {
        if constexpr (B == simfacts::clock_slot) return c(1.0);
        else if constexpr (B == 1) return (x(17) - x(1)) / x(89);
        else if constexpr (B == 9) return ((m.clamp_at_zero(c(1.0) - x(307)) * x(217)) - x(9)) / x(89);
        else if constexpr (B == 17) return (x(9) - x(17)) / x(89);
        else if constexpr (B == 25) return x(121);
        else if constexpr (B == 33) return (x(339) + x(193)) - x(274);
        // 41: rises with time constant V[484], falls (or holds) with V[492].
        else if constexpr (B == 41) return m.over_chosen(x(129) - x(41), x(129), x(41), x(484), x(492));
        else if constexpr (B == 49) return (x(274) - x(121)) - x(387);
        else if constexpr (B == 57) return (x(129) - x(57)) / x(500);
        else if constexpr (B == 65) return x(387);
        else if constexpr (B == 73) return x(129) / x(266);
        else if constexpr (B == 81) return m.flip_sign(x(193));
        else static_assert(unknown_block<M>, "no rate equation for this block");
    } else if constexpr (P == pass::init && (B == 403 || B == 121 || B == 129)) {
        return element<pass::aux, B>(m, e);  // the same equations as in comp_aux
    } else if constexpr (P == pass::init) {
        if constexpr (B == 41 || B == 57) return x(129);
        else if constexpr (B == 81) return x(363) - c(1.0);
        else return c(0.0);  // every other level starts at +0
    } else {
        if constexpr (B == 89) return x(509) / c(3.0);
        else if constexpr (B == 169) return c(1.0) - m.exp(m.flip_sign(x(242)) * x(41));
        else if constexpr (B == 331) return x(1);
        else if constexpr (B == 201) return m.is_zero(x(444)) ? x(331) : x(209);
        else if constexpr (B == 161) return m.exp(m.flip_sign(x(250)) * x(201));
        else if constexpr (B == 347) return (x(161) * x(169)) * x(113);
        else if constexpr (B == 420) return m.is_zero(x(460)) ? x(347) : x(428);
        else if constexpr (B == 177) return m.exp(m.flip_sign(x(97)) * x(420));
        else if constexpr (B == 185) return m.exp(m.flip_sign(x(371)) * x(57));
        else if constexpr (B == 153) return m.exp(x(379) * x(201));
        else if constexpr (B == 105) return m.clamp_at_zero((x(185) * x(177)) * x(153));
        else if constexpr (B == 403) return x(49) / x(517);
        else if constexpr (B == 121) return x(403) * x(266);
        else if constexpr (B == 129) return m.is_zero(x(436)) ? x(121) : x(137);
        // 525: 1 when switched off, +0 for a zero base, else base^2.64.
        else if constexpr (B == 525) {
            if (m.is_zero(x(468))) return c(1.0);
            if (m.is_zero(x(411))) return c(0.0);
            return m.exp(m.log(x(411)) * c(2.64));
        } else if constexpr (B == 193)
            return m.clamp_at_zero(((((x(81) * x(282)) * x(49)) / x(363)) * x(105)) * x(525));
        else if constexpr (B == 274) return x(33) / x(258);
        else if constexpr (B == 291) return m.lookup(e, x(73) * x(234));
        else if constexpr (B == 299) return ((c(1.0) - x(291)) * x(105)) + x(291);
        else if constexpr (B == 307) return m.is_zero(x(452)) ? x(299) : x(315);
        // 339: the pulse, on an exact match of the clock; V[508] is read only then.
        else if constexpr (B == 339)
            return m.same(m.V(simfacts::clock_slot), x(simfacts::pulse_time_block))
                       ? c(1.0) / m.V(simfacts::pulse_divisor_slot)
                       : c(0.0);
        else if constexpr (B == 387) return (c(1.0) - x(266)) * x(403);
        else if constexpr (B == 395) return x(65) + x(25);
        else static_assert(unknown_block<M>, "no auxiliary equation for this block");
    }
    (void)x;
    (void)c;
    return N{};
}

// The equation number I of pass P, all its elements in order.
template <pass P, std::size_t I, typename M>
[[gnu::always_inline]] inline void run_equation(M &m) {
    constexpr simfacts::equation q = simfacts::equations(P)[I];
    for (int e = 0; e < q.width; ++e) m.store(q.target, q.slot(e), element<P, q.block>(m, e));
}

template <pass P, typename M, std::size_t... I>
[[gnu::always_inline]] inline void run_all(M &m, std::index_sequence<I...>) {
    (run_equation<P, I>(m), ...);
}

// Pass P: its equations in the pass's order.
template <pass P, typename M>
[[gnu::always_inline]] inline void run_pass(M &m) {
    run_all<P>(m, std::make_index_sequence<simfacts::equations(P).size()>{});
}

// Pass P's equations from number `first` up to (not including) number `end`.
template <pass P, typename M>
void run_equations(M &m, std::size_t first, std::size_t end = simfacts::equations(P).size()) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((I >= first && I < end ? run_equation<P, I>(m) : void()), ...);
    }(std::make_index_sequence<simfacts::equations(P).size()>{});
}

// The number of block `block`'s equation in pass P (its size when none).
constexpr std::size_t equation_number(pass p, int block) {
    const auto qs = simfacts::equations(p);
    for (std::size_t i = 0; i < qs.size(); ++i)
        if (qs[i].block == block) return i;
    return qs.size();
}

// ---- The reference model over doubles ------------------------------------------

// The library's operations on doubles: negation as a sign flip that keeps a
// NaN's payload, ordered comparisons that are false for NaN.
struct double_arithmetic {
    using number = double;
    static double constant(double v) { return v; }
    static double exp(double x) { return std::exp(x); }
    static double log(double x) { return std::log(x); }
    // IEEE negation: the sign bit flipped, a NaN's payload kept (one xor on x86).
    static double flip_sign(double x) { return -x; }
    static double clamp_at_zero(double p) { return __builtin_isgreater(0.0, p) ? 0.0 : p; }
    static bool is_zero(double x) { return x == 0.0; }
    static bool same(double a, double b) { return a == b; }
    static double over_chosen(double n, double a, double b, double d, double f) {
        return n / (__builtin_isgreater(a, b) ? d : f);
    }
};

// The model on a variable store V and a rate store R (which may be null for
// passes that write only V), with the host's lookup `lookup(e, x)`. A pass
// reads what it has itself just written, as the library does.
template <typename Lookup>
struct double_model : double_arithmetic {
    double *vars;
    double *rates;
    Lookup lookup_of;

    double_model(double *v, double *r, Lookup l) : vars(v), rates(r), lookup_of(std::move(l)) {}

    double V(int slot) const { return vars[slot]; }
    double lookup(int e, double x) { return lookup_of(e, x); }
    void store(simfacts::store target, int slot, double value) {
        (target == simfacts::store::vars ? vars : rates)[slot] = value;
    }
};

}  // namespace simref
