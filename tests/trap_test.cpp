// Fault localisation: a host that turns on the divide-by-zero and
// invalid-operation traps and catches SIGFPE finds in cur_slot the slot of the
// element that faulted and in the element counter its position; everything
// stored before that element is stored, nothing after it; and once the traps
// are off again the next passes on the same block give the normal results.
//
// The stores are ordinary (finite, nonzero, no exact clock match) everywhere
// except in the one element of one equation that each case breaks, so the
// first trapped operation of a pass is that element's.
#include <gtest/gtest.h>

#include <cfenv>
#include <csetjmp>
#include <csignal>
#include <functional>
#include <string>

#include "model_facts.hpp"
#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

using simfacts::pass;

const char *pass_name(pass p) { return simfacts::entry_point(p); }

void run(pass p, host &h) {
    switch (p) {
        case pass::init: api().comp_init(&h.gv); break;
        case pass::aux: api().comp_aux(&h.gv); break;
        case pass::rate: api().comp_rate(&h.gv); break;
    }
}

// ---- Trapping ------------------------------------------------------------------

sigjmp_buf trap_jump;
volatile sig_atomic_t trap_code = 0;

void on_fpe(int, siginfo_t *info, void *) {
    trap_code = info->si_code;
    siglongjmp(trap_jump, 1);
}

// Installs the SIGFPE handler for the lifetime of the object.
struct fpe_handler {
    struct sigaction old{};
    fpe_handler() {
        struct sigaction sa{};
        sa.sa_sigaction = on_fpe;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGFPE, &sa, &old);
    }
    ~fpe_handler() { sigaction(SIGFPE, &old, nullptr); }
};

constexpr int trapped_exceptions = FE_DIVBYZERO | FE_INVALID;

// Runs pass p with the traps on. Returns the si_code of the trap, or 0 when the
// pass ran to its end.
int run_trapped(pass p, host &h) {
    fpe_handler handler;
    trap_code = 0;
    std::feclearexcept(FE_ALL_EXCEPT);
    if (sigsetjmp(trap_jump, 1) == 0) {
        feenableexcept(trapped_exceptions);
        run(p, h);
    }
    fedisableexcept(trapped_exceptions);
    std::feclearexcept(FE_ALL_EXCEPT);
    return trap_code;
}

// ---- Stores ---------------------------------------------------------------------

// Every slot ordinary: 0.5 to 1.25 (so every exponential stays in range and no
// divisor is zero), the clock away from every pulse time.
void fill_ordinary(host &h) {
    for (int s = 0; s < SIM_VAR_SLOTS; ++s) h.V(s) = 0.5 + 0.125 * (s % 7);
    for (int e = 0; e < SIM_ELEMENTS; ++e) h.V(476 + e) = 10.0 + e;
}

// Gives the slots that pass p writes values of their own, so that the trapped
// store shows which of them the pass reached. No pass reads them before it
// writes them.
void mark_written_slots(pass p, host &h) {
    if (p == pass::rate) {
        for (int s = 0; s < SIM_RATE_SLOTS; ++s) h.R(s) = -5000.0 - s;
        return;
    }
    for (const simfacts::equation &q : simfacts::equations(p))
        for (int e = 0; e < q.width; ++e) h.V(q.slot(e)) = 5000.0 + q.slot(e);
}

struct fault_case {
    pass p;
    int block;
    int e;
    int si_code;  // FPE_FLTDIV for a zero divisor, FPE_FLTINV for an invalid operation
    const char *what;
    std::function<void(host &, int e)> breaks;
};

// A ready block with ordinary stores, run up to pass p, then broken in
// element e of the case's equation.
void prepare(host &h, const fault_case &c) {
    fill_ordinary(h);
    h.make_ready();
    if (c.p != pass::init) api().comp_init(&h.gv);
    if (c.p == pass::rate) api().comp_aux(&h.gv);
    c.breaks(h, c.e);
    mark_written_slots(c.p, h);
}

const double inf_ = inf();

