// Compares the store records of one scenario run on two platforms, slot by
// slot, with a rule that follows the model's equations:
//
// - A slot whose value never depends on an exp or log result must agree bit
//   for bit: every other operation is a single IEEE double operation that
//   both builds perform identically.
// - A slot that does depend on one (directly, through an operand, or
//   through a level integrated from such a rate) may differ by a few units in
//   the last place: the two platforms' mathematics libraries may round exp
//   and log differently in the last bit. Two NaNs agree whatever their bits.
//
// Dependence is tracked per slot and per record, following the equations of
// the three passes and the host's Euler step, and through a switch only along
// the branch the element takes.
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

// What the comparison found for one slot over all records.
struct slot_summary {
    bool vars = true;           // variable store (else rate store)
    int slot = 0;
    bool depends_on_exp_log = false;  // in at least one record
    int differing = 0;          // records in which the bits differ
    uint64_t max_ulps = 0;      // largest distance where both are numbers
};

struct comparison {
    std::vector<std::string> violations;  // empty: the records agree
    std::vector<slot_summary> slots;      // 533 variable slots, then 89 rate slots
};

// The allowed distance where an exp or log result is involved. One unit is
// what the two mathematics libraries differ by for exp and log themselves;
// the equations after them (products, 1 - exp, the Euler step) can add a few
// more through rounding of the slightly different operand.
inline constexpr uint64_t default_max_ulps = 8;

comparison compare_records(const std::vector<store_record> &reference, const std::vector<store_record> &other,
                           uint64_t max_ulps);

// A readable summary: per block the rule applied, how many values differed
// and by how many units at most.
std::string describe(const comparison &c, uint64_t max_ulps);

}  // namespace simwin
