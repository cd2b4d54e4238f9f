/*
 * Captures a run at one grid point, writes that as TOML text and reads it back for a run that goes
 * on from there. state_recorder fills a run_state while the run steps, state_text appends [state]
 * and [levels] to the scenario's own text, and parse_state undoes this. Reading checks the [state]
 * table and the library first, then the levels, then the scenario, and last the step and clock,
 * because those two need the grid that the scenario gives. check_resume is a separate check, for
 * the scenario as it stands after the user's overrides.
 */
#include "run/state.hpp"

#include <bit>
#include <cmath>

#include "system/errors.hpp"
#include "run/input_file.hpp"
#include "system/number_text.hpp"
#include "run/scenario_document.hpp"
#include "run/scenario_toml.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

using namespace scenario_document;

// Serves the error message; the comparison in read_state_table decides what is accepted, so a new
// key has to go into both.
constexpr const char *state_keys = "format, library_version, library_description, step, clock";

const toml::node &required(const toml::table &table, std::string_view key, const std::string &name) {
    const toml::node *node = table.get(key);
    if (node == nullptr) fail_at(table.source(), name + " lacks " + std::string(key));
    return *node;
}

int64_t integer_of(const toml::node &node, const std::string &what) {
    // A float is refused even when its value is whole, so step = 3.0 does not pass.
    if (const auto *i = node.as_integer()) return i->get();
    fail_at(node.source(), what + " must be a whole number");
}

// Stricter than == for zeros, as 0.0 and -0.0 differ here, and looser for NaN, as a NaN equals one
// with the same bits.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

void read_state_table(run_state &out, const toml::table &table, const sim_library &library) {
    for (auto &&[key, node] : table) {
        const std::string_view k = key.str();
        if (k != "format" && k != "library_version" && k != "library_description" && k != "step" && k != "clock")
            unknown_key(key, "[state]", state_keys);
    }
    const toml::node &format = required(table, "format", "[state]");
    if (integer_of(format, "[state] format") != state_format)
        fail_at(format.source(), "[state] format " + std::to_string(integer_of(format, "[state] format")) +
                                     " is not the one this simrun reads (" + std::to_string(state_format) + ")");
    const toml::node &version = required(table, "library_version", "[state]");
    const toml::node &description = required(table, "library_description", "[state]");
    out.library_version = static_cast<int32_t>(integer_of(version, "[state] library_version"));
    out.library_description = text_of(description, "[state] library_description");
    // Compares the full 64-bit number from the file, not the narrowed out.library_version:
    // 4294967297 would narrow to 1 and then match a library of version 1.
    if (integer_of(version, "[state] library_version") != library.version() ||
        out.library_description != library.description())
        fail_at(version.source(), "the state was saved with another library (version " +
                                      std::to_string(integer_of(version, "[state] library_version")) + ", \"" +
                                      out.library_description + "\"), not this one (version " +
                                      std::to_string(library.version()) + ", \"" + library.description() + "\")");
    const toml::node &step = required(table, "step", "[state]");
    out.step = integer_of(step, "[state] step");
    // The upper bound has to wait for parse_state, which knows the number of steps once [run] is
    // read.
    if (out.step < 0) fail_at(step.source(), "[state] step must be 0 or more, not " + std::to_string(out.step));
    out.clock = number_of(required(table, "clock", "[state]"), "[state] clock");
}

