// The benchmarks' host: loads a built SIM.so through the dynamic loader, as
// any host does, and runs the default scenario on gv blocks of its own.
//
// A run owns every byte the library touches (gv block, both stores, the eight
// lookup records and the work area) in one object, so that a run costs no
// allocation after it is made and many runs can be held at once.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model_facts.hpp"
#include "sim.h"

namespace simbench {

// The thirteen entry points, resolved by name from one loaded copy of the
// library.
struct library : sim_entry_points {
    std::string path;

    // Loads the library at `path` (each path its own copy); throws
    // std::runtime_error naming the path and what is missing.
    static library load(const std::string &path);
};

// Path of the shipped library: $SIM_LIBRARY if set, else the SIM.so of this
// build.
std::string shipped_library_path();

// The default scenario's time axis.
inline constexpr double time_step = simfacts::default_run.dt;
inline constexpr double start_time = simfacts::default_run.start;
inline constexpr double stop_time = simfacts::default_run.stop;
// The state the per-point benchmarks start from: the middle of the run.
inline constexpr double mid_run_time = 180.0;

// Slots the host advances: the clock V[0] and the 88 level slots.
inline constexpr int advanced_slots = simfacts::advanced_slots;

// The host's lookup: a record holds the four (x, y) points of the default
// table, evaluated by the hosts' rule (facts/table_lookup.hpp).
double table_lookup(sim_lookup_record *record, double x);

// One run of the default scenario.
class run {
public:
    explicit run(const library &lib);
    run(const run &) = delete;
    run &operator=(const run &) = delete;

    // set_gv, init_time, comp_init: the run stands at the start time.
    void start();
    // One evaluation point: comp_aux, comp_rate, then the Euler update of the
    // clock and the levels.
    void step();
    // Steps until the clock reaches `time`.
    void advance_to(double time);

    // The advanced slots, to return to a saved state without running again.
    using levels = std::array<double, advanced_slots>;
    levels save() const;
    void restore(const levels &saved);

    double clock() const { return vars_[0]; }
    sim_gv_block &gv() { return gv_; }
    std::array<double, SIM_VAR_SLOTS> &vars() { return vars_; }
    std::array<double, SIM_RATE_SLOTS> &rates() { return rates_; }
    const library &lib() const { return *lib_; }

private:
    const library *lib_;
    sim_gv_block gv_{};
    std::array<double, SIM_VAR_SLOTS> vars_{};
    std::array<double, SIM_RATE_SLOTS> rates_{};
    std::array<sim_lookup_record, SIM_ELEMENTS> records_{};
    alignas(16) std::array<unsigned char, SIM_WORK_SIZE> work_{};
};

// The Euler update of the advanced slots: V[s] = V[s] + dt * R[s].
void euler_update(double *vars, const double *rates);

// Fills the default scenario's inputs and the initial time into a variable
// store, and the lookup tables into eight records.
void fill_default_scenario(double *vars, sim_lookup_record *records);

// The arguments of the auxiliary pass's exp calls (blocks 169, 161, 177, 185
// and 153, in the pass's order) from a variable store after comp_aux.
std::vector<double> aux_exp_arguments(const double *V);

// Resident memory of this process, in bytes.
std::int64_t resident_bytes();

}  // namespace simbench
