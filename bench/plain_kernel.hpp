// The model's auxiliary and rate equations as a plain kernel: the tests'
// reference model (tests/support/reference_model.hpp) over doubles, the same
// operations on the same slots in the same order as the library, without the
// element protocol (no current slot, no element counter, nothing kept in
// order for an observer). The benchmarks set it beside the library to show what the
// protocol costs; a check at start-up proves it gives the library's bits.
#pragma once

#include "bench_host.hpp"
#include "sim.h"

namespace simbench {

// comp_aux followed by comp_rate on the stores V and R, with the host's
// lookup function and records.
void plain_aux_and_rates(double *V, double *R, sim_lookup_record *lookups, sim_lookup_fn lookup);

// One evaluation point of a run by the plain kernel: its comp_aux and
// comp_rate, then the Euler update.
void plain_step(run &r);

}  // namespace simbench
