/*
 * Turns a scenario into TOML text, section by section: comment lines, title, run settings, then
 * inputs, lookups and labels. The title and [run] are written whatever their values, while inputs
 * and lookups are compared bit by bit with a base scenario and left out where nothing differs.
 * Inputs are walked stretch by stretch through the slot map, so a block is written or skipped as a
 * whole. The small helpers format and compare values, and the last function joins the pieces into
 * one string.
 */
#include "scenario_toml.hpp"

#include <cmath>
#include <cstring>

#include "number_text.hpp"
#include "series.hpp"
#include "slot_map.hpp"

namespace simhost {

namespace {

// A number as TOML reads it back bit for bit: integers in the text that
// the shortest form gives are exact as doubles, and -0 needs a decimal
// point to stay negative.
std::string toml_number(double v) {
    if (v == 0.0 && std::signbit(v)) return "-0.0";
    return number_text(v);
}

// Puts a backslash before a quote or a backslash, so that the first does not end the string early
// and the second does not start an escape.
std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Compares bytes because == would call 0 and -0 equal and a NaN different from itself.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string numbers(const std::vector<double> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + toml_number(values[i]);
    return out + "]";
}

bool same_table(const lookup_table &a, const lookup_table &b) {
    // Sizes come first, since the loops below index both tables by the lengths of a.
    if (a.x.size() != b.x.size() || a.y.size() != b.y.size()) return false;
    for (size_t i = 0; i < a.x.size(); ++i)
        if (!same_bits(a.x[i], b.x[i])) return false;
    for (size_t i = 0; i < a.y.size(); ++i)
        if (!same_bits(a.y[i], b.y[i])) return false;
    return true;
}

}  // namespace

std::string scenario_toml(const scenario &s, std::string_view comment) {
    return scenario_toml(s, comment, default_scenario());
}

std::string scenario_toml(const scenario &s, std::string_view comment, const scenario &base) {
    std::string out;
    // A line break at the very end adds no empty line: for "a\n" begin becomes 2, the size, and
    // the loop stops. An empty line in the middle becomes a "# " of its own.
    for (size_t begin = 0; begin < comment.size();) {
        size_t end = comment.find('\n', begin);
        if (end == std::string_view::npos) end = comment.size();
        out.append("# ").append(comment.substr(begin, end - begin)) += '\n';
        begin = end + 1;
    }
    if (!comment.empty()) out += '\n';
    out += "title = " + toml_string(s.title) + "\n\n[run]\n";
    out += "start = " + toml_number(s.run.start) + "\n";
    out += "stop = " + toml_number(s.run.stop) + "\n";
    out += "dt = " + toml_number(s.run.dt) + "\n";
    out += std::string("method = \"") + method_name(s.run.method) + "\"\n";
    out += "every = " + std::to_string(s.run.every) + "\n";

    // Collected apart from out, so that the [inputs] heading appears only when some input is
    // written.
    std::string inputs;
    for (const slot_stretch &stretch : slot_stretches()) {
        if (stretch.role != slot_role::input) continue;
        bool differs = false, any_series = false;
        std::vector<double> values;
        for (int e = 0; e < stretch.width; ++e) {
            const int slot = stretch.first + e;
            const auto at = static_cast<size_t>(slot);
            values.push_back(s.inputs[at]);
            const auto series = s.series.find(slot);
            const auto base_series = base.series.find(slot);
            any_series = any_series || series != s.series.end();
            // The last test may read base_series because the test before it has already caught the
            // case where just one side has a series.
            differs = differs || s.given.test(at) != base.given.test(at) ||
                      (s.given.test(at) && !same_bits(s.inputs[at], base.inputs[at])) ||
                      (series == s.series.end()) != (base_series == base.series.end()) ||
                      (series != s.series.end() && !(series->second == base_series->second));
        }
        if (!differs) continue;
        // An input that the scenario leaves unset (the pulse divisor) stays
        // unset: only given values are written.
        if (!s.given.test(static_cast<size_t>(stretch.first))) continue;
        if (any_series) {
            // Element by element: a series as an inline table, a constant as
            // a number.
            for (int e = 0; e < stretch.width; ++e) {
                const int slot = stretch.first + e;
                // An element's key is quoted because bare TOML keys allow no brackets: slot 100 in
                // block 97 gives "97[3]".
                const std::string key = stretch.width == 1 ? std::to_string(slot)
                                                           : "\"" + std::to_string(stretch.first) + "[" + std::to_string(e) + "]\"";
                const auto series = s.series.find(slot);
                if (series == s.series.end()) {
                    inputs += key + " = " + toml_number(s.inputs[static_cast<size_t>(slot)]) + "\n";
                    continue;
                }
                inputs += key + " = { time = " + numbers(series->second.time) + ", value = " +
                          numbers(series->second.value) + ", interpolation = \"" +
                          interpolation_name(series->second.mode) + "\" }\n";
            }
            continue;
        }
        // A block of equal values shrinks to one number. A 0 among -0 values counts as different
        // and keeps the whole list.
        bool all_same = true;
        for (const double v : values) all_same = all_same && same_bits(v, values.front());
        inputs += std::to_string(stretch.first) + " = " +
                  (all_same ? toml_number(values.front()) : numbers(values)) + "\n";
    }
    if (!inputs.empty()) out += "\n[inputs]\n" + inputs;

    bool lookups_differ = false;
    // One differing table is enough for all of them to be written. The index e is used on both
    // scenarios, so they must have the same number of tables.
    for (size_t e = 0; e < s.lookups.size(); ++e) lookups_differ = lookups_differ || !same_table(s.lookups[e], base.lookups[e]);
    if (lookups_differ) {
        bool all_same = true;
        for (const lookup_table &t : s.lookups) all_same = all_same && same_table(t, s.lookups.front());
        // One [lookups] section stands for all elements when their tables match; otherwise each
        // element gets its own, from [lookups.0] on, even where its table equals the one in base.
        if (all_same) {
            out += "\n[lookups]\nx = " + numbers(s.lookups.front().x) + "\ny = " + numbers(s.lookups.front().y) + "\n";
        } else {
            for (size_t e = 0; e < s.lookups.size(); ++e)
                out += "\n[lookups." + std::to_string(e) + "]\nx = " + numbers(s.lookups[e].x) +
                       "\ny = " + numbers(s.lookups[e].y) + "\n";
        }
    }
    if (!s.labels.empty()) {
        out += "\n[labels]\n";
        for (const auto &[block, label] : s.labels) out += std::to_string(block) + " = " + toml_string(label) + "\n";
    }
    return out;
}

}  // namespace simhost
