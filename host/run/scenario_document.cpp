// The scenario files' reader: a TOML document laid over a scenario, each
// fault named at its file, line and column.
#include "run/scenario_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <toml++/toml.h>

#include "run/input_file.hpp"
#include "system/input_text.hpp"
#include "run/input_values.hpp"
#include "run/slot_map.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simhost {

namespace {

std::string where(const toml::source_region &region) {
    std::string out = region.path ? *region.path : std::string("scenario");
    if (region.begin.line != 0)
        (out += ':').append(std::to_string(region.begin.line)).append(":").append(std::to_string(region.begin.column));
    return out;
}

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
    if (const auto *i = node.as_integer()) return static_cast<double>(i->get());
    fail_at(node.source(), what + " must be a number, not " + type_name(node));
}

std::string text_of(const toml::node &node, const std::string &what) {
    if (const auto *s = node.as_string()) return s->get();
    fail_at(node.source(), what + " must be a string, not " + type_name(node));
}

const toml::table &table_of(const toml::node &node, const std::string &what) {
    if (const auto *t = node.as_table()) return *t;
    fail_at(node.source(), what + " must be a table, not " + type_name(node));
}

[[noreturn]] void unknown_key(const toml::key &key, const std::string &table, const char *known) {
    fail_at(key.source(), "unknown key '" + std::string(key.str()) + "' in " + table + " (known keys: " + known + ")");
}

void apply_run(scenario &s, const toml::table &run) {
    for (auto &&[key, node] : run) {
        const std::string name(key.str());
        const std::string what = "[run] " + name;
        if (name == "start" || name == "stop" || name == "dt") {
            set_run_number(s, name, number_of(node, what), where(node.source()));
        } else if (name == "method") {
            s.run.method = parse_method(text_of(node, what), where(node.source()));
        } else if (name == "every") {
            const auto *i = node.as_integer();
            if (i == nullptr) fail_at(node.source(), "[run] every must be a whole number of steps, not " + std::string(type_name(node)));
            check_every(i->get(), where(node.source()));
            s.run.every = i->get();
        } else {
            unknown_key(key, "[run]", "start, stop, dt, method, every");
        }
    }
}

// The value of an input slot, refused at its own place when the input
// cannot take it (NaN, most infinities).
double input_value_of(const toml::node &node, int slot, const std::string &what) {
    const double v = number_of(node, what);
    if (const std::string problem = input_value_problem(slot, v, what); !problem.empty()) fail_at(node.source(), problem);
    return v;
}

// A finite number, refused at its own place otherwise.
double finite_number_of(const toml::node &node, const std::string &what) {
    const double v = number_of(node, what);
    if (!std::isfinite(v)) fail_at(node.source(), what + " must be a finite number, not " + number_text(v));
    return v;
}

const toml::array &array_of(const toml::node &node, const std::string &what) {
    if (const auto *a = node.as_array()) return *a;
    fail_at(node.source(), what + " must be an array, not " + type_name(node));
}

// An input over time: { time = [...], value = [...], interpolation = "linear" }.
// A block's values are one number per time for all elements, or an array
// of eight per time.
void apply_series_node(scenario &s, const input_ref &ref, const toml::table &table, const std::string &what) {
    for (auto &&[key, node] : table)
        if (key.str() != "time" && key.str() != "value" && key.str() != "interpolation")
            unknown_key(key, what, "time, value, interpolation");
    const toml::node *time_node = table.get("time");
    const toml::node *value_node = table.get("value");
    if (time_node == nullptr || value_node == nullptr)
        fail_at(table.source(), what + " over time needs a time and a value array");
    input_series series;
    if (const toml::node *mode = table.get("interpolation"))
        series.mode = parse_interpolation(text_of(*mode, what + " interpolation"), where(mode->source()));
    const toml::array &times = array_of(*time_node, what + " time");
    if (times.empty()) fail_at(time_node->source(), what + " time has no points");
    for (size_t i = 0; i < times.size(); ++i) {
        const double t = finite_number_of(*times.get(i), what + " time[" + std::to_string(i) + "]");
        if (i > 0 && !(t > series.time.back()))
            fail_at(times.get(i)->source(), what + " time does not increase: time[" + std::to_string(i) + "] = " +
                                                number_text(t) + " after time[" + std::to_string(i - 1) +
                                                "] = " + number_text(series.time.back()));
        series.time.push_back(t);
    }
    const toml::array &values = array_of(*value_node, what + " value");
    if (values.size() != times.size())
        fail_at(value_node->source(), what + " has " + counted(times.size(), "time") + " but " +
                                          counted(values.size(), "value"));
    const int width = ref.element >= 0 ? 1 : stretch_of(ref.slot)->width;
    std::vector<std::vector<double>> rows;
    for (size_t i = 0; i < values.size(); ++i) {
        const toml::node &v = *values.get(i);
        const std::string item = what + " value[" + std::to_string(i) + "]";
        std::vector<double> &row = rows.emplace_back();
        if (const auto *array = v.as_array(); array != nullptr && width > 1) {
            if (array->size() != static_cast<size_t>(width))
                fail_at(v.source(), item + " takes one number for all eight elements or an array of 8, not " +
                                        counted(array->size(), "value"));
            for (int e = 0; e < width; ++e)
                row.push_back(finite_number_of(*array->get(static_cast<size_t>(e)), item + "[" + std::to_string(e) + "]"));
        } else {
            row.push_back(finite_number_of(v, item));
        }
    }
    set_element_series(s, ref, element_series(series, rows, width));
}

