// How well the fitted values are determined: intervals from the curvature
// of the objective or from its profile, the bounds that a fit ends on, and
// the inputs that the data cannot tell apart.
#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/math/distributions/chi_squared.hpp>
#include <boost/math/distributions/students_t.hpp>

#include "studies/calibration.hpp"
#include "studies/calibration_search.hpp"
#include "studies/parallel.hpp"
#include "system/errors.hpp"

namespace simhost {

using namespace calibration_detail;

namespace {

// The two-sided 95% point of the normal distribution, as the curvature's
// intervals have always used it.
constexpr double z95 = 1.96;
// How close to a bound, as a share of the range, counts as at it.
constexpr double bound_share = 1e-6;

using matrix = std::vector<std::vector<double>>;  // by row

// Eigenvalues and eigenvectors (columns) of a small symmetric matrix, by
// cyclic Jacobi rotations.
void symmetric_eigen(matrix a, std::vector<double> &values, matrix &vectors) {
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

// The scale of each residual at the fit, so that the standardised
// residuals have unit variance under the objective's model.
std::vector<double> residual_scales(const observed_data &data, const predictions &at_best, objective_kind kind) {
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
    return scale;
}

// The Jacobian of the standardised predictions (by parameter, then by
// observation), per unit of each parameter's range, by central differences
// of a thousandth of the range: 2k runs on `threads` threads.
matrix scaled_jacobian(const sim_library &library, const scenario &base, const observed_data &data,
                       const std::vector<fit_parameter> &parameters, const std::vector<double> &values,
                       const std::vector<double> &scale, unsigned threads) {
    const size_t k = parameters.size();
    std::vector<predictions> plus(k), minus(k);
    parallel_for(2 * k, threads, [&](size_t task) {
        const size_t j = task / 2;
        std::vector<double> v = values;
        const double h = 1e-3 * (parameters[j].high - parameters[j].low);
        v[j] += task % 2 == 0 ? h : -h;
        (task % 2 == 0 ? plus : minus)[j] = predict(library, fitted_scenario(base, parameters, v), data);
    }, nullptr);
    matrix jacobian(k, std::vector<double>(data.points(), 0.0));
    for (size_t j = 0; j < k; ++j) {
        size_t i = 0;
        for (size_t s = 0; s < plus[j].size(); ++s)
            for (size_t p = 0; p < plus[j][s].size(); ++p, ++i)
                jacobian[j][i] = (plus[j][s][p] - minus[j][s][p]) / 2e-3 * scale[i];
    }
    return jacobian;
}

// The information of the parameters: the Jacobian's rows multiplied in pairs.
matrix information(const matrix &jacobian) {
    const size_t k = jacobian.size();
    matrix info(k, std::vector<double>(k, 0.0));
    for (size_t a = 0; a < k; ++a)
        for (size_t b = 0; b < k; ++b)
            for (size_t i = 0; i < jacobian[a].size(); ++i) info[a][b] += jacobian[a][i] * jacobian[b][i];
    return info;
}

// The parameters that the data see, given the information and the square
// roots of its diagonal `d`: none whose diagonal is zero or not finite,
// and none that takes part in a direction the data do not see (an
// eigenvalue of the information, in correlation form, that vanishes
// beside the largest).
std::vector<bool> identified_parameters(const matrix &info, const std::vector<double> &d) {
    const size_t k = info.size();
    std::vector<bool> identified(k, true);
    std::vector<size_t> kept;
    for (size_t j = 0; j < k; ++j) {
        if (!(d[j] > 0.0) || !std::isfinite(d[j])) identified[j] = false;
        else kept.push_back(j);
    }
    if (kept.empty()) return identified;
    matrix c(kept.size(), std::vector<double>(kept.size()));
    for (size_t a = 0; a < kept.size(); ++a)
        for (size_t b = 0; b < kept.size(); ++b) c[a][b] = info[kept[a]][kept[b]] / (d[kept[a]] * d[kept[b]]);
    std::vector<double> lambda;
    matrix vectors;
    symmetric_eigen(c, lambda, vectors);
    const double largest = *std::max_element(lambda.begin(), lambda.end());
    for (size_t e = 0; e < lambda.size(); ++e)
        if (lambda[e] < 1e-10 * largest)
            for (size_t a = 0; a < kept.size(); ++a)
                if (std::fabs(vectors[a][e]) > 0.05) identified[kept[a]] = false;
    return identified;
}

// The inverse of the information of the `kept` parameters in correlation
// form (divided by `d` on both sides), by Gauss-Jordan elimination.
matrix correlation_form_inverse(const matrix &info, const std::vector<double> &d, const std::vector<size_t> &kept) {
    const size_t m = kept.size();
    matrix inv(m, std::vector<double>(2 * m, 0.0));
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
    for (std::vector<double> &row : inv) row.erase(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(m));
    return inv;
}

// Standard errors, correlations and normal intervals from the curvature
// at `result.values` (see parameter_uncertainty); gives the scale of the
// objective.
double curvature_uncertainty(const sim_library &library, const scenario &base, const observed_data &data,
                             const std::vector<fit_parameter> &parameters, objective_kind kind, unsigned threads,
                             calibration_result &result) {
    const size_t k = parameters.size();
    const predictions at_best = predict(library, fitted_scenario(base, parameters, result.values), data);
    const matrix info = information(scaled_jacobian(library, base, data, parameters, result.values,
                                                    residual_scales(data, at_best, kind), threads));
    result.uncertainty_runs = 2 * k;

    const double dof = static_cast<double>(data.points()) - static_cast<double>(k);
    const double variance = kind == objective_kind::poisson ? 1.0 : (dof > 0 ? result.objective / dof : infinity);

    std::vector<double> d(k);
    for (size_t j = 0; j < k; ++j) d[j] = std::sqrt(info[j][j]);
    const std::vector<bool> identified = identified_parameters(info, d);
    std::vector<size_t> kept;
    for (size_t j = 0; j < k; ++j)
        if (identified[j]) kept.push_back(j);
    // The covariance of the identified parameters, per unit of range.
    const matrix inv = correlation_form_inverse(info, d, kept);
    result.uncertainty.assign(k, {});
    result.correlation.assign(k, std::vector<double>(k, std::nan("")));
    for (size_t a = 0; a < kept.size(); ++a) {
        const size_t j = kept[a];
        const double range = parameters[j].high - parameters[j].low;
        const double se = std::sqrt(variance * inv[a][a]) / d[j] * range;
        result.uncertainty[j] = {true, se, result.values[j] - z95 * se, result.values[j] + z95 * se};
        for (size_t b = 0; b < kept.size(); ++b)
            result.correlation[j][kept[b]] = inv[a][b] / std::sqrt(inv[a][a] * inv[b][b]);
    }
    for (size_t j = 0; j < k; ++j)
        if (!identified[j]) result.uncertainty[j] = {false, infinity, -infinity, infinity};
    return variance;
}

// Where the profile of parameter j, walked from the fit in direction `side`
// (-1 down, +1 up), rises past `limit`: the unit value there, and whether
// the walk reached the bound first.
struct profile_end {
    double unit;
    bool cut;
};

profile_end walk_profile(objective_runner &runner, const std::vector<double> &fit, double fit_objective, size_t j,
                         int side, double step, double limit) {
    const size_t k = fit.size();
    std::vector<double> others;  // the other parameters, refitted at each point and carried to the next
    for (size_t i = 0; i < k; ++i)
        if (i != j) others.push_back(fit[i]);
    // The objective at unit value u of parameter j, the others refitted
    // from where they were.
    auto profile = [&](double u, std::vector<double> &from) {
        auto full = [&](const std::vector<double> &rest) {
            std::vector<double> point;
            point.reserve(k);
            for (size_t i = 0, r = 0; i < k; ++i) point.push_back(i == j ? u : rest[r++]);
            return point;
        };
        if (from.empty()) return runner.at_unit(full(from));
        const unit_function f = [&](const std::vector<double> &rest) { return runner.at_unit(full(rest)); };
        const search_outcome refit = local_search(f, NLOPT_LN_BOBYQA, from, 0.01, 1e-10, 100 + 50 * from.size());
        if (!std::isnan(refit.objective)) from = refit.unit;
        return refit.objective;
    };
    const auto above = [&](double f) { return !(f <= limit); };  // NaN counts as past the limit
    double u0 = fit[j], f0 = fit_objective;
    for (int taken = 1; taken <= 200; ++taken) {
        const double edge = side < 0 ? 0.0 : 1.0;
        double u1 = u0 + side * step;
        const bool at_edge = side < 0 ? u1 <= 0.0 : u1 >= 1.0;
        if (at_edge) u1 = edge;
        std::vector<double> carried = others;
        const double f1 = profile(u1, carried);
        if (above(f1)) {
            // The crossing lies between u0 and u1: halve the bracket, then
            // take the straight line between its ends.
            double ua = u0, fa = f0, ub = u1, fb = f1;
            std::vector<double> at_a = others;
            for (int halving = 0; halving < 8; ++halving) {
                const double um = (ua + ub) / 2.0;
                std::vector<double> at_m = at_a;
                const double fm = profile(um, at_m);
                if (above(fm)) ub = um, fb = fm;
                else ua = um, fa = fm, at_a = at_m;
            }
            const double share = std::isfinite(fb) && fb > fa ? (limit - fa) / (fb - fa) : 0.5;
            return {ua + std::clamp(share, 0.0, 1.0) * (ub - ua), false};
        }
        if (at_edge) return {edge, true};
        u0 = u1, f0 = f1, others = carried;
        if (taken % 4 == 0) step *= 2.0;
    }
    return {u0, true};
}

// How far (in scales) the profile may rise above the optimum inside a 95%
// interval: the 95% point of chi-squared with one degree of freedom where
// the scale is known (the Poisson deviance), else that of F(1, n - k), the
// square of Student's t, as the scale is estimated from the same residuals.
double profile_rise(objective_kind kind, size_t observations, size_t fitted) {
    if (kind == objective_kind::poisson) return boost::math::quantile(boost::math::chi_squared(1.0), 0.95);
    const double t = boost::math::quantile(
        boost::math::students_t(static_cast<double>(observations) - static_cast<double>(fitted)), 0.975);
    return t * t;
}

// The 95% profile intervals of the identified parameters, in place of the
// curvature's.
void profile_intervals(const sim_library &library, const scenario &base, const observed_data &data,
                       const std::vector<fit_parameter> &parameters, const calibration_settings &settings,
                       double scale, calibration_result &result) {
    const size_t k = parameters.size();
    if (!std::isfinite(scale)) return;
    objective_runner runner(library, base, data, parameters, settings.objective);
    const std::vector<double> fit = runner.unit_of(result.values);
    const double limit = result.objective + profile_rise(settings.objective, data.points(), k) * scale;
    std::vector<profile_end> ends(2 * k, profile_end{0.0, false});
    parallel_for(2 * k, settings.threads, [&](size_t task) {
        const size_t j = task / 2;
        if (!result.uncertainty[j].identified) return;
        const double range = parameters[j].high - parameters[j].low;
        const double step = std::clamp(result.uncertainty[j].std_error / range, 1e-6, 0.25);
        ends[task] = walk_profile(runner, fit, result.objective, j, task % 2 == 0 ? -1 : 1, step, limit);
    });
    result.uncertainty_runs += runner.runs();
    for (size_t j = 0; j < k; ++j) {
        parameter_uncertainty &u = result.uncertainty[j];
        if (!u.identified) continue;
        const double range = parameters[j].high - parameters[j].low;
        u.low95 = ends[2 * j].cut ? parameters[j].low : parameters[j].low + range * ends[2 * j].unit;
        u.high95 = ends[2 * j + 1].cut ? parameters[j].high : parameters[j].low + range * ends[2 * j + 1].unit;
        u.low_past_bound = ends[2 * j].cut;
        u.high_past_bound = ends[2 * j + 1].cut;
    }
}

}  // namespace

interval_kind parse_intervals(std::string_view name, const std::string &where) {
    if (name == "curvature") return interval_kind::curvature;
    if (name == "profile") return interval_kind::profile;
    throw input_error(where + ": the intervals '" + std::string(name) + "' are not known (curvature or profile)");
}

const char *intervals_name(interval_kind kind) { return kind == interval_kind::profile ? "profile" : "curvature"; }

const char *interval_method(interval_kind kind) {
    return kind == interval_kind::profile
               ? "profile of the objective (the other inputs refitted along a grid), 95% likelihood-ratio interval"
               : "curvature of the objective at the optimum (Gauss-Newton), 95% normal interval";
}

void estimate_uncertainty(const sim_library &library, const scenario &base, const observed_data &data,
                          const std::vector<fit_parameter> &parameters, const calibration_settings &settings,
                          calibration_result &result) {
    const size_t k = parameters.size();
    result.intervals = settings.intervals;
    const double scale =
        curvature_uncertainty(library, base, data, parameters, settings.objective, settings.threads, result);
    if (settings.intervals == interval_kind::profile)
        profile_intervals(library, base, data, parameters, settings, scale, result);
    for (size_t j = 0; j < k; ++j) {
        const fit_parameter &p = parameters[j];
        parameter_uncertainty &u = result.uncertainty[j];
        const double near = bound_share * (p.high - p.low);
        const double v = result.values[j];
        u.at_bound = v <= p.low + near ? bound_side::lower : v >= p.high - near ? bound_side::upper : bound_side::none;
        if (!u.identified) continue;
        if (settings.intervals == interval_kind::curvature) {
            u.low_past_bound = u.low95 < p.low;
            u.high_past_bound = u.high95 > p.high;
        }
    }
    result.confounded.clear();
    for (size_t a = 0; a < k; ++a)
        for (size_t b = a + 1; b < k; ++b) {
            const double r = result.correlation[a][b];
            if (std::fabs(r) > confounding_limit) result.confounded.push_back({a, b, r});
        }
}

}  // namespace simhost
