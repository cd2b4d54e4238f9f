// The library's thirteen entry points: acceptance of a gv block, the work area
// and the clock's start, identification, the three passes and the six entry
// points without effect.
//
// Nothing here is a writable global or an object with a constructor; every
// byte an entry point changes is reached through the gv block it is given.
#include <cstdint>

#include "../model/passes.hpp"
#include "sim.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The description text lives in read-only storage; mdl_desc returns it.
constexpr char description[] = SIM_DESCRIPTION;
static_assert(sizeof(description) == 42, "41 characters and a NUL");

// A pass needs a work area and a variable store (and a rate store, for the
// rate pass). Hosts that call a pass before init_time, or after alloc_fn gave
// nothing, get no effect instead of a write through a null pointer.
bool ready(const sim_gv_block *gv) {
    return gv != nullptr && gv->work != nullptr && gv->vars != nullptr;
}

}  // namespace

SIM_EXPORT int32_t set_gv(sim_gv_block *gv) {
    if (gv == nullptr) return 0;
    if (gv->head_sig != SIM_HEAD_SIG) return 0;
    if (gv->tail_sig != SIM_TAIL_SIG) return 0;
    gv->work = nullptr;  // an earlier work area is forgotten, not released
    return 1;
}

SIM_EXPORT void init_time(sim_gv_block *gv) {
    if (gv == nullptr) return;
    if (gv->work == nullptr && gv->alloc_fn != nullptr) {
        gv->work = gv->alloc_fn(nullptr, 0, SIM_WORK_SIZE);
    }
    if (gv->vars == nullptr) return;
    gv->vars[sim::model::clock_0.slot] = sim::model::copy_bits(gv->vars[sim::model::input_290.slot]);
}

SIM_EXPORT void comp_init(sim_gv_block *gv) {
    if (ready(gv)) sim::model::init_pass(gv);
}

// The auxiliary pass also needs the host's lookup function: without one it
// writes nothing, as on a block without a work area.
SIM_EXPORT void comp_aux(sim_gv_block *gv) {
    if (ready(gv) && gv->lookup_fn != nullptr) sim::model::aux_pass(gv);
}

SIM_EXPORT void comp_rate(sim_gv_block *gv) {
    if (ready(gv) && gv->rates != nullptr) sim::model::rate_pass(gv);
}

SIM_EXPORT const char *mdl_desc(void) {
    return description;
}

SIM_EXPORT int32_t version_info(void) {
    return SIM_VERSION;
}

// Entry points without effect: they ignore whatever the host passes.
SIM_EXPORT void comp_reinit(sim_gv_block *) {}
SIM_EXPORT void init_tstep(sim_gv_block *) {}
SIM_EXPORT void comp_delay(sim_gv_block *) {}
SIM_EXPORT void comp_tstep(sim_gv_block *) {}
SIM_EXPORT int32_t execute_curloop(sim_gv_block *) {
    return 0;
}
SIM_EXPORT int32_t check_struct_sizes(sim_gv_block *) {
    return 0;
}
