// The public header compiles as C++, with its layout checks.
#include "sim.h"
#include "sim_slots.h"

static_assert(sizeof(sim_gv_block) == SIM_GV_BLOCK_SIZE);
