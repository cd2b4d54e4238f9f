#include "run/fp_trap.hpp"

#include <cfenv>
#include <csetjmp>
#include <csignal>
#include <cstring>

#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

std::string describe(const fp_fault &f) {
    std::string text = f.division_by_zero ? "division by zero" : "invalid operation";
    text += std::string(" in ") + pass_name(f.where.pass) + " at time " + number_text(f.where.clock) + " (step " +
            std::to_string(f.where.step) + ", stage " + std::to_string(f.where.stage) + "): slot " +
            std::to_string(f.slot);
    if (f.element >= 0 && f.element < SIM_ELEMENTS)
        text += " (block " + std::to_string(f.slot - f.element) + ", element " + std::to_string(f.element) + ")";
    if (f.where.pass == pass_id::comp_rate) text += ", the rate R[" + std::to_string(f.slot) + "]";
    return text;
}

#ifdef _WIN32

// Windows has no SIGFPE with siginfo to leave a pass from; the option is
// refused there rather than run without traps.
void fp_trap::before_pass(const model_run &) {}
void fp_trap::after_pass(const model_run &) {}
std::optional<fp_fault> fp_trap::execute(model_run &) {
    throw host_error("--trap-fp is not available in the Windows build of simrun (it needs POSIX signals)");
}

#else

namespace {

constexpr int trapped = FE_DIVBYZERO | FE_INVALID;

// Where the SIGFPE handler of the run being trapped on this thread returns
// to, and the kind of fault it caught.
thread_local sigjmp_buf *landing = nullptr;
thread_local volatile sig_atomic_t fault_code = 0;

bool is_pass(pass_id p) { return p == pass_id::comp_init || p == pass_id::comp_aux || p == pass_id::comp_rate; }

void disarm() {
    fedisableexcept(trapped);
    std::feclearexcept(FE_ALL_EXCEPT);
}

void on_fpe(int sig, siginfo_t *info, void *) {
    if (landing == nullptr) {
        // Not a trapped pass (an integer division by zero, say): the signal's
        // default action when the instruction runs again.
        std::signal(sig, SIG_DFL);
        return;
    }
    fault_code = info->si_code;
    siglongjmp(*landing, 1);
}

// The SIGFPE handler and the landing place for one execute, restored (and the
// traps off) however execute ends.
struct trap_scope {
    struct sigaction previous {};
    explicit trap_scope(sigjmp_buf *jump) {
        struct sigaction action {};
        action.sa_sigaction = on_fpe;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        sigaction(SIGFPE, &action, &previous);
        landing = jump;
    }
    ~trap_scope() {
        landing = nullptr;
        disarm();
        sigaction(SIGFPE, &previous, nullptr);
    }
    trap_scope(const trap_scope &) = delete;
    trap_scope &operator=(const trap_scope &) = delete;
};

}  // namespace

void fp_trap::before_pass(const model_run &run) {
    if (!is_pass(run.position().pass)) return;
    std::feclearexcept(FE_ALL_EXCEPT);
    feenableexcept(trapped);
}

void fp_trap::after_pass(const model_run &) { disarm(); }

std::optional<fp_fault> fp_trap::execute(model_run &run) {
    sigjmp_buf jump;
    const trap_scope scope(&jump);
    // The handler leaves the pass with siglongjmp: no frame between here and
    // the library holds an object with a destructor.
    if (sigsetjmp(jump, 1) == 0) {
        fault_code = 0;
        run.execute();
        return std::nullopt;
    }
    disarm();
    const sim_gv_block &gv = run.gv();
    fp_fault f;
    f.where = run.position();
    f.slot = gv.cur_slot;
    if (gv.work != nullptr)
        std::memcpy(&f.element, static_cast<const unsigned char *>(gv.work) + SIM_ELEM_COUNTER_OFFSET, sizeof f.element);
    f.division_by_zero = fault_code == FPE_FLTDIV;
    return f;
}

#endif  // _WIN32

}  // namespace simhost
