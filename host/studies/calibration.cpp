#include "studies/calibration.hpp"

#include <nlopt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <sstream>
#include <thread>

#include "system/csv_fields.hpp"
#include "system/errors.hpp"
#include "system/input_text.hpp"
#include "run/input_file.hpp"
#include "system/number_text.hpp"
#include "studies/parallel.hpp"
#include "files/outputs.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// What a local search sees for an objective that is not a number: far
// worse than any real value, but finite, so that its models stay usable.
constexpr double refused_value = 1e300;

// Every column name that simrun's CSV can write for scenario `s`, with the
// slots it stands for; NAME[*] is the total of a block. A labelled block is
// also known by its V-name.
std::map<std::string, std::vector<int>> column_names(const scenario &s) {
    std::map<std::string, std::vector<int>> names;
    scenario unlabelled = s;
    unlabelled.labels.clear();
    for (const slot_stretch &stretch : slot_stretches()) {
        if (!column_refusal(stretch.first).empty()) continue;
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
            names[column_name(*naming, stretch.first, -1) + "[*]"] = all;
        }
    }
    return names;
}

// Where a data time falls on the grid: the grid point at or before it and
// the fraction of the step to the next one (0 at a grid point).
struct grid_position {
    int64_t k;
    double t0, t1;
    bool on_point;
};

grid_position position_on(const time_grid &grid, double t) {
    int64_t k = static_cast<int64_t>(std::floor((t - grid.start) / grid.dt));
    k = std::clamp<int64_t>(k, 0, grid.steps);
    while (k > 0 && grid.at(k) > t) --k;
    while (k < grid.steps && grid.at(k + 1) <= t) ++k;
    const bool on_point = grid.at(k) == t;
    return {k, grid.at(k), k < grid.steps ? grid.at(k + 1) : grid.at(k), on_point};
}

// The model's value at time t from its values at the grid points.
double value_at(const std::vector<double> &at_points, const grid_position &p, double t) {
    const double v0 = at_points[static_cast<size_t>(p.k)];
    if (p.on_point) return v0;
    const double v1 = at_points[static_cast<size_t>(p.k + 1)];
    return v0 + (v1 - v0) * ((t - p.t0) / (p.t1 - p.t0));
}

// Evaluations of the objective at points of the unit cube, counted; the
// best value so far is kept for the progress line.
class objective_runner {
public:
    objective_runner(const sim_library &library, const scenario &base, const observed_data &data,
                     const std::vector<fit_parameter> &parameters, objective_kind kind)
        : library_(library), base_(base), data_(data), parameters_(parameters), kind_(kind) {}

    std::vector<double> values_of(const std::vector<double> &unit) const {
        std::vector<double> v(unit.size());
        for (size_t j = 0; j < unit.size(); ++j) {
            const fit_parameter &p = parameters_[j];
            v[j] = unit[j] >= 1.0 ? p.high : p.low + (p.high - p.low) * unit[j];
        }
        return v;
    }
    std::vector<double> unit_of(const std::vector<double> &values) const {
        std::vector<double> u(values.size());
        for (size_t j = 0; j < values.size(); ++j)
            u[j] = (values[j] - parameters_[j].low) / (parameters_[j].high - parameters_[j].low);
        return u;
    }

    double at_values(const std::vector<double> &values) {
        const double f = objective_of(kind_, data_, predict(library_, fitted_scenario(base_, parameters_, values), data_));
        ++runs_;
        if (!std::isnan(f)) {
            const std::lock_guard<std::mutex> hold(lock_);
            best_ = std::min(best_, f);
        }
        return f;
    }
    double at_unit(const std::vector<double> &unit) { return at_values(values_of(unit)); }

    size_t runs() const { return runs_.load(); }
    double best() {
        const std::lock_guard<std::mutex> hold(lock_);
        return best_;
    }

private:
    const sim_library &library_;
    const scenario &base_;
    const observed_data &data_;
    const std::vector<fit_parameter> &parameters_;
    objective_kind kind_;
    std::atomic<size_t> runs_{0};
    std::mutex lock_;
    double best_ = infinity;
};

struct search_outcome {
    std::vector<double> unit;
    double objective = infinity;
    nlopt_result result = NLOPT_FAILURE;
    size_t runs = 0;
};

