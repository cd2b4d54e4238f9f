// The two paths of a pass: every pass runs the ordered path (every element
// announced before its arithmetic) when the calling thread has a
// floating-point trap unmasked in MXCSR, and the unordered path otherwise.
// A host sees the same on both: every store bit for bit (where two NaNs meet
// in a product or sum, the left operand's NaN), the same exception flags,
// cur_slot and the counter inside every lookup call and after every pass. The
// choice is made when the pass starts and again after the lookup calls, so a
// host that unmasks a trap from its lookup callback finds a later fault
// exactly.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cfenv>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/cases.hpp"
#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

// ---- Traps ---------------------------------------------------------------------

sigjmp_buf trap_jump;

void on_fpe(int, siginfo_t *, void *) { siglongjmp(trap_jump, 1); }

// While it lives: a SIGFPE handler that leaves the pass (by default on_fpe),
// and on leaving, every trap masked and the flags cleared.
struct trap_guard {
    struct sigaction old{};
    explicit trap_guard(void (*handler)(int, siginfo_t *, void *) = on_fpe) {
        struct sigaction sa{};
        sa.sa_sigaction = handler;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGFPE, &sa, &old);
        std::feclearexcept(FE_ALL_EXCEPT);
    }
    ~trap_guard() {
        fedisableexcept(FE_ALL_EXCEPT);
        std::feclearexcept(FE_ALL_EXCEPT);
        sigaction(SIGFPE, &old, nullptr);
    }
};

// Runs `call` with the traps `unmasked` (none: every trap masked). Returns
// true when a trap left it.
bool trapped(int unmasked, const std::function<void()> &call) {
    if (sigsetjmp(trap_jump, 1) == 0) {
        if (unmasked != 0) feenableexcept(unmasked);
        call();
        fedisableexcept(FE_ALL_EXCEPT);
        return false;
    }
    fedisableexcept(FE_ALL_EXCEPT);
    return true;
}

// ---- Stores ----------------------------------------------------------------------

constexpr uint64_t quiet_bit = 0x0008000000000000u;

// A quiet NaN with payload p, negative when `negative`.
double nan_with(uint64_t p, bool negative = false) {
    return from_bits((negative ? 0xFFF8000000000000u : 0x7FF8000000000000u) | (p & 0x7FFFFFFFFFFFFu));
}

// Ordinary values as in the trap suite: 0.5 to 1.25, the clock away from
// every pulse time, so that nothing divides by zero or overflows.
void fill_ordinary(host &h) {
    for (int s = 0; s < SIM_VAR_SLOTS; ++s) h.V(s) = 0.5 + 0.125 * (s % 7);
    for (int e = 0; e < SIM_ELEMENTS; ++e) h.V(476 + e) = 10.0 + e;
}

struct nan_store {
    const char *name;
    int unmasked;                 // the traps of the ordered run; the store raises none of them
    void (*fill)(host &);
};

const nan_store nan_stores[] = {
    {"every slot a quiet NaN with a payload of its own, signs mixed", FE_DIVBYZERO | FE_INVALID,
     [](host &h) {
         for (int s = 0; s < SIM_VAR_SLOTS; ++s) h.V(s) = nan_with(0x1000u + 7u * static_cast<uint64_t>(s), s % 3 == 1);
     }},
    {"quiet and signalling NaNs (invalid raised, division by zero trapped)", FE_DIVBYZERO,
     [](host &h) {
         for (int s = 0; s < SIM_VAR_SLOTS; ++s)
             h.V(s) = s % 2 == 0 ? nan_with(0x2000u + static_cast<uint64_t>(s), s % 4 == 0)
                                 : signalling_nan(0x3000u + static_cast<uint64_t>(s));
     }},
    {"NaNs among ordinary numbers: one or two NaN operands", FE_DIVBYZERO | FE_INVALID,
     [](host &h) {
         fill_ordinary(h);
         for (int s = 0; s < SIM_VAR_SLOTS; ++s)
             if (s % 3 != 0 && s != 0 && s != 508) h.V(s) = nan_with(0x4000u + static_cast<uint64_t>(s), s % 5 == 0);
     }},
    {"NaNs among numbers with zero switches and a pulse", FE_DIVBYZERO | FE_INVALID,
     [](host &h) {
         fill_ordinary(h);
         for (int s = 1; s < SIM_VAR_SLOTS; ++s)
             if (s % 2 == 1) h.V(s) = nan_with(0x5000u + static_cast<uint64_t>(s), s % 7 == 0);
         for (int b : {436, 444, 452, 460}) fill_block(h, b, 0.0);
         h.V(290) = 10.0;  // the clock that init_time starts
         for (int e = 0; e < SIM_ELEMENTS; e += 2) h.V(476 + e) = 10.0;
         h.V(508) = 0.25;
     }},
};