using slot_set = std::bitset<SIM_VAR_SLOTS>;

void apply_inputs(scenario &s, const toml::table &inputs, slot_set &named) {
    for (auto &&[key, node] : inputs) {
        input_ref ref;
        try {
            ref = parse_input_ref(key.str());
        } catch (const input_error &e) {
            fail_at(key.source(), std::string("[inputs] ") + e.what());
        }
        const std::string what = "input " + ref_name(ref);
        const slot_stretch *stretch = stretch_of(ref.slot);
        for (auto [slot, end] = slots_of(ref); slot < end; ++slot) named.set(static_cast<size_t>(slot));
        if (const auto *series = node.as_table()) {
            apply_series_node(s, ref, *series, what);
        } else if (const auto *array = node.as_array()) {
            if (ref.element >= 0 || stretch->width == 1)
                fail_at(node.source(), what + " takes one number, not an array");
            if (array->size() != static_cast<size_t>(SIM_ELEMENTS))
                fail_at(node.source(), what + " takes one number for all eight elements or an array of 8, not " +
                                           counted(array->size(), "value"));
            for (int e = 0; e < SIM_ELEMENTS; ++e)
                set_input(s, {ref.slot, e},
                          input_value_of(*array->get(static_cast<size_t>(e)), ref.slot, what + "[" + std::to_string(e) + "]"));
        } else {
            set_input(s, ref, input_value_of(node, ref.slot, what));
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
    if (x == nullptr || y == nullptr) fail_at(region, what + " needs both an x and a y array");
    lookup_table table{numbers_of(*x, what + " x"), numbers_of(*y, what + " y")};
    const std::string problem = table_problem(table);
    if (!problem.empty()) fail_at(x->source(), what + ": " + problem);
    return table;
}

void apply_lookups(scenario &s, const toml::table &lookups) {
    // x and y directly in [lookups] give the table of every element; a
    // subtable [lookups.E] the table of element E alone, applied after.
    std::array<const toml::table *, SIM_ELEMENTS> own{};
    for (auto &&[key, node] : lookups) {
        const std::string_view name = key.str();
        if (name == "x" || name == "y") continue;
        int e = -1;
        const auto r = std::from_chars(name.data(), name.data() + name.size(), e);
        if (r.ec != std::errc() || r.ptr != name.data() + name.size() || e < 0 || e >= SIM_ELEMENTS)
            unknown_key(key, "[lookups]", "x, y, or an element 0 to 7 as a subtable [lookups.E]");
        const std::string what = "[lookups." + std::string(name) + "]";
        const toml::table &t = table_of(node, what);
        for (auto &&[inner, value] : t)
            if (inner.str() != "x" && inner.str() != "y") unknown_key(inner, what, "x, y");
        own[static_cast<size_t>(e)] = &t;
    }
    if (lookups.contains("x") || lookups.contains("y")) {
        const lookup_table table = table_from(lookups.get("x"), lookups.get("y"), lookups.source(), "[lookups]");
        for (auto &t : s.lookups) t = table;
    }
    for (size_t e = 0; e < own.size(); ++e)
        if (own[e] != nullptr)
            s.lookups[e] = table_from(own[e]->get("x"), own[e]->get("y"), own[e]->source(),
                                      "[lookups." + std::to_string(e) + "]");
}

// Why `text` cannot name a column or an element, or empty when it can: it
// names CSV columns, so no commas, quotes, brackets or control characters.
std::string name_problem(std::string_view text) {
    if (text.empty()) return "is empty";
    for (const char c : text)
        if (c == ',' || c == '"' || c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20)
            return "may not hold commas, quotes, brackets or control characters (it names CSV columns)";
    return "";
}

// A label that would read as another column: "time", or a block's own
// name V<number>, or a number.
bool reads_as_other_column(std::string_view label) {
    if (label == "time") return true;
    std::string_view digits = label;
    if (!digits.empty() && digits.front() == 'V') digits.remove_prefix(1);
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void apply_labels(scenario &s, const toml::table &labels) {
    std::map<int, std::string> keys;  // block -> the key that named it here
    for (auto &&[key, node] : labels) {
        const std::string_view name = key.str();
        if (name == "elements") {
            const auto *array = node.as_array();
            if (array == nullptr || array->size() != static_cast<size_t>(SIM_ELEMENTS))
                fail_at(node.source(), "[labels] elements must be an array of 8 names, one per element");
            std::array<std::string, SIM_ELEMENTS> names;
            for (size_t e = 0; e < names.size(); ++e) {
                const toml::node &item = *array->get(e);
                names[e] = text_of(item, "[labels] elements[" + std::to_string(e) + "]");
                if (const std::string why = name_problem(names[e]); !why.empty())
                    fail_at(item.source(), "[labels] elements[" + std::to_string(e) + "] " + why);
                // "49[3]" names element 3 by its position; a name that
                // reads as a number would make it mean two elements.
                if (std::all_of(names[e].begin(), names[e].end(), [](char c) { return c >= '0' && c <= '9'; }))
                    fail_at(item.source(), "[labels] elements[" + std::to_string(e) + "] '" + names[e] +
                                               "' would read as an element's position (as in 49[3]); give a name "
                                               "that is not a number");
                for (size_t other = 0; other < e; ++other)
                    if (names[other] == names[e])
                        fail_at(item.source(), "[labels] elements[" + std::to_string(e) + "] '" + names[e] +
                                                   "' names element " + std::to_string(other) + " too");
            }
            s.element_names = names;
            continue;
        }
        int block = -1;
        const auto r = std::from_chars(name.data(), name.data() + name.size(), block);
        if (r.ec != std::errc() || r.ptr != name.data() + name.size())
            fail_at(key.source(), "[labels] key '" + std::string(name) + "' is not a block number (or elements)");
        if (const std::string why = column_refusal(block); !why.empty()) fail_at(key.source(), "[labels] " + why);
        if (const auto [at, fresh] = keys.emplace(block, std::string(name)); !fresh)
            fail_at(key.source(), "[labels] keys " + at->second + " and " + std::string(name) + " both name block " +
                                      std::to_string(block));
        const std::string label = text_of(node, "[labels] " + std::string(name));
        if (const std::string why = name_problem(label); !why.empty())
            fail_at(node.source(), "[labels] " + std::string(name) + " " + why);
        if (reads_as_other_column(label))
            fail_at(node.source(), "[labels] " + std::string(name) + " = \"" + label +
                                       "\" would read as another column (time, or a block's number)");
        for (const auto &[other, other_label] : s.labels)
            if (other != block && other_label == label)
                fail_at(node.source(), "[labels] " + std::string(name) + " = \"" + label + "\" names block " +
                                           std::to_string(other) + " too");
        s.labels[block] = label;
    }
}

void apply_units(scenario &s, const toml::table &units) {
    for (auto &&[key, node] : units) {
        const std::string_view name = key.str();
        int block = -1;
        const auto r = std::from_chars(name.data(), name.data() + name.size(), block);
        const bool time = name == "time";
        if (!time && (r.ec != std::errc() || r.ptr != name.data() + name.size()))
            fail_at(key.source(), "[units] key '" + std::string(name) + "' is neither a block number nor time");
        if (!time)
            if (const std::string why = column_refusal(block); !why.empty()) fail_at(key.source(), "[units] " + why);
        const std::string unit = text_of(node, "[units] " + std::string(name));
        if (unit.empty()) fail_at(node.source(), "[units] " + std::string(name) + " is empty");
        for (const char c : unit)
            if (static_cast<unsigned char>(c) < 0x20) fail_at(node.source(), "[units] " + std::string(name) + " may not hold control characters");
        if (time) s.time_unit = unit;
        else s.units[block] = unit;
    }
}

// [series]: a CSV file of inputs over time, read relative to the
// scenario's folder. An input may not be given both here and in [inputs].
void apply_series_file(scenario &s, const toml::table &table, const std::filesystem::path &folder,
                       const slot_set &named_in_inputs) {
    for (auto &&[key, node] : table)
        if (key.str() != "file" && key.str() != "interpolation") unknown_key(key, "[series]", "file, interpolation");
    const toml::node *file = table.get("file");
    if (file == nullptr) fail_at(table.source(), "[series] needs a file, the CSV of the inputs over time");
    interpolation mode = interpolation::step;
    if (const toml::node *m = table.get("interpolation"))
        mode = parse_interpolation(text_of(*m, "[series] interpolation"), where(m->source()));
    const std::filesystem::path name = text_of(*file, "[series] file");
    if (name.empty()) fail_at(file->source(), "[series] file is empty");
    const std::filesystem::path path = name.is_absolute() ? name : folder / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        fail_at(file->source(), "[series] file " + path.string() +
                                    (std::filesystem::exists(path, ec) ? " is not a file" : ": no such file"));
    // Faults in the file itself name its line and column.
    const series_table columns = read_series_csv(path, mode);
    s.series_files.push_back(path);
    slot_set named;
    for (size_t c = 0; c < columns.names.size(); ++c) {
        const std::string at =
            path.string() + ":" + std::to_string(columns.header_line) + ":" + std::to_string(columns.name_columns[c]);
        input_ref ref;
        try {
            ref = parse_input_ref(columns.names[c]);
        } catch (const input_error &e) {
            throw input_error(at + ": " + e.what());
        }
        for (auto [slot, end] = slots_of(ref); slot < end; ++slot) {
            if (named.test(static_cast<size_t>(slot)))
                throw input_error(at + ": input " + ref_name(ref) + " is given twice in the series file");
            if (named_in_inputs.test(static_cast<size_t>(slot)))
                throw input_error(at + ": input " + ref_name(ref) + " is given in [inputs] too; give it in one place");
            named.set(static_cast<size_t>(slot));
        }
        set_series(s, ref, columns.columns[c]);
    }
}

}  // namespace

namespace scenario_document {

std::string where(const toml::source_region &region) { return simhost::where(region); }
void fail_at(const toml::source_region &region, const std::string &what) { simhost::fail_at(region, what); }
double number_of(const toml::node &node, const std::string &what) { return simhost::number_of(node, what); }
std::string text_of(const toml::node &node, const std::string &what) { return simhost::text_of(node, what); }
const toml::table &table_of(const toml::node &node, const std::string &what) { return simhost::table_of(node, what); }
void unknown_key(const toml::key &key, const std::string &table, const char *known) {
    simhost::unknown_key(key, table, known);
}

toml::table parse(std::string_view text, const std::string &source) {
    text = without_byte_order_mark(text);
    check_toml_limits(text, source);
    try {
        return toml::parse(text, source);
    } catch (const toml::parse_error &e) {
        simhost::fail_at(e.source(), std::string(e.description()));
    }
}

void overlay(scenario &s, const toml::table &doc, const std::string &source,
             std::initializer_list<std::string_view> others) {
    // Every part is checked before the scenario changes: a bad file leaves
    // `s` as it was.
    scenario next = s;
    slot_set named_in_inputs;
    const toml::table *series_file = nullptr;
    for (auto &&[key, node] : doc) {
        const std::string_view name = key.str();
        if (name == "title") {
            next.title = text_of(node, "title");
            next.title_origin = where(node.source());
        }
        else if (name == "run") apply_run(next, table_of(node, "[run]"));
        else if (name == "inputs") apply_inputs(next, table_of(node, "[inputs]"), named_in_inputs);
        else if (name == "series") series_file = &table_of(node, "[series]");
        else if (name == "lookups") apply_lookups(next, table_of(node, "[lookups]"));
        else if (name == "labels") apply_labels(next, table_of(node, "[labels]"));
        else if (name == "units") apply_units(next, table_of(node, "[units]"));
        else if (std::find(others.begin(), others.end(), name) == others.end())
            unknown_key(key, "the scenario", "title, [run], [inputs], [series], [lookups], [labels], [units]");
    }
    if (series_file != nullptr)
        apply_series_file(next, *series_file, std::filesystem::path(source).parent_path(), named_in_inputs);
    s = std::move(next);
}

}  // namespace scenario_document

void overlay_text(scenario &s, std::string_view text, const std::string &source) {
    scenario_document::overlay(s, scenario_document::parse(text, source), source, {});
}

std::string read_scenario_file(const std::filesystem::path &path) { return read_input_file(path, "scenario file"); }

void overlay_file(scenario &s, const std::filesystem::path &path) { overlay_files(s, {path}); }

void overlay_file_text(scenario &s, std::string_view text, const std::filesystem::path &path) {
    overlay_layers(s, {{std::string(text), path}});
}

void overlay_files(scenario &s, const std::vector<std::filesystem::path> &paths) {
    std::vector<scenario_layer> layers;
    for (const std::filesystem::path &path : paths) layers.push_back({read_scenario_file(path), path});
    overlay_layers(s, layers);
}

void overlay_layers(scenario &s, const std::vector<scenario_layer> &layers) {
    scenario next = s;
    std::string names;
    bool titled = false;
    for (const scenario_layer &layer : layers) {
        // A file that gives no title leaves the title as it was.
        const std::string before = std::move(next.title);
        next.title.clear();
        overlay_text(next, layer.text, layer.path.string());
        if (next.title.empty()) next.title = before;
        else titled = true;
        names += (names.empty() ? "" : " + ") + layer.path.filename().string();
    }
    if (!titled && !layers.empty() && next.title_origin.empty()) {
        next.title = names;
        next.title_origin = layers.back().path.string();
    }
    s = std::move(next);
}

}  // namespace simhost
