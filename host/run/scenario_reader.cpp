/*
 * Reads a document into a scenario through scenario_node alone, so that the rules do not depend on
 * the document's language. read_scenario copies the scenario, walks the top-level keys and passes
 * each section to its apply function, which checks the values and writes them to the copy. Small
 * helpers test a node's type before its value is taken and report faults at the value or key
 * concerned. The apply function for inputs also records the slots it was given, and the series
 * file is read last because it is checked against that record. The caller's scenario is replaced
 * only at the end, so an error anywhere leaves it as it was.
 */
#include "run/scenario_reader.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <cmath>
#include <map>

#include "run/input_values.hpp"
#include "run/slot_map.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

using node_ptr = std::unique_ptr<scenario_node>;
using kind = scenario_node::kind;

double number_of(const scenario_node &node, const std::string &what) {
    // number() answers for both kinds, so 5 and 5.0 are equally good. The function needs no return
    // after fail(), which does not come back.
    if (node.type() == kind::number || node.type() == kind::integer) return node.number();
    node.fail(what + " must be a number, not " + node.type_name());
}

std::string text_of(const scenario_node &node, const std::string &what) {
    if (node.type() == kind::text) return node.text();
    node.fail(what + " must be a string, not " + node.type_name());
}

void expect_table(const scenario_node &node, const std::string &what) {
    // Callers run this before they ask for keys() or get(), which are defined only for tables.
    if (node.type() != kind::table) node.fail(what + " must be a table, not " + node.type_name());
}

void unknown_key(const scenario_node &table, std::string_view key, const std::string &where_in, const char *known) {
    // The key must be present in `table`, since its own place is looked up for the message.
    table.key_place(key)->fail("unknown key '" + std::string(key) + "' in " + where_in + " (known keys: " + known + ")");
}

