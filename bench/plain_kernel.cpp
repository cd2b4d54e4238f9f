/*
 * Applies the reference model's equations directly to the host's arrays, so that a run can be
 * stepped without calling the library's passes.
 */
#include "plain_kernel.hpp"

#include "support/reference_model.hpp"

namespace simbench {

namespace {
// The reference model on the host's stores, calling the host's lookup.
struct plain_model : simref::double_arithmetic {
    double *vars;
    double *rates;
    sim_lookup_record *records;
    sim_lookup_fn lookup_fn;

    double V(int slot) const { return vars[slot]; }
    double lookup(int e, double x) const { return lookup_fn(records + e, x); }
    void store(simfacts::store target, int slot, double value) const {
        (target == simfacts::store::vars ? vars : rates)[slot] = value;
    }
};
}  // namespace

void plain_aux_and_rates(double *V, double *R, sim_lookup_record *lookups, sim_lookup_fn lookup) {
    // The empty braces initialise the base class, which comes before the members in aggregate
    // order.
    plain_model m{{}, V, R, lookups, lookup};
    simref::run_pass<simfacts::pass::aux>(m);
    // Rates go second because they read the auxiliaries just stored in V.
    simref::run_pass<simfacts::pass::rate>(m);
}

void plain_step(run &r) {
    sim_gv_block &gv = r.gv();
    plain_aux_and_rates(gv.vars, gv.rates, gv.lookups, gv.lookup_fn);
    euler_update(gv.vars, gv.rates);
}

}  // namespace simbench
