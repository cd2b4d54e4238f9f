/*
 * Turns the body of a request into a run_request, or throws a request_error that names the field
 * at fault. parse_body parses the text and tracks the place of each value. overlay_json then hands
 * the scenario to the scenario files' reader through json_scenario_value, which shows a JSON value
 * as a node of such a file, while blocks_of reads the columns. parse_run_request checks the merged
 * scenario after that, and the size limits last, because they depend on both the run and the
 * columns.
 */
#include "request.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "files/outputs.hpp"
#include "run/scenario_reader.hpp"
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
        // Parsed text gives only the types above; what remains are the library's binary and
        // discarded values.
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
        // request_error is itself an input_error, so it has to be caught first. Wrapped again, a
        // fault at "scenario.inputs.282" would be reported at the outer field, "scenario".
        throw;
    } catch (const input_error &e) {
        throw request_error(field, e.what());
    }
}

// A JSON value as the scenario's reader sees it: its place is its field
// ("scenario.inputs.282"), and its faults are request_errors there.
class json_key_place : public scenario_place {
public:
    explicit json_key_place(std::string field) : field_(std::move(field)) {}
    std::string where() const override { return field_; }
    [[noreturn]] void fail(const std::string &what) const override { fail_at(field_, what); }
    void within(const std::function<void()> &step) const override { at(field_, step); }

private:
    std::string field_;
};

class json_scenario_value : public scenario_node {
public:
    json_scenario_value(const json &node, std::string field) : node_(node), field_(std::move(field)) {}
    std::string where() const override { return field_; }
    [[noreturn]] void fail(const std::string &what) const override { fail_at(field_, what); }
    void within(const std::function<void()> &step) const override { at(field_, step); }
    kind type() const override {
        if (node_.is_object()) return kind::table;
        if (node_.is_array()) return kind::array;
        if (node_.is_string()) return kind::text;
        // True for signed and unsigned integers alike. A number written with a fraction or an
        // exponent, such as 1.0, is a float and falls to the next line; booleans and null end as
        // `other`.
        if (node_.is_number_integer()) return kind::integer;
        if (node_.is_number_float()) return kind::number;
        return kind::other;
    }
    const char *type_name() const override { return web::type_name(node_); }
    double number() const override { return node_.get<double>(); }
    int64_t integer() const override {
        // The library stores integers above INT64_MAX as unsigned, and reading them as int64_t
        // would wrap: 18446744073709551615 would become -1. Held at INT64_MAX, such a value still
        // looks too large to a range check.
        return node_.is_number_unsigned() && node_.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX
                                                                                        : node_.get<int64_t>();
    }
    std::string text() const override { return node_.get<std::string>(); }
    size_t size() const override { return node_.size(); }
    std::unique_ptr<scenario_node> item(size_t i) const override {
        return std::make_unique<json_scenario_value>(node_[i], field_ + "[" + std::to_string(i) + "]");
    }
    std::vector<std::string> keys() const override {
        std::vector<std::string> out;
        // The library keeps an object's keys sorted, so they come in that order and not as the
        // client wrote them.
        for (const auto &[key, value] : node_.items()) out.push_back(key);
        return out;
    }
    std::unique_ptr<scenario_node> get(std::string_view key) const override {
        const auto at = node_.find(key);
        // A missing key gives a null pointer, while a key whose value is null gives a node of kind
        // `other`. find() also returns end() for a value that is not an object.
        return at == node_.end() ? nullptr : std::make_unique<json_scenario_value>(*at, field_of_key(key));
    }
    std::unique_ptr<scenario_place> key_place(std::string_view key) const override {
        return std::make_unique<json_key_place>(field_of_key(key));
    }

private:
    std::string field_of_key(std::string_view key) const {
        // The document itself has an empty field, so its key "format" stays "format", while
        // "title" under "scenario" becomes "scenario.title".
        return field_.empty() ? std::string(key) : field_ + "." + std::string(key);
    }
    // Not owned: the document must outlive this node and those that item() and get() make, which
    // refer into the same document.
    const json &node_;
    std::string field_;
};

const json &array_of(const json &node, const std::string &field, const std::string &what) {
    if (!node.is_array()) fail_at(field, what + " must be an array, not " + type_name(node));
    return node;
}

// Takes the columns either as text, "49,33", or as an array of numbers. The order asked for is
// kept, as it becomes the order of the answer's columns.
std::vector<int> blocks_of(const json &columns, const std::string &field) {
    if (columns.is_string()) {
        std::vector<int> blocks;
        // parse_blocks reports a fault as an input_error, to which at() adds the field.
        at(field, [&] { blocks = parse_blocks(columns.get<std::string>(), field); });
        return blocks;
    }
    array_of(columns, field, field);
    if (columns.empty()) fail_at(field, "names no block (give blocks as [81, 33, 49])");
    std::vector<int> blocks;
    for (size_t i = 0; i < columns.size(); ++i) {
        const std::string here = field + "[" + std::to_string(i) + "]";
        const json &c = columns[i];
        // The unsigned test is needed beside the signed ones: 18446744073709551615 read as int64_t
        // is -1 and would pass both. A block written as 49.0 is a float and is refused.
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
    // A message with another start gives the empty field, which stands for the whole body.
    // "scenario.run: ..." gives "scenario.run".
    if (message.rfind(prefix, 0) != 0) return {};
    return message.substr(0, message.find(':'));
}

}  // namespace

