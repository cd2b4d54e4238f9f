#include "run/scenario.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <toml++/toml.h>

#include "system/errors.hpp"
#include "system/input_text.hpp"
#include "run/input_values.hpp"
#include "run/time_grid.hpp"
#include "run/scenario_document.hpp"
#include "system/number_text.hpp"
#include "run/slot_map.hpp"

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

// The series of each element of an input `width` wide (1 for a scalar or
// one element) with the times and mode of `shape`, from rows that hold,
// per time, one value for every element or one per element.
std::vector<input_series> element_series(const input_series &shape, const std::vector<std::vector<double>> &rows,
                                         int width) {
    std::vector<input_series> elements(static_cast<size_t>(width), shape);
    for (const std::vector<double> &row : rows)
        for (size_t e = 0; e < elements.size(); ++e) elements[e].value.push_back(row.size() == 1 ? row.front() : row[e]);
    return elements;
}

// Gives the input its elements' series: one series for all of them when
// they are the same.
void set_element_series(scenario &s, const input_ref &ref, const std::vector<input_series> &elements) {
    if (std::all_of(elements.begin(), elements.end(), [&](const input_series &e) { return e == elements.front(); })) {
        set_series(s, ref, elements.front());
        return;
    }
    for (size_t e = 0; e < elements.size(); ++e) set_series(s, {ref.slot, static_cast<int>(e)}, elements[e]);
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

// The slots that an input names: every element of a block, or one.
std::pair<int, int> slots_of(const input_ref &ref) {
    const int width = stretch_of(ref.slot)->width;
    return ref.element >= 0 ? std::pair{ref.slot + ref.element, ref.slot + ref.element + 1}
                            : std::pair{ref.slot, ref.slot + width};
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
        if (r.ec != std::errc() || r.ptr != name.data() + name.size())
            fail_at(key.source(), "[units] key '" + std::string(name) + "' is not a block number");
        if (const std::string why = column_refusal(block); !why.empty()) fail_at(key.source(), "[units] " + why);
        const std::string unit = text_of(node, "[units] " + std::string(name));
        if (unit.empty()) fail_at(node.source(), "[units] " + std::string(name) + " is empty");
        for (const char c : unit)
            if (static_cast<unsigned char>(c) < 0x20) fail_at(node.source(), "[units] " + std::string(name) + " may not hold control characters");
        s.units[block] = unit;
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

void check_toml_limits(std::string_view text, const std::string &source) {
    if (text.size() > most_input_bytes)
        throw input_error(source + ": " + std::to_string(text.size()) + " bytes is more than a scenario may hold (" +
                          std::to_string(most_input_bytes >> 20) + " MiB)");
    // The parser descends once per part of a dotted key ("a.b.c = 1",
    // "[a.b.c]"): a key of tens of thousands of parts would exhaust the
    // stack. Parts are counted outside strings and comments, along runs of
    // keys (bare or quoted) joined by dots. The same scan refuses what the
    // parser itself would misread (characters beyond ASCII where TOML has
    // none).
    size_t line = 1, column = 1, chain_line = 1, chain_column = 1;
    int dots = 0;
    bool after_part = false;  // the chain's last token was a key, not a dot
    // Whether a key or a value is being read: the line (or inline table)
    // before and after its '=', and arrays, innermost last.
    enum reading { in_key, in_key_value, in_array };
    std::vector<reading> context{in_key};
    auto in_value = [&] { return context.back() != in_key; };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto advance = [&](size_t to) {
            for (; i < to && i < text.size(); ++i) {
                if (text[i] == '\n') ++line, column = 1;
                else ++column;
            }
            --i;
        };
        const bool bare = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == '+';
        // A quote opens a string only where one may begin; right after a
        // bare value ("1.", "true") the parser reads it, and what follows,
        // as part of that value.
        const char before = i > 0 ? text[i - 1] : '\n';
        const bool string_may_begin = before == ' ' || before == '\t' || before == '\n' || before == '\r' ||
                                      before == '=' || before == '[' || before == ',' || before == '{' ||
                                      (before == '.' && !in_value());
        if (c == '=') context.back() = in_key_value;
        else if (c == '\n' && context.size() == 1) context.back() = in_key;
        else if (c == '[' && in_value()) context.push_back(in_array);
        else if (c == '{' && in_value()) context.push_back(in_key);
        else if ((c == ']' || c == '}') && context.size() > 1) context.pop_back();
        else if (c == ',' && context.size() > 1 && context.back() != in_array) context.back() = in_key;
        if (in_value() && string_may_begin && ((c >= '0' && c <= '9') || c == '+' || c == '-')) {
            // A number, date or time: the parser reads it up to the next
            // space, line end, ']', '}', ',' or '#', whatever lies between
            // (quotes and braces too), testing each character for white
            // space. No value holds a character beyond ASCII; one there is
            // refused before the parser misreads it.
            size_t end = i;
            while (end < text.size() && std::string_view(" \t\n\v\f\r]},#").find(text[end]) == std::string_view::npos) ++end;
            for (size_t at = i; at < end; ++at)
                if (static_cast<unsigned char>(text[at]) >= 0x80) {
                    advance(at);
                    throw input_error(source + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                      ": a character beyond ASCII in a value (quote it)");
                }
            if (!after_part && dots == 0) chain_line = line, chain_column = column;
            advance(end);
            dots = 0, after_part = false;
        } else if ((c == '"' || c == '\'') && string_may_begin) {
            // A string, single or triple quoted, as one part of a key.
            const bool triple = text.substr(i, 3) == std::string(3, c);
            const std::string_view end = triple ? std::string_view(c == '"' ? "\"\"\"" : "'''") : std::string_view(&text[i], 1);
            size_t at = i + (triple ? 3 : 1);
            while (at < text.size() && text.substr(at, end.size()) != end) {
                if (c == '"' && text[at] == '\\') {
                    // The parser misreads a character beyond ASCII that
                    // follows a backslash (after a line-ending one's white
                    // space): refused here, where it is plainly an error.
                    size_t next = at + 1;
                    while (triple && next < text.size() && (text[next] == ' ' || text[next] == '\t' ||
                                                            text[next] == '\r' || text[next] == '\n'))
                        ++next;
                    if (next < text.size() && static_cast<unsigned char>(text[next]) >= 0x80) {
                        advance(next);
                        throw input_error(source + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                          ": a backslash escapes a character beyond ASCII (write it as \\uXXXX)");
                    }
                    at += 2;
                } else {
                    ++at;
                }
            }
            if (!after_part && dots == 0) chain_line = line, chain_column = column;
            advance(std::min(text.size(), at + end.size()));
            after_part = true;
        } else if (c == '#') {
            size_t at = text.find('\n', i);
            advance(at == std::string_view::npos ? text.size() : at);
            dots = 0, after_part = false;
        } else if (bare) {
            if (!after_part && dots == 0) chain_line = line, chain_column = column;
            after_part = true;
            ++column;
        } else if (c == '.' && after_part) {
            if (++dots > most_key_parts - 1)
                throw input_error(source + ":" + std::to_string(chain_line) + ":" + std::to_string(chain_column) +
                                  ": a dotted key of more than " + std::to_string(most_key_parts) +
                                  " parts (no scenario needs more than a few)");
            after_part = false;
            ++column;
        } else if (c == ' ' || c == '\t') {
            ++column;
        } else if (static_cast<unsigned char>(c) >= 0x80) {
            // TOML takes characters beyond ASCII only in strings and
            // comments, and its parser misreads some of them elsewhere.
            throw input_error(source + ":" + std::to_string(line) + ":" + std::to_string(column) +
                              ": a character beyond ASCII outside a string or a comment (quote it)");
        } else {
            dots = 0, after_part = false;
            if (c == '\n') ++line, column = 1;
            else ++column;
        }
    }
}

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

std::string read_input_file(const std::filesystem::path &path, const std::string &kind) {
    check_input_file(path, kind);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw input_error("cannot read the " + kind + " " + path.string() + ": it cannot be opened");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw input_error("cannot read the " + kind + " " + path.string());
    return text.str();
}

void check_input_file(const std::filesystem::path &path, const std::string &kind) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        const std::string what = "cannot read the " + kind + " " + path.string();
        if (!std::filesystem::exists(path, ec)) throw missing_input_file(what + ": no such file", path.string());
        throw input_error(what + ": it is not a file");
    }
    if (const uintmax_t size = std::filesystem::file_size(path, ec); !ec && size > most_input_bytes)
        throw input_error("cannot read the " + kind + " " + path.string() + ": its " + std::to_string(size) +
                          " bytes are more than an input file may hold (" + std::to_string(most_input_bytes >> 20) +
                          " MiB)");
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

