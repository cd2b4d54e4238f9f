// The data of a calibration: observations read from CSV, weights, the
// model's values at the observations' times and the objectives.
#include "studies/calibration.hpp"

#include <algorithm>
#include <cmath>
#include <istream>
#include <sstream>
#include <limits>
#include <map>

#include "files/outputs.hpp"
#include "run/input_file.hpp"
#include "run/slot_map.hpp"
#include "system/csv_fields.hpp"
#include "system/errors.hpp"
#include "system/input_text.hpp"
#include "system/number_text.hpp"

namespace simhost {

namespace {

// Starts the time check in read_observed and is the objective for a model value that makes a
// positive count impossible.
constexpr double infinity = std::numeric_limits<double>::infinity();

// Every column name that simrun's CSV can write for scenario `s`, with the
// slots it stands for; NAME[*] is the total of a block. A labelled block is
// also known by its V-name.
std::map<std::string, std::vector<int>> column_names(const scenario &s) {
    // Both spellings of a column map to the same list of slots, which lets read_observed tell that
    // two headers mean one quantity.
    std::map<std::string, std::vector<int>> names;
    scenario unlabelled = s;
    unlabelled.labels.clear();
    for (const slot_stretch &stretch : slot_stretches()) {
        // A stretch whose first slot is refused as a column is left out whole, so a header that
        // names it fails as no output of the model.
        if (!column_refusal(stretch.first).empty()) continue;
        // The first pass gives the names with the scenario's labels, the second the names with the
        // labels cleared. Without labels both passes write the same entries.
        for (const scenario *naming : std::initializer_list<const scenario *>{&s, &unlabelled}) {
            if (stretch.width == 1) {
                names[column_name(*naming, stretch.first, -1)] = {stretch.first};
                continue;
            }
            std::vector<int> all;
            for (int e = 0; e < stretch.width; ++e) {
                names[column_name(*naming, stretch.first, e)] = {stretch.first + e};
                all.push_back(stretch.first + e);
            }
            // The total is kept as the list of its elements' slots, and predict adds them up. A
            // stretch of width 3 that starts at slot 100 gives {100, 101, 102}.
            names[column_name(*naming, stretch.first, -1) + "[*]"] = all;
        }
    }
    return names;
}

// Where a data time falls on the grid: the grid point at or before it and
// the fraction of the step to the next one (0 at a grid point).
struct grid_position {
    int64_t k;
    // The times of points k and k + 1. At the last grid point both are the same time, so their
    // difference must not be used as a divisor there.
    double t0, t1;
    bool on_point;
};

grid_position position_on(const time_grid &grid, double t) {
    // The division can round to the wrong side of a whole number: 0.3 / 0.1 in doubles is just
    // below 3 and floors to 2. This is therefore only a first guess, and the loops below settle k
    // against the times that grid.at gives.
    int64_t k = static_cast<int64_t>(std::floor((t - grid.start) / grid.dt));
    k = std::clamp<int64_t>(k, 0, grid.steps);
    while (k > 0 && grid.at(k) > t) --k;
    while (k < grid.steps && grid.at(k + 1) <= t) ++k;
    // An exact comparison, so a time that misses a grid point by one rounding is interpolated.
    const bool on_point = grid.at(k) == t;
    return {k, grid.at(k), k < grid.steps ? grid.at(k + 1) : grid.at(k), on_point};
}

// The model's value at time t from its values at the grid points.
double value_at(const std::vector<double> &at_points, const grid_position &p, double t) {
    // Linear between the two points: with 10 at time 2 and 18 at time 4, time 2.5 gives 10 + 8 *
    // 0.25 = 12.
    const double v0 = at_points[static_cast<size_t>(p.k)];
    // Must come before the interpolation, since the last grid point has no value after it and a
    // step of zero length.
    if (p.on_point) return v0;
    const double v1 = at_points[static_cast<size_t>(p.k + 1)];
    return v0 + (v1 - v0) * ((t - p.t0) / (p.t1 - p.t0));
}

}  // namespace

// The match is exact, in lower case; `where` only opens the error message.
objective_kind parse_objective(std::string_view name, const std::string &where) {
    if (name == "sse") return objective_kind::sse;
    if (name == "weighted") return objective_kind::weighted;
    if (name == "poisson") return objective_kind::poisson;
    throw input_error(where + ": the objective '" + std::string(name) + "' is not known (sse, weighted or poisson)");
}

const char *objective_name(objective_kind kind) {
    switch (kind) {
        case objective_kind::sse: return "sse";
        case objective_kind::weighted: return "weighted";
        case objective_kind::poisson: return "poisson";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

size_t observed_data::points() const {
    // Missing cells are never stored, so they do not count here; an observation of weight 0 does.
    size_t n = 0;
    for (const observed_series &s : series) n += s.values.size();
    return n;
}

observed_data read_observed(const std::filesystem::path &path, const scenario &s, const time_grid &grid) {
    std::istringstream in(read_input_file(path, "data file"));
    return read_observed(in, path.string(), s, grid);
}

observed_data read_observed(std::istream &whole, const std::string &source, const scenario &s, const time_grid &grid) {
    std::ostringstream text;
    text << whole.rdbuf();
    // Empty input sets failbit on `text`, not badbit on `whole`, so it passes this test.
    if (whole.bad()) throw input_error("cannot read the data " + source);
    std::istringstream in{std::string(csv_text(text.str(), source))};
    const std::map<std::string, std::vector<int>> names = column_names(s);
    observed_data data;
    data.source = source;
    std::string line;
    bool header = true;
    // Lets the first row pass the test for increasing times.
    double previous_time = -infinity;
    // Blank and comment lines are counted too, so the numbers in messages are those of the file.
    for (size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        // Splits the whole line, not the trimmed one, so that columns in messages count from the
        // line's real start.
        const std::vector<csv_field> cells = split_fields(line);
        const std::string at = data.source + ":" + std::to_string(number);
        auto place = [&](const csv_field &c) { return at + ":" + std::to_string(c.column); };
        if (header) {
            if (cells.front().text != "time")
                throw input_error(place(cells.front()) + ": the first column must be 'time', not '" +
                                  std::string(cells.front().text) + "'");
            if (cells.size() < 2) throw input_error(at + ": no columns of observations beside time");
            for (size_t c = 1; c < cells.size(); ++c) {
                const std::string name(cells[c].text);
                const auto found = names.find(name);
                if (found == names.end())
                    throw input_error(place(cells[c]) + ": the column '" + name +
                                      "' is no output of the model (write columns as simrun's CSV names them, "
                                      "as V49[0], or V49[*] for the total of a block)");
                // Compares slots, not names, so a label and the V-name of the same output are
                // caught as a repeat. An element and its block's total have different lists and
                // may stand side by side.
                for (const observed_series &other : data.series)
                    if (other.slots == found->second)
                        throw input_error(place(cells[c]) + ": the column '" + name + "' observes the same as '" +
                                          other.name + "'");
                // Series are kept in column order: cell c of a row belongs to series c - 1, here
                // and in read_weights. The vectors that start empty here grow together, one entry
                // for each observation.
                data.series.push_back({name, found->second, {}, {}, {}, {}, {}});
            }
            header = false;
            continue;
        }
        // A missing observation needs an empty cell; a shorter row is refused, as its values could
        // not be matched to columns.
        if (cells.size() != data.series.size() + 1)
            throw input_error(at + ": " + counted(cells.size(), "cell") + " for the " +
                              counted(data.series.size() + 1, "column") + " of the header");
        const double t = parse_number(cells[0].text, place(cells[0]) + ": time");
        // Tested before the range, because both comparisons below are false for NaN and would let
        // it through.
        if (!std::isfinite(t)) throw input_error(place(cells[0]) + ": the time must be a finite number");
        if (t < grid.start || t > grid.end())
            throw input_error(place(cells[0]) + ": the time " + number_text(t) + " lies outside the run (" +
                              number_text(grid.start) + " to " + number_text(grid.end()) + ")");
        // Equal times are refused as well. read_weights relies on this order when it walks each
        // series once from front to back.
        if (!(t > previous_time))
            throw input_error(place(cells[0]) + ": the times must increase from row to row (" + number_text(t) +
                              " follows " + number_text(previous_time) + ")");
        previous_time = t;
        for (size_t c = 1; c < cells.size(); ++c) {
            // Nothing is stored for an empty cell, so series may differ in length. Rows at times
            // 0, 1 and 2 with the middle cell empty give the times {0, 2}.
            if (cells[c].text.empty()) continue;  // missing
            const double v = parse_number(cells[c].text, place(cells[c]));
            if (!std::isfinite(v))
                throw input_error(place(cells[c]) + ": an observation must be a finite number, not " +
                                  std::string(cells[c].text));
            observed_series &series = data.series[c - 1];
            series.times.push_back(t);
            series.values.push_back(v);
            // With unit weights the weighted objective equals the sum of squares until other
            // weights are set.
            series.weights.push_back(1.0);
            // The place in the file is kept so that check_counts can point at an observation after
            // the reading is done.
            series.lines.push_back(number);
            series.columns.push_back(cells[c].column);
        }
    }
    // Still set when the text held nothing but blank and comment lines.
    if (header) throw input_error(data.source + ": the data file is empty (it needs a header 'time,<column>...')");
    // A single column without values is accepted as long as another column has some.
    if (data.points() == 0) throw input_error(data.source + ": the data file holds no observations");
    return data;
}

// Refuses only values below 0; fractions pass. It stops at the first one found, going series by
// series rather than row by row.
void check_counts(const observed_data &data) {
    for (const observed_series &s : data.series)
        for (size_t i = 0; i < s.values.size(); ++i)
            if (s.values[i] < 0.0)
                throw input_error(data.source + ":" + std::to_string(s.lines[i]) + ":" + std::to_string(s.columns[i]) +
                                  ": the poisson objective fits counts, and " + number_text(s.values[i]) + " in " +
                                  s.name + " at time " + number_text(s.times[i]) + " is below 0");
}

void read_weights(observed_data &data, const std::filesystem::path &path) {
    std::istringstream in(read_input_file(path, "weights file"));
    read_weights(data, in, path.string());
}

// Walks the weights file beside the observations already in `data`, so read_observed must have
// filled it first. Rows pair with observations by time, not by row number, and the two files may
// differ in blank and comment lines.
void read_weights(observed_data &data, std::istream &whole, const std::string &source) {
    std::ostringstream text;
    text << whole.rdbuf();
    if (whole.bad()) throw input_error("cannot read the weights " + source);
    std::istringstream in{std::string(csv_text(text.str(), source))};
    std::string line;
    bool header = true;
    // For each series, the index of the first observation that has no weight yet.
    std::vector<size_t> next(data.series.size(), 0);
    for (size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        const std::vector<csv_field> cells = split_fields(line);
        const std::string at = source + ":" + std::to_string(number);
        auto place = [&](const csv_field &c) { return at + ":" + std::to_string(c.column); };
        if (cells.size() != data.series.size() + 1)
            throw input_error(at + ": the weights file must have the data file's " +
                              std::to_string(data.series.size() + 1) + " columns, not " + std::to_string(cells.size()));
        if (header) {
            // Names must be spelled and ordered as in the data file; a V-name does not match a
            // label here, even for the same slot.
            for (size_t c = 1; c < cells.size(); ++c)
                if (cells[c].text != data.series[c - 1].name)
                    throw input_error(place(cells[c]) + ": the column '" + std::string(cells[c].text) +
                                      "' is not the data file's '" + data.series[c - 1].name + "'");
            header = false;
            continue;
        }
        // Compared exactly with the observation's time below, without a tolerance.
        const double t = parse_number(cells[0].text, place(cells[0]) + ": time");
        for (size_t c = 1; c < cells.size(); ++c) {
            observed_series &s = data.series[c - 1];
            // The size test comes first, as the index stands one past the end once a series has
            // all its weights.
            const bool observed = next[c - 1] < s.times.size() && s.times[next[c - 1]] == t;
            if (cells[c].text.empty()) {
                if (observed) throw input_error(place(cells[c]) + ": the observation at time " + number_text(t) + " has no weight");
                continue;
            }
            if (!observed)
                throw input_error(place(cells[c]) + ": a weight at time " + number_text(t) +
                                  " where the data file has no observation");
            const double w = parse_number(cells[c].text, place(cells[c]));
            // Written as a negation so that NaN is refused too. A weight of 0 is allowed and takes
            // the observation out of the weighted sum.
            if (!(w >= 0.0) || !std::isfinite(w))
                throw input_error(place(cells[c]) + ": a weight must be a finite number of 0 or more");
            // The index moves only when a weight is stored. If a row is left out, the next filled
            // cell finds a time that does not match and is refused.
            s.weights[next[c - 1]++] = w;
        }
    }
    // Catches a file that ends before the last observations, which no row could reveal.
    for (size_t c = 0; c < data.series.size(); ++c)
        if (next[c] != data.series[c].times.size())
            throw input_error(source + ": the column '" + data.series[c].name + "' has " +
                              counted(next[c], "weight") + " for " +
                              counted(data.series[c].times.size(), "observation"));
}

// Gives all observations of a series the same weight, so that series of different scales count
// alike. The values 2, 4 and 6 have mean 4 and variance 8 / 2 = 4, so each gets 0.25.
void weights_by_variance(observed_data &data) {
    for (observed_series &s : data.series) {
        const double n = static_cast<double>(s.values.size());
        double mean = 0.0;
        for (const double v : s.values) mean += v;
        mean /= n;
        double sum = 0.0;
        for (const double v : s.values) sum += (v - mean) * (v - mean);
        // A column with one value or none gets variance 0 and is refused below; for an empty one
        // this also keeps the NaN mean from mattering.
        const double variance = n > 1 ? sum / (n - 1) : 0.0;
        if (!(variance > 0.0))
            throw input_error(data.source + ": the column '" + s.name +
                              "' does not vary, so it has no variance to weight by (give --weights)");
        for (double &w : s.weights) w = 1.0 / variance;
    }
}

// Runs the model once and returns values in the shape of the data: element [s][i] belongs to
// observation i of series s, which objective_of relies on.
predictions predict(const sim_library &library, const scenario &s, const observed_data &data) {
    const time_grid grid = make_grid(s.run);
    std::vector<int> slots;
    for (const observed_series &series : data.series) slots.insert(slots.end(), series.slots.begin(), series.slots.end());
    // Sorted for the binary search below, and made unique so that a slot shared by an element and
    // its block's total is recorded once.
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    series_recorder recorder(slots, grid.steps, 1);
    model_run run(library, s);
    // The recorder must be attached before the run is executed, or it would see no grid points.
    run.add_observer(recorder);
    run.execute();
    auto recorded = [&](int slot) -> const std::vector<double> & {
        // A slot's position in the sorted list is its index in the recorder. Only slots from that
        // list are asked for, so the search finds an exact match.
        return recorder.values(static_cast<size_t>(std::lower_bound(slots.begin(), slots.end(), slot) - slots.begin()));
    };
    predictions out;
    // Lives outside the loop because at_points may point to it; each block overwrites it after the
    // previous series has been read out.
    std::vector<double> total;
    for (const observed_series &series : data.series) {
        const std::vector<double> *at_points = &recorded(series.slots.front());
        if (series.slots.size() > 1) {
            // The block's total at each grid point, its elements added in order.
            total.assign(at_points->size(), 0.0);
            for (const int slot : series.slots) {
                const std::vector<double> &v = recorded(slot);
                for (size_t i = 0; i < total.size(); ++i) total[i] += v[i];
            }
            at_points = &total;
        }
        std::vector<double> values;
        values.reserve(series.times.size());
        // A block is summed first and interpolated afterwards, so one interpolation serves for
        // each observation.
        for (const double t : series.times) values.push_back(value_at(*at_points, position_on(grid, t), t));
        out.push_back(std::move(values));
    }
    return out;
}

// Smaller is better for each kind. `model` must have the shape that predict gives for the same
// data.
double objective_of(objective_kind kind, const observed_data &data, const predictions &model) {
    double sum = 0.0;
    for (size_t s = 0; s < data.series.size(); ++s) {
        const observed_series &series = data.series[s];
        for (size_t i = 0; i < series.values.size(); ++i) {
            const double y = series.values[i];
            const double mu = model[s][i];
            switch (kind) {
                case objective_kind::sse: sum += (y - mu) * (y - mu); break;
                case objective_kind::weighted: sum += series.weights[i] * ((y - mu) * (y - mu)); break;
                case objective_kind::poisson:
                    // Must precede the next test, where NaN would also fail mu > 0 and be turned
                    // into infinity.
                    if (std::isnan(mu)) return mu;
                    // A mean of 0 or less cannot produce a positive count, and the logarithm below
                    // would have no finite value.
                    if (y > 0.0 && !(mu > 0.0)) return infinity;
                    // The Poisson deviance: y = 4 with mu = 2 adds 2 * (4 * ln 2 - 2), about 1.55.
                    // For y = 0 the logarithmic term is 0 in the limit, so mu = 3 adds 6.
                    sum += 2.0 * ((y > 0.0 ? y * std::log(y / mu) : 0.0) - (y - mu));
                    break;
            }
        }
    }
    return sum;
}

}  // namespace simhost