struct search_context {
    objective_runner *runner;
    size_t runs = 0;
};

double nlopt_objective(unsigned n, const double *x, double *, void *data) {
    auto *context = static_cast<search_context *>(data);
    ++context->runs;
    const double f = context->runner->at_unit(std::vector<double>(x, x + n));
    return std::isfinite(f) ? f : refused_value;
}

// One bounded local search in the unit cube from `start`.
search_outcome local_search(objective_runner &runner, nlopt_algorithm algorithm, const std::vector<double> &start,
                            double step, double ftol, size_t most_runs) {
    const unsigned n = static_cast<unsigned>(start.size());
    search_outcome out;
    out.unit = start;
    nlopt_opt opt = nlopt_create(algorithm, n);
    if (opt == nullptr) throw host_error("the optimiser could not be set up");
    search_context context{&runner};
    const std::vector<double> low(n, 0.0), high(n, 1.0), steps(n, step);
    nlopt_set_lower_bounds(opt, low.data());
    nlopt_set_upper_bounds(opt, high.data());
    nlopt_set_initial_step(opt, steps.data());
    nlopt_set_min_objective(opt, nlopt_objective, &context);
    nlopt_set_ftol_rel(opt, ftol);
    nlopt_set_xtol_rel(opt, 1e-12);
    nlopt_set_maxeval(opt, static_cast<int>(std::min<size_t>(std::max<size_t>(most_runs, 1), 1u << 30)));
    double f = infinity;
    for (double &u : out.unit) u = std::clamp(u, 0.0, 1.0);
    out.result = nlopt_optimize(opt, out.unit.data(), &f);
    nlopt_destroy(opt);
    out.objective = f >= refused_value ? std::nan("") : f;
    out.runs = context.runs;
    return out;
}

std::string stop_reason_of(nlopt_result r, double tolerance, size_t most_runs) {
    switch (r) {
        case NLOPT_FTOL_REACHED:
            return "the objective changed by less than the relative tolerance " + number_text(tolerance);
        case NLOPT_XTOL_REACHED: return "the fitted values changed by less than a relative 1e-12";
        case NLOPT_MAXEVAL_REACHED: return "the limit of " + counted(most_runs, "run") + " was reached";
        case NLOPT_STOPVAL_REACHED: return "the objective reached its lowest possible value";
        case NLOPT_ROUNDOFF_LIMITED: return "rounding errors limited further progress";
        case NLOPT_SUCCESS: return "the optimiser converged";
        default: return "the optimiser stopped (code " + std::to_string(static_cast<int>(r)) + ")";
    }
}

// Eigenvalues and eigenvectors (columns) of a small symmetric matrix, by
// cyclic Jacobi rotations.
void symmetric_eigen(std::vector<std::vector<double>> a, std::vector<double> &values,
                     std::vector<std::vector<double>> &vectors) {
    const size_t n = a.size();
    vectors.assign(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) vectors[i][i] = 1.0;
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j) off += a[i][j] * a[i][j];
        if (off < 1e-300) break;
        for (size_t p = 0; p < n; ++p)
            for (size_t q = p + 1; q < n; ++q) {
                if (a[p][q] == 0.0) continue;
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (size_t k = 0; k < n; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (size_t k = 0; k < n; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (size_t k = 0; k < n; ++k) {
                    const double vkp = vectors[k][p], vkq = vectors[k][q];
                    vectors[k][p] = c * vkp - s * vkq;
                    vectors[k][q] = s * vkp + c * vkq;
                }
            }
    }
    values.resize(n);
    for (size_t i = 0; i < n; ++i) values[i] = a[i][i];
}

