// --trap-fp: a run with the divide-by-zero and invalid-operation traps of the
// floating-point environment turned on while the library's passes run. The
// first such operation raises SIGFPE; the handler leaves the run, and the
// fault is named by the run's position (pass, step, clock) and by what the
// library announced in the gv block: cur_slot, the slot being computed, and
// the element counter in the work area, its position in the element loop.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "run/run.hpp"

namespace simhost {

struct fp_fault {
    run_position where;       // pass, step, stage and clock of the faulting call
    int64_t slot = -1;        // cur_slot: a variable store slot, a rate store slot in comp_rate
    int32_t element = -1;     // the element counter (-1 without a work area)
    bool division_by_zero = false;  // else an invalid operation
};

// As "division by zero in comp_aux at time 12.5 (step 50, stage 1): slot 274
// (block 274, element 0)"; in comp_rate the slot is that of the rate store.
std::string describe(const fp_fault &fault);

// A pass hook that arms the traps for the three passes only, so that the
// host's own arithmetic (integration, outputs) runs untrapped. Add it to the
// run (model_run::add_hook) after every other hook, so that the others run
// with the traps off.
class fp_trap : public pass_hook {
public:
    // Runs run.execute() (with this hook added to the run) and returns the
    // fault that stopped it, or nothing when the run went to its end. The
    // traps and the previous SIGFPE handler are restored either way.
    std::optional<fp_fault> execute(model_run &run);

    void before_pass(const model_run &run) override;
    void after_pass(const model_run &run) override;
};

}  // namespace simhost