// The lookup of the NaN stores: x itself for even elements, a NaN of its own
// for odd ones.
double nan_lookup(sim_lookup_record *record, double x) {
    const int e = record->bytes[0] - 0x30;  // the fixture's records carry 0x30 + e
    return e % 2 == 0 ? x : nan_with(0x6000u + static_cast<uint64_t>(e), e == 3);
}

// What one pass leaves that a host can see.
struct seen {
    std::vector<unsigned char> vars, rates;
    int64_t cur_slot;
    int32_t counter;
    int flags;
    std::vector<lookup_call> calls;
};

seen run_pass(host &h, void (*pass)(sim_gv_block *), int unmasked) {
    trap_guard guard;
    reset_lookups(h, nan_lookup);
    const bool trap = trapped(unmasked, [&] { pass(&h.gv); });
    EXPECT_FALSE(trap) << "the store raises none of the unmasked exceptions";
    const int flags = std::fetestexcept(FE_ALL_EXCEPT & ~FE_INEXACT);
    const snapshot s(h);
    return {s.vars, s.rates, h.gv.cur_slot, h.counter(), flags, lookups().calls};
}

TEST(TwoPaths, GiveTheSameBitsAndFlagsOnStoresFullOfNaNs) {
    for (const nan_store &store : nan_stores) {
        SCOPED_TRACE(store.name);
        host off, on;
        for (host *h : {&off, &on}) {
            store.fill(*h);
            h->make_ready();
        }
        int pass_number = 0;
        for (auto pass : {api().comp_init, api().comp_aux, api().comp_rate, api().comp_aux, api().comp_rate}) {
            SCOPED_TRACE("pass " + std::to_string(pass_number++));
            const seen masked = run_pass(off, pass, 0);
            const seen unmasked = run_pass(on, pass, store.unmasked);
            EXPECT_EQ(masked.vars, unmasked.vars) << "variable store";
            EXPECT_EQ(masked.rates, unmasked.rates) << "rate store";
            EXPECT_EQ(masked.cur_slot, unmasked.cur_slot);
            EXPECT_EQ(masked.counter, unmasked.counter);
            EXPECT_EQ(masked.flags, unmasked.flags) << "exception flags raised";
            ASSERT_EQ(masked.calls.size(), unmasked.calls.size());
            for (size_t i = 0; i < masked.calls.size(); ++i) {
                EXPECT_EQ(bits(masked.calls[i].x), bits(unmasked.calls[i].x)) << "lookup call " << i;
                EXPECT_EQ(masked.calls[i].cur_slot, 291 + static_cast<int64_t>(i));
                EXPECT_EQ(masked.calls[i].elem_counter, static_cast<int32_t>(i));
            }
        }
    }
}

// ---- Where two NaNs meet ----------------------------------------------------------

// Products and sums whose two operands are both NaN: the left operand's NaN
// comes out, on both paths. Each case makes both operands of one operation
// NaNs with payloads of their own (A on the left, B on the right) in every
// element, and gives the result that the left operand's NaN leads to.
const double A = nan_with(0xA11, false);
const double B = nan_with(0xB22, true);

struct meeting {
    const char *what;
    bool rate_pass;                // the result is a rate (set after comp_aux), else an auxiliary
    int result_block;
    void (*set)(host &);           // makes the operands NaN
    double (*expected)();          // from the left operand's NaN
};

void all(host &h, int block, double v) { fill_block(h, block, v); }
double flip(double x) { return from_bits(bits(x) ^ neg_zero_bits); }

const meeting meetings[] = {
    {"aux 121 = V[403] * V[266], 403 from level 49", false, 121,
     [](host &h) { all(h, 49, A), all(h, 266, B); }, [] { return A; }},
    {"aux 387 = (1 - V[266]) * V[403]", false, 387,
     [](host &h) { all(h, 266, A), all(h, 49, B); }, [] { return A; }},
    {"aux 395 = V[65] + V[25]", false, 395, [](host &h) { all(h, 65, A), all(h, 25, B); }, [] { return A; }},
    {"aux 153 = exp(V[379] * V[201]), 201 from level 1", false, 153,
     [](host &h) { all(h, 379, A), all(h, 1, B); }, [] { return std::exp(A); }},
    {"aux 169 = 1 - exp(-V[242] * V[41])", false, 169,
     [](host &h) { all(h, 242, A), all(h, 41, B); }, [] { return 1.0 - std::exp(flip(A)); }},
    {"aux 105 = (V[185] * V[177]) * V[153]", false, 105,
     [](host &h) { all(h, 371, A), all(h, 97, B), all(h, 379, B); }, [] { return std::exp(flip(A)); }},
    {"aux 193 = V[81] * V[282] * ...", false, 193, [](host &h) { all(h, 81, A), all(h, 282, B); },
     [] { return A; }},
    {"aux 299 = (1 - V[291]) * V[105] + V[291], lookup NaN B, 105 NaN A", false, 299,
     [](host &h) {
         all(h, 371, A);
         lookups().behaviour = [](sim_lookup_record *, double) { return B; };
     },
     [] { return B; }},
    {"rate 9 = (max(0, 1 - V[307]) * V[217] - V[9]) / V[89]", true, 9,
     [](host &h) { all(h, 307, A), all(h, 217, B); }, [] { return A; }},
    {"rate 33 = (V[339] + V[193]) - V[274]", true, 33, [](host &h) { all(h, 339, A), all(h, 193, B); },
     [] { return A; }},
};

