/*
 * Turns input names, option texts and run settings into scenario values, and checks the finished
 * scenario before a run. An option's text is parsed to an input_ref, which set_input or set_series
 * then writes to every slot it names. Those two keep three records in step for each slot: its
 * value, its given mark and its series. Start, stop and dt also record their origin, which
 * check_scenario uses to blame the right setting. That check belongs after all overrides, since
 * settings are tested against each other only there.
 */
#include "run/scenario.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "run/input_values.hpp"
#include "run/slot_map.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

// The slots that an input names: every element of a block, or one.
std::pair<int, int> slots_of(const input_ref &ref) {
    // The range is half-open: slot 282 with element 3 gives 285 to 286. ref.slot must be the first
    // slot of a known stretch, because the width is counted from it and the lookup result is not
    // tested.
    const int width = stretch_of(ref.slot)->width;
    return ref.element >= 0 ? std::pair{ref.slot + ref.element, ref.slot + ref.element + 1}
                            : std::pair{ref.slot, ref.slot + width};
}

// The series of each element of an input `width` wide (1 for a scalar or
// one element) with the times and mode of `shape`, from rows that hold,
// per time, one value for every element or one per element.
std::vector<input_series> element_series(const input_series &shape, const std::vector<std::vector<double>> &rows,
                                         int width) {
    // The values are appended, so shape must come with none of its own. For width 3 the rows {5}
    // and {1, 2, 3} give the series 5, 1 and 5, 2 and 5, 3.
    std::vector<input_series> elements(static_cast<size_t>(width), shape);
    for (const std::vector<double> &row : rows)
        for (size_t e = 0; e < elements.size(); ++e) elements[e].value.push_back(row.size() == 1 ? row.front() : row[e]);
    return elements;
}

// Gives the input its elements' series: one series for all of them when
// they are the same.
void set_element_series(scenario &s, const input_ref &ref, const std::vector<input_series> &elements) {
    // Needs at least one series. A ref to a single element must come with exactly one, which
    // always ends here; the loop below ignores ref.element and counts elements from the block's
    // start.
    if (std::all_of(elements.begin(), elements.end(), [&](const input_series &e) { return e == elements.front(); })) {
        set_series(s, ref, elements.front());
        return;
    }
    for (size_t e = 0; e < elements.size(); ++e) set_series(s, {ref.slot, static_cast<int>(e)}, elements[e]);
}

input_ref parse_input_ref(std::string_view text) {
    input_ref ref;
    const char *p = text.data();
    const char *end = text.data() + text.size();
    // from_chars takes no leading space or plus sign but does accept a minus, so negative slots
    // get past this point and are left to input_refusal.
    auto r = std::from_chars(p, end, ref.slot);
    if (r.ec != std::errc() || r.ptr == p)
        throw input_error("'" + std::string(text) + "' is not a slot number (write SLOT or SLOT[ELEMENT], as 282 or 282[3])");
    p = r.ptr;
    if (p != end && *p == '[') {
        r = std::from_chars(p + 1, end, ref.element);
        // The end is tested before the closing bracket is read, so "282[3" is refused without
        // reading past the text. A negative element is refused because elsewhere it stands for the
        // whole block.
        if (r.ec != std::errc() || r.ptr == p + 1 || r.ptr == end || *r.ptr != ']' || ref.element < 0)
            throw input_error("'" + std::string(text) + "' has no valid element (write SLOT[ELEMENT], as 282[3])");
        p = r.ptr + 1;
    }
    // Catches anything left over, as in "282x" or "282[3]x".
    if (p != end) throw input_error("'" + std::string(text) + "' is not a slot number (write SLOT or SLOT[ELEMENT], as 282 or 282[3])");
    // With the form settled, this asks whether the slot and element can be set at all; a non-empty
    // answer is the message.
    if (const std::string why = input_refusal(ref.slot, ref.element); !why.empty()) throw input_error(why);
    return ref;
}

// Writes the form that parse_input_ref reads: 282[3] for an element, 282 for a negative one.
std::string ref_name(const input_ref &ref) {
    std::string out = std::to_string(ref.slot);
    if (ref.element >= 0) (out += '[').append(std::to_string(ref.element)) += ']';
    return out;
}

// The last setting wins: a constant removes the slot's series, which would otherwise overwrite the
// value at every evaluation point of the run. A negative element sets the whole block.
void set_input(scenario &s, const input_ref &ref, double value) {
    const int width = stretch_of(ref.slot)->width;
    const int first = ref.element >= 0 ? ref.element : 0;
    const int last = ref.element >= 0 ? ref.element : width - 1;
    for (int e = first; e <= last; ++e) {
        s.inputs[static_cast<size_t>(ref.slot + e)] = value;
        s.given.set(static_cast<size_t>(ref.slot + e));
        s.series.erase(ref.slot + e);
    }
}

