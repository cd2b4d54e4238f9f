// Compares the store records of one scenario run on two platforms, slot by
// slot. The two builds perform every IEEE operation identically; only the
// platforms' exp and log may round differently in the last bit. So:
//
// - A slot whose value does not depend on an exp or log result must agree
//   bit for bit.
// - A slot that does may differ by as much as one unit in the last place of
//   each exp and log result can move it, carried through the equations that
//   follow (the auxiliary and rate equations and the host's Euler step). That
//   bound is worked out along the reference run, equation by equation, to
//   first order: through a product the relative differences add, through a
//   difference the absolute ones, and so on. It has to be: in 1 - exp(-x) for
//   small x (block 169) one unit of the exp result is many units of the
//   result. Values may differ by twice the bound; two NaNs agree whatever
//   their bits.
//
// The equations are the tests' reference model (tests/support/reference_model.hpp)
// over a value with a bound. To trust the bound, they must be the library's:
// every value they compute from the reference record's operands must be the
// one the reference run stored, bit for bit; a mismatch is reported as a
// violation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.hpp"

namespace simwin {

// Distance in units in the last place between two doubles given as bit
// patterns: the number of representable doubles between them (+0 and -0 are
// the same point). Meaningless for NaNs.
uint64_t ulp_distance(uint64_t a, uint64_t b);

// For each record of a run, how far each slot may be from the run's value on
// another platform (0: not at all; infinity: any number, where a branch of an
// equation may go either way).
struct record_bounds {
    std::vector<double> vars, rates;
};
struct bounds_result {
    std::vector<record_bounds> records;
    std::vector<std::string> violations;  // where the equations here disagree with the run
};
bounds_result exp_log_bounds(const std::vector<store_record> &reference);

// What the comparison found for one slot over all records.
struct slot_summary {
    bool vars = true;               // variable store (else rate store)
    int slot = 0;
    bool depends_on_exp_log = false;  // a nonzero bound in at least one record
    int differing = 0;              // records in which the bits differ
    uint64_t max_ulps = 0;          // largest distance where both are numbers
    double max_share = 0;           // largest difference as a share of the bound
};

struct comparison {
    std::vector<std::string> violations;  // empty: the records agree
    std::vector<slot_summary> slots;      // 533 variable slots, then 89 rate slots
};

// The allowed difference, as a multiple of the bound.
inline constexpr double default_slack = 2.0;

comparison compare_records(const std::vector<store_record> &reference, const std::vector<store_record> &other,
                           double slack = default_slack);

// A readable summary: per block the rule applied, how many values differed
// and by how many units at most.
std::string describe(const comparison &c);

}  // namespace simwin
