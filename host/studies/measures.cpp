/*
 * Turns measure texts into named result columns and computes their values while a model runs.
 * parse_measure reads one text, expand_measures checks it against a scenario and makes a measure
 * per element or one for a total, and case_measures::observe attaches a measure_observer to the
 * run. The observer updates a small state per measure at each grid point and writes the results at
 * the last step, in the order of the expanded list.
 */
#include "studies/measures.hpp"

#include <charconv>
#include <cmath>
#include <map>

#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

// A measure's written name, its kind and whether it must be given a value after '='.
struct kind_name {
    const char *name;
    measure_kind kind;
    bool parameter;
};
// The rows must keep the order of the measure_kind enumerators: expand_measures uses a kind's
// numeric value as an index here, while parse_measure searches by name.
constexpr kind_name kinds[] = {
    {"final", measure_kind::final, false},         {"peak", measure_kind::peak, false},
    {"peak_time", measure_kind::peak_time, false}, {"at", measure_kind::at, true},
    {"crossing", measure_kind::crossing, true},    {"integral", measure_kind::integral, false},
};

// The state of one measure along a run.
struct tracked {
    // Stays NaN if the event never comes, so a threshold that is never crossed is reported as NaN.
    double value = NAN;       // the result so far
    double extra = NAN;       // peak: its value; crossing: the starting side (−1, 1)
    double last_time = NAN;
    double last_value = NAN;
    // Set by at and crossing once they have their answer; later steps then leave it alone.
    bool done = false;
};

class measure_observer : public step_observer {
public:
    // Keeps a reference to the measures and a bare pointer to the results, so both must outlive
    // the run. There must be room at out for one double per measure.
    measure_observer(const std::vector<column_measure> &measures, int64_t last_step, double *out)
        : measures_(measures), last_step_(last_step), out_(out), state_(measures.size()) {}

    // Needs the grid points in order from step 0, because interpolation and the integral build on
    // the point before.
    void at_step(const model_run &run, int64_t step, double time) override {
        for (size_t i = 0; i < measures_.size(); ++i) {
            const column_measure &m = measures_[i];
            tracked &s = state_[i];
            double v = run.vars()[m.col.slot];
            // A width above 1 marks a total: the measure then follows the sum of consecutive
            // slots. The peak of a total is thus the peak of the sum, not the sum of the elements'
            // peaks.
            if (m.width > 1) {
                v = 0.0;
                for (int e = 0; e < m.width; ++e) v += run.vars()[m.col.slot + e];
            }
            switch (m.kind) {
            // Overwritten at each step, so the last one remains.
            case measure_kind::final: s.value = v; break;
            case measure_kind::peak:
            case measure_kind::peak_time:
                // extra holds the highest level for both kinds, since for peak_time value holds a
                // time. The strict > keeps the first time of a repeated peak.
                if (v > s.extra || (std::isnan(s.extra) && !std::isnan(v))) {
                    s.extra = v;
                    s.value = m.kind == measure_kind::peak ? v : time;
                }
                break;
            case measure_kind::at:
                if (s.done) break;
                if (time == m.parameter) {
                    // The grid point before is needed to interpolate, and step 0 has none.
                    s.value = v, s.done = true;
                } else if (time > m.parameter && step > 0) {
                    const double t0 = s.last_time, v0 = s.last_value;
                    // A straight line between the two grid points: for at=100 with 10 at time 96
                    // and 30 at time 104, the result is 10 + 20 * (4 / 8) = 20.
                    s.value = v0 + (v - v0) * ((m.parameter - t0) / (time - t0));
                    s.done = true;
                }
                break;
            case measure_kind::crossing:
                if (s.done || std::isnan(v)) break;
                if (std::isnan(s.extra)) {
                    // The first value that is a number sets the side.
                    if (v == m.parameter) {
                        // A run that starts exactly on the threshold has its crossing at that
                        // point.
                        s.value = time, s.done = true;
                    }
                    s.extra = v < m.parameter ? -1.0 : 1.0;
                } else if ((s.extra < 0 && v >= m.parameter) || (s.extra > 0 && v <= m.parameter)) {
                    const double t0 = s.last_time, v0 = s.last_value;
                    // For crossing=5000 with 4000 at time 10 and 6000 at time 12, the result is 10
                    // + 2 * (1000 / 2000) = 11. A level that lands on the threshold gives the grid
                    // time itself, with no rounding.
                    s.value = v == m.parameter ? time : t0 + (time - t0) * ((m.parameter - v0) / (v - v0));
                    s.done = true;
                }
                break;
            case measure_kind::integral:
                // Replaces the NaN start, which would otherwise carry through every sum. Each
                // later step adds a trapezoid: levels 3 and 5 over a step of 2 add 2 * (8 * 0.5) =
                // 8.
                if (step == 0) s.value = 0.0;
                else s.value += (time - s.last_time) * ((s.last_value + v) * 0.5);
                break;
            }
            // Must come after the switch, whose cases still read the previous point from these
            // fields.
            s.last_time = time;
            s.last_value = v;
            // A run that ends early never gets here with the last step, so its places in out are
            // not written.
            if (step == last_step_) out_[i] = s.value;
        }
    }

private:
    const std::vector<column_measure> &measures_;
    int64_t last_step_;
    double *out_;
    std::vector<tracked> state_;
};

}  // namespace