namespace {

void expect_array(const scenario_node &node, const std::string &what) {
    if (node.type() != kind::array) node.fail(what + " must be an array, not " + node.type_name());
}

void apply_run(scenario &s, const scenario_node &run) {
    // Only the keys present are applied, so a setting that the document leaves out keeps the value
    // it had from the layer below.
    for (const std::string &name : run.keys()) {
        const node_ptr node = run.get(name);
        const std::string what = "[run] " + name;
        if (name == "start" || name == "stop" || name == "dt") {
            const double v = number_of(*node, what);
            // The place is passed in as the setting's origin and for the error text. within() lets
            // the document turn an input_error from the setter into its own kind of error at this
            // node.
            node->within([&] { set_run_number(s, name, v, node->where()); });
        } else if (name == "method") {
            const std::string method = text_of(*node, what);
            node->within([&] { s.run.method = parse_method(method, node->where()); });
        } else if (name == "every") {
            // The kind is tested directly and not through number_of, so 10.0 is refused instead of
            // being converted to 10.
            if (node->type() != kind::integer)
                node->fail("[run] every must be a whole number of steps, not " + std::string(node->type_name()));
            const int64_t every = node->integer();
            node->within([&] { check_every(every, node->where()); });
            s.run.every = every;
        } else {
            unknown_key(run, name, "[run]", "start, stop, dt, method, every");
        }
    }
}

// The value of an input slot, refused at its own place when the input
// cannot take it (NaN, most infinities).
double input_value_of(const scenario_node &node, int slot, const std::string &what) {
    const double v = number_of(node, what);
    if (const std::string problem = input_value_problem(slot, v, what); !problem.empty()) node.fail(problem);
    return v;
}

// A finite number, refused at its own place otherwise.
double finite_number_of(const scenario_node &node, const std::string &what) {
    const double v = number_of(node, what);
    // A document may be able to write nan and inf as numbers, as TOML can, so the type check alone
    // does not keep them out.
    if (!std::isfinite(v)) node.fail(what + " must be a finite number, not " + number_text(v));
    return v;
}

// The times of an input over time, each finite and after the one before.
std::vector<double> series_times(const scenario_node &times, const std::string &what) {
    expect_array(times, what + " time");
    // With an empty list refused here, a series has at least one time.
    if (times.size() == 0) times.fail(what + " time has no points");
    std::vector<double> out;
    for (size_t i = 0; i < times.size(); ++i) {
        const node_ptr item = times.item(i);
        const double t = finite_number_of(*item, what + " time[" + std::to_string(i) + "]");
        // Equal times are refused as well: 0, 5, 5 fails at time[2]. The message is placed at the
        // later of the two items.
        if (i > 0 && !(t > out.back()))
            item->fail(what + " time does not increase: time[" + std::to_string(i) + "] = " + number_text(t) +
                       " after time[" + std::to_string(i - 1) + "] = " + number_text(out.back()));
        out.push_back(t);
    }
    return out;
}

// An input over time: { time = [...], value = [...], interpolation = "linear" }.
// A block's values are one number per time for all elements, or an array
// of eight per time.
void apply_series_node(scenario &s, const input_ref &ref, const scenario_node &table, const std::string &what) {
    // Unknown keys are looked for first, so a misspelt "times" is named as such and not reported
    // as a missing time array.
    for (const std::string &key : table.keys())
        if (key != "time" && key != "value" && key != "interpolation")
            unknown_key(table, key, what, "time, value, interpolation");
    const node_ptr time_node = table.get("time");
    const node_ptr value_node = table.get("value");
    if (time_node == nullptr || value_node == nullptr) table.fail(what + " over time needs a time and a value array");
    input_series series;
    // Without the key, the mode stays as a new input_series has it.
    if (const node_ptr mode = table.get("interpolation")) {
        const std::string name = text_of(*mode, what + " interpolation");
        mode->within([&] { series.mode = parse_interpolation(name, mode->where()); });
    }
    series.time = series_times(*time_node, what);
    expect_array(*value_node, what + " value");
    // Values are matched to times by index, so the outer array needs one item per time even when
    // the items are arrays themselves.
    if (value_node->size() != series.time.size())
        value_node->fail(what + " has " + counted(series.time.size(), "time") + " but " +
                         counted(value_node->size(), "value"));
    // A single element counts as width 1, just like a scalar. The stretch exists because
    // parse_input_ref accepted the slot before this call.
    const int width = ref.element >= 0 ? 1 : stretch_of(ref.slot)->width;
    std::vector<std::vector<double>> rows;
    for (size_t i = 0; i < value_node->size(); ++i) {
        const node_ptr v = value_node->item(i);
        const std::string item = what + " value[" + std::to_string(i) + "]";
        std::vector<double> &row = rows.emplace_back();
        // The choice is made for each time, so rows of one number and rows of eight may be mixed:
        // for a block, value = [1, [1, 2, 3, 4, 5, 6, 7, 8]] gives a row of length 1 and a row of
        // length 8. With width 1 an array falls to the other branch, where the number check
        // refuses it.
        if (v->type() == kind::array && width > 1) {
            if (v->size() != static_cast<size_t>(width))
                v->fail(item + " takes one number for all eight elements or an array of 8, not " +
                        counted(v->size(), "value"));
            for (int e = 0; e < width; ++e)
                row.push_back(finite_number_of(*v->item(static_cast<size_t>(e)), item + "[" + std::to_string(e) + "]"));
        } else {
            row.push_back(finite_number_of(*v, item));
        }
    }
    // element_series turns the rows, which run by time, into one series per element, the form that
    // set_element_series stores.
    set_element_series(s, ref, element_series(series, rows, width));
}

using slot_set = std::bitset<SIM_VAR_SLOTS>;

// `named` collects the slots given in this document, whatever form their value takes.
// apply_series_file later refuses a column that touches one of them.
void apply_inputs(scenario &s, const scenario_node &inputs, slot_set &named) {
    for (const std::string &key : inputs.keys()) {
        input_ref ref;
        try {
            // parse_input_ref sees only the key's text and cannot name a place, so its error is
            // reported again at the key, with the section in front.
            ref = parse_input_ref(key);
        } catch (const input_error &e) {
            inputs.key_place(key)->fail(std::string("[inputs] ") + e.what());
        }
        const node_ptr node = inputs.get(key);
        const std::string what = "input " + ref_name(ref);
        const slot_stretch *stretch = stretch_of(ref.slot);
        // A whole block marks each of its elements' slots and a single element marks one, so that
        // overlaps can be found slot by slot.
        for (auto [slot, end] = slots_of(ref); slot < end; ++slot) named.set(static_cast<size_t>(slot));
        if (node->type() == kind::table) {
            apply_series_node(s, ref, *node, what);
        } else if (node->type() == kind::array) {
            // Only a whole block can take an array. A scalar has width 1, and a key such as 282[3]
            // has already picked its element.
            if (ref.element >= 0 || stretch->width == 1) node->fail(what + " takes one number, not an array");
            if (node->size() != static_cast<size_t>(SIM_ELEMENTS))
                node->fail(what + " takes one number for all eight elements or an array of 8, not " +
                           counted(node->size(), "value"));
            // Position in the array is the element's number: the fourth item under key 282 goes to
            // 282[3]. Each item is checked on its own, so a bad one is reported at its own place.
            for (int e = 0; e < SIM_ELEMENTS; ++e)
                set_input(s, {ref.slot, e},
                          input_value_of(*node->item(static_cast<size_t>(e)), ref.slot, what + "[" + std::to_string(e) + "]"));
        } else {
            // For a block named without an element, `ref` still has element -1, so the one number
            // goes to all eight.
            set_input(s, ref, input_value_of(*node, ref.slot, what));
        }
    }
}

std::vector<double> numbers_of(const scenario_node &node, const std::string &what) {
    // Only the type of each item is checked here. What the numbers must satisfy together is left
    // to table_problem, which table_from calls on the finished pair.
    if (node.type() != kind::array) node.fail(what + " must be an array of numbers, not " + node.type_name());
    std::vector<double> out;
    out.reserve(node.size());
    for (size_t i = 0; i < node.size(); ++i) out.push_back(number_of(*node.item(i), what + "[" + std::to_string(i) + "]"));
    return out;
}

// The table of x and y in `table`, checked before it is used.
lookup_table table_from(const scenario_node &table, const std::string &what) {
    const node_ptr x = table.get("x"), y = table.get("y");
    // A table is replaced as a whole: an x array alone is refused instead of being paired with the
    // y of an earlier layer.
    if (x == nullptr || y == nullptr) table.fail(what + " needs both an x and a y array");
    lookup_table out{numbers_of(*x, what + " x"), numbers_of(*y, what + " y")};
    // table_problem judges x and y together, so its message is placed at the x array, whichever of
    // the two is at fault.
    const std::string problem = table_problem(out);
    if (!problem.empty()) x->fail(what + ": " + problem);
    return out;
}

void apply_lookups(scenario &s, const scenario_node &lookups) {
    // x and y directly in [lookups] give the table of every element; a
    // subtable [lookups.E] the table of element E alone, applied after.
    std::array<node_ptr, SIM_ELEMENTS> own{};
    for (const std::string &name : lookups.keys()) {
        if (name == "x" || name == "y") continue;
        int e = -1;
        // The whole name must be digits of an element: "3a" fails because parsing stops before its
        // end, and "8" and "-1" fail the range test.
        const auto r = std::from_chars(name.data(), name.data() + name.size(), e);
        if (r.ec != std::errc() || r.ptr != name.data() + name.size() || e < 0 || e >= SIM_ELEMENTS)
            unknown_key(lookups, name, "[lookups]", "x, y, or an element 0 to 7 as a subtable [lookups.E]");
        const std::string what = "[lookups." + name + "]";
        node_ptr t = lookups.get(name);
        expect_table(*t, what);
        for (const std::string &inner : t->keys())
            if (inner != "x" && inner != "y") unknown_key(*t, inner, what, "x, y");
        // Subtables are only set aside in this loop. Applied at once, one that came before x or y
        // in the document would be overwritten by the common table.
        own[static_cast<size_t>(e)] = std::move(t);
    }
    // Either array alone is enough to enter, and table_from then demands the other.
    if (lookups.get("x") != nullptr || lookups.get("y") != nullptr) {
        const lookup_table table = table_from(lookups, "[lookups]");
        for (auto &t : s.lookups) t = table;
    }
    // Elements without a subtable keep the common table, or the one they had before if the
    // document gives none. With x, y and [lookups.3], seven elements share a table and element 3
    // has its own.
    for (size_t e = 0; e < own.size(); ++e)
        if (own[e] != nullptr) s.lookups[e] = table_from(*own[e], "[lookups." + std::to_string(e) + "]");
}

// Why `text` cannot name a column or an element, or empty when it can: it
// names CSV columns, so no commas, quotes, brackets or control characters.
std::string name_problem(std::string_view text) {
    // The result is the end of a sentence that the caller begins with the key's name, as in
    // "[labels] 49 is empty".
    if (text.empty()) return "is empty";
    // The cast to unsigned char matters for UTF-8 text: where char is signed, the bytes of an
    // accented letter are negative and would count as control characters.
    for (const char c : text)
        if (c == ',' || c == '"' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20)
            return "may not hold commas, quotes, brackets or control characters (it names CSV columns)";
    return "";
}

// A label that would read as another column: "time", or a block's own
// name V<number>, or a number.
bool reads_as_other_column(std::string_view label) {
    if (label == "time") return true;
    // One leading V is dropped and the rest must be digits: "49" and "V49" are refused, while "V"
    // alone and "V49a" are allowed.
    std::string_view digits = label;
    if (!digits.empty() && digits.front() == 'V') digits.remove_prefix(1);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void apply_element_names(scenario &s, const scenario_node &node) {
    // The type is tested first, because size() may be asked only of an array. All eight names must
    // be given, so a layer cannot rename just one element.
    if (node.type() != kind::array || node.size() != static_cast<size_t>(SIM_ELEMENTS))
        node.fail("[labels] elements must be an array of 8 names, one per element");
    std::array<std::string, SIM_ELEMENTS> names;
    for (size_t e = 0; e < names.size(); ++e) {
        const node_ptr item = node.item(e);
        names[e] = text_of(*item, "[labels] elements[" + std::to_string(e) + "]");
        if (const std::string why = name_problem(names[e]); !why.empty())
            item->fail("[labels] elements[" + std::to_string(e) + "] " + why);
        // "49[3]" names element 3 by its position; a name that reads as a
        // number would make it mean two elements.
        if (std::all_of(names[e].begin(), names[e].end(), [](char c) { return c >= '0' && c <= '9'; }))
            item->fail("[labels] elements[" + std::to_string(e) + "] '" + names[e] +
                       "' would read as an element's position (as in 49[3]); give a name that is not a number");
        // Comparing with the earlier names alone covers every pair once and puts the message at
        // the second of two equal names.
        for (size_t other = 0; other < e; ++other)
            if (names[other] == names[e])
                item->fail("[labels] elements[" + std::to_string(e) + "] '" + names[e] + "' names element " +
                           std::to_string(other) + " too");
    }
    s.element_names = names;
}

// A block named by a key of [labels] or [units] (`table`), refused at the
// key's place when it names no block that may be a column.
// `refusal` says what the key is not ("is not a block number (or elements)").
int block_of_key(const scenario_node &table, const std::string &name, const std::string &section, const char *refusal) {
    int block = -1;
    // Text after the digits is refused here, so "49x" is not taken for block 49. A number read in
    // full must still pass column_refusal, which decides whether the block may be a column.
    const auto r = std::from_chars(name.data(), name.data() + name.size(), block);
    if (r.ec != std::errc() || r.ptr != name.data() + name.size())
        table.key_place(name)->fail(section + " key '" + name + "' " + refusal);
    if (const std::string why = column_refusal(block); !why.empty()) table.key_place(name)->fail(section + " " + why);
    return block;
}

void apply_labels(scenario &s, const scenario_node &labels) {
    // Needed because keys that differ as text can mean one block: "49" and "049" both parse to 49,
    // and without this the later one would silently replace the first.
    std::map<int, std::string> keys;  // block -> the key that named it here
    for (const std::string &name : labels.keys()) {
        const node_ptr node = labels.get(name);
        if (name == "elements") {
            apply_element_names(s, *node);
            continue;
        }
        const int block = block_of_key(labels, name, "[labels]", "is not a block number (or elements)");
        if (const auto [at, fresh] = keys.emplace(block, name); !fresh)
            labels.key_place(name)->fail("[labels] keys " + at->second + " and " + name + " both name block " +
                                         std::to_string(block));
        const std::string label = text_of(*node, "[labels] " + name);
        if (const std::string why = name_problem(label); !why.empty()) node->fail("[labels] " + name + " " + why);
        if (reads_as_other_column(label))
            node->fail("[labels] " + name + " = \"" + label + "\" would read as another column (time, or a block's number)");
        // s.labels also holds the labels of earlier layers and those set so far by this loop, so a
        // clash with either is found. The block's own entry is skipped, which lets a later layer
        // state the same label again.
        for (const auto &[other, other_label] : s.labels)
            if (other != block && other_label == label)
                node->fail("[labels] " + name + " = \"" + label + "\" names block " + std::to_string(other) + " too");
        s.labels[block] = label;
    }
}

// [units]: a block's unit, for its axis labels, or (time) the clock's.
void apply_units(scenario &s, const scenario_node &units) {
    for (const std::string &name : units.keys()) {
        const bool time = name == "time";
        // "time" must not reach block_of_key, which would refuse it as no number. The -1 is never
        // used as a key, since the same flag picks the target below.
        const int block = time ? -1 : block_of_key(units, name, "[units]", "is neither a block number nor time");
        const node_ptr node = units.get(name);
        const std::string unit = text_of(*node, "[units] " + name);
        if (unit.empty()) node->fail("[units] " + name + " is empty");
        // Looser than the rule for names: commas, quotes and brackets are allowed in a unit.
        for (const char c : unit)
            if (static_cast<unsigned char>(c) < 0x20) node->fail("[units] " + name + " may not hold control characters");
        if (time) s.time_unit = unit;
        else s.units[block] = unit;
    }
}

// [series]: a CSV file of inputs over time, read relative to the
// scenario's folder. An input may not be given both here and in [inputs].
void apply_series_file(scenario &s, const scenario_node &table, const std::filesystem::path &folder,
                       const slot_set &named_in_inputs) {
    for (const std::string &key : table.keys())
        if (key != "file" && key != "interpolation") unknown_key(table, key, "[series]", "file, interpolation");
    const node_ptr file = table.get("file");
    if (file == nullptr) table.fail("[series] needs a file, the CSV of the inputs over time");
    // Step is used when the section names no interpolation. The one mode holds for every column of
    // the file.
    interpolation mode = interpolation::step;
    if (const node_ptr m = table.get("interpolation")) {
        const std::string name = text_of(*m, "[series] interpolation");
        m->within([&] { mode = parse_interpolation(name, m->where()); });
    }
    const std::filesystem::path name = text_of(*file, "[series] file");
    if (name.empty()) file->fail("[series] file is empty");
    // An absolute name is used as it stands. With an empty folder the join leaves the name as it
    // was.
    const std::filesystem::path path = name.is_absolute() ? name : folder / name;
    // The overloads that take an error code return false on a file system error instead of
    // throwing, so such a path is refused below with a message at the file key.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        file->fail("[series] file " + path.string() +
                   (std::filesystem::exists(path, ec) ? " is not a file" : ": no such file"));
    // Faults in the file itself name its line and column.
    const series_table columns = read_series_csv(path, mode);
    s.series_files.push_back(path);
    slot_set named;
    for (size_t c = 0; c < columns.names.size(); ++c) {
        // A column heading is no node of the document, so its place is put together here from the
        // CSV's path, header line and column, and errors about it are thrown as input_error
        // directly.
        const std::string at =
            path.string() + ":" + std::to_string(columns.header_line) + ":" + std::to_string(columns.name_columns[c]);
        input_ref ref;
        try {
            ref = parse_input_ref(columns.names[c]);
        } catch (const input_error &e) {
            throw input_error(at + ": " + e.what());
        }
        // The test goes by slot and not by name, so columns 282 and 282[3] clash although their
        // headings differ. All slots of a column are tested before its series is stored.
        for (auto [slot, end] = slots_of(ref); slot < end; ++slot) {
            if (named.test(static_cast<size_t>(slot)))
                throw input_error(at + ": input " + ref_name(ref) + " is given twice in the series file");
            // This holds only what the present document gave in [inputs], so a series file may
            // still replace an input set by an earlier layer.
            if (named_in_inputs.test(static_cast<size_t>(slot)))
                throw input_error(at + ": input " + ref_name(ref) + " is given in [inputs] too; give it in one place");
            named.set(static_cast<size_t>(slot));
        }
        set_series(s, ref, columns.columns[c]);
    }
}

}  // namespace

