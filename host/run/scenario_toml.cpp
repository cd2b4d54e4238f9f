/*
 * Writes a scenario as TOML text by comparing it with a base scenario. The title and [run] are
 * written in every case, inputs and lookup tables only where they differ from the base, labels and
 * units whenever they are set. Text is built bottom up: toml_number and toml_string make single
 * values, toml_numbers makes arrays of them, and the helpers for slots and stretches choose the
 * shortest layout that still holds each element's value. Comparisons go by bit pattern, so that a
 * difference which == would miss still reaches the text.
 */
#include "run/scenario_toml.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "system/number_text.hpp"
#include "run/series.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

// With == a change from 0.0 to -0.0 would pass as equal and be left out of the text, while a NaN
// would differ even from itself and be written each time.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_series(const input_series &a, const input_series &b) {
    // The sizes must match before the loops, which index b by the length of a.
    if (a.mode != b.mode || a.time.size() != b.time.size() || a.value.size() != b.value.size()) return false;
    for (size_t i = 0; i < a.time.size(); ++i)
        if (!same_bits(a.time[i], b.time[i])) return false;
    for (size_t i = 0; i < a.value.size(); ++i)
        if (!same_bits(a.value[i], b.value[i])) return false;
    return true;
}

std::string series_toml(const input_series &series) {
    std::string out = "{ time = " + toml_numbers(series.time) + ", value = " + toml_numbers(series.value);
    if (series.mode != interpolation::step) out += std::string(", interpolation = \"") + interpolation_name(series.mode) + "\"";
    return out + " }";
}

// The value of one slot: its series, or its number.
std::string slot_toml(const scenario &s, int slot) {
    const auto series = s.series.find(slot);
    return series != s.series.end() ? series_toml(series->second) : toml_number(s.inputs[static_cast<size_t>(slot)]);
}

// The lines of one input stretch: one line when every element has the same
// value (or series), else a line per element, or an array of numbers.
std::string input_toml(const scenario &s, const slot_stretch &stretch) {
    const int first = stretch.first;
    // Each element is measured against the first one of the stretch; a width of 1 is therefore all
    // the same and takes the one-line form.
    bool all_same = true, any_series = false;
    for (int e = 0; e < stretch.width; ++e) {
        const auto a = s.series.find(first + e), b = s.series.find(first);
        any_series = any_series || a != s.series.end();
        // The test that both or neither have a series comes first: past it, a series found for a
        // means that b points at one too, so both can be dereferenced.
        all_same = all_same && (a == s.series.end()) == (b == s.series.end()) &&
                   (a == s.series.end() ? same_bits(s.inputs[static_cast<size_t>(first + e)], s.inputs[static_cast<size_t>(first)])
                                        : same_series(a->second, b->second));
    }
    const std::string name = std::to_string(first);
    if (all_same) return name + " = " + slot_toml(s, first) + "\n";
    if (!any_series) {
        // A plain array has room for numbers only, so this form is left to stretches in which no
        // element has a series.
        std::vector<double> values(s.inputs.begin() + first, s.inputs.begin() + first + stretch.width);
        return name + " = " + toml_numbers(values) + "\n";
    }
    std::string out;
    // The key is quoted because TOML allows no brackets in a bare key: element 3 of the stretch at
    // 282 becomes "282[3]" = and its value.
    for (int e = 0; e < stretch.width; ++e) out += "\"" + name + "[" + std::to_string(e) + "]\" = " + slot_toml(s, first + e) + "\n";
    return out;
}

bool same_table(const lookup_table &a, const lookup_table &b) {
    if (a.x.size() != b.x.size() || a.y.size() != b.y.size()) return false;
    for (size_t i = 0; i < a.x.size(); ++i)
        if (!same_bits(a.x[i], b.x[i])) return false;
    for (size_t i = 0; i < a.y.size(); ++i)
        if (!same_bits(a.y[i], b.y[i])) return false;
    return true;
}

}  // namespace

// Integers in the text that the shortest form gives are exact as doubles
// and fit TOML's 64-bit integers up to 18 digits; longer ones, and -0, need
// a decimal point.
std::string toml_number(double v) {
    if (v == 0.0 && std::signbit(v)) return "-0.0";
    std::string text = number_text(v);
    // A '.', an 'e', or the letters of nan and inf show that the text is no integer already. The
    // size counts a minus sign too, so a negative integer of 18 digits also gets its ".0", which
    // leaves the value unchanged.
    if (text.find_first_of(".eni") == std::string::npos && text.size() > 18) text += ".0";
    return text;
}