// The uncertainty of the fitted values `best` (see parameter_uncertainty).
void estimate_uncertainty(const sim_library &library, const scenario &base, const observed_data &data,
                          const std::vector<fit_parameter> &parameters, objective_kind kind, unsigned threads,
                          calibration_result &result) {
    const size_t k = parameters.size();
    const size_t n = data.points();
    const predictions at_best = predict(library, fitted_scenario(base, parameters, result.values), data);
    // Scale of each residual, so that the standardised residuals have unit
    // variance under the objective's model.
    std::vector<double> scale;
    for (size_t s = 0; s < data.series.size(); ++s)
        for (size_t i = 0; i < data.series[s].values.size(); ++i) {
            const double w = data.series[s].weights[i];
            switch (kind) {
                case objective_kind::sse: scale.push_back(1.0); break;
                case objective_kind::weighted: scale.push_back(std::sqrt(w)); break;
                case objective_kind::poisson: scale.push_back(at_best[s][i] > 0 ? 1.0 / std::sqrt(at_best[s][i]) : 0.0); break;
            }
        }
    // The Jacobian of the predictions, per unit of each parameter's range,
    // by central differences of a thousandth of the range.
    std::vector<predictions> plus(k), minus(k);
    parallel_for(2 * k, threads, [&](size_t task) {
        const size_t j = task / 2;
        std::vector<double> v = result.values;
        const double h = 1e-3 * (parameters[j].high - parameters[j].low);
        v[j] += task % 2 == 0 ? h : -h;
        (task % 2 == 0 ? plus : minus)[j] = predict(library, fitted_scenario(base, parameters, v), data);
    }, nullptr);
    result.uncertainty_runs = 2 * k;
    std::vector<std::vector<double>> jacobian(k, std::vector<double>(n, 0.0));  // by parameter
    for (size_t j = 0; j < k; ++j) {
        size_t i = 0;
        for (size_t s = 0; s < plus[j].size(); ++s)
            for (size_t p = 0; p < plus[j][s].size(); ++p, ++i)
                jacobian[j][i] = (plus[j][s][p] - minus[j][s][p]) / 2e-3 * scale[i];
    }

    std::vector<std::vector<double>> info(k, std::vector<double>(k, 0.0));
    for (size_t a = 0; a < k; ++a)
        for (size_t b = 0; b < k; ++b)
            for (size_t i = 0; i < n; ++i) info[a][b] += jacobian[a][i] * jacobian[b][i];

    const double dof = static_cast<double>(n) - static_cast<double>(k);
    const double variance = kind == objective_kind::poisson ? 1.0 : (dof > 0 ? result.objective / dof : infinity);

    // Directions that the data do not see: eigenvalues of the information
    // (in correlation form) that vanish beside the largest. A parameter that
    // takes part in one is not identified.
    result.uncertainty.assign(k, {});
    std::vector<bool> identified(k, true);
    std::vector<double> d(k);
    for (size_t j = 0; j < k; ++j) {
        d[j] = std::sqrt(info[j][j]);
        if (!(d[j] > 0.0) || !std::isfinite(d[j])) identified[j] = false;
    }
    std::vector<size_t> kept;
    for (size_t j = 0; j < k; ++j)
        if (identified[j]) kept.push_back(j);
    if (!kept.empty()) {
        std::vector<std::vector<double>> c(kept.size(), std::vector<double>(kept.size()));
        for (size_t a = 0; a < kept.size(); ++a)
            for (size_t b = 0; b < kept.size(); ++b) c[a][b] = info[kept[a]][kept[b]] / (d[kept[a]] * d[kept[b]]);
        std::vector<double> lambda;
        std::vector<std::vector<double>> vectors;
        symmetric_eigen(c, lambda, vectors);
        const double largest = *std::max_element(lambda.begin(), lambda.end());
        for (size_t e = 0; e < lambda.size(); ++e)
            if (lambda[e] < 1e-10 * largest)
                for (size_t a = 0; a < kept.size(); ++a)
                    if (std::fabs(vectors[a][e]) > 0.05) identified[kept[a]] = false;
        kept.clear();
        for (size_t j = 0; j < k; ++j)
            if (identified[j]) kept.push_back(j);
    }
    // Covariance of the identified parameters (per unit of range): the
    // inverse of their information, by Gauss-Jordan elimination.
    const size_t m = kept.size();
    std::vector<std::vector<double>> inv(m, std::vector<double>(2 * m, 0.0));
    for (size_t a = 0; a < m; ++a) {
        for (size_t b = 0; b < m; ++b) inv[a][b] = info[kept[a]][kept[b]] / (d[kept[a]] * d[kept[b]]);
        inv[a][m + a] = 1.0;
    }
    for (size_t col = 0; col < m; ++col) {
        size_t pivot = col;
        for (size_t r = col + 1; r < m; ++r)
            if (std::fabs(inv[r][col]) > std::fabs(inv[pivot][col])) pivot = r;
        std::swap(inv[col], inv[pivot]);
        const double p = inv[col][col];
        for (double &x : inv[col]) x /= p;
        for (size_t r = 0; r < m; ++r) {
            if (r == col) continue;
            const double f = inv[r][col];
            for (size_t x = 0; x < 2 * m; ++x) inv[r][x] -= f * inv[col][x];
        }
    }
    result.correlation.assign(k, std::vector<double>(k, std::nan("")));
    for (size_t a = 0; a < m; ++a) {
        const size_t j = kept[a];
        const double range = parameters[j].high - parameters[j].low;
        const double se = std::sqrt(variance * inv[a][m + a]) / d[j] * range;
        result.uncertainty[j] = {true, se, result.values[j] - 1.96 * se, result.values[j] + 1.96 * se};
        for (size_t b = 0; b < m; ++b)
            result.correlation[j][kept[b]] = inv[a][m + b] / std::sqrt(inv[a][m + a] * inv[b][m + b]);
    }
    for (size_t j = 0; j < k; ++j)
        if (!identified[j]) result.uncertainty[j] = {false, infinity, -infinity, infinity};
}

}  // namespace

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
    return "?";
}