void read_levels(run_state &out, const toml::table &table) {
    std::array<bool, level_blocks.size()> seen{};
    for (auto &&[key, node] : table) {
        const std::string_view k = key.str();
        size_t b = 0;
        while (b < level_blocks.size() && std::to_string(level_blocks[b]) != k) ++b;
        // Keys are matched as text against the block numbers, so a key such as 01 or 2 ends up
        // here.
        if (b == level_blocks.size())
            fail_at(key.source(), "[levels] '" + std::string(k) + "' is not a level block (1, 9, 17, ... 81)");
        const auto *array = node.as_array();
        const std::string what = "[levels] " + std::string(k);
        if (array == nullptr || array->size() != static_cast<size_t>(SIM_ELEMENTS))
            fail_at(node.source(), what + " must be an array of 8 numbers");
        // The levels lie in one run without the slots before them: with first_level_slot 1,
        // element 2 of block 9 goes to index 9 - 1 + 2 = 10.
        for (int e = 0; e < SIM_ELEMENTS; ++e)
            out.levels[static_cast<size_t>(level_blocks[b] - first_level_slot + e)] =
                number_of(*array->get(static_cast<size_t>(e)), what + "[" + std::to_string(e) + "]");
        seen[b] = true;
    }
    for (size_t b = 0; b < level_blocks.size(); ++b)
        if (!seen[b]) fail_at(table.source(), "[levels] lacks level block " + std::to_string(level_blocks[b]));
}

}  // namespace

// Keeps its own copy of the scenario and fixes the step to wait for. Levels and clock stay zero
// until at_step sees that step, so taken() has to be asked before state() is used.
state_recorder::state_recorder(const scenario &s, const sim_library &library, int64_t step) {
    state_.in_force = s;
    state_.step = step;
    state_.library_version = library.version();
    state_.library_description = library.description();
}

void state_recorder::at_step(const model_run &run, int64_t step, double time) {
    if (step != state_.step) return;
    // Copies the values out, since the state has to keep this point's levels while the run goes on
    // changing its variables.
    std::copy(run.vars() + first_level_slot, run.vars() + first_level_slot + level_slot_count, state_.levels.begin());
    state_.clock = time;
    taken_ = true;
}

int64_t grid_step_of(const scenario &s, double t, const std::string &what) {
    const time_grid grid = make_grid(s.run);
    if (std::isfinite(t)) {
        const double q = std::round((t - grid.start) / grid.dt);
        // The range is tested on the double first, because converting one that does not fit
        // int64_t is undefined. The division may round to a neighbouring step, hence the try from
        // q - 1 to q + 1, and the match is exact: with start 0 and dt 0.1, t = 0.3 gives q = 3,
        // but the grid time is 0.30000000000000004, so 0.3 is refused.
        if (q >= -1 && q <= static_cast<double>(grid.steps) + 1)
            for (int64_t k = static_cast<int64_t>(q) - 1; k <= static_cast<int64_t>(q) + 1; ++k)
                if (k >= 0 && k <= grid.steps && grid.at(k) == t) return k;
    }
    std::string nearest;
    if (!std::isnan(t)) {
        const double q = std::round((t - grid.start) / grid.dt);
        // Clamps to the grid before converting, which also handles infinite times: minus infinity
        // gives step 0, plus infinity the last step.
        const int64_t k = !(q > 0) ? 0 : q >= static_cast<double>(grid.steps) ? grid.steps : static_cast<int64_t>(q);
        nearest = "; the nearest is " + number_text(grid.at(k));
    }
    throw input_error(what + ": " + number_text(t) + " is not a time of the run's grid (start + k * dt from " +
                      number_text(grid.start) + " to " + number_text(grid.end()) + " in steps of " +
                      number_text(grid.dt) + ")" + nearest);
}

std::string state_text(const run_state &state) {
    const std::string comment = "simrun state of '" + state.in_force.title + "' at time " + number_text(state.clock) +
                                " (step " + std::to_string(state.step) +
                                " of the grid start + k * dt).\n"
                                "Continue the run with: simrun --resume FILE [--stop T] [--scenario FILE]... "
                                "[--set SLOT=VALUE]...";
    std::string out = scenario_toml(state.in_force, comment, scenario{});
    // The new table header ends whatever table the scenario's text closed with, so these keys
    // cannot fall into it.
    out += "\n[state]\nformat = " + std::to_string(state_format) + "\n";
    out += "library_version = " + std::to_string(state.library_version) + "\n";
    out += "library_description = " + toml_string(state.library_description) + "\n";
    out += "step = " + std::to_string(state.step) + "\n";
    out += "clock = " + toml_number(state.clock) + "\n\n[levels]\n";
    for (const int block : level_blocks) {
        const auto first = state.levels.begin() + (block - first_level_slot);
        out += std::to_string(block) + " = " + toml_numbers({first, first + SIM_ELEMENTS}) + "\n";
    }
    return out;
}