double parse_number(std::string_view text, const std::string &what) {
    std::string_view t = text;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0.0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw input_error(what + ": '" + std::string(text) + "' is not a number");
    return v;
}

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
        if (r.ec != std::errc() || r.ptr == p + 1 || r.ptr == end || *r.ptr != ']' || ref.element < 0)
            throw input_error("'" + std::string(text) + "' has no valid element (write SLOT[ELEMENT], as 282[3])");
        p = r.ptr + 1;
    }
    if (p != end) throw input_error("'" + std::string(text) + "' is not a slot number (write SLOT or SLOT[ELEMENT], as 282 or 282[3])");
    if (const std::string why = input_refusal(ref.slot, ref.element); !why.empty()) throw input_error(why);
    return ref;
}

std::string ref_name(const input_ref &ref) {
    std::string out = std::to_string(ref.slot);
    if (ref.element >= 0) (out += '[').append(std::to_string(ref.element)) += ']';
    return out;
}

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

void set_series(scenario &s, const input_ref &ref, const input_series &series) {
    for (auto [slot, end] = slots_of(ref); slot < end; ++slot) {
        s.inputs[static_cast<size_t>(slot)] = series.value.front();
        s.given.set(static_cast<size_t>(slot));
        s.series.insert_or_assign(slot, series);
    }
}

