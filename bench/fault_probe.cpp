// Where does a floating-point trap find the element protocol? For each
// library given, unmasks the traps of division by zero, invalid operations
// and overflow, makes one element of one equation fault on mid-run values,
// and reads cur_slot and the element counter in the SIGFPE handler, at the
// faulting instruction. An exact protocol shows the faulting element's slot
// and position; a loop whose stores the compiler moved or dropped shows
// another.
//   sim_fault_probe LIBRARY...
#include <fenv.h>
#include <setjmp.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>

#include "bench_host.hpp"

namespace {

struct fault_case {
    const char *what;
    int input_slot;      // the input that makes the element fault
    double input_value;
    bool in_rate_pass;   // the fault is in comp_rate (else comp_aux)
    int expect_slot;     // cur_slot at the fault
    int expect_counter;  // element counter at the fault
};

// Mid-run values are all finite and nonzero where these cases need them.
constexpr fault_case cases[] = {
    {"aux 403, e = 5: V[54] / V[522] with V[522] = 0", 522, 0.0, false, 408, 5},
    {"aux 153, e = 2: exp(V[381] * V[203]) overflows", 381, 1e300, false, 155, 2},
    {"aux 274, e = 6: V[39] / V[264] with V[264] = 0", 264, 0.0, false, 280, 6},
    {"rate 1, e = 3: (V[20] - V[4]) / V[92] with V[92] = 0", 512, 0.0, true, 4, 3},
    {"rate 57, e = 1: (V[130] - V[58]) / V[501] with V[501] = 0", 501, 0.0, true, 58, 1},
};

sigjmp_buf back;
sim_gv_block *watched = nullptr;
volatile long long seen_slot = 0;
volatile int seen_counter = 0;

void on_fpe(int, siginfo_t *, void *) {
    seen_slot = *static_cast<volatile int64_t *>(&watched->cur_slot);
    seen_counter = *reinterpret_cast<volatile int32_t *>(static_cast<unsigned char *>(watched->work) +
                                                         SIM_ELEM_COUNTER_OFFSET);
    siglongjmp(back, 1);
}

constexpr int traps = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW;

}  // namespace

int main(int argc, char **argv) {
    using namespace simbench;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LIBRARY...\n", argv[0]);
        return 2;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_fpe;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGFPE, &sa, nullptr);

    int wrong = 0;
    for (int a = 1; a < argc; ++a) {
        try {
            const library lib = library::load(argv[a]);
            std::printf("%s\n", argv[a]);
            for (const fault_case &c : cases) {
                run r(lib);
                r.advance_to(mid_run_time);
                r.vars()[c.input_slot] = c.input_value;
                watched = &r.gv();
                seen_slot = -1;
                seen_counter = -1;
                volatile bool trapped = false;
                if (sigsetjmp(back, 1) == 0) {
                    if (c.in_rate_pass) lib.comp_aux(&r.gv());
                    feclearexcept(FE_ALL_EXCEPT);
                    feenableexcept(traps);
                    if (c.in_rate_pass) lib.comp_rate(&r.gv());
                    else lib.comp_aux(&r.gv());
                } else {
                    trapped = true;
                }
                fedisableexcept(traps);
                feclearexcept(FE_ALL_EXCEPT);
                const bool ok = trapped && seen_slot == c.expect_slot && seen_counter == c.expect_counter;
                wrong += ok ? 0 : 1;
                std::printf("  %-58s %s: cur_slot %lld (want %d), counter %d (want %d)\n", c.what,
                            !trapped ? "NO TRAP" : ok ? "exact" : "WRONG", static_cast<long long>(seen_slot),
                            c.expect_slot, static_cast<int>(seen_counter), c.expect_counter);
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "sim_fault_probe: %s\n", e.what());
            return 2;
        }
    }
    return wrong == 0 ? 0 : 1;
}