size_t observed_data::points() const {
    size_t n = 0;
    for (const observed_series &s : series) n += s.values.size();
    return n;
}

observed_data read_observed(const std::filesystem::path &path, const scenario &s, const time_grid &grid) {
    std::istringstream in{std::string(csv_text(read_input_file(path, "data file"), path.string()))};
    const std::map<std::string, std::vector<int>> names = column_names(s);
    observed_data data;
    data.source = path.string();
    std::string line;
    bool header = true;
    double previous_time = -infinity;
    for (size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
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
                for (const observed_series &other : data.series)
                    if (other.slots == found->second)
                        throw input_error(place(cells[c]) + ": the column '" + name + "' observes the same as '" +
                                          other.name + "'");
                data.series.push_back({name, found->second, {}, {}, {}});
            }
            header = false;
            continue;
        }
        if (cells.size() != data.series.size() + 1)
            throw input_error(at + ": " + counted(cells.size(), "cell") + " for the " +
                              counted(data.series.size() + 1, "column") + " of the header");
        const double t = parse_number(cells[0].text, place(cells[0]) + ": time");
        if (!std::isfinite(t)) throw input_error(place(cells[0]) + ": the time must be a finite number");
        if (t < grid.start || t > grid.end())
            throw input_error(place(cells[0]) + ": the time " + number_text(t) + " lies outside the run (" +
                              number_text(grid.start) + " to " + number_text(grid.end()) + ")");
        if (!(t > previous_time))
            throw input_error(place(cells[0]) + ": the times must increase from row to row (" + number_text(t) +
                              " follows " + number_text(previous_time) + ")");
        previous_time = t;
        for (size_t c = 1; c < cells.size(); ++c) {
            if (cells[c].text.empty()) continue;  // missing
            const double v = parse_number(cells[c].text, place(cells[c]));
            if (!std::isfinite(v))
                throw input_error(place(cells[c]) + ": an observation must be a finite number, not " +
                                  std::string(cells[c].text));
            observed_series &series = data.series[c - 1];
            series.times.push_back(t);
            series.values.push_back(v);
            series.weights.push_back(1.0);
        }
    }
    if (header) throw input_error(data.source + ": the data file is empty (it needs a header 'time,<column>...')");
    if (data.points() == 0) throw input_error(data.source + ": the data file holds no observations");
    return data;
}

