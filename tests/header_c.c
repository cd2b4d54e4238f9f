/* The public header compiles as C11, with its layout checks. */
#include "sim.h"
#include "sim_slots.h"

int sim_header_c_block_size(void) { return (int)sizeof(sim_gv_block); }

/* The lists expand in C as the header shows. */
#define ROLE_OF(name, first, width, role) {first, width, SIM_ROLE_##role},
static const struct {
    int first, width, role;
} map[] = {SIM_BLOCKS(ROLE_OF)};
#define INPUT_OF(first, kind, infinity, use) {first, SIM_KIND_##kind, SIM_INFINITY_##infinity, use},
static const struct {
    int first, kind, infinity;
    const char *use;
} inputs[] = {SIM_INPUTS(INPUT_OF)};
int sim_header_c_listed(void) { return (int)(sizeof map / sizeof map[0] + sizeof inputs / sizeof inputs[0]); }
