#include "request.hpp"

#include <algorithm>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "files/outputs.hpp"
#include "run/run.hpp"
#include "run/slot_map.hpp"
#include "system/number_text.hpp"

namespace simhost::web {

namespace {

using json = nlohmann::json;

const char *type_name(const json &node) {
    switch (node.type()) {
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::string: return "a string";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "an integer";
        case json::value_t::number_float: return "a number";
        case json::value_t::null: return "null";
        default: return "nothing";
    }
}

[[noreturn]] void fail_at(const std::string &field, const std::string &what) {
    throw request_error(field, field + ": " + what);
}

// Runs `step`, and names `field` in the input_error that it throws, as a
// scenario file's messages name their line and column.
template <class F>
void at(const std::string &field, F &&step) {
    try {
        step();
    } catch (const request_error &) {
        throw;
    } catch (const input_error &e) {
        throw request_error(field, e.what());
    }
}

double number_of(const json &node, const std::string &field, const std::string &what) {
    if (!node.is_number()) fail_at(field, what + " must be a number, not " + type_name(node));
    return node.get<double>();
}

std::string text_of(const json &node, const std::string &field, const std::string &what) {
    if (!node.is_string()) fail_at(field, what + " must be a string, not " + type_name(node));
    return node.get<std::string>();
}

const json &object_of(const json &node, const std::string &field, const std::string &what) {
    if (!node.is_object()) fail_at(field, what + " must be a table, not " + type_name(node));
    return node;
}

const json &array_of(const json &node, const std::string &field, const std::string &what) {
    if (!node.is_array()) fail_at(field, what + " must be an array, not " + type_name(node));
    return node;
}

[[noreturn]] void unknown_key(const std::string &field, const std::string &key, const std::string &table,
                              const char *known) {
    fail_at(field, "unknown key '" + key + "' in " + table + " (known keys: " + known + ")");
}

void apply_run(scenario &s, const json &run, const std::string &field) {
    for (const auto &[name, node] : run.items()) {
        const std::string here = field + "." + name;
        const std::string what = "[run] " + name;
        if (name == "start" || name == "stop" || name == "dt") {
            const double v = number_of(node, here, what);
            at(here, [&] { set_run_number(s, name, v, here); });
        } else if (name == "method") {
            const std::string method = text_of(node, here, what);
            at(here, [&] { s.run.method = parse_method(method, here); });
        } else if (name == "every") {
            if (!node.is_number_integer())
                fail_at(here, "[run] every must be a whole number of steps, not " + std::string(type_name(node)));
            const int64_t every = node.is_number_unsigned() && node.get<uint64_t>() > uint64_t(INT64_MAX)
                                      ? INT64_MAX
                                      : node.get<int64_t>();
            at(here, [&] { check_every(every, here); });
            s.run.every = every;
        } else {
            unknown_key(here, name, "[run]", "start, stop, dt, method, every");
        }
    }
}

// An input over time: { "time": [...], "value": [...], "interpolation": "step" },
// a block's values one number per time or an array of eight.
void apply_series(scenario &s, const std::string &name, const json &table, const std::string &field,
                  const std::string &what) {
    for (const auto &[key, node] : table.items())
        if (key != "time" && key != "value" && key != "interpolation")
            unknown_key(field + "." + key, key, what, "time, value, interpolation");
    if (!table.contains("time") || !table.contains("value"))
        fail_at(field, what + " over time needs a time and a value array");
    std::string mode = "step";
    if (table.contains("interpolation"))
        mode = text_of(table["interpolation"], field + ".interpolation", what + " interpolation");
    const json &times = array_of(table["time"], field + ".time", what + " time");
    const json &values = array_of(table["value"], field + ".value", what + " value");
    if (times.empty()) fail_at(field + ".time", what + " time has no points");
    if (values.size() != times.size())
        fail_at(field + ".value", what + " has " + counted(times.size(), "time") + " but " +
                                      counted(values.size(), "value"));
    std::vector<double> t;
    for (size_t i = 0; i < times.size(); ++i)
        t.push_back(number_of(times[i], field + ".time[" + std::to_string(i) + "]",
                              what + " time[" + std::to_string(i) + "]"));
    std::vector<std::vector<double>> v;
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string here = field + ".value[" + std::to_string(i) + "]";
        const std::string item = what + " value[" + std::to_string(i) + "]";
        std::vector<double> row;
        if (values[i].is_array()) {
            for (size_t e = 0; e < values[i].size(); ++e)
                row.push_back(number_of(values[i][e], here + "[" + std::to_string(e) + "]",
                                        item + "[" + std::to_string(e) + "]"));
        } else {
            row.push_back(number_of(values[i], here, item));
        }
        v.push_back(std::move(row));
    }
    at(field, [&] { apply_input_series(s, name, t, v, mode, field); });
}

void apply_inputs(scenario &s, const json &inputs, const std::string &field) {
    for (const auto &[name, node] : inputs.items()) {
        const std::string here = field + "." + name;
        input_ref ref;
        try {
            ref = parse_input_ref(name);
        } catch (const input_error &e) {
            fail_at(here, std::string("[inputs] ") + e.what());
        }
        const std::string what = "input " + ref_name(ref);
        if (node.is_object()) {
            apply_series(s, name, node, here, what);
        } else if (node.is_array()) {
            const int width = stretch_of(ref.slot)->width;
            if (ref.element >= 0 || width == 1) fail_at(here, what + " takes one number, not an array");
            if (node.size() != static_cast<size_t>(SIM_ELEMENTS))
                fail_at(here, what + " takes one number for all eight elements or an array of 8, not " +
                                  counted(node.size(), "value"));
            std::vector<double> values;
            for (size_t e = 0; e < node.size(); ++e)
                values.push_back(number_of(node[e], here + "[" + std::to_string(e) + "]",
                                           what + "[" + std::to_string(e) + "]"));
            at(here, [&] { apply_input(s, name, values, here); });
        } else {
            set_input(s, ref, number_of(node, here, what));
        }
    }
}

std::vector<int> blocks_of(const json &columns, const std::string &field) {
    if (columns.is_string()) {
        std::vector<int> blocks;
        at(field, [&] { blocks = parse_blocks(columns.get<std::string>(), field); });
        return blocks;
    }
    array_of(columns, field, field);
    if (columns.empty()) fail_at(field, "names no block (give blocks as [81, 33, 49])");
    std::vector<int> blocks;
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string here = field + "[" + std::to_string(i) + "]";
        const json &c = columns[i];
        if (!c.is_number_integer() || c.get<int64_t>() < INT32_MIN || c.get<int64_t>() > INT32_MAX ||
            (c.is_number_unsigned() && c.get<uint64_t>() > uint64_t(INT32_MAX)))
            fail_at(here, "must be a block number, not " + (c.is_number() ? c.dump() : std::string(type_name(c))));
        const int block = c.get<int>();
        if (const std::string why = column_refusal(block); !why.empty()) fail_at(here, why);
        // As for "49,49": the message is the list's, about the whole list.
        if (std::find(blocks.begin(), blocks.end(), block) != blocks.end())
            fail_at(field, "block " + std::to_string(block) + " is chosen twice");
        blocks.push_back(block);
    }
    return blocks;
}

