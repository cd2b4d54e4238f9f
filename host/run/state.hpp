// Saving and resuming a run. A state holds everything a later run needs to
// continue one at a grid point: the grid (start and dt in the scenario's
// [run], the step index k, the clock start + k·dt), every level, every input
// in force with its series, the lookup tables, and the library's version and
// description. Its file is TOML, every number in the shortest form that
// reads back as the same double:
//
//   # simrun state: ...
//   title = "..."
//   [run]     start, stop, dt, method, every      (as in a scenario file)
//   [inputs]  every input; a series as { time = [...], value = [...] }
//   [lookups.E] x, y for each element;  [labels]
//   [state]   format = 1, library_version, library_description, step, clock
//   [levels]  1 = [8 numbers], 9 = [...], ... 81 = [...]
//
// A run resumed from it (model_run::resume_at) builds the same host memory,
// calls set_gv and init_time, restores the levels and goes on from step k of
// the same grid: it gives, from the saved time on, the same values bit for
// bit as the run that never stopped, with either method. A NaN level is
// restored as a NaN, without its sign and payload.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "run/library.hpp"
#include "run/run.hpp"
#include "run/scenario.hpp"

namespace simhost {

inline constexpr int state_format = 1;

struct run_state {
    scenario in_force;        // the run's scenario; its [run] start and dt are the grid
    int64_t step = 0;         // grid point k
    double clock = 0.0;       // start + k·dt
    std::array<double, level_slot_count> levels{};  // V[1] to V[88] at that point
    int32_t library_version = 0;
    std::string library_description;
};

// Takes the state of a run at grid point `step` (its levels are those of
// that point, before the step from it is taken).
class state_recorder : public step_observer {
public:
    state_recorder(const scenario &s, const sim_library &library, int64_t step);
    void at_step(const model_run &run, int64_t step, double time) override;
    bool taken() const { return taken_; }
    const run_state &state() const { return state_; }

private:
    run_state state_;
    bool taken_ = false;
};

// The grid point of time `t` in the run of `s`: throws input_error naming
// `what` unless t is start + k·dt exactly for a k of the run's grid.
int64_t grid_step_of(const scenario &s, double t, const std::string &what);

// The state file's text.
std::string state_text(const run_state &state);

// Reads a state; refuses (input_error with the file's line and column) a
// damaged file, one written with another library (version or description)
// than `library`, or one that is inconsistent: a level missing or not of
// eight numbers, an unknown key, a clock that is not start + step·dt, an
// input without a value.
run_state parse_state(std::string_view text, const std::string &source, const sim_library &library);
run_state read_state_file(const std::filesystem::path &path, const sim_library &library);

// Checks that `s`, the scenario of a run resumed from `state` after the
// user's overrides, keeps the state's grid (start and dt) and does not stop
// before the state's clock; throws input_error otherwise.
void check_resume(const scenario &s, const run_state &state);

}  // namespace simhost