const fault_case cases[] = {
    // Initial-value pass: 403 = V[49+e] / V[517+e], where V[49+e] is the +0 just stored.
    {pass::init, 403, 0, FPE_FLTINV, "0 / +0", [](host &h, int e) { h.V(517 + e) = 0.0; }},
    {pass::init, 403, 7, FPE_FLTINV, "0 / -0", [](host &h, int e) { h.V(517 + e) = neg_zero(); }},
    {pass::init, 403, 4, FPE_FLTINV, "0 / signalling NaN", [](host &h, int e) { h.V(517 + e) = signalling_nan(); }},
    {pass::init, 121, 7, FPE_FLTINV, "V[403+e] = +0 times V[266+e] = inf", [](host &h, int e) { h.V(266 + e) = inf_; }},
    // Auxiliary pass.
    {pass::aux, 169, 0, FPE_FLTINV, "exp(-inf * 0), the first equation that can fault",
     [](host &h, int e) { h.V(242 + e) = inf_, h.V(41 + e) = 0.0; }},
    {pass::aux, 403, 0, FPE_FLTDIV, "level / 0",
     [](host &h, int e) { h.V(49 + e) = 2.0, h.V(517 + e) = 0.0; }},
    {pass::aux, 403, 5, FPE_FLTINV, "0 / 0", [](host &h, int e) { h.V(49 + e) = 0.0, h.V(517 + e) = 0.0; }},
    {pass::aux, 525, 7, FPE_FLTINV, "log of a negative base", [](host &h, int e) { h.V(411 + e) = -2.0; }},
    {pass::aux, 525, 0, FPE_FLTINV, "log of -inf", [](host &h, int e) { h.V(411 + e) = -inf_; }},
    {pass::aux, 193, 7, FPE_FLTDIV, "product / V[363+e] = 0",
     [](host &h, int e) { h.V(49 + e) = 1.5, h.V(81 + e) = 2.0, h.V(363 + e) = 0.0; }},
    {pass::aux, 274, 0, FPE_FLTDIV, "level 33 / 0", [](host &h, int e) { h.V(33 + e) = 1.5, h.V(258 + e) = 0.0; }},
    {pass::aux, 274, 4, FPE_FLTINV, "0 / 0", [](host &h, int e) { h.V(33 + e) = 0.0, h.V(258 + e) = 0.0; }},
    {pass::aux, 339, 2, FPE_FLTDIV, "pulse 1 / V[508] = 0 on the one matching element",
     [](host &h, int e) { h.V(0) = h.V(476 + e), h.V(508) = 0.0; }},
    {pass::aux, 291, 3, FPE_FLTINV, "lookup argument 0 * inf", [](host &h, int e) { h.V(234 + e) = inf_; }},
    {pass::aux, 299, 4, FPE_FLTINV, "lookup result inf: (1 - inf) * V[105+e] + inf", [](host &, int e) {
         lookups().behaviour = [e](sim_lookup_record *record, double x) {
             return record->bytes[0] == 0x30 + e ? inf_ : x;  // the fixture's records carry 0x30 + e
         };
     }},
    {pass::aux, 339, 7, FPE_FLTDIV, "pulse 1 / V[508] = -0 on the one matching element",
     [](host &h, int e) { h.V(0) = h.V(476 + e), h.V(508) = neg_zero(); }},
    {pass::aux, 395, 7, FPE_FLTINV, "inf + -inf in the last element of the last equation",
     [](host &h, int e) { h.V(65 + e) = inf_, h.V(25 + e) = -inf_; }},
    // Rate pass.
    {pass::rate, 1, 0, FPE_FLTDIV, "(V[17+e] - V[1+e]) / 0",
     [](host &h, int e) { h.V(17 + e) = 1.0, h.V(89 + e) = 0.0; }},
    {pass::rate, 1, 7, FPE_FLTINV, "0 / 0", [](host &h, int e) { h.V(17 + e) = h.V(1 + e), h.V(89 + e) = 0.0; }},
    {pass::rate, 9, 3, FPE_FLTINV, "max(0, 1 - 1) * inf",
     [](host &h, int e) { h.V(307 + e) = 1.0, h.V(217 + e) = inf_; }},
    {pass::rate, 17, 3, FPE_FLTINV, "inf - inf (blocks 1 and 9 of the element stay finite or infinite)",
     [](host &h, int e) { h.V(9 + e) = inf_, h.V(17 + e) = inf_; }},
    {pass::rate, 33, 0, FPE_FLTINV, "(V[339+e] + inf) - inf",
     [](host &h, int e) { h.V(193 + e) = inf_, h.V(274 + e) = inf_; }},
    {pass::rate, 41, 6, FPE_FLTDIV, "rising, V[484+e] = 0",
     [](host &h, int e) { h.V(41 + e) = -1.0, h.V(484 + e) = 0.0; }},
    {pass::rate, 41, 1, FPE_FLTINV, "level at its target, V[492+e] = 0", [](host &h, int e) {
         h.V(41 + e) = h.V(129 + e), h.V(492 + e) = 0.0;
     }},
    {pass::rate, 49, 5, FPE_FLTINV, "(inf - inf) - V[387+e]",
     [](host &h, int e) { h.V(274 + e) = inf_, h.V(121 + e) = inf_; }},
    {pass::rate, 57, 7, FPE_FLTDIV, "(V[129+e] - V[57+e]) / 0",
     [](host &h, int e) { h.V(57 + e) = h.V(129 + e) + 1.0, h.V(500 + e) = 0.0; }},
    {pass::rate, 73, 0, FPE_FLTDIV, "V[129+e] / 0", [](host &h, int e) { h.V(266 + e) = 0.0; }},
    {pass::rate, 73, 7, FPE_FLTINV, "0 / 0", [](host &h, int e) { h.V(129 + e) = 0.0, h.V(266 + e) = 0.0; }},
};