// A ready block with the standard inputs and ordinary levels, lookups through
// the standard table.
void prepare(host &h) {
    h.make_ready();
    set_standard_inputs(h);
    api().init_time(&h.gv);
    for (int b : level_blocks)
        for (int e = 0; e < SIM_ELEMENTS; ++e) h.V(b + e) = 0.5 + 0.001 * b + 0.03125 * e;
    reset_lookups(h, [](sim_lookup_record *, double x) { return table_lookup(x); });
}

TEST(TwoPaths, WhereTwoNaNsMeetTheLeftOperandsComesOut) {
    // Also the lookup argument: x = V[73+e] * V[234+e] is handed over as A.
    for (int unmasked : {0, FE_DIVBYZERO | FE_INVALID}) {
        SCOPED_TRACE(unmasked == 0 ? "traps masked" : "traps unmasked");
        for (const meeting &m : meetings) {
            SCOPED_TRACE(m.what);
            host h;
            prepare(h);
            trap_guard guard;
            bool trap = false;
            if (m.rate_pass) {
                api().comp_aux(&h.gv);
                m.set(h);
                trap = trapped(unmasked, [&] { api().comp_rate(&h.gv); });
            } else {
                m.set(h);
                trap = trapped(unmasked, [&] { api().comp_aux(&h.gv); });
            }
            ASSERT_FALSE(trap);
            const double want = m.expected();
            ASSERT_TRUE(std::isnan(want));
            for (int e = 0; e < SIM_ELEMENTS; ++e)
                EXPECT_BITS(m.rate_pass ? h.R(m.result_block + e) : h.V(m.result_block + e), from_bits(bits(want) | quiet_bit))
                    << "element " << e;
            lookups().behaviour = nullptr;
        }
        host h;
        prepare(h);
        reset_lookups(h);  // the recorder hands x back without comparing it
        fill_block(h, 73, A);
        fill_block(h, 234, B);
        trap_guard guard;
        ASSERT_FALSE(trapped(unmasked, [&] { api().comp_aux(&h.gv); }));
        ASSERT_EQ(lookups().calls.size(), 8u);
        for (const lookup_call &c : lookups().calls) EXPECT_BITS(c.x, A);
    }
}

// ---- A rate store laid over the variable store ----------------------------------

// Where the rates start inside the variable store (R[0] at V[k]). Rates that
// land on an operand one element further on are the cases where computing
// two elements before storing them would differ from element after element:
// R[1+e] over V[18+e] (k = 17) feeds rate 1's next element V[17+(e+1)], and
// likewise 57 (rate 73 over aux 129), 73 (rate 49 over aux 121), 89 (rate 1
// over aux 89), 226 (rate 49 over aux 274) and 299 (rate 9 over aux 307);
// k = 0 is the whole rate store over the start of the variable store.
const int rate_store_offsets[] = {0, 17, 57, 73, 89, 226, 299};

TEST(TwoPaths, ARateStoreOverTheVariableStoreGetsItsRatesElementAfterElement) {
    for (int k : rate_store_offsets) {
        SCOPED_TRACE("rate store at V[" + std::to_string(k) + "]");
        host h;
        fill_ordinary(h);
        h.make_ready();
        std::vector<double> expected(h.vars.begin(), h.vars.end());
        simref::double_model reference{expected.data(), expected.data() + k, [](int, double x) { return x; }};
        simref::run_pass<simfacts::pass::rate>(reference);

        h.gv.rates = h.vars.data() + k;
        trap_guard guard;
        api().comp_rate(&h.gv);
        for (int s = 0; s < SIM_VAR_SLOTS; ++s) EXPECT_BITS(h.V(s), expected[static_cast<size_t>(s)]) << "slot " << s;
        EXPECT_EQ(h.gv.cur_slot, 88);
        EXPECT_EQ(h.counter(), 8);
    }
}

// ---- The choice --------------------------------------------------------------------

