// One run of the model: the host memory that it owns (gv block, variable
// and rate stores, lookup records and tables, the work areas handed out
// through alloc_fn), the calls in their order and the integration of the
// levels over the time grid.
//
// Each call of an entry point goes through model_run::call, which tells the
// installed pass hooks before and after; a hook sees the run's position
// (which pass, which step and stage, the clock), so that an option can wrap
// every pass (a call log, a floating-point trap) without touching the loop.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "run/level_pass.hpp"
#include "run/library.hpp"
#include "sim_slots.h"
#include "run/scenario.hpp"
#include "run/time_grid.hpp"

namespace simhost {

// The level blocks fill slots 1 to 88 of the variable store, the slots that
// the host advances from their rates.
inline constexpr int first_level_slot = SIM_LEVEL_1;
inline constexpr size_t level_slot_count = SIM_RATE_SLOTS - SIM_LEVEL_1;

// Warnings about a scenario that runs but may not do what is meant: a pulse
// time off the time grid or outside the run (it never fires), a pulse with
// RK4, a stop that is not a whole number of steps from the start. Of the
// scenario it reads the run settings and the pulse times alone
// (sweep_warnings counts on that).
std::vector<std::string> run_warnings(const scenario &s, const time_grid &grid);

enum class pass_id { set_gv, init_time, comp_init, comp_aux, comp_rate };
const char *pass_name(pass_id pass);

// Where a run stands while a pass is called.
struct run_position {
    pass_id pass = pass_id::set_gv;
    int64_t step = 0;   // grid point k that the step starts from
    int stage = 0;      // 1 for Euler and the first RK4 stage, 2 to 4 for the others
    double clock = 0.0; // V[0] when the pass was called
};

class model_run;

// What the runs of a sweep read and never write.
struct shared_run_data {
    const std::array<lookup_table, SIM_ELEMENTS> *lookups = nullptr;
    const std::map<int, input_series> *series = nullptr;  // slot, its values over time
};

// Called around every entry point call of a run, on the run's thread.
struct pass_hook {
    virtual ~pass_hook() = default;
    virtual void before_pass(const model_run &) {}
    virtual void after_pass(const model_run &) {}
};

// Called at every grid point once comp_aux and comp_rate have run there: the
// variable store holds the levels, the clock and the auxiliaries of time
// `time`. Must not allocate if the run is to stay free of allocation.
struct step_observer {
    virtual ~step_observer() = default;
    virtual void at_step(const model_run &run, int64_t step, double time) = 0;
    // Whether the observer reads the grid points before the last. One that
    // reads the run at its last grid point alone says false when it is
    // added, and the run calls it there only.
    virtual bool every_step() const { return true; }
};

// Thrown by a stop_watch: the run was ended before its stop.
struct run_stopped {};
// Ends a run (by throwing run_stopped) at the first grid point after
// `stopping` is set.
class stop_watch : public step_observer {
public:
    explicit stop_watch(const std::atomic<bool> &stopping) : stopping_(stopping) {}
    void at_step(const model_run &, int64_t, double) override {
        if (stopping_.load(std::memory_order_relaxed)) throw run_stopped{};
    }

private:
    const std::atomic<bool> &stopping_;
};

class model_run {
public:
    // Sets up the host memory for scenario `s` (checked by check_scenario),
    // with copies of its lookup tables and input series.
    model_run(const sim_library &library, const scenario &s);
    // The same, reading the lookup tables and input series from `shared`
    // in place (they must outlive the run) and ignoring those of `s`: the
    // threads of a sweep share one copy of them however large they are.
    model_run(const sim_library &library, const scenario &s, const shared_run_data &shared);
    model_run(const model_run &) = delete;
    model_run &operator=(const model_run &) = delete;

    void add_hook(pass_hook &hook) { hooks_.push_back(&hook); }

    // Continues a run from grid point `step` (0 to grid().steps) with the
    // level blocks' values `levels` (V[1] to V[88]): execute then calls
    // set_gv and init_time as for any run, restores the levels instead of
    // calling comp_init, and goes on from that point of the grid. Throws
    // input_error for a step outside the grid.
    void resume_at(int64_t step, std::span<const double, level_slot_count> levels);
    void add_observer(step_observer &observer) {
        observers_.push_back(&observer);
        if (observer.every_step()) stepping_observers_.push_back(&observer);
    }
    // Has `pass` (one at most, which must outlive the run) take the levels
    // of every grid point, and make the Euler steps between them in one pass
    // with that. The observers see the same store either way: the pass takes
    // a grid point after them, fused with the step from it, except at the
    // last grid point and in an RK4 run, where it takes each before them
    // (so that an observer of the last point finds the pass complete).
    void add_level_pass(level_pass &pass) { level_pass_ = &pass; }
    const level_pass *levels() const { return level_pass_; }

    // set_gv, init_time, comp_init, then comp_aux and comp_rate at every
    // evaluation point, integrating between grid points. Series inputs are
    // written at the start time before comp_init and at the clock of every
    // evaluation point (every RK4 stage) before comp_aux. Throws host_error
    // when the library refuses the block or hands out no work area.
    void execute();

    const double *vars() const { return vars_.data(); }
    const double *rates() const { return rates_.data(); }
    const sim_gv_block &gv() const { return gv_; }
    const run_position &position() const { return position_; }
    const time_grid &grid() const { return grid_; }
    integration_method method() const { return method_; }

    // alloc_fn's work: `size` bytes of zeroed memory that live as long as the
    // run, or null for a size that is no work area.
    void *hand_out(int64_t size);

private:
    void call(pass_id pass);
    // Writes every series input's value at `clock` into the variable store.
    void write_series(double clock);
    void evaluate(int64_t step, int stage, double clock);
    void euler_step();
    void rk4_step(int64_t k);

    const sim_entry_points &entry_;
    time_grid grid_;
    integration_method method_;
    sim_gv_block gv_{};
    std::vector<double> vars_;
    std::vector<double> rates_;
    std::array<lookup_table, SIM_ELEMENTS> own_tables_;  // empty when shared
    std::array<sim_lookup_record, SIM_ELEMENTS> records_{};
    std::array<prepared_lookup, SIM_ELEMENTS> prepared_;
    std::map<int, input_series> own_series_;                   // empty when shared
    std::vector<std::pair<int, const input_series *>> series_;  // slot, its values over time
    std::vector<std::unique_ptr<std::max_align_t[]>> work_areas_;
    std::vector<double> start_levels_;  // RK4: the levels at the step's start
    std::vector<double> rate_sum_;      // RK4: k1 + 2·k2 + 2·k3 + k4
    std::vector<pass_hook *> hooks_;
    std::vector<step_observer *> observers_;           // in the order added: the last grid point's
    std::vector<step_observer *> stepping_observers_;  // those of every_step(): the other grid points'
    level_pass *level_pass_ = nullptr;
    run_position position_;
    int32_t accepted_ = 0;
    int64_t first_step_ = 0;                            // where execute starts
    std::vector<double> resumed_levels_;                // empty: comp_init gives them
};

// Logs every entry point call of a run (name, gv block address, clock, step
// and stage) to `out`.
class call_trace : public pass_hook {
public:
    explicit call_trace(std::FILE *out) : out_(out) {}
    void before_pass(const model_run &run) override;

private:
    std::FILE *out_;
};

}  // namespace simhost
