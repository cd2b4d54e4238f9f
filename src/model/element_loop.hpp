// The element loop: the one mechanism under which every subscripted equation
// of every pass runs, and the only code of the library that touches cur_slot
// or the element counter.
//
// For the equation of block b:
//   1. write 0 into the element counter (int32 at byte 1060 of the work area);
//   2. while the counter is below 8:
//   3.   announce: cur_slot = b + elem_offsets[counter], sign-extended;
//   4.   compute the element from element e = elem_offsets[counter] of its
//        operand blocks and store it at slot b + e of the target store;
//   5.   counter = counter + 1.
// The counter has no home but the work area, and `work` is taken from the gv
// block at each use, so a host that changes either from its lookup callback
// sees the loop follow it.
//
// Ordering for an observer. A host that stops the library at any instruction
// (a floating-point trap, a debugger) must find in cur_slot and the counter the
// element whose arithmetic is running. Two empty asm statements pin that down
// without a full memory clobber:
//   - announce_fence reads cur_slot and the counter, so their stores are done
//     before it, and passes the variable store's address through a register,
//     so no operand of the element can be loaded before it;
//   - settle_fence reads the stored result, cur_slot and the counter, so the
//     result is stored before it and the next element's announcement (a later
//     store to cur_slot and the counter) cannot move above it.
// Volatile asm statements keep their order among themselves, and an element's
// arithmetic depends on operands loaded after its announce_fence and feeds a
// store before its settle_fence, so it lies between the two.
//
// Cost. The fences emit no instruction. Beyond its arithmetic an element costs
// the protocol's own two stores (cur_slot and the counter, as constants where
// the compiler knows them) and nothing else: the store's address that one
// element's announce_fence puts out is the next one's input (rereads_vars,
// below), so it stays in one register. A full "memory" clobber instead makes
// every element reload `work`, `vars`, `rates` and the counter and look its
// offset up in the table, and volatile accesses add a load for every use of each;
// docs/performance.md has the measurements and the generated code.
//
// Other orderings, for measurement only. SIM_LOOP_ORDERING, a compile
// definition, selects the construct that keeps the order above; the shipped
// library is built with the default, the fences. The benchmarks build copies
// of the library with the others (cmake/sim-library.cmake) to set beside it,
// and nothing built with them is installed or shipped:
//   0  fences (the default)
//   1  none: no fences; the compiler may reorder and drop the stores of the
//      current slot and the element counter
//   2  clobber: a full compiler barrier ("memory" clobber) in place of each fence
//   3  volatile: no fences, but every access of the loop and of the operands
//      through volatile lvalues
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <type_traits>

#include "bits.hpp"
#include "sim.h"
#include "slots.hpp"

#ifndef SIM_LOOP_ORDERING
#define SIM_LOOP_ORDERING 0
#endif
#ifndef SIM_ALWAYS_ORDERED
#define SIM_ALWAYS_ORDERED 0
#endif