void read_weights(observed_data &data, const std::filesystem::path &path) {
    std::istringstream in{std::string(csv_text(read_input_file(path, "weights file"), path.string()))};
    std::string line;
    bool header = true;
    std::vector<size_t> next(data.series.size(), 0);
    for (size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        const std::vector<csv_field> cells = split_fields(line);
        const std::string at = path.string() + ":" + std::to_string(number);
        auto place = [&](const csv_field &c) { return at + ":" + std::to_string(c.column); };
        if (cells.size() != data.series.size() + 1)
            throw input_error(at + ": the weights file must have the data file's " +
                              std::to_string(data.series.size() + 1) + " columns, not " + std::to_string(cells.size()));
        if (header) {
            for (size_t c = 1; c < cells.size(); ++c)
                if (cells[c].text != data.series[c - 1].name)
                    throw input_error(place(cells[c]) + ": the column '" + std::string(cells[c].text) +
                                      "' is not the data file's '" + data.series[c - 1].name + "'");
            header = false;
            continue;
        }
        const double t = parse_number(cells[0].text, place(cells[0]) + ": time");
        for (size_t c = 1; c < cells.size(); ++c) {
            observed_series &s = data.series[c - 1];
            const bool observed = next[c - 1] < s.times.size() && s.times[next[c - 1]] == t;
            if (cells[c].text.empty()) {
                if (observed) throw input_error(place(cells[c]) + ": the observation at time " + number_text(t) + " has no weight");
                continue;
            }
            if (!observed)
                throw input_error(place(cells[c]) + ": a weight at time " + number_text(t) +
                                  " where the data file has no observation");
            const double w = parse_number(cells[c].text, place(cells[c]));
            if (!(w >= 0.0) || !std::isfinite(w))
                throw input_error(place(cells[c]) + ": a weight must be a finite number of 0 or more");
            s.weights[next[c - 1]++] = w;
        }
    }
    for (size_t c = 0; c < data.series.size(); ++c)
        if (next[c] != data.series[c].times.size())
            throw input_error(path.string() + ": the column '" + data.series[c].name + "' has " +
                              counted(next[c], "weight") + " for " +
                              counted(data.series[c].times.size(), "observation"));
}

void weights_by_variance(observed_data &data) {
    for (observed_series &s : data.series) {
        const double n = static_cast<double>(s.values.size());
        double mean = 0.0;
        for (const double v : s.values) mean += v;
        mean /= n;
        double sum = 0.0;
        for (const double v : s.values) sum += (v - mean) * (v - mean);
        const double variance = n > 1 ? sum / (n - 1) : 0.0;
        if (!(variance > 0.0))
            throw input_error(data.source + ": the column '" + s.name +
                              "' does not vary, so it has no variance to weight by (give --weights)");
        for (double &w : s.weights) w = 1.0 / variance;
    }
}

fit_parameter parse_fit_option(std::string_view text) {
    fit_parameter p;
    p.text = "--fit " + std::string(text);
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos)
        throw input_error(p.text + ": write SLOT=LOW:HIGH or SLOT=LOW:HIGH:START, as 282=0.1:0.9 (or SLOT@T=LOW:HIGH "
                                   "for a policy from time T)");
    std::string_view name = text.substr(0, eq);
    if (const size_t at = name.find('@'); at != std::string_view::npos) {
        p.from = parse_number(name.substr(at + 1), p.text + ": the time after @");
        if (!std::isfinite(*p.from)) throw input_error(p.text + ": the time after @ must be a finite number");
        name = name.substr(0, at);
    }
    try {
        p.ref = parse_input_ref(name);
    } catch (const input_error &e) {
        throw input_error(p.text + ": " + e.what());
    }
    std::vector<std::string_view> parts;
    std::string_view rest = text.substr(eq + 1);
    for (size_t colon; (colon = rest.find(':')) != std::string_view::npos; rest.remove_prefix(colon + 1))
        parts.push_back(rest.substr(0, colon));
    parts.push_back(rest);
    if (parts.size() < 2 || parts.size() > 3)
        throw input_error(p.text + ": write the bounds as LOW:HIGH or LOW:HIGH:START, as 0.1:0.9");
    p.low = parse_number(parts[0], p.text + ": LOW");
    p.high = parse_number(parts[1], p.text + ": HIGH");
    if (!std::isfinite(p.low) || !std::isfinite(p.high))
        throw input_error(p.text + ": the bounds must be finite numbers");
    if (!(p.low < p.high)) throw input_error(p.text + ": LOW must be below HIGH");
    if (parts.size() == 3) {
        p.start = parse_number(parts[2], p.text + ": START");
        if (!(*p.start >= p.low && *p.start <= p.high))
            throw input_error(p.text + ": the starting value " + std::string(parts[2]) + " lies outside the bounds " +
                              std::string(parts[0]) + " to " + std::string(parts[1]));
    }
    return p;
}