// The field that a message of check_scenario is about: the origin that it
// starts with, when that is a place in the request.
std::string field_of(const std::string &message, const std::string &prefix) {
    if (message.rfind(prefix, 0) != 0) return {};
    return message.substr(0, message.find(':'));
}

}  // namespace

void overlay_json(scenario &s, const json &doc, const std::string &field) {
    object_of(doc, field, "the scenario");
    // Every part is checked before the scenario changes, as with a file.
    scenario next = s;
    for (const auto &[name, node] : doc.items()) {
        const std::string here = field + "." + name;
        if (name == "title") next.title = text_of(node, here, "title");
        else if (name == "run") apply_run(next, object_of(node, here, "[run]"), here);
        else if (name == "inputs") apply_inputs(next, object_of(node, here, "[inputs]"), here);
        else unknown_key(here, name, "the scenario", "title, run, inputs");
    }
    s = std::move(next);
}

namespace {

// Where the parser is in the document, for messages about a value: a frame
// per open object (its keys so far, the key of the value being read) or
// array (the index of the element being read).
struct json_place {
    bool array = false;
    size_t index = 0;
    std::string key;
    std::set<std::string> keys;
};

// The place of the value being read, in the first `frames` frames.
std::string place_text(const std::vector<json_place> &places, size_t frames) {
    std::string out;
    for (const json_place &p : std::span(places).first(frames)) {
        if (p.array) out += "[" + std::to_string(p.index) + "]";
        else if (!p.key.empty() || !p.keys.empty()) out += (out.empty() ? "" : ".") + p.key;
    }
    return out;
}

// The request's JSON, held to what a scenario file allows: a key given
// twice is refused (not the last one taken), and so is a number beyond the
// doubles and text that is not UTF-8, each named by its place.
json parse_body(const std::string &body) {
    std::vector<json_place> places;
    const auto value_done = [&places] {
        if (!places.empty() && places.back().array) ++places.back().index;
    };
    const json::parser_callback_t track = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
            case json::parse_event_t::object_start: places.push_back({}); break;
            case json::parse_event_t::array_start: places.push_back({true}); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                places.pop_back();
                value_done();
                break;
            case json::parse_event_t::key: {
                json_place &p = places.back();
                p.key = parsed.get<std::string>();
                if (!p.keys.insert(p.key).second) {
                    // The place of the object that has the key twice.
                    const std::string where = place_text(places, places.size() - 1);
                    throw request_error(where, (where.empty() ? "the request" : where) + ": the key '" +
                                                   parsed.get<std::string>() +
                                                   "' is given twice (as a scenario file, a request gives each key once)");
                }
                break;
            }
            case json::parse_event_t::value: value_done(); break;
        }
        return true;
    };
    try {
        return json::parse(body.empty() ? std::string("{}") : body, track);
    } catch (const json::out_of_range &e) {
        // "number overflow parsing '1e400'"
        std::string what = e.what();
        const size_t quote = what.find('\'');
        const std::string number = quote == std::string::npos ? "the number" : what.substr(quote);
        const std::string where = place_text(places, places.size());
        throw request_error(where, (where.empty() ? "the request" : where) + ": " + number +
                                       " lies beyond the doubles (about 1.8e308 at most)");
    } catch (const json::parse_error &e) {
        std::string what = e.what();
        if (what.find("UTF-8") != std::string::npos || what.find("UTF-16") != std::string::npos) {
            const std::string where = place_text(places, places.size());
            throw request_error(where, (where.empty() ? "the request" : where) + ": text that is not UTF-8 (at byte " +
                                           std::to_string(e.byte) + " of the request)");
        }
        // "[json.exception.parse_error.101] parse error at line 1, column 5: ...; last read: '...'";
        // what was last read may be any bytes, and the answer is UTF-8.
        if (const size_t p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
        if (const size_t p = what.find("; last read"); p != std::string::npos) what.resize(p);
        throw request_error("", "the request is not JSON: " + what);
    }
}

}  // namespace

