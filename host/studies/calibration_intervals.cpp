// How well the fitted values are determined: standard errors, intervals and
// correlations from the curvature of the objective at the fit.
#include <algorithm>
#include <cmath>
#include <limits>

#include "studies/calibration.hpp"
#include "studies/calibration_search.hpp"
#include "studies/parallel.hpp"
#include "system/errors.hpp"

namespace simhost {

using namespace calibration_detail;

namespace {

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

}  // namespace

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

}  // namespace simhost