// Needs a series with at least one value. The first one also goes into inputs, so code that reads
// only the constants finds a number there. Each slot gets its own copy of the series.
void set_series(scenario &s, const input_ref &ref, const input_series &series) {
    for (auto [slot, end] = slots_of(ref); slot < end; ++slot) {
        s.inputs[static_cast<size_t>(slot)] = series.value.front();
        s.given.set(static_cast<size_t>(slot));
        s.series.insert_or_assign(slot, series);
    }
}

scenario held_at(const scenario &s, double t) {
    scenario out = s;
    // Walks the series of s, not of out, because set_input erases from out's map. At the end out
    // has no series left.
    for (const auto &[slot, series] : s.series) {
        const slot_stretch *stretch = stretch_of(slot);
        // Turns the slot back into block and element, since set_input takes the width from the
        // block: slot 285 in a stretch that starts at 282 becomes element 3.
        set_input(out, {stretch->first, stretch->width == 1 ? -1 : slot - stretch->first}, series.value_at(t));
    }
    return out;
}

std::vector<double> step_change_times(const scenario &s, double from, double to) {
    std::vector<double> out;
    for (const auto &[slot, series] : s.series) {
        // Other modes are passed over, since only a step series jumps at its listed times.
        if (series.mode != interpolation::step) continue;
        // Starts at 1 because the first value has none before it to differ from. Times 0, 5, 10
        // with values 1, 1, 2 yield only 10. Both limits are inclusive.
        for (size_t i = 1; i < series.time.size(); ++i)
            if (series.value[i] != series.value[i - 1] && series.time[i] >= from && series.time[i] <= to)
                out.push_back(series.time[i]);
    }
    // Times were gathered slot by slot, and unique removes only neighbouring equals, so the sort
    // has to come first. Elements that change together then count once.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

void apply_set_option(scenario &s, std::string_view option) {
    const std::string what = "--set " + std::string(option);
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) throw input_error(what + ": write SLOT=VALUE or SLOT[ELEMENT]=VALUE, as 282=0.4");
    input_ref ref;
    // Caught and thrown again so that the message starts with the option as the user wrote it.
    try {
        ref = parse_input_ref(option.substr(0, eq));
    } catch (const input_error &e) {
        throw input_error(what + ": " + e.what());
    }
    const double value = parse_number(option.substr(eq + 1), what);
    // Tested before set_input, so a refused option leaves the scenario unchanged.
    if (const std::string problem = input_value_problem(ref.slot, value, "input " + ref_name(ref)); !problem.empty())
        throw input_error(what + ": " + problem);
    set_input(s, ref, value);
}

// Stores the value together with where it came from. Start and stop are not compared here, as the
// other one may still be overridden; check_scenario does that.
void set_run_number(scenario &s, std::string_view key, double value, const std::string &where) {
    const std::string what = "[run] " + std::string(key);
    if (key == "start" || key == "stop") {
        if (!std::isfinite(value)) throw input_error(where + ": " + what + " must be a finite number, not " + number_text(value));
        (key == "start" ? s.run.start : s.run.stop) = value;
        (key == "start" ? s.start_origin : s.stop_origin) = where;
    } else if (key == "dt") {
        // Written as a negated comparison so that NaN, for which value > 0.0 is false, is refused
        // too.
        if (!(value > 0.0) || !std::isfinite(value))
            throw input_error(where + ": [run] dt, the time step, must be a positive number, not " + number_text(value));
        s.run.dt = value;
        s.dt_origin = where;
    } else {
        throw input_error(where + ": " + what + " is not a number setting of [run] (start, stop, dt)");
    }
}

// Settings that are absent keep their value. They are applied in turn, so when one is refused
// those before it have already changed the scenario.
void apply_run_overrides(scenario &s, const run_overrides &run, const std::string &prefix) {
    if (run.start) set_run_number(s, "start", *run.start, prefix + "start");
    if (run.stop) set_run_number(s, "stop", *run.stop, prefix + "stop");
    if (run.dt) set_run_number(s, "dt", *run.dt, prefix + "dt");
    if (run.method) s.run.method = parse_method(*run.method, prefix + "method");
    if (run.every) {
        check_every(*run.every, prefix + "every");
        s.run.every = *run.every;
    }
}

integration_method parse_method(std::string_view name, const std::string &where) {
    if (name == "euler") return integration_method::euler;
    if (name == "rk4") return integration_method::rk4;
    throw input_error(where + ": the method '" + std::string(name) + "' is not known (euler or rk4)");
}

