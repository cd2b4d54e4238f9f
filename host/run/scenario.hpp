// A scenario: the run's settings, a value for every input slot, the eight
// lookup tables and the column labels. The built-in default gives all of
// them; a scenario file (TOML) and --set options overlay it, so that a user
// states only what differs.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/lookup_table.hpp"
#include "run/series.hpp"
#include "run/time_grid.hpp"
#include "sim.h"

namespace simhost {

struct scenario {
    std::string title;
    run_settings run;
    std::array<double, SIM_VAR_SLOTS> inputs{};  // values of the input slots
    std::bitset<SIM_VAR_SLOTS> given;            // input slots that have a value
    // Input slots whose value changes during the run: the series replaces
    // the slot's number in `inputs` (which holds the series' first value).
    std::map<int, input_series> series;
    // The [series] CSV files that were read, so that no output replaces one.
    std::vector<std::filesystem::path> series_files;
    std::array<lookup_table, SIM_ELEMENTS> lookups;
    std::map<int, std::string> labels;            // block -> column name
    // Names of the eight elements ([labels] elements); empty: 0 to 7.
    std::array<std::string, SIM_ELEMENTS> element_names;
    std::map<int, std::string> units;             // block -> unit, for axis labels
    std::string time_unit;                        // [units] time: the clock's unit ("days")
    // Where the title and [run] start, stop and dt were last set
    // (file:line:column or an option), for messages; empty while they are the
    // default scenario's.
    std::string title_origin;
    std::string start_origin;
    std::string stop_origin;
    std::string dt_origin;
};

// `s` without its lookup tables and input series (which may be large), for
// runs that read those from `s` itself through shared_run_data. Copies every
// other member: a member added above belongs in it too.
scenario without_tables(const scenario &s);

// The scenario compiled into simrun: the model's default scenario, and the
// same as a scenario file (TOML), which overlaid on an empty scenario gives it.
scenario default_scenario();
std::string default_scenario_text();

// Overlays a TOML document on `s` (read in scenario_document.cpp). Errors
// name `source`, line and column.
// A [series] file is read relative to the folder of `source`.
void overlay_text(scenario &s, std::string_view text, const std::string &source);
void overlay_file(scenario &s, const std::filesystem::path &path);
// The text of a scenario file, read whole; throws input_error naming the
// path when it cannot be read.
std::string read_scenario_file(const std::filesystem::path &path);
// Overlays `text`, read from the file `path` (perhaps on another machine),
// exactly as overlay_file does.
void overlay_file_text(scenario &s, std::string_view text, const std::filesystem::path &path);

// Layered scenarios: each layer is laid over the one before it (a base
// scenario, then a policy), and what a later layer states wins. An error
// names the file that holds it and leaves `s` as it was. The title is the
// last one a layer gives, or the layers' file names joined by " + ". A
// layer's [series] file is read relative to the folder of its path.
struct scenario_layer {
    std::string text;             // TOML
    std::filesystem::path path;   // where it comes from, for messages
};
void overlay_layers(scenario &s, const std::vector<scenario_layer> &layers);
// The same for files read from this machine.
void overlay_files(scenario &s, const std::vector<std::filesystem::path> &paths);

// An input slot, and one element of it or (element -1) all of them.
struct input_ref {
    int slot = 0;
    int element = -1;
};
// Parses "282", "282[3]" or "508"; throws input_error when it is no input.
input_ref parse_input_ref(std::string_view text);
std::string ref_name(const input_ref &ref);
// Gives the input a constant value; it replaces a series of the same slots.
void set_input(scenario &s, const input_ref &ref, double value);
// Gives the input (every element of a block, or one) a series that
// series_problem accepts; it replaces a constant or series of those slots.
void set_series(scenario &s, const input_ref &ref, const input_series &series);
// The slots that an input names, [first, end): every element of a block,
// or one.
std::pair<int, int> slots_of(const input_ref &ref);
// The series of each element of an input `width` wide (1 for a scalar or
// one element) with the times and mode of `shape`, from rows that hold,
// per time, one value for every element or one per element.
std::vector<input_series> element_series(const input_series &shape, const std::vector<std::vector<double>> &rows,
                                         int width);
// Gives the input its elements' series: one series for all of them when
// they are the same.
void set_element_series(scenario &s, const input_ref &ref, const std::vector<input_series> &elements);

// The scenario with every input over time held at its value at time `t`
// (the run without the changes over time, to compare with).
scenario held_at(const scenario &s, double t);

// The times within [from, to] at which an input given as a step series
// changes its value, sorted and each once (what a plot may mark).
std::vector<double> step_change_times(const scenario &s, double from, double to);
// Applies a --set option "SLOT=VALUE" or "SLOT[E]=VALUE".
void apply_set_option(scenario &s, std::string_view option);
// Sets [run] start, stop or dt (`key`) to `value` with the checks of a
// scenario file; errors name `where`, which later messages about the
// setting name as its origin.
void set_run_number(scenario &s, std::string_view key, double value, const std::string &where);

// What a front end lays over a scenario's [run] from options of its own
// (simrun's --start, --stop, ...): each one given replaces the
// scenario's, with a scenario file's checks; errors name the option, its
// name after `prefix` ("--" or none).
struct run_overrides {
    std::optional<double> start, stop, dt;
    std::optional<std::string> method;
    std::optional<int64_t> every;
};
void apply_run_overrides(scenario &s, const run_overrides &run, const std::string &prefix);

integration_method parse_method(std::string_view name, const std::string &where);
const char *method_name(integration_method m);
void check_every(int64_t every, const std::string &where);

// Checks what only the whole scenario can show: every input has a value, and
// the run does not stop before it starts.
void check_scenario(const scenario &s);

// V[508]: the scenario's value, or the time step.
double pulse_divisor(const scenario &s);

// Column name of element `element` of `block` (or of a scalar when the
// element is -1): the block's label or V<block>, with [element] (the
// element's name from [labels] elements where given).
std::string column_name(const scenario &s, int block, int element);
// The element's name: [labels] elements, or its number.
std::string element_name(const scenario &s, int element);

}  // namespace simhost
