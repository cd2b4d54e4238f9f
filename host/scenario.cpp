/*
 * Builds a scenario in layers and checks the result. TOML files and single settings are laid over
 * what is already there, each setting overwriting the one before, so the order of the calls
 * decides which value wins. Input names from files, options and callers go through
 * parse_input_ref, which refuses unusable slots, and their values end in set_input, which also
 * marks the slots as given. Rules that span several settings, such as stop against start or an
 * input without a value, are left to check_scenario, to be called once the layers are complete.
 * Errors are input_error, with a file position where one is known.
 */
#include "scenario.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "errors.hpp"
#include "number_text.hpp"
#include "slot_map.hpp"

namespace simhost {

namespace {

// Gives path:line:column, such as a.toml:4:9. Without a path the word "scenario" stands in, and a
// line of 0 means that no position is known, so it is left out.
std::string where(const toml::source_region &region) {
    std::string out = region.path ? *region.path : std::string("scenario");
    if (region.begin.line != 0)
        (out += ':').append(std::to_string(region.begin.line)).append(":").append(std::to_string(region.begin.column));
    return out;
}

// Being [[noreturn]], it can end a function that returns a value, as in number_of and table_of,
// without a return after it.
[[noreturn]] void fail_at(const toml::source_region &region, const std::string &what) {
    throw input_error(where(region) + ": " + what);
}

const char *type_name(const toml::node &node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

double number_of(const toml::node &node, const std::string &what) {
    if (const auto *f = node.as_floating_point()) return f->get();
    // Whole numbers count as numbers, so dt = 1 works as well as dt = 1.0. TOML's inf and nan are
    // floats and pass here; set_run_number refuses them for start, stop and dt.
    if (const auto *i = node.as_integer()) return static_cast<double>(i->get());
    fail_at(node.source(), what + " must be a number, not " + type_name(node));
}

std::string text_of(const toml::node &node, const std::string &what) {
    if (const auto *s = node.as_string()) return s->get();
    fail_at(node.source(), what + " must be a string, not " + type_name(node));
}

const toml::table &table_of(const toml::node &node, const std::string &what) {
    // The reference points into the parsed document and is valid just as long as that document
    // lives.
    if (const auto *t = node.as_table()) return *t;
    fail_at(node.source(), what + " must be a table, not " + type_name(node));
}

[[noreturn]] void unknown_key(const toml::key &key, const std::string &table, const char *known) {
    fail_at(key.source(), "unknown key '" + std::string(key.str()) + "' in " + table + " (known keys: " + known + ")");
}

// Checks each setting by itself. Start and stop are not compared here, since a later layer may
// still change either; check_scenario does that.
void apply_run(scenario &s, const toml::table &run) {
    for (auto &&[key, node] : run) {
        const std::string name(key.str());
        const std::string what = "[run] " + name;
        if (name == "start" || name == "stop" || name == "dt") {
            set_run_number(s, name, number_of(node, what), where(node.source()));
        } else if (name == "method") {
            s.run.method = parse_method(text_of(node, what), where(node.source()));
        } else if (name == "every") {
            // Asks for a TOML integer rather than using number_of, so every = 2.0 is refused.
            const auto *i = node.as_integer();
            if (i == nullptr) fail_at(node.source(), "[run] every must be a whole number of steps, not " + std::string(type_name(node)));
            check_every(i->get(), where(node.source()));
            s.run.every = i->get();
        } else {
            unknown_key(key, "[run]", "start, stop, dt, method, every");
        }
    }
}

// A key names a block, as 282, or one element, as "282[3]", which TOML needs in quotes because of
// the brackets. toml++ walks a table in sorted key order, so 282 comes before "282[3]" and the
// single element overrides the block's value wherever the two stand in the file.
void apply_inputs(scenario &s, const toml::table &inputs) {
    for (auto &&[key, node] : inputs) {
        input_ref ref;
        try {
            ref = parse_input_ref(key.str());
        } catch (const input_error &e) {
            // parse_input_ref knows no file, so its message is thrown again with the key's
            // position.
            fail_at(key.source(), std::string("[inputs] ") + e.what());
        }
        const std::string what = "input " + ref_name(ref);
        // Cannot be null: parse_input_ref has already refused slots outside the store.
        const slot_stretch *stretch = stretch_of(ref.slot);
        if (const auto *array = node.as_array()) {
            // An array fits a whole block alone; one element or a scalar input has room for a
            // single number.
            if (ref.element >= 0 || stretch->width == 1)
                fail_at(node.source(), what + " takes one number, not an array");
            if (array->size() != static_cast<size_t>(SIM_ELEMENTS))
                fail_at(node.source(), what + " takes one number for all eight elements or an array of 8, not " +
                                           std::to_string(array->size()) + " values");
            for (int e = 0; e < SIM_ELEMENTS; ++e)
                set_input(s, {ref.slot, e}, number_of(*array->get(static_cast<size_t>(e)), what + "[" + std::to_string(e) + "]"));
        } else {
            set_input(s, ref, number_of(node, what));
        }
    }
}

std::vector<double> numbers_of(const toml::node &node, const std::string &what) {
    const auto *array = node.as_array();
    if (array == nullptr) fail_at(node.source(), what + " must be an array of numbers, not " + type_name(node));
    std::vector<double> out;
    out.reserve(array->size());
    for (size_t i = 0; i < array->size(); ++i) out.push_back(number_of(*array->get(i), what + "[" + std::to_string(i) + "]"));
    return out;
}

// A table given as x and y arrays, checked before it is used.
lookup_table table_from(const toml::node *x, const toml::node *y, const toml::source_region &region,
                        const std::string &what) {
    // One array without the other is an error, not a request to keep the other from an earlier
    // layer, since x and y have to match.
    if (x == nullptr || y == nullptr) fail_at(region, what + " needs both an x and a y array");
    lookup_table table{numbers_of(*x, what + " x"), numbers_of(*y, what + " y")};
    const std::string problem = table_problem(table);
    if (!problem.empty()) fail_at(x->source(), what + ": " + problem);
    return table;
}

// Works in two passes: the first checks the keys and collects the subtables, the second stores
// tables, the shared one before the single ones. Elements that the file does not mention keep the
// table they had.
void apply_lookups(scenario &s, const toml::table &lookups) {
    // x and y directly in [lookups] give the table of every element; a
    // subtable [lookups.E] the table of element E alone, applied after.
    std::array<const toml::table *, SIM_ELEMENTS> own{};
    for (auto &&[key, node] : lookups) {
        const std::string_view name = key.str();
        if (name == "x" || name == "y") continue;
        int e = -1;
        const auto r = std::from_chars(name.data(), name.data() + name.size(), e);
        // The whole name has to be used up by the number, so 3x is refused although from_chars
        // reads a 3 from it.
        if (r.ec != std::errc() || r.ptr != name.data() + name.size() || e < 0 || e >= SIM_ELEMENTS)
            unknown_key(key, "[lookups]", "x, y, or an element 0 to 7 as a subtable [lookups.E]");
        const std::string what = "[lookups." + std::string(name) + "]";
        const toml::table &t = table_of(node, what);
        for (auto &&[inner, value] : t)
            if (inner.str() != "x" && inner.str() != "y") unknown_key(inner, what, "x, y");
        own[static_cast<size_t>(e)] = &t;
    }
    // Either key alone is enough to enter, so that table_from can report the missing one.
    if (lookups.contains("x") || lookups.contains("y")) {
        const lookup_table table = table_from(lookups.get("x"), lookups.get("y"), lookups.source(), "[lookups]");
        for (auto &t : s.lookups) t = table;
    }
    for (size_t e = 0; e < own.size(); ++e)
        if (own[e] != nullptr)
            s.lookups[e] = table_from(own[e]->get("x"), own[e]->get("y"), own[e]->source(),
                                      "[lookups." + std::to_string(e) + "]");
}

void apply_labels(scenario &s, const toml::table &labels) {
    for (auto &&[key, node] : labels) {
        const std::string_view name = key.str();
        int block = -1;
        const auto r = std::from_chars(name.data(), name.data() + name.size(), block);
        if (r.ec != std::errc() || r.ptr != name.data() + name.size())
            fail_at(key.source(), "[labels] key '" + std::string(name) + "' is not a block number");
        // Labels obey the same rule as output columns: the key has to be the first slot of a block
        // that can be a column.
        if (const std::string why = column_refusal(block); !why.empty()) fail_at(key.source(), "[labels] " + why);
        const std::string label = text_of(node, "[labels] " + std::string(name));
        if (label.empty()) fail_at(node.source(), "[labels] " + std::string(name) + " is empty");
        // The cast matters where char is signed: the bytes of a UTF-8 letter such as é would be
        // negative there, fall below 0x20 and be refused as control characters.
        for (const char c : label)
            if (c == ',' || c == '"' || static_cast<unsigned char>(c) < 0x20)
                fail_at(node.source(), "[labels] " + std::string(name) +
                                           " may not hold commas, quotes or control characters (it names CSV columns)");
        s.labels[block] = label;
    }
}

}  // namespace

void overlay_text(scenario &s, std::string_view text, const std::string &source) {
    toml::table doc;
    try {
        doc = toml::parse(text, source);
    } catch (const toml::parse_error &e) {
        // Turns the parser's own exception into an input_error, so that callers have one type to
        // catch for syntax and content alike.
        fail_at(e.source(), std::string(e.description()));
    }
    // Every part is checked before the scenario changes: a bad file leaves
    // `s` as it was.
    scenario next = s;
    for (auto &&[key, node] : doc) {
        const std::string_view name = key.str();
        if (name == "title") {
            next.title = text_of(node, "title");
            next.title_origin = where(node.source());
        }
        else if (name == "run") apply_run(next, table_of(node, "[run]"));
        else if (name == "inputs") apply_inputs(next, table_of(node, "[inputs]"));
        else if (name == "lookups") apply_lookups(next, table_of(node, "[lookups]"));
        else if (name == "labels") apply_labels(next, table_of(node, "[labels]"));
        else unknown_key(key, "the scenario", "title, [run], [inputs], [lookups], [labels]");
    }
    // The one place where the caller's scenario changes; an exception from any check above leaves
    // before it.
    s = std::move(next);
}

void overlay_file(scenario &s, const std::filesystem::path &path) {
    overlay_file_text(s, read_scenario_file(path), path);
}

void overlay_file_text(scenario &s, std::string_view text, const std::filesystem::path &path) {
    overlay_text(s, text, path.string());
    // A title_origin that is still empty means that no layer has given a title, so the file name
    // serves. It also sets the origin, so a second file without a title keeps the first one's
    // name, while a title given in a later file still replaces it.
    if (s.title_origin.empty()) {
        s.title = path.filename().string();
        s.title_origin = path.string();
    }
}

std::string read_scenario_file(const std::filesystem::path &path) {
    std::error_code ec;
    // The error_code forms keep the file system from throwing its own exception type; a directory
    // exists but is no regular file and gets the first message.
    if (!std::filesystem::is_regular_file(path, ec))
        throw input_error("cannot read the scenario file " + path.string() +
                          (std::filesystem::exists(path, ec) ? ": it is not a file" : ": no such file"));
    std::ifstream in(path, std::ios::binary);
    if (!in) throw input_error("cannot read the scenario file " + path.string() + ": it cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    // Tests the input stream, not `text`: an empty file inserts nothing, which sets the fail bit
    // of `text`, yet it is a valid read and returns an empty string.
    if (in.bad()) throw input_error("cannot read the scenario file " + path.string());
    return text.str();
}

double parse_number(std::string_view text, const std::string &what) {
    std::string_view t = text;
    // std::from_chars accepts a minus but no plus, so a leading plus is taken off first.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    // The number has to fill the whole text and fit a double: "0.4s", "0.4 " and "1e999" are all
    // refused.
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw input_error(what + ": '" + std::string(text) + "' is not a number");
    return v;
}

// Reads "282" as slot 282 with the element left at its default, and "282[3]" as slot 282, element
// 3. What it returns has passed input_refusal, so the slot is the first of an input block;
// apply_inputs, apply_input and set_input rely on that when they use stretch_of without a null
// test.
input_ref parse_input_ref(std::string_view text) {
    input_ref ref;
    const char *p = text.data();
    const char *end = text.data() + text.size();
    auto r = std::from_chars(p, end, ref.slot);
    if (r.ec != std::errc() || r.ptr == p)
        throw input_error("'" + std::string(text) + "' is not a slot number (write SLOT or SLOT[ELEMENT], as 282 or 282[3])");
    p = r.ptr;
    if (p != end && *p == '[') {
        r = std::from_chars(p + 1, end, ref.element);
        // The test for the end has to precede the look at *r.ptr, as "282[3" stops there. A
        // negative element is refused because elsewhere it stands for the whole block.
        if (r.ec != std::errc() || r.ptr == p + 1 || r.ptr == end || *r.ptr != ']' || ref.element < 0)
            throw input_error("'" + std::string(text) + "' has no valid element (write SLOT[ELEMENT], as 282[3])");
        p = r.ptr + 1;
    }
    if (p != end) throw input_error("'" + std::string(text) + "' is not a slot number (write SLOT or SLOT[ELEMENT], as 282 or 282[3])");
    if (const std::string why = input_refusal(ref.slot, ref.element); !why.empty()) throw input_error(why);
    return ref;
}

// The inverse of parse_input_ref: {282, 3} gives "282[3]", and a negative element gives "282".
std::string ref_name(const input_ref &ref) {
    std::string out = std::to_string(ref.slot);
    if (ref.element >= 0) (out += '[').append(std::to_string(ref.element)) += ']';
    return out;
}

// Expects a reference that parse_input_ref would accept, as nothing is checked here. For a block
// of width 8 at 282, no element fills slots 282 to 289, while element 3 fills slot 285 alone. The
// given bits are what check_scenario and pulse_divisor ask, because a value of 0 cannot tell
// whether it was set.
void set_input(scenario &s, const input_ref &ref, double value) {
    const int width = stretch_of(ref.slot)->width;
    const int first = ref.element >= 0 ? ref.element : 0;
    const int last = ref.element >= 0 ? ref.element : width - 1;
    for (int e = first; e <= last; ++e) {
        s.inputs[static_cast<size_t>(ref.slot + e)] = value;
        s.given.set(static_cast<size_t>(ref.slot + e));
    }
}

void apply_set_option(scenario &s, std::string_view option) {
    const std::string what = "--set " + std::string(option);
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) throw input_error(what + ": write SLOT=VALUE or SLOT[ELEMENT]=VALUE, as 282=0.4");
    input_ref ref;
    try {
        ref = parse_input_ref(option.substr(0, eq));
    } catch (const input_error &e) {
        throw input_error(what + ": " + e.what());
    }
    // The value is parsed before set_input runs, so a bad number leaves the scenario unchanged.
    set_input(s, ref, parse_number(option.substr(eq + 1), what));
}

void apply_input(scenario &s, std::string_view name, const std::vector<double> &values, const std::string &what) {
    input_ref ref;
    try {
        ref = parse_input_ref(name);
    } catch (const input_error &e) {
        throw input_error(what + ": " + e.what());
    }
    const std::string input = "input " + ref_name(ref);
    // One value suits every kind of reference: a scalar, an element, or a whole block, which it
    // fills. An empty list falls through to the errors below.
    if (values.size() == 1) {
        set_input(s, ref, values.front());
        return;
    }
    if (ref.element >= 0 || stretch_of(ref.slot)->width == 1)
        throw input_error(what + ": " + input + " takes one number, not " + std::to_string(values.size()) + " values");
    if (values.size() != static_cast<size_t>(SIM_ELEMENTS))
        throw input_error(what + ": " + input + " takes one number for all eight elements or one for each of 8, not " +
                          std::to_string(values.size()) + " values");
    for (int e = 0; e < SIM_ELEMENTS; ++e) set_input(s, {ref.slot, e}, values[static_cast<size_t>(e)]);
}

// The parameter `where` is the text of an origin and hides the function of that name. Start and
// stop keep it for later messages, and check_resume compares the stop's origin to tell a new stop
// from the saved one; dt keeps none.
void set_run_number(scenario &s, std::string_view key, double value, const std::string &where) {
    const std::string what = "[run] " + std::string(key);
    if (key == "start" || key == "stop") {
        if (!std::isfinite(value)) throw input_error(where + ": " + what + " must be a finite number, not " + number_text(value));
        (key == "start" ? s.run.start : s.run.stop) = value;
        (key == "start" ? s.start_origin : s.stop_origin) = where;
    } else if (key == "dt") {
        // The negated comparison catches NaN as well as zero and negative steps; infinity needs
        // the second test.
        if (!(value > 0.0) || !std::isfinite(value))
            throw input_error(where + ": [run] dt, the time step, must be a positive number, not " + number_text(value));
        s.run.dt = value;
    } else {
        throw input_error(where + ": " + what + " is not a number setting of [run] (start, stop, dt)");
    }
}

integration_method parse_method(std::string_view name, const std::string &where) {
    if (name == "euler") return integration_method::euler;
    if (name == "rk4") return integration_method::rk4;
    throw input_error(where + ": the method '" + std::string(name) + "' is not known (euler or rk4)");
}

const char *method_name(integration_method m) { return m == integration_method::rk4 ? "rk4" : "euler"; }

void check_every(int64_t every, const std::string &where) {
    // A value of 0 would make is_output_step and output_rows divide by zero.
    if (every < 1) throw input_error(where + ": every must be 1 or more steps, not " + std::to_string(every));
}

namespace {
// Where a setting came from: its place in a file, or the default scenario.
std::string origin_text(const std::string &origin) { return origin.empty() ? "the default scenario" : origin; }
}  // namespace

void check_scenario(const scenario &s) {
    // Blames the stop's origin if it has one, otherwise the start's, since moving the start alone
    // can also put it past the stop.
    if (s.run.stop < s.run.start)
        throw input_error(origin_text(!s.stop_origin.empty() ? s.stop_origin : s.start_origin) +
                          ": [run] stop = " + number_text(s.run.stop) + " lies before start = " +
                          number_text(s.run.start));
    for (const slot_stretch &stretch : slot_stretches()) {
        // The pulse divisor may stay without a value, because pulse_divisor falls back to dt.
        if (stretch.role != slot_role::input || stretch.first == pulse_divisor_slot) continue;
        for (int e = 0; e < stretch.width; ++e)
            if (!s.given.test(static_cast<size_t>(stretch.first + e)))
                throw input_error("the scenario gives input " + std::to_string(stretch.first) + "[" +
                                  std::to_string(e) + "] no value");
    }
    // Checks the table of each element, including those that no layer replaced. parse_state looks
    // for the word "lookup" at the start of this message.
    for (size_t e = 0; e < s.lookups.size(); ++e)
        if (const std::string problem = table_problem(s.lookups[e]); !problem.empty())
            throw input_error("lookup table of element " + std::to_string(e) + ": " + problem);
}

double pulse_divisor(const scenario &s) {
    // Looked up at each call rather than stored, so the fallback follows a later change of dt:
    // with dt = 0.25 and no value given, the result is 0.25.
    return s.given.test(pulse_divisor_slot) ? s.inputs[pulse_divisor_slot] : s.run.dt;
}

// Without a label, element 2 of block 9 is "V9[2]"; with the label "stock" it is "stock[2]". A
// negative element gives the name of the whole block.
std::string column_name(const scenario &s, int block, int element) {
    const auto label = s.labels.find(block);
    std::string out = label != s.labels.end() ? label->second : std::string("V").append(std::to_string(block));
    if (element >= 0) (out += '[').append(std::to_string(element)) += ']';
    return out;
}

}  // namespace simhost