run_state parse_state(std::string_view text, const std::string &source, const sim_library &library) {
    const toml::table doc = parse(text, source);
    run_state out;
    const toml::node *state = doc.get("state");
    // Looked for first, so that an ordinary scenario file is told apart from a damaged state.
    if (state == nullptr) throw input_error(source + ": not a state file of simrun: it has no [state] table");
    read_state_table(out, table_of(*state, "[state]"), library);
    const toml::node *levels = doc.get("levels");
    if (levels == nullptr) throw input_error(source + ": the state has no [levels] table");
    read_levels(out, table_of(*levels, "[levels]"));
    const toml::node *run = doc.get("run");
    if (run == nullptr) throw input_error(source + ": the state has no [run] table");
    // run_settings has a default for each of these (dt 1, euler, every 1), so a missing key would
    // not show in the values; it has to be asked for by name.
    for (const char *key : {"start", "stop", "dt", "method", "every"}) required(table_of(*run, "[run]"), key, "[run]");

    // The scenario stands alone: nothing comes from the built-in default.
    overlay(out.in_force, doc, source, {"state", "levels"});
    try {
        check_scenario(out.in_force);
    } catch (const input_error &e) {
        // The table that lacks it, where there is one.
        const std::string what = std::string("the state is incomplete: ") + e.what();
        // Relies on the wording in check_scenario: a message that begins with "lookup" is placed
        // at [lookups], any other at [inputs]. Rewording the lookup message there would move the
        // reported position.
        const toml::node *table = doc.get(std::string_view(e.what()).starts_with("lookup") ? "lookups" : "inputs");
        if (table == nullptr) throw input_error(source + ": " + what);
        fail_at(table->source(), what);
    }
    const time_grid grid = make_grid(out.in_force.run);
    const toml::node &clock = *table_of(*state, "[state]").get("clock");
    // The last step itself is allowed, as a run may be saved at its stop and continued with a
    // later one.
    if (out.step > grid.steps)
        fail_at(table_of(*state, "[state]").get("step")->source(),
                "[state] step " + std::to_string(out.step) + " lies after the run's last step " + std::to_string(grid.steps));
    // Step and clock are stored both, and must agree to the last bit: with start 0 and dt 0.1,
    // step 3 needs clock = 0.30000000000000004.
    if (!same_bits(grid.at(out.step), out.clock))
        fail_at(clock.source(), "[state] clock = " + number_text(out.clock) + " is not start + step * dt = " +
                                    number_text(grid.at(out.step)));
    return out;
}

run_state read_state_file(const std::filesystem::path &path, const sim_library &library) {
    return parse_state(read_input_file(path, "state file"), path.string(), library);
}

void check_resume(const scenario &s, const run_state &state) {
    const run_settings &saved = state.in_force.run;
    // Start and dt must stay because the saved step index has its meaning on that grid alone; stop
    // is free to move.
    if (!same_bits(s.run.start, saved.start) || !same_bits(s.run.dt, saved.dt))
        throw input_error("a resumed run keeps the grid of its state (start = " + number_text(saved.start) +
                          ", dt = " + number_text(saved.dt) + "); it cannot change to start = " +
                          number_text(s.run.start) + ", dt = " + number_text(s.run.dt));
    // A run saved at its stop, resumed without a later stop, would write
    // the saved row again and nothing else.
    if (s.run.stop == state.clock && s.stop_origin == state.in_force.stop_origin)
        throw input_error("--resume: the saved run ended at " + number_text(state.clock) +
                          "; give --stop T to go on");
    // Written as a negated >= so that a NaN stop is refused too.
    if (!(s.run.stop >= state.clock))
        throw input_error(s.stop_origin + ": [run] stop = " + number_text(s.run.stop) +
                          " lies before the resumed time " + number_text(state.clock));
}

}  // namespace simhost