scenario held_at(const scenario &s, double t) {
    scenario out = s;
    for (const auto &[slot, series] : s.series) {
        const slot_stretch *stretch = stretch_of(slot);
        set_input(out, {stretch->first, stretch->width == 1 ? -1 : slot - stretch->first}, series.value_at(t));
    }
    return out;
}

std::vector<double> step_change_times(const scenario &s, double from, double to) {
    std::vector<double> out;
    for (const auto &[slot, series] : s.series) {
        if (series.mode != interpolation::step) continue;
        for (size_t i = 1; i < series.time.size(); ++i)
            if (series.value[i] != series.value[i - 1] && series.time[i] >= from && series.time[i] <= to)
                out.push_back(series.time[i]);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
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
    const double value = parse_number(option.substr(eq + 1), what);
    if (const std::string problem = input_value_problem(ref.slot, value, "input " + ref_name(ref)); !problem.empty())
        throw input_error(what + ": " + problem);
    set_input(s, ref, value);
}

void apply_input(scenario &s, std::string_view name, const std::vector<double> &values, const std::string &what) {
    input_ref ref;
    try {
        ref = parse_input_ref(name);
    } catch (const input_error &e) {
        throw input_error(what + ": " + e.what());
    }
    const std::string input = "input " + ref_name(ref);
    for (const double v : values)
        if (const std::string problem = input_value_problem(ref.slot, v, input); !problem.empty())
            throw input_error(what + ": " + problem);
    if (values.size() == 1) {
        set_input(s, ref, values.front());
        return;
    }
    if (ref.element >= 0 || stretch_of(ref.slot)->width == 1)
        throw input_error(what + ": " + input + " takes one number, not " + counted(values.size(), "value"));
    if (values.size() != static_cast<size_t>(SIM_ELEMENTS))
        throw input_error(what + ": " + input + " takes one number for all eight elements or one for each of 8, not " +
                          counted(values.size(), "value"));
    for (int e = 0; e < SIM_ELEMENTS; ++e) set_input(s, {ref.slot, e}, values[static_cast<size_t>(e)]);
}

void apply_input_series(scenario &s, std::string_view name, const std::vector<double> &times,
                        const std::vector<std::vector<double>> &values, std::string_view mode, const std::string &what) {
    input_ref ref;
    try {
        ref = parse_input_ref(name);
    } catch (const input_error &e) {
        throw input_error(what + ": " + e.what());
    }
    input_series series;
    series.mode = parse_interpolation(mode, what);
    series.time = times;
    const int width = ref.element >= 0 ? 1 : stretch_of(ref.slot)->width;
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i].size() != 1 && (width == 1 || values[i].size() != static_cast<size_t>(width)))
            throw input_error(what + ": value[" + std::to_string(i) + "] takes one number" +
                              (width > 1 ? " for all eight elements or one for each of 8" : "") + ", not " +
                              counted(values[i].size(), "value"));
    const std::vector<input_series> elements = element_series(series, values, width);
    for (const input_series &e : elements)
        if (const std::string problem = series_problem(e); !problem.empty()) throw input_error(what + ": " + problem);
    set_element_series(s, ref, elements);
}