namespace sim::model {

enum class loop_ordering { fences = 0, none = 1, clobber = 2, volatile_accesses = 3 };
static_assert(SIM_LOOP_ORDERING >= 0 && SIM_LOOP_ORDERING <= 3, "SIM_LOOP_ORDERING is 0, 1, 2 or 3");
inline constexpr loop_ordering ordering = static_cast<loop_ordering>(SIM_LOOP_ORDERING);

// The type through which the loop reaches T: T itself, or volatile T in the
// volatile ordering.
template <typename T>
using accessed_t = std::conditional_t<ordering == loop_ordering::volatile_accesses, volatile T, T>;

[[gnu::always_inline]] inline accessed_t<sim_gv_block> *accessed(sim_gv_block *gv) {
    return static_cast<accessed_t<sim_gv_block> *>(gv);
}

// Element offset table: counter value i selects element e = elem_offsets[i].
// The counter that hosts read is an index into this table, not the element
// itself: cur_slot = b + elem_offsets[counter] is the protocol, and a host
// that moves the counter from its lookup callback selects the next element
// through the same table as the loop. With these entries index and element
// coincide (the unordered path relies on it, below). The end marker stands
// for the index one past the last element and is never read: the loop stops
// when the counter reaches 8.
inline constexpr std::int32_t elem_offsets[SIM_ELEMENTS + 1] = {0, 1, 2, 3, 4, 5, 6, 7, -1};

constexpr bool offsets_follow_positions() {
    for (std::int32_t i = 0; i < SIM_ELEMENTS; ++i)
        if (elem_offsets[i] != i) return false;
    return true;
}
static_assert(offsets_follow_positions(), "the unordered path takes element i as offset i");

// The element counter, in the work area that the gv block designates now.
[[gnu::always_inline]] inline accessed_t<std::int32_t> *elem_counter(sim_gv_block *gv) {
    return reinterpret_cast<accessed_t<std::int32_t> *>(static_cast<unsigned char *>(accessed(gv)->work) +
                                                        SIM_ELEM_COUNTER_OFFSET);
}

// Element e of a pass's operands: x[level_49] is V[49+e], x[clock_0] is V[0].
//
// The rule for whoever writes an equation: read every operand through the
// element, x[block] or x[scalar], and never through x.gv (x.gv->vars[...]).
// The element reads from the store address that came out of announce_fence,
// so its loads cannot move above the announcement and a trap in them names
// this element; a load through the gv block carries no such order and may be
// hoisted into the previous element, and it bypasses the volatile ordering of
// the measurement builds. x[...] also reads element e and no other, the
// model's one way of reading a block. x.gv and x.e are there for the host
// call alone: the lookup equation passes lookups + e to lookup_fn.
struct element {
    sim_gv_block *gv;
    const double *vars;  // the variable store, as passed through announce_fence
    std::int32_t e;

    [[gnu::always_inline]] double operator[](block b) const {
        return static_cast<const accessed_t<double> *>(vars)[b.first + e];
    }
    [[gnu::always_inline]] double operator[](scalar s) const {
        return static_cast<const accessed_t<double> *>(vars)[s.slot];
    }
};

// Elements e and e + 1 of a pass's operands, for the unordered path: x[block]
// is V[block + e] and V[block + e + 1] as one double2 (bits.hpp), x[scalar]
// the slot in both lanes. An equation whose formula takes its element as
// `auto` is written once for both kinds and runs two elements at a time on
// the unordered path; one that takes `element` (a choice between
// computations, the host's lookup) runs one element at a time there too.
struct element_pair {
    const double *vars;
    std::int32_t e;