void read_scenario(scenario &s, const scenario_node &doc, const scenario_grammar &grammar) {
    expect_table(doc, "the scenario");
    scenario next = s;
    slot_set named_in_inputs;
    node_ptr series_file;
    for (const std::string &name : doc.keys()) {
        // Not const, because the [series] node is moved out to be used after the loop.
        node_ptr node = doc.get(name);
        if (name == "title") {
            next.title = text_of(*node, "title");
            next.title_origin = node->where();
            continue;
        }
        const std::string section = "[" + name + "]";
        // The run and inputs sections are part of every grammar, the other four only of a whole
        // scenario. In a smaller grammar those four names fall through to the last branch, where
        // they are unknown unless the caller lists them in `others`.
        const bool part = name == "run" || name == "inputs" ||
                          (grammar.whole && (name == "series" || name == "lookups" || name == "labels" || name == "units"));
        // The apply functions rely on this check when they ask for keys. A key that belongs to the
        // caller is passed over without a look at its type.
        if (part) expect_table(*node, section);
        if (name == "run") apply_run(next, *node);
        else if (name == "inputs") apply_inputs(next, *node, named_in_inputs);
        else if (part && name == "series") series_file = std::move(node);
        else if (part && name == "lookups") apply_lookups(next, *node);
        else if (part && name == "labels") apply_labels(next, *node);
        else if (part && name == "units") apply_units(next, *node);
        else if (std::find(grammar.others.begin(), grammar.others.end(), name) == grammar.others.end())
            unknown_key(doc, name, "the scenario",
                        grammar.whole ? "title, [run], [inputs], [series], [lookups], [labels], [units]"
                                      : "title, run, inputs");
    }
    // Waits for the loop to end because [series] may come before [inputs] in the document, when
    // the record of named slots would still be incomplete.
    if (series_file != nullptr) apply_series_file(next, *series_file, grammar.folder, named_in_inputs);
    s = std::move(next);
}

}  // namespace simhost
