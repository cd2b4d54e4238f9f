/*
 * Turns a run's table into the bytes of an answer, and describes the library and the base scenario
 * as JSON. answer_of fills in what is known before the run (steps, warnings, columns), and
 * table_bytes sizes the table from that. body_of then wraps the answer in a source whose next() is
 * called until it returns false. A source keeps its position between calls, so the table must be
 * complete before the first call and stay unchanged until the last.
 */
#include "answers.hpp"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "run/run.hpp"
#include "run/slot_map.hpp"
#include "system/number_text.hpp"

namespace simhost::web {

using json = nlohmann::json;

namespace {

// An answer is made and sent in pieces of about this many bytes.
constexpr size_t piece_bytes = size_t{64} << 10;

// A double as JSON: a number that reads back as the same double, or, for
// what JSON has no number for, the text the CSV holds ("nan", "inf", "-inf").
json number_json(double v) {
    if (std::isfinite(v)) return v;
    // The JSON library would dump a NaN or an infinity as null, and the reader could not tell
    // which of them it was.
    return number_text(v);
}

// The same, appended as text: the JSON library's own form of the number,
// so that an answer made in pieces is the bytes of one made whole.
void put_number(std::string &out, double v) {
    char text[longest_number_text + 2];
    if (std::isfinite(v)) {
        // to_chars returns the end of what it wrote and adds no terminator, so the two pointers
        // are the range to append. A whole double keeps a fraction: 3 becomes "3.0".
        out.append(text, nlohmann::detail::to_chars(text, text + sizeof text, v));
    } else {
        out += '"';
        out += number_text(v);
        out += '"';
    }
}

json numbers_json(const double *first, size_t count) {
    json out = json::array();
    for (size_t i = 0; i < count; ++i) out.push_back(number_json(first[i]));
    return out;
}

json series_json(const input_series &series) {
    return {{"time", numbers_json(series.time.data(), series.time.size())},
            {"value", numbers_json(series.value.data(), series.value.size())},
            {"interpolation", interpolation_name(series.mode)}};
}

// {"columns":...,"steps":...,"time":[...],"title":...,"values":[[...],...],"warnings":[...]}:
// the keys in the JSON library's order, a list of values per column.
class json_source final : public body_source {
public:
    using body_source::body_source;
    bool next(std::string &out) override {
        // The size of a piece is counted from here, so bytes that the caller left in `out` do not
        // shorten it.
        const size_t start = out.size();
        const run_table &t = a_->table;
        const size_t rows = t.time.size(), width = t.columns.size();
        // The bound is tested between steps, not within one, so a piece may pass it by the last
        // number or by the text around the arrays.
        while (out.size() - start < piece_bytes && stage_ != stage::done) {
            switch (stage_) {
                case stage::head:
                    out += "{\"columns\":" + a_->columns_json + ",\"steps\":" + std::to_string(a_->steps) + ",\"time\":[";
                    stage_ = stage::time;
                    break;
                case stage::time:
                    // row_ is a member, so an array cut off by a full piece goes on at the same
                    // row in the next call.
                    for (; row_ < rows && out.size() - start < piece_bytes; ++row_) {
                        if (row_ > 0) out += ',';
                        put_number(out, t.time[row_]);
                    }
                    // An empty table comes here at once and gives "time":[]. row_ returns to 0
                    // because the columns count with it too.
                    if (row_ == rows) {
                        out += "],\"title\":" + json_text(a_->request.s.title) + ",\"values\":[";
                        stage_ = stage::values;
                        row_ = 0;
                    }
                    break;
                case stage::values:
                    if (column_ == width) {
                        out += "],\"warnings\":" + json_text(a_->warnings) + "}";
                        stage_ = stage::done;
                        break;
                    }
                    // row_ cannot tell whether the bracket is out: if a piece holds 65535 bytes
                    // here, the bracket fills it, the loop below writes nothing and row_ is still
                    // 0. open_ keeps the next call from writing the bracket again.
                    if (!open_) out += column_ == 0 ? "[" : ",[";
                    open_ = true;
                    for (; row_ < rows && out.size() - start < piece_bytes; ++row_) {
                        if (row_ > 0) out += ',';
                        // The table is stored row by row while the answer goes column by column:
                        // with 3 columns, row 2 of column 1 is at 2 * 3 + 1 = 7.
                        put_number(out, t.values[row_ * width + column_]);
                    }
                    if (row_ == rows) {
                        out += ']';
                        ++column_;
                        row_ = 0;
                        open_ = false;
                    }
                    break;
                case stage::done: break;
            }
        }
        // Until the last stage each call appends something, so the call that writes the closing
        // brace still returns true, and the one after it returns false.
        return out.size() > start;
    }

private:
    enum class stage { head, time, values, done };
    stage stage_ = stage::head;
    size_t row_ = 0, column_ = 0;
    bool open_ = false;
};

// The bytes of simrun's --output for the same run.
class csv_source final : public body_source {
public:
    using body_source::body_source;
    bool next(std::string &out) override {
        const size_t start = out.size();
        const run_table &t = a_->table;
        // The header does not depend on the rows, so an empty table still gives its header line.
        if (!header_done_) {
            out += csv_header_line(t.columns);
            header_done_ = true;
        }
        const size_t room = csv_row_room(t.columns.size());
        for (; row_ < t.time.size() && out.size() - start < piece_bytes; ++row_) {
            const size_t used = out.size();
            // The string grows by the room for one row, csv_table_row writes into it and returns
            // the end of its text, and the second resize cuts off the rest. data() is asked for
            // after the growth, which may have moved the buffer.
            out.resize(used + room);
            out.resize(static_cast<size_t>(csv_table_row(out.data() + used, t, row_) - out.data()));
        }
        return out.size() > start;
    }

private:
    bool header_done_ = false;
    size_t row_ = 0;
};

}  // namespace

// Compact, with text beyond ASCII left unescaped. The library's default error handler would throw
// on bytes that are not UTF-8.
std::string json_text(const json &doc) { return doc.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string error_text(const std::string &message, const std::string &field) {
    return json_text({{"error", message}, {"field", field}});
}

json server_info(const sim_library &library, const scenario &base, const std::vector<int> &default_blocks,
                 const server_options &options) {
    json inputs = json::array();
    json outputs = json::array();
    for (const slot_stretch &stretch : slot_stretches()) {
        if (stretch.role == slot_role::input) {
            json values = json::array();
            // Made an object explicitly, as a default json value is null and a block without
            // series should show {}.
            json series = json::object();
            for (int e = 0; e < stretch.width; ++e) {
                const auto slot = static_cast<size_t>(stretch.first + e);
                // An element that the scenario does not give is sent as null, which a client can
                // tell from a given 0.
                values.push_back(base.given.test(slot) ? number_json(base.inputs[slot]) : json(nullptr));
                // The scenario holds series by slot, the answer by element: in a block that starts
                // at 282, the series of slot 285 goes under "3".
                if (const auto s = base.series.find(stretch.first + e); s != base.series.end())
                    series[std::to_string(e)] = series_json(s->second);
            }
            json input = {{"block", stretch.first},
                          {"width", stretch.width},
                          {"use", stretch.use},
                          {"kind", input_kind_key(stretch.kind)},
                          {"values", values},
                          {"series", series}};
            if (const auto label = base.labels.find(stretch.first); label != base.labels.end())
                input["label"] = label->second;
            inputs.push_back(std::move(input));
        } else if (stretch.role == slot_role::level || stretch.role == slot_role::auxiliary) {
            json names = json::array();
            for (const column &c : expand_columns(base, {stretch.first})) names.push_back(c.name);
            outputs.push_back({{"block", stretch.first},
                               {"width", stretch.width},
                               {"role", role_name(stretch.role)},
                               {"use", stretch.use},
                               {"name", column_name(base, stretch.first, -1)},
                               {"columns", names}});
            if (const auto unit = base.units.find(stretch.first); unit != base.units.end())
                outputs.back()["units"] = unit->second;
        }
    }
    // With an error_code, absolute() does not throw; if it fails, the path is sent empty.
    std::error_code ec;
    return {{"library",
             {{"path", std::filesystem::absolute(library.path(), ec).lexically_normal().string()},
              {"description", library.description()},
              {"version", library.version()}}},
            {"scenario",
             {{"title", base.title},
              {"time_unit", base.time_unit},
              {"run",
               {{"start", base.run.start},
                {"stop", base.run.stop},
                {"dt", base.run.dt},
                {"method", method_name(base.run.method)},
                {"every", base.run.every}}}}},
            {"elements", SIM_ELEMENTS},
            {"inputs", inputs},
            {"outputs", outputs},
            {"default_columns", default_blocks},
            {"limits",
             {{"max_steps", options.limits.max_steps},
              {"max_values", options.limits.max_values},
              {"max_runs", options.max_runs},
              {"max_memory", options.max_memory},
              {"max_body", options.max_body}}}};
}

std::shared_ptr<run_answer> answer_of(run_request r) {
    auto a = std::make_shared<run_answer>();
    const time_grid grid = make_grid(r.s.run);
    a->steps = grid.steps;
    a->warnings = run_warnings(r.s, grid);
    json columns = json::array();
    for (const int block : r.blocks)
        for (column &c : expand_columns(r.s, {block})) {
            const int width = stretch_of(block)->width;
            // The element counts from the block's first slot: slot 100 in a block 97 of width 8 is
            // element 3. A block of width 1 has null.
            columns.push_back({{"block", block},
                               {"element", width > 1 ? json(c.slot - block) : json(nullptr)},
                               {"name", c.name}});
            a->columns.push_back(std::move(c));
        }
    a->columns_json = json_text(columns);
    // The request is moved last, since the grid, the warnings and the columns above are read from
    // it.
    a->request = std::move(r);
    return a;
}

size_t table_bytes(const run_answer &a) {
    // An upper bound, the same as in parse_run_request: 10 steps with every 3 give 10 / 3 + 2 = 5
    // rows, room for steps 0, 3, 6, 9 and one more. The time adds one double per row, so 2 columns
    // make 5 * 3 * 8 = 120 bytes.
    const size_t rows = static_cast<size_t>(a.steps / a.request.s.run.every + 2);
    return rows * (a.columns.size() + 1) * sizeof(double);
}

// The source takes over the shared pointer, so the table lives at least as long as it is being
// sent.
std::unique_ptr<body_source> body_of(std::shared_ptr<const run_answer> a) {
    if (a->request.form == answer_form::csv) return std::make_unique<csv_source>(std::move(a));
    return std::make_unique<json_source>(std::move(a));
}

}  // namespace simhost::web