std::string toml_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string toml_numbers(const std::vector<double> &values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + toml_number(values[i]);
    return out + "]";
}

std::string scenario_toml(const scenario &s, std::string_view comment) {
    return scenario_toml(s, comment, default_scenario());
}

std::string scenario_toml(const scenario &s, std::string_view comment, const scenario &base) {
    std::string out;
    // Each line of the comment gets its own "# ". With "a\nb" the first line ends at 1 and the
    // second begins at 2; a newline at the very end adds no further line, since begin then equals
    // the size.
    for (size_t begin = 0; begin < comment.size();) {
        size_t end = comment.find('\n', begin);
        if (end == std::string_view::npos) end = comment.size();
        out.append("# ").append(comment.substr(begin, end - begin)) += '\n';
        begin = end + 1;
    }
    if (!comment.empty()) out += '\n';
    // The title has to come before the [run] header, because in TOML a key belongs to the last
    // table opened above it.
    out += "title = " + toml_string(s.title) + "\n\n[run]\n";
    out += "start = " + toml_number(s.run.start) + "\n";
    out += "stop = " + toml_number(s.run.stop) + "\n";
    out += "dt = " + toml_number(s.run.dt) + "\n";
    out += std::string("method = \"") + method_name(s.run.method) + "\"\n";
    out += "every = " + std::to_string(s.run.every) + "\n";

    // The input lines are gathered apart, so that the [inputs] header appears only when there is
    // something to put under it.
    std::string inputs;
    for (const slot_stretch &stretch : slot_stretches()) {
        if (stretch.role != slot_role::input) continue;
        bool differs = false;
        for (int e = 0; e < stretch.width; ++e) {
            const int slot = stretch.first + e;
            const auto at = static_cast<size_t>(slot);
            const auto series = s.series.find(slot);
            const auto base_series = base.series.find(slot);
            // One differing element is enough to write the whole stretch. Numbers count only where
            // the input is given, and the series are compared last, once it is known that both
            // sides have one.
            differs = differs || s.given.test(at) != base.given.test(at) ||
                      (s.given.test(at) && !same_bits(s.inputs[at], base.inputs[at])) ||
                      (series == s.series.end()) != (base_series == base.series.end()) ||
                      (series != s.series.end() && !same_series(series->second, base_series->second));
        }
        if (!differs) continue;
        // An input that the scenario leaves unset (the pulse divisor) stays
        // unset: only given values are written.
        if (!s.given.test(static_cast<size_t>(stretch.first))) continue;
        inputs += input_toml(s, stretch);
    }
    if (!inputs.empty()) out += "\n[inputs]\n" + inputs;

    bool lookups_differ = false;
    for (size_t e = 0; e < s.lookups.size(); ++e) lookups_differ = lookups_differ || !same_table(s.lookups[e], base.lookups[e]);
    if (lookups_differ) {
        bool all_same = true;
        for (const lookup_table &t : s.lookups) all_same = all_same && same_table(t, s.lookups.front());
        // One differing table brings all of them into the text: as a single [lookups] when they
        // are equal among themselves, else as [lookups.0], [lookups.1] and so on.
        if (all_same) {
            out += "\n[lookups]\nx = " + toml_numbers(s.lookups.front().x) + "\ny = " + toml_numbers(s.lookups.front().y) + "\n";
        } else {
            for (size_t e = 0; e < s.lookups.size(); ++e)
                out += "\n[lookups." + std::to_string(e) + "]\nx = " + toml_numbers(s.lookups[e].x) +
                       "\ny = " + toml_numbers(s.lookups[e].y) + "\n";
        }
    }
    const bool named_elements =
        std::any_of(s.element_names.begin(), s.element_names.end(), [](const std::string &n) { return !n.empty(); });
    if (!s.labels.empty() || named_elements) {
        out += "\n[labels]\n";
        for (const auto &[block, label] : s.labels) out += std::to_string(block) + " = " + toml_string(label) + "\n";
        // A single named element writes the full array, SIM_ELEMENTS entries long, so that each
        // name keeps its element's position.
        if (named_elements) {
            out += "elements = [";
            for (int e = 0; e < SIM_ELEMENTS; ++e) out += (e ? ", " : "") + toml_string(element_name(s, e));
            out += "]\n";
        }
    }
    if (!s.units.empty() || !s.time_unit.empty()) {
        out += "\n[units]\n";
        if (!s.time_unit.empty()) out += "time = " + toml_string(s.time_unit) + "\n";
        for (const auto &[block, unit] : s.units) out += std::to_string(block) + " = " + toml_string(unit) + "\n";
    }
    return out;
}

}  // namespace simhost
