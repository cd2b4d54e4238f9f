/* A tiny host linked against the installed library (not loaded at run
 * time): identification, then one evaluation point of a run. Exits 0 when
 * every result is as the interface promises, else names what is wrong. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sim.h>
#include <sim_slots.h>

/* Fills a control block with its own arrays, lookup and allocator, then drives the library through
   set_gv, init_time, comp_init, comp_aux and comp_rate, in that order. Results are tested through
   check, which counts failures and carries on, so one run can report several. */
static void *host_alloc(void *ptr, int64_t flags, int64_t size) {
    (void)ptr;
    (void)flags;
    return calloc(1, (size_t)size);
}

static double host_lookup(sim_lookup_record *record, double x) {
    (void)record;
    return 0.5 * x;
}

static int failures = 0;
static void check(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "tiny_host: %s\n", what);
        ++failures;
    }
}

int main(void) {
    static double vars[SIM_VAR_SLOTS], rates[SIM_RATE_SLOTS];
    static sim_lookup_record records[SIM_ELEMENTS];
    sim_gv_block gv;
    int s;

    check(version_info() == SIM_VERSION, "version_info is not SIM_VERSION");
    check(strcmp(mdl_desc(), SIM_DESCRIPTION) == 0, "mdl_desc is not SIM_DESCRIPTION");

    /* Unlike the static arrays, gv starts with indeterminate contents; uncleared, work could pass
       the NULL test below without init_time having set it. */
    memset(&gv, 0, sizeof gv);
    gv.head_sig = SIM_HEAD_SIG;
    gv.tail_sig = SIM_TAIL_SIG;
    gv.vars = vars;
    gv.rates = rates;
    gv.lookups = records;
    gv.lookup_fn = host_lookup;
    gv.alloc_fn = host_alloc;
    /* No slot starts at zero (slot 3 holds 1.003), so the 0.0 expected in level 1 can't be left
       over from this fill. */
    for (s = 0; s < SIM_VAR_SLOTS; ++s) vars[s] = 1.0 + 0.001 * s;
    vars[SIM_INITIAL_TIME] = 2.5;

    check(set_gv(&gv) == 1, "set_gv refused a block with both signatures");
    init_time(&gv);
    check(gv.work != NULL, "init_time left no work area");
    if (gv.work == NULL) return 1;
    check(vars[SIM_CLOCK] == 2.5, "init_time did not start the clock at V[290]");
    comp_init(&gv);
    check(vars[SIM_LEVEL_1] == 0.0, "comp_init did not start level 1 at 0");
    comp_aux(&gv);
    comp_rate(&gv);
    /* The static rates start at 0, so a 1 here was written during the calls above. */
    check(rates[0] == 1.0, "the clock's rate is not 1");
    free(gv.work);
    if (failures == 0) printf("tiny_host: %s, version %d: one evaluation point done\n", mdl_desc(), version_info());
    return failures == 0 ? 0 : 1;
}