void check_fit_parameters(const std::vector<fit_parameter> &parameters) {
    if (parameters.empty()) throw input_error("calibrate needs at least one --fit SLOT=LOW:HIGH");
    for (size_t a = 0; a < parameters.size(); ++a)
        for (size_t b = 0; b < a; ++b) {
            const input_ref &x = parameters[a].ref, &y = parameters[b].ref;
            if (x.slot == y.slot && (x.element == y.element || x.element < 0 || y.element < 0))
                throw input_error(parameters[a].text + ": input " + ref_name(x) + " is fitted twice (also by " +
                                  parameters[b].text + ")");
        }
}

predictions predict(const sim_library &library, const scenario &s, const observed_data &data) {
    const time_grid grid = make_grid(s.run);
    std::vector<int> slots;
    for (const observed_series &series : data.series) slots.insert(slots.end(), series.slots.begin(), series.slots.end());
    std::sort(slots.begin(), slots.end());
    slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
    series_recorder recorder(slots, grid.steps, 1);
    model_run run(library, s);
    run.add_observer(recorder);
    run.execute();
    auto recorded = [&](int slot) -> const std::vector<double> & {
        return recorder.values(static_cast<size_t>(std::lower_bound(slots.begin(), slots.end(), slot) - slots.begin()));
    };
    predictions out;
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
        for (const double t : series.times) values.push_back(value_at(*at_points, position_on(grid, t), t));
        out.push_back(std::move(values));
    }
    return out;
}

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
                    if (std::isnan(mu)) return mu;
                    if (y > 0.0 && !(mu > 0.0)) return infinity;
                    sum += 2.0 * ((y > 0.0 ? y * std::log(y / mu) : 0.0) - (y - mu));
                    break;
            }
        }
    }
    return sum;
}

std::string fit_name(const fit_parameter &p) {
    std::string name = ref_name(p.ref);
    if (p.from) name.append("@").append(number_text(*p.from));
    return name;
}

void check_fit_parameters(const std::vector<fit_parameter> &parameters, const scenario &base) {
    check_fit_parameters(parameters);
    for (const fit_parameter &p : parameters) {
        if (!p.from) continue;
        if (!(*p.from > base.run.start && *p.from <= base.run.stop))
            throw input_error(p.text + ": the policy time " + number_text(*p.from) + " must lie after the start (" +
                              number_text(base.run.start) + ") and not after the stop (" + number_text(base.run.stop) + ")");
        const int width = stretch_of(p.ref.slot)->width;
        for (int e = p.ref.element >= 0 ? p.ref.element : 0; e <= (p.ref.element >= 0 ? p.ref.element : width - 1); ++e) {
            const auto series = base.series.find(p.ref.slot + e);
            if (series != base.series.end() && series->second.mode != interpolation::step)
                throw input_error(p.text + ": input " + ref_name({p.ref.slot, width > 1 ? e : -1}) +
                                  " is a linear series in the scenario; a policy from a time is a step, "
                                  "which only a constant or a step series can take");
        }
    }
}

scenario fitted_scenario(const scenario &base, const std::vector<fit_parameter> &parameters,
                         const std::vector<double> &values) {
    scenario s = base;
    for (size_t j = 0; j < parameters.size(); ++j) {
        const fit_parameter &p = parameters[j];
        if (!p.from) {
            set_input(s, p.ref, values[j]);
            continue;
        }
        // Each element keeps what it had before the policy time.
        const int width = stretch_of(p.ref.slot)->width;
        const int first = p.ref.element >= 0 ? p.ref.element : 0;
        const int last = p.ref.element >= 0 ? p.ref.element : width - 1;
        for (int e = first; e <= last; ++e) {
            const int slot = p.ref.slot + e;
            input_series policy;
            const auto had = base.series.find(slot);
            if (had != base.series.end()) {
                for (size_t i = 0; i < had->second.time.size() && had->second.time[i] < *p.from; ++i) {
                    policy.time.push_back(had->second.time[i]);
                    policy.value.push_back(had->second.value[i]);
                }
            }
            if (policy.time.empty()) {
                policy.time.push_back(base.run.start);
                policy.value.push_back(had != base.series.end() ? had->second.value_at(base.run.start)
                                                                : base.inputs[static_cast<size_t>(slot)]);
            }
            policy.time.push_back(*p.from);
            policy.value.push_back(values[j]);
            set_series(s, {p.ref.slot, width > 1 ? e : -1}, policy);
        }
    }
    return s;
}