void set_run_number(scenario &s, std::string_view key, double value, const std::string &where) {
    const std::string what = "[run] " + std::string(key);
    if (key == "start" || key == "stop") {
        if (!std::isfinite(value)) throw input_error(where + ": " + what + " must be a finite number, not " + number_text(value));
        (key == "start" ? s.run.start : s.run.stop) = value;
        (key == "start" ? s.start_origin : s.stop_origin) = where;
    } else if (key == "dt") {
        if (!(value > 0.0) || !std::isfinite(value))
            throw input_error(where + ": [run] dt, the time step, must be a positive number, not " + number_text(value));
        s.run.dt = value;
        s.dt_origin = where;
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
    if (every < 1) throw input_error(where + ": every must be 1 or more steps, not " + std::to_string(every));
}

namespace {
// Where a setting came from: its place in a file, or the default scenario.
std::string origin_text(const std::string &origin) { return origin.empty() ? "the default scenario" : origin; }
}  // namespace

void check_scenario(const scenario &s) {
    // A message names the file or option that made the conflict, never the
    // built-in default.
    if (s.run.stop < s.run.start) {
        if (s.stop_origin.empty())
            throw input_error(origin_text(s.start_origin) + ": [run] start = " + number_text(s.run.start) +
                              " lies after stop = " + number_text(s.run.stop) + " (the default scenario's)");
        throw input_error(s.stop_origin + ": [run] stop = " + number_text(s.run.stop) + " lies before start = " +
                          number_text(s.run.start));
    }
    try {
        make_grid(s.run);
    } catch (const input_error &e) {
        if (s.dt_origin.empty()) throw;
        throw input_error(s.dt_origin + ": " + e.what());
    }
    for (const slot_stretch &stretch : slot_stretches()) {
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
            if (!s.given.test(slot)) continue;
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

scenario without_tables(const scenario &s) {
    scenario light;
    light.title = s.title;
    light.run = s.run;
    light.inputs = s.inputs;
    light.given = s.given;
    light.labels = s.labels;
    light.title_origin = s.title_origin;
    light.start_origin = s.start_origin;
    light.stop_origin = s.stop_origin;
    light.dt_origin = s.dt_origin;
    return light;
}

double pulse_divisor(const scenario &s) {
    return s.given.test(pulse_divisor_slot) ? s.inputs[pulse_divisor_slot] : s.run.dt;
}

std::string element_name(const scenario &s, int element) {
    const std::string &name = s.element_names[static_cast<size_t>(element)];
    return name.empty() ? std::to_string(element) : name;
}

std::string column_name(const scenario &s, int block, int element) {
    const auto label = s.labels.find(block);
    std::string out = label != s.labels.end() ? label->second : std::string("V").append(std::to_string(block));
    if (element >= 0) (out += '[').append(element_name(s, element)) += ']';
    return out;
}

}  // namespace simhost
