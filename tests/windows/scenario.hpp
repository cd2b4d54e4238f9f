// A deterministic run of the model that exercises every equation: set_gv,
// init_time, comp_init, then a number of evaluation points (comp_aux,
// comp_rate, and the host's Euler step of the clock and the levels). After
// each of these the full variable store (533 slots) and rate store (89
// slots) are recorded as 64-bit patterns, so that the runs through SIM.so and
// SIM.dll can be compared slot by slot.
//
// Everything the host computes here (inputs, the lookup, the Euler step) is
// plain IEEE double arithmetic without library calls, so it gives the same
// bits on both platforms; only the library's own exp and log may differ.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "sim.h"
#include "sim_library.hpp"

namespace simwin {

// What the record was taken after.
enum class stage { init, aux, rate, step };

struct store_record {
    stage after;
    int point;  // evaluation point, 0 for init
    std::vector<uint64_t> vars;   // SIM_VAR_SLOTS patterns
    std::vector<uint64_t> rates;  // SIM_RATE_SLOTS patterns
};

inline constexpr int scenario_points = 48;
inline constexpr double scenario_start_time = 1.0;
inline constexpr double scenario_time_step = 0.25;

// The scenario's inputs: V[290], V[508] and the 28 input blocks, element by
// element; every other slot starts at +0.
std::vector<double> scenario_inputs();

// The host's lookup: a piecewise-linear curve through four points, one curve
// per element (the record's first byte says which), flat outside them.
double scenario_lookup(sim_lookup_record *record, double x);

// Runs the scenario through `api` and returns its records: init, then for
// each point aux, rate and step. Throws std::runtime_error if set_gv refuses
// the block or init_time leaves it without a work area.
std::vector<store_record> run_scenario(const run_api &api);

// Text form: one line per store, "<stage> <point> vars|rates <hex>...".
void write_records(std::ostream &out, const std::vector<store_record> &records);
// Reads what write_records wrote; throws std::runtime_error naming the line
// and what is wrong with it.
std::vector<store_record> read_records(std::istream &in, const std::string &name);

const char *stage_name(stage s);

}  // namespace simwin