calibration_result calibrate(const sim_library &library, const scenario &base, const observed_data &data,
                             const std::vector<fit_parameter> &parameters, const calibration_settings &settings) {
    check_fit_parameters(parameters, base);
    const size_t k = parameters.size();
    objective_runner runner(library, base, data, parameters, settings.objective);
    const auto poll = [&] {
        if (settings.progress) settings.progress(runner.runs(), runner.best());
    };
    calibration_result result;

    // Stage 1: the basin. The given starting point first (START where given,
    // else the scenario's value where it lies inside the bounds, else the
    // middle), then the screened points, best first.
    std::vector<double> given(k);
    for (size_t j = 0; j < k; ++j) {
        const fit_parameter &p = parameters[j];
        const double current = base.inputs[static_cast<size_t>(p.ref.slot + std::max(p.ref.element, 0))];
        given[j] = p.start ? *p.start : (current >= p.low && current <= p.high ? current : p.low + (p.high - p.low) / 2.0);
    }
    const size_t screening = settings.screening_points != 0 ? settings.screening_points : std::max<size_t>(40, 20 * k);
    const std::vector<std::vector<double>> points = latin_hypercube(screening, k, settings.seed);
    std::vector<double> screened(points.size());
    parallel_for(points.size(), settings.threads, [&](size_t i) { screened[i] = runner.at_unit(points[i]); }, poll);
    result.screening_runs = points.size();

    std::vector<size_t> order(points.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // NaN last; ties keep the draw order.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const double fa = screened[a], fb = screened[b];
        if (std::isnan(fb)) return !std::isnan(fa);
        return !std::isnan(fa) && fa < fb;
    });
    std::vector<std::vector<double>> starts{runner.unit_of(given)};
    for (size_t i = 0; i < order.size() && starts.size() < std::max(1u, settings.starts); ++i)
        if (!std::isnan(screened[order[i]])) starts.push_back(points[order[i]]);

    const size_t search_budget = 100 + 50 * k;
    std::vector<search_outcome> searches(starts.size());
    parallel_for(starts.size(), settings.threads, [&](size_t i) {
        searches[i] = local_search(runner, NLOPT_LN_SBPLX, starts[i], 0.1, 1e-6, search_budget);
    }, poll);
    size_t best = searches.size();
    for (size_t i = 0; i < searches.size(); ++i) {
        result.search_runs += searches[i].runs;
        if (!std::isnan(searches[i].objective) && (best == searches.size() || searches[i].objective < searches[best].objective))
            best = i;
    }
    if (best == searches.size())
        throw input_error("the objective is NaN (or infinite) at every point tried: " +
                          counted(result.screening_runs + result.search_runs, "run") +
                          ", and none gave a value to fit; check the data, the bounds and the model's output");

    // Stage 2: the polish.
    const size_t used = result.screening_runs + result.search_runs;
    const size_t polish_budget = settings.most_runs > used ? settings.most_runs - used : 1;
    search_outcome polished;
    parallel_for(1, 1, [&](size_t) {
        polished = local_search(runner, NLOPT_LN_BOBYQA, searches[best].unit, 0.01, settings.tolerance, polish_budget);
    }, poll);
    result.polish_runs = polished.runs;
    const search_outcome &final_search =
        !std::isnan(polished.objective) && polished.objective <= searches[best].objective ? polished : searches[best];
    result.values = runner.values_of(final_search.unit);
    result.objective = final_search.objective;
    result.stop_reason = stop_reason_of(polished.result, settings.tolerance, polish_budget);
    poll();

    estimate_uncertainty(library, base, data, parameters, settings.objective, settings.threads, result);
    result.runs = result.screening_runs + result.search_runs + result.polish_runs + result.uncertainty_runs;
    return result;
}

}  // namespace simhost