void overlay_json(scenario &s, const json &doc, const std::string &field) {
    // A request reads no file of the server's: its scenario holds the
    // title, [run] and [inputs] alone.
    at(field, [&] { read_scenario(s, json_scenario_value(doc, field), {false, {}, {}}); });
}

namespace {

// Where the parser is in the document, for messages about a value: a frame
// per open object (its keys so far, the key of the value being read) or
// array (the index of the element being read).
struct json_place {
    // Tells which of the other members count: `index` for an array, `key` and `keys` for an
    // object.
    bool array = false;
    size_t index = 0;
    std::string key;
    std::set<std::string> keys;
};

// The place of the value being read, in the first `frames` frames.
std::string place_text(const std::vector<json_place> &places, size_t frames) {
    std::string out;
    // Frames for the keys "scenario", "inputs" and "97" and an array at index 2 give
    // "scenario.inputs.97[2]". An object whose first key is still to be read adds nothing; `keys`
    // is tested too because "" is a legal key.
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
        // The index moves on only when an element is complete, so while one is being read it is
        // that element's own. In an object the next key takes over instead.
        if (!places.empty() && places.back().array) ++places.back().index;
    };
    const json::parser_callback_t track = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
            case json::parse_event_t::object_start: places.push_back({}); break;
            case json::parse_event_t::array_start: places.push_back({true}); break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The frame goes first, then the closed container counts as one value of its
                // parent: in [[1, 2], 3] the 3 is at "[1]". The other way round, the index of the
                // closed array would move and the parent's would not.
                places.pop_back();
                value_done();
                break;
            case json::parse_event_t::key: {
                json_place &p = places.back();
                p.key = parsed.get<std::string>();
                // The last frame is left out of the place, since its key is the repeated one: "dt"
                // given twice in the run is reported at "scenario.run".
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
        // true keeps the value in the document; the callback only watches, and false would drop
        // what was just parsed.
        return true;
    };
    try {
        // An empty body counts as {}, which asks for the base scenario with the default columns,
        // as JSON.
        return json::parse(body.empty() ? std::string("{}") : body, track);
    } catch (const json::out_of_range &e) {
        // "number overflow parsing '1e400'"
        std::string what = e.what();
        const size_t quote = what.find('\'');
        const std::string number = quote == std::string::npos ? "the number" : what.substr(quote);
        // The frames are declared outside the try block, so they survive the exception. The number
        // that failed has had no event yet, so the last frame still points at it.
        const std::string where = place_text(places, places.size());
        throw request_error(where, (where.empty() ? "the request" : where) + ": " + number +
                                       " lies beyond the doubles (about 1.8e308 at most)");
    } catch (const json::parse_error &e) {
        std::string what = e.what();
        // The library throws the same exception for faulty encoding as for other syntax errors, so
        // the message is what tells them apart.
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
    // Starts from copies of the base and the default blocks, so a key that is left out keeps the
    // server's value.
    run_request r{base, default_blocks, answer_form::json};
    // The keys come sorted: columns, format, scenario. Of several faults, the one in the first of
    // these is reported, whatever the order in the body.
    for (const auto &[name, node] : doc.items()) {
        if (name == "scenario") overlay_json(r.s, node, name);
        else if (name == "columns") r.blocks = blocks_of(node, name);
        else if (name == "format") {
            const std::string form = text_of(json_scenario_value(node, name), "format");
            if (form == "json") r.form = answer_form::json;
            else if (form == "csv") r.form = answer_form::csv;
            else fail_at(name, "the format '" + form + "' is not known (json or csv)");
        } else {
            unknown_key(json_scenario_value(doc, ""), name, "the request", "scenario, columns, format");
        }
    }
    // What the request gives may not go together with what it leaves to the base, so the check
    // runs on the merged scenario, once every key is read.
    try {
        check_scenario(r.s);
    } catch (const input_error &e) {
        throw request_error(field_of(e.what(), "scenario."), e.what());
    }
    time_grid grid;
    // make_grid knows no field of the request, so at() names the run for its errors.
    at("scenario.run", [&] { grid = make_grid(r.s.run); });
    if (grid.steps > limits.max_steps)
        fail_at("scenario.run", "the run takes " + counted(static_cast<size_t>(grid.steps), "step") +
                                    "; this server runs at most " + counted(static_cast<size_t>(limits.max_steps), "step") +
                                    " per run (a larger dt or an earlier stop)");
    // Starts at 1 for the time. Columns without a slot (a negative one) are not counted.
    int64_t width = 1;
    for (const column &c : expand_columns(r.s, r.blocks)) width += c.slot >= 0 ? 1 : 0;
    // The same bound as in table_bytes; the two must change together, or the limit and the memory
    // held would be for different tables.
    const int64_t rows = grid.steps / r.s.run.every + 2;
    // Dividing the limit gives the same result as multiplying the rows, without the risk of
    // overflow: with 4000000 values and a width of 3, 1333333 rows pass and 1333334 are refused.
    if (rows > limits.max_values / width)
        fail_at("scenario.run", "the answer would hold " + counted(static_cast<size_t>(rows - 1), "row") + " of " +
                                    counted(static_cast<size_t>(width), "column") + "; this server gives at most " +
                                    counted(static_cast<size_t>(limits.max_values), "value") + " per run (a larger every or fewer columns)");
    return r;
}

}  // namespace simhost::web