// Reads cur_slot and the counter at a trap. The block is set before the pass.
sim_gv_block *watched = nullptr;
volatile int64_t slot_at_trap = -1;
volatile int32_t counter_at_trap = -1;

void on_fpe_watching(int, siginfo_t *, void *) {
    slot_at_trap = watched->cur_slot;
    std::memcpy(const_cast<int32_t *>(&counter_at_trap),
                static_cast<unsigned char *>(watched->work) + SIM_ELEM_COUNTER_OFFSET, 4);
    siglongjmp(trap_jump, 1);
}

struct choice_case {
    const char *what;
    std::function<void()> before_pass;          // changes the thread's traps before comp_aux
    int callback_unmasks;                        // traps the lookup callback unmasks (0: none)
    int callback_at_element;
    bool callback_masks_all;                     // the callback masks every trap instead
    std::function<void(host &)> plant;           // the fault
    bool traps;                                  // a trap must stop the pass
    int64_t slot;                                // cur_slot and counter there
    int32_t counter;
};

// The fault planted after the lookups: the pulse of element 5 divides by a
// zero V[508]. Before them: block 274, element 6, divides by zero.
void pulse_by_zero(host &h) {
    fill_ordinary(h);
    h.V(0) = h.V(476 + 5);
    h.V(508) = 0.0;
}
void level_33_by_zero(host &h) {
    fill_ordinary(h);
    h.V(258 + 6) = 0.0;
}

const choice_case choices[] = {
    {"the callback unmasks division by zero at element 7; the pulse faults after it", [] {}, FE_DIVBYZERO, 7,
     false, pulse_by_zero, true, 339 + 5, 5},
    {"the callback unmasks division by zero at element 0", [] {}, FE_DIVBYZERO, 0, false, pulse_by_zero, true,
     339 + 5, 5},
    {"the callback unmasks a trap; block 274 faulted before it", [] {}, FE_DIVBYZERO, 2, false, level_33_by_zero,
     false, 402, 8},
    {"division by zero unmasked in MXCSR alone (the x87 unit masks it)",
     [] { _mm_setcsr(_mm_getcsr() & ~0x0200u); }, 0, 0, false, level_33_by_zero, true, 274 + 6, 6},
    {"unmasked before the pass, the callback masks every trap: the pulse no longer traps",
     [] { feenableexcept(FE_DIVBYZERO); }, 0, 4, true, pulse_by_zero, false, 402, 8},
};

TEST(TwoPaths, ChosenFromMxcsrAtTheStartAndAgainAfterTheLookups) {
    for (const choice_case &c : choices) {
        SCOPED_TRACE(c.what);
        host reference;
        reference.make_ready();
        c.plant(reference);
        reset_lookups(reference);
        api().comp_aux(&reference.gv);

        host h;
        h.make_ready();
        c.plant(h);
        reset_lookups(h, [&](sim_lookup_record *record, double x) {
            if (record_element(h, record) == c.callback_at_element) {
                if (c.callback_unmasks != 0) feenableexcept(c.callback_unmasks);
                if (c.callback_masks_all) fedisableexcept(FE_ALL_EXCEPT);
            }
            return x;
        });
        const snapshot before(h);
        watched = &h.gv;
        slot_at_trap = -1;
        counter_at_trap = -1;
        bool trap = false;
        {
            trap_guard guard(on_fpe_watching);
            trap = trapped(0, [&] {
                c.before_pass();
                api().comp_aux(&h.gv);
            });
        }

        ASSERT_EQ(trap, c.traps);
        if (trap) {
            EXPECT_EQ(slot_at_trap, c.slot);
            EXPECT_EQ(counter_at_trap, c.counter);
            // Everything before the faulting element is stored, it and
            // everything after it not.
            const double *old_vars = reinterpret_cast<const double *>(before.vars.data());
            bool reached = false;
            for (int b : aux_blocks)
                for (int e = 0; e < SIM_ELEMENTS; ++e) {
                    reached = reached || b + e == c.slot;
                    EXPECT_EQ(bits(h.V(b + e)), bits(reached ? old_vars[b + e] : reference.V(b + e)))
                        << "slot " << b + e;
                }
        } else {
            EXPECT_EQ(h.gv.cur_slot, c.slot);
            EXPECT_EQ(h.counter(), c.counter);
            EXPECT_EQ(snapshot(h).vars, snapshot(reference).vars);
        }
        EXPECT_EQ(lookups().calls.size(), c.traps && c.slot < 291 ? 0u : 8u);
        for (const lookup_call &call : lookups().calls) {
            const size_t i = static_cast<size_t>(&call - lookups().calls.data());
            EXPECT_EQ(call.cur_slot, 291 + static_cast<int64_t>(i));
            EXPECT_EQ(call.elem_counter, static_cast<int32_t>(i));
        }
    }
}

}  // namespace