run_request parse_run_request(const std::string &body, const scenario &base, const std::vector<int> &default_blocks,
                              const request_limits &limits) {
    const json doc = parse_body(body);
    if (!doc.is_object()) throw request_error("", "the request must be a JSON object, not " + std::string(type_name(doc)));
    run_request r{base, default_blocks, answer_form::json};
    for (const auto &[name, node] : doc.items()) {
        if (name == "scenario") overlay_json(r.s, node, name);
        else if (name == "columns") r.blocks = blocks_of(node, name);
        else if (name == "format") {
            const std::string form = text_of(node, name, "format");
            if (form == "json") r.form = answer_form::json;
            else if (form == "csv") r.form = answer_form::csv;
            else fail_at(name, "the format '" + form + "' is not known (json or csv)");
        } else {
            unknown_key(name, name, "the request", "scenario, columns, format");
        }
    }
    try {
        check_scenario(r.s);
    } catch (const input_error &e) {
        throw request_error(field_of(e.what(), "scenario."), e.what());
    }
    time_grid grid;
    at("scenario.run", [&] { grid = make_grid(r.s.run); });
    if (grid.steps > limits.max_steps)
        fail_at("scenario.run", "the run takes " + counted(static_cast<size_t>(grid.steps), "step") +
                                    "; this server runs at most " + counted(static_cast<size_t>(limits.max_steps), "step") +
                                    " per run (a larger dt or an earlier stop)");
    int64_t width = 1;
    for (const column &c : expand_columns(r.s, r.blocks)) width += c.slot >= 0 ? 1 : 0;
    const int64_t rows = grid.steps / r.s.run.every + 2;
    if (rows > limits.max_values / width)
        fail_at("scenario.run", "the answer would hold " + counted(static_cast<size_t>(rows - 1), "row") + " of " +
                                    counted(static_cast<size_t>(width), "column") + "; this server gives at most " +
                                    counted(static_cast<size_t>(limits.max_values), "value") + " per run (a larger every or fewer columns)");
    return r;
}

}  // namespace simhost::web