const char *method_name(integration_method m) { return m == integration_method::rk4 ? "rk4" : "euler"; }

void check_every(int64_t every, const std::string &where) {
    if (every < 1) throw input_error(where + ": every must be 1 or more steps, not " + std::to_string(every));
}

namespace {
// Where a setting came from: its place in a file, or the default scenario.
std::string origin_text(const std::string &origin) { return origin.empty() ? "the default scenario" : origin; }
}  // namespace

// Throws at the first problem found, in the order times, grid, missing inputs, input values,
// lookup tables.
void check_scenario(const scenario &s) {
    // A message names the file or option that made the conflict, never the
    // built-in default.
    if (s.run.stop < s.run.start) {
        // An empty origin means stop was never set, so the start setting must have caused the
        // conflict.
        if (s.stop_origin.empty())
            throw input_error(origin_text(s.start_origin) + ": [run] start = " + number_text(s.run.start) +
                              " lies after stop = " + number_text(s.run.stop) + " (the default scenario's)");
        throw input_error(s.stop_origin + ": [run] stop = " + number_text(s.run.stop) + " lies before start = " +
                          number_text(s.run.start));
    }
    try {
        // Called for its checks alone; the grid is dropped. A failure is put down to dt if dt was
        // set, and otherwise passes through unchanged.
        make_grid(s.run);
    } catch (const input_error &e) {
        if (s.dt_origin.empty()) throw;
        throw input_error(s.dt_origin + ": " + e.what());
    }
    for (const slot_stretch &stretch : slot_stretches()) {
        // The pulse divisor may stay without a value, because pulse_divisor falls back to dt.
        if (stretch.role != slot_role::input || stretch.first == pulse_divisor_slot) continue;
        for (int e = 0; e < stretch.width; ++e)
            if (!s.given.test(static_cast<size_t>(stretch.first + e)))
                throw input_error("the scenario gives input " + std::to_string(stretch.first) + "[" +
                                  std::to_string(e) + "] no value");
    }
    // Values set through the library's interface rather than a file or an
    // option are held to the same rules.
    for (const slot_stretch &stretch : slot_stretches()) {
        if (stretch.role != slot_role::input) continue;
        for (int e = 0; e < stretch.width; ++e) {
            const size_t slot = static_cast<size_t>(stretch.first + e);
            // After the loop above, only the pulse divisor can still lack a value here.
            if (!s.given.test(slot)) continue;
            // A scalar is named without an element, as the user would write it.
            const std::string name = "input " + ref_name({stretch.first, stretch.width > 1 ? e : -1});
            if (const std::string problem = input_value_problem(static_cast<int>(slot), s.inputs[slot], name);
                !problem.empty())
                throw input_error("the scenario's " + problem);
        }
    }
    for (size_t e = 0; e < s.lookups.size(); ++e)
        if (const std::string problem = table_problem(s.lookups[e]); !problem.empty())
            throw input_error("lookup table of element " + std::to_string(e) + ": " + problem);
}

// Copies field by field so that large tables and series are never duplicated, even briefly. A
// field added to scenario has to be added here as well, or the light copy loses it. Slots with a
// series keep the constant stored in inputs.
scenario without_tables(const scenario &s) {
    scenario light;
    light.title = s.title;
    light.run = s.run;
    light.inputs = s.inputs;
    light.given = s.given;
    light.labels = s.labels;
    light.element_names = s.element_names;
    light.units = s.units;
    light.time_unit = s.time_unit;
    light.series_files = s.series_files;
    light.title_origin = s.title_origin;
    light.start_origin = s.start_origin;
    light.stop_origin = s.stop_origin;
    light.dt_origin = s.dt_origin;
    return light;
}

// An explicit value wins over the time step. Reading s.run.dt at call time means that a later dt
// override is followed.
double pulse_divisor(const scenario &s) {
    return s.given.test(pulse_divisor_slot) ? s.inputs[pulse_divisor_slot] : s.run.dt;
}

// The element must be a valid index, as it is not checked; one without a name is shown by its
// number.
std::string element_name(const scenario &s, int element) {
    const std::string &name = s.element_names[static_cast<size_t>(element)];
    return name.empty() ? std::to_string(element) : name;
}

// Block 49 without a label gives V49, or V49[2] for an unnamed element 2. A negative element
// leaves the brackets out.
std::string column_name(const scenario &s, int block, int element) {
    const auto label = s.labels.find(block);
    std::string out = label != s.labels.end() ? label->second : std::string("V").append(std::to_string(block));
    if (element >= 0) (out += '[').append(element_name(s, element)) += ']';
    return out;
}

}  // namespace simhost