    [[gnu::always_inline]] double2 operator[](block b) const {
        return *reinterpret_cast<const unaligned_double2 *>(vars + b.first + e);
    }
    [[gnu::always_inline]] double2 operator[](scalar s) const {
        return double2{vars[s.slot], vars[s.slot]};
    }
};

template <typename Formula>
inline constexpr bool runs_in_pairs = std::is_invocable_r_v<double2, const Formula &, element_pair>;

// Which store an equation writes: the variable store or the rate store.
enum class target { vars, rates };

[[gnu::always_inline]] inline const double *announce_fence(sim_gv_block *gv, const double *vars) {
    if constexpr (ordering == loop_ordering::fences) {
        asm volatile("" : "+r"(vars) : "m"(gv->cur_slot), "m"(*elem_counter(gv)));
    } else if constexpr (ordering == loop_ordering::clobber) {
        asm volatile("" : : : "memory");
    }
    (void)gv;
    return vars;
}

[[gnu::always_inline]] inline void settle_fence(sim_gv_block *gv, double *stored) {
    if constexpr (ordering == loop_ordering::fences) {
        asm volatile("" : : "m"(*stored), "m"(gv->cur_slot), "m"(*elem_counter(gv)));
    } else if constexpr (ordering == loop_ordering::clobber) {
        asm volatile("" : : : "memory");
    }
    (void)gv;
    (void)stored;
}

// True for a counter value that selects an element (0 to 7). The loop only
// ever holds such values itself, but a lookup callback can leave anything in
// the work area; a value outside the table must neither index it nor, through
// the end marker, turn the element's store into a write to another slot.
[[gnu::always_inline]] inline bool selects_element(std::int32_t i) {
    return static_cast<std::uint32_t>(i) < SIM_ELEMENTS;
}

// What a block needs to go on after a call to the host: a work area, a
// variable store and a lookup function. A lookup callback that ran set_gv on
// its own block (which clears `work`) or set one of these fields to null
// leaves a block on which no element can be counted, stored or looked up.
[[gnu::always_inline]] inline bool usable_after_host_call(const sim_gv_block *gv) {
    return gv->work != nullptr && gv->vars != nullptr && gv->lookup_fn != nullptr;
}

// Whether an equation's formula calls the host (the lookup of block 291).
enum class host_call { no, yes };

// Whether the ordered loop reads the variable store's address from the gv
// block before every element. Between two elements of an equation that does
// not call the host nothing can change the gv block, so with the fences the
// loop reads it once and hands each element's announce_fence output on to the
// next element's announce_fence: the operands are loaded through the one
// register that the fences pass along, and no element needs a copy of the
// address. An equation that calls the host reads it afresh after every call,
// and the measurement orderings (clobber, volatile) read it every time, as
// their constructs ask.
template <host_call H>
inline constexpr bool rereads_vars = H == host_call::yes || ordering != loop_ordering::fences;

// The ordered path: runs the equation `formula` (element -> double) for the
// eight elements of block b, storing element e at slot b + e of the target
// store, with every element announced and ordered as described at the top.
//
// The loop ends when the counter reaches 8 or more; a negative counter (which
// only a callback can leave) ends it too instead of indexing before the table.
// After a callback has moved the counter to a value that selects no element,
// the element's result is dropped and the loop goes on from that value.
//
// For a formula that calls the host the block is checked after each call:
// when it is no longer usable, the call's result is dropped, nothing more is
// written (neither the counter nor cur_slot) and the loop returns false, so
// that the pass ends there. Otherwise it returns true.
template <target T, host_call H, typename Formula>
[[gnu::always_inline]] inline bool each_element_ordered(sim_gv_block *gv, block b, Formula formula) {
    *elem_counter(gv) = 0;
    const double *vars = nullptr;
    if constexpr (!rereads_vars<H>) vars = accessed(gv)->vars;
    while (selects_element(*elem_counter(gv))) {
        accessed(gv)->cur_slot = static_cast<std::int64_t>(b.first + elem_offsets[*elem_counter(gv)]);
        if constexpr (rereads_vars<H>) vars = accessed(gv)->vars;
        vars = announce_fence(gv, vars);

        const double result = formula(element{gv, vars, elem_offsets[*elem_counter(gv)]});
        if (H == host_call::yes && !usable_after_host_call(gv)) return false;

        // Taken afresh after the formula: a lookup callback may have moved them.
        if (selects_element(*elem_counter(gv))) {
            double *store = (T == target::vars) ? accessed(gv)->vars : accessed(gv)->rates;
            double *slot = store + (b.first + elem_offsets[*elem_counter(gv)]);
            *static_cast<accessed_t<double> *>(slot) = result;
            settle_fence(gv, slot);
        }

        // Wraps rather than overflows on a counter a callback set to INT32_MAX.
        *elem_counter(gv) = static_cast<std::int32_t>(static_cast<std::uint32_t>(*elem_counter(gv)) + 1u);
    }
    return true;
}

// ---- The two paths ------------------------------------------------------------
// The order above matters only to a host that can stop the library in the
// middle of a pass, that is one that has unmasked a floating-point trap. For
// every other host each pass runs the same equations on the unordered path:
// a plain loop over the eight elements, two at a time for the formulas that
// take either kind of element (element_pair above), which the compiler may
// schedule and interleave as it likes, and which writes the protocol's state
// (cur_slot = the block's last slot, the counter = 8) once the equation is
// done. The pairs are what the compiler's own vectoriser would make of the
// loop, were it not that the pinned products and sums are asm statements,
// which it leaves scalar. What a host can see is the same on both paths: every store bit for
// bit (the operand order where two NaNs meet is pinned, bits.hpp), cur_slot
// and the counter inside every lookup call (the lookup equation always runs
// ordered) and after every pass. Only an observer in the middle of an
// unordered equation (a signal handler for another fault, a profiler, a
// debugger) may find the slot of a nearby element there.
enum class path { ordered, unordered };

template <path P, target T, host_call H = host_call::no, typename Formula>
[[gnu::always_inline]] inline bool each_element(sim_gv_block *gv, block b, Formula formula) {
    if constexpr (P == path::ordered) {
        return each_element_ordered<T, H>(gv, b, formula);
    } else {
        static_assert(H == host_call::no, "an equation that calls the host runs on the ordered path");
        const double *vars = gv->vars;
        double *store = (T == target::vars) ? gv->vars : gv->rates;
        // The table maps position i to offset i (checked above), so the
        // plain loop indexes by position and the compiler sees consecutive
        // slots instead of a table lookup. Two elements at a time where the
        // formula allows it: an element reads only element e of its operand
        // blocks, none of which is the block it writes, so the pair's loads
        // before its stores give what element after element gives.
        if constexpr (runs_in_pairs<Formula>) {
            static_assert(SIM_ELEMENTS % 2 == 0, "blocks hold whole pairs");
            for (std::int32_t e = 0; e < SIM_ELEMENTS; e += 2) {
                const double2 result = formula(element_pair{vars, e});
                *reinterpret_cast<unaligned_double2 *>(store + b.first + e) = result;
            }
        } else {
            for (std::int32_t e = 0; e < SIM_ELEMENTS; ++e) store[b.first + e] = formula(element{gv, vars, e});
        }
        gv->cur_slot = static_cast<std::int64_t>(b.first + elem_offsets[SIM_ELEMENTS - 1]);
        *elem_counter(gv) = SIM_ELEMENTS;
        return true;
    }
}

// True when the calling thread has any floating-point exception unmasked in
// the SSE control and status register (MXCSR: mask bits 7 to 12), where the
// library's arithmetic raises them. Read directly: fegetexcept on glibc reads
// only the x87 control word and misses traps unmasked through MXCSR alone.
// SIM_ALWAYS_ORDERED=1, a compile definition for measurement only, builds a
// library that takes the ordered path on every pass without looking.
[[gnu::always_inline]] inline bool floating_point_traps_unmasked() {
    if constexpr (SIM_ALWAYS_ORDERED != 0) return true;
    constexpr unsigned all_masked = 0x1F80u;
    return (_mm_getcsr() & all_masked) != all_masked;
}

// One path's instantiation of a pass's equations, as a function of its own:
// each path is compiled and register-allocated as if it were the only one.
// Where the two lie in memory matters too (docs/performance.md): with the
// instantiations of both paths interleaved in the text section, the ordered
// path ran 3 to 6 % slower than the same machine code had run alone. The
// ordered instantiations and the pass functions that choose between them
// are therefore marked hot, which changes no instruction but puts them
// together in .text.hot, ahead of the rest; the unordered instantiations
// stay, together, in .text. The library is also built with its functions
// and loops aligned (cmake/sim-library.cmake), without which the move costs
// the unordered path about 2 %.
template <typename Equations>
[[gnu::noinline, gnu::hot]] void run_ordered(const Equations &equations) {
    equations.template operator()<path::ordered>();
}
template <typename Equations>
[[gnu::noinline]] void run_unordered(const Equations &equations) {
    equations.template operator()<path::unordered>();
}

// Runs `equations` (a lambda template over the path) on the path that the
// thread's MXCSR asks for now: ordered when any trap is unmasked, or when
// the caller says that the pass's stores are not apart (`stores_apart`).
template <typename Equations>
[[gnu::always_inline]] inline void on_chosen_path(const Equations &equations, bool stores_apart = true) {
    if (floating_point_traps_unmasked() || !stores_apart) {
        run_ordered(equations);
    } else {
        run_unordered(equations);
    }
}

}  // namespace sim::model