// Cuts the text at the first colon and the kind at its first '='; `what` opens each error message.
// The original text is kept so that expand_measures can quote it.
measure_spec parse_measure(std::string_view text, const std::string &what) {
    measure_spec m;
    m.text = std::string(text);
    const std::string where = what + " " + m.text;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        throw input_error(where + ": write a measure as KIND:BLOCK (as peak:49, final:25[3], final:25[*], "
                                  "at=100:49, crossing=5000:49, integral:49)");
    std::string_view kind = text.substr(0, colon);
    std::string_view parameter;
    // From at=100:49, kind becomes "at", parameter "100" and the block "49".
    const size_t eq = kind.find('=');
    if (eq != std::string_view::npos) {
        parameter = kind.substr(eq + 1);
        kind = kind.substr(0, eq);
    }
    const kind_name *found = nullptr;
    for (const kind_name &k : kinds)
        if (kind == k.name) found = &k;
    if (!found)
        throw input_error(where + ": unknown measure '" + std::string(kind) +
                          "' (final, peak, peak_time, at=T, crossing=X, integral)");
    m.kind = found->kind;
    if (found->parameter) {
        if (eq == std::string_view::npos)
            throw input_error(where + ": " + found->name + " needs " +
                              (m.kind == measure_kind::at ? "a time, as at=100:49" : "a threshold, as crossing=5000:49"));
        m.parameter = parse_number(parameter, where);
        if (!std::isfinite(m.parameter)) throw input_error(where + ": the " + found->name + " value must be finite");
    } else if (eq != std::string_view::npos) {
        throw input_error(where + ": " + found->name + " takes no value");
    }
    std::string_view block = text.substr(colon + 1);
    if (const size_t open = block.find('['); open != std::string_view::npos) {
        const std::string_view e = block.substr(open + 1);
        int element = -1;
        const auto r = std::from_chars(e.data(), e.data() + e.size(), element);
        // Tested first, since from_chars reads no number from "*". For one element the number must
        // end right before a final ']': "3]" passes, "3" and "3x]" do not. With nothing after '[',
        // r.ec is already an error, so back() is not called on an empty view.
        if (e == "*]") {
            m.element = total_of_elements;
        } else if (r.ec != std::errc() || r.ptr != e.data() + e.size() - 1 || e.back() != ']' || element < 0 ||
                   element >= SIM_ELEMENTS) {
            throw input_error(where + ": write one element as BLOCK[E], E from 0 to 7, or the total of the "
                                      "elements as BLOCK[*]");
        } else {
            m.element = element;
        }
        block = block.substr(0, open);
    }
    // The number must use up the whole text, so "49x" is refused.
    const auto r = std::from_chars(block.data(), block.data() + block.size(), m.block);
    if (block.empty() || r.ec != std::errc() || r.ptr != block.data() + block.size())
        throw input_error(where + ": '" + std::string(block) + "' is not a block number");
    // Comes before the next check, which reads stretch_of's result without testing it.
    if (const std::string why = column_refusal(m.block); !why.empty()) throw input_error(where + ": " + why);
    if (m.element != -1 && stretch_of(m.block)->width == 1)
        throw input_error(where + ": slot " + std::to_string(m.block) + " is a scalar, with no elements");
    return m;
}

std::vector<column_measure> expand_measures(const scenario &s, const std::vector<measure_spec> &specs) {
    const time_grid grid = make_grid(s.run);
    std::vector<column_measure> out;
    std::map<std::string, std::string> given;  // a measure's name -> the text that asked for it
    for (const measure_spec &m : specs) {
        // Both ends of the run are allowed. Written as a negated range so that a NaN would be
        // refused too.
        if (m.kind == measure_kind::at && !(m.parameter >= grid.start && m.parameter <= grid.end()))
            throw input_error("--measure " + m.text + ": time " + number_text(m.parameter) + " lies outside the run (" +
                              number_text(grid.start) + " to " + number_text(grid.end()) + ")");
        std::string suffix = kinds[static_cast<size_t>(m.kind)].name;
        if (m.kind == measure_kind::at || m.kind == measure_kind::crossing) suffix += "_" + number_text(m.parameter);
        // One measure for the whole block: it starts at m.block, and its width tells
        // measure_observer how many slots to add up.
        if (m.element == total_of_elements) {
            const std::string name = column_name(s, m.block, -1) + "[*]";
            out.push_back({m.kind, m.parameter, {m.block, name}, name + "." + suffix, stretch_of(m.block)->width});
            continue;
        }
        for (const column &c : expand_columns(s, {m.block})) {
            if (m.element >= 0 && c.slot != m.block + m.element) continue;
            const std::string name = c.name + "." + suffix;
            // emplace leaves an existing entry as it was, so `at` leads to the text that first
            // claimed the name. peak:25 followed by peak:25[3] collides on element 3.
            if (const auto [at, fresh] = given.emplace(name, m.text); !fresh)
                throw input_error("--measure " + m.text + ": " + name + " is measured already (by --measure " +
                                  at->second + "); a table has one column of each name");
            out.push_back({m.kind, m.parameter, c, name});
        }
    }
    return out;
}

std::unique_ptr<step_observer> case_measures::observe(const scenario &, const model_run &run, double *out) const {
    // The observer refers to measures_, so this object must live until the run is over. The grid's
    // points are numbered from 0, which makes steps the last one's number.
    return std::make_unique<measure_observer>(measures_, run.grid().steps, out);
}

std::vector<column_measure> measures_of(const scenario &s, const std::vector<std::string> &texts) {
    std::vector<measure_spec> specs;
    for (const std::string &m : texts) specs.push_back(parse_measure(m, "--measure"));
    return expand_measures(s, specs);
}

std::vector<std::string> measure_names(const std::vector<column_measure> &measures) {
    std::vector<std::string> names;
    // Taken from the expanded list, which can be longer than the texts given, so that name i heads
    // the value written to out[i].
    for (const column_measure &m : measures) names.push_back(m.name);
    return names;
}

}  // namespace simhost