std::string describe(const fault_case &c) {
    return std::string(pass_name(c.p)) + " block " + std::to_string(c.block) + " element " +
           std::to_string(c.e) + " (" + c.what + ")";
}

void PrintTo(const fault_case &c, std::ostream *os) { *os << describe(c); }

class TrappedFault : public ::testing::TestWithParam<fault_case> {};

TEST_P(TrappedFault, NamesItsSlotAndStopsAtIt) {
    const fault_case &c = GetParam();
    SCOPED_TRACE(describe(c));
    struct lookup_reset {
        ~lookup_reset() { lookups().behaviour = nullptr; }
    } reset;  // a case may install a lookup behaviour

    // The same block run without traps: the values the pass stores.
    host reference;
    prepare(reference, c);
    run(c.p, reference);

    host h;
    prepare(h, c);
    const snapshot before(h);
    const int code = run_trapped(c.p, h);
    ASSERT_NE(code, 0) << "the pass ran to its end without a trap";
    EXPECT_EQ(code, c.si_code) << "FPE_FLTDIV is " << FPE_FLTDIV << ", FPE_FLTINV " << FPE_FLTINV;
    EXPECT_EQ(h.gv.cur_slot, c.block + c.e);
    EXPECT_EQ(h.counter(), c.e);

    // Every element before the faulting one is stored, it and every later one not.
    double *store = c.p == pass::rate ? h.rates.data() : h.vars.data();
    const double *ref = c.p == pass::rate ? reference.rates.data() : reference.vars.data();
    const double *old = reinterpret_cast<const double *>(c.p == pass::rate ? before.rates.data() : before.vars.data());
    if (c.p == pass::rate) EXPECT_EQ(bits(store[0]), bits(1.0)) << "R[0] comes first";
    bool reached = false;
    for (const simfacts::equation &q : simfacts::equations(c.p)) {
        for (int e = 0; e < q.width; ++e) {
            const int s = q.slot(e);
            reached = reached || (q.block == c.block && e == c.e);
            const uint64_t expected = bits(reached ? old[s] : ref[s]);
            EXPECT_EQ(bits(store[s]), expected) << "slot " << s << (reached ? " written too early" : " not stored");
        }
    }
    EXPECT_TRUE(reached);

    // The traps off again, the same block runs the pass and the rest of the
    // evaluation point as if nothing had happened.
    for (host *x : {&h, &reference}) {
        run(c.p, *x);
        if (c.p == pass::init) api().comp_aux(&x->gv);
        if (c.p != pass::rate) api().comp_rate(&x->gv);
    }
    EXPECT_EQ(snapshot(h).vars, snapshot(reference).vars);
    EXPECT_EQ(snapshot(h).rates, snapshot(reference).rates);
    EXPECT_EQ(h.gv.cur_slot, simfacts::last_slot(pass::rate));
    EXPECT_EQ(h.counter(), SIM_ELEMENTS);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrappedFault, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<fault_case> &info) {
                             const fault_case &c = info.param;
                             return std::string(pass_name(c.p)) + "_" + std::to_string(c.block) + "_e" +
                                    std::to_string(c.e) + (c.si_code == FPE_FLTDIV ? "_divide" : "_invalid");
                         });

// The ordinary stores themselves run every pass with the traps on and no trap:
// the faults above are the cases' own.
TEST(TrappedFault, OrdinaryStoresRunWithoutTrap) {
    host h;
    fill_ordinary(h);
    h.make_ready();
    for (pass p : simfacts::passes) EXPECT_EQ(run_trapped(p, h), 0) << pass_name(p);
}

}  // namespace
