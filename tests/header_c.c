/* The public header compiles as C11, with its layout checks. */
#include "sim.h"
#include "sim_slots.h"

int sim_header_c_block_size(void) { return (int)sizeof(sim_gv_block); }
