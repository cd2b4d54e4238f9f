/*
 * Estimates how much each sampled input, alone and with its interactions, contributes to the
 * variance of each measure. saltelli_plan lays out the cases in blocks, the caller runs them, and
 * indices_of_measures reads the results back by position, so the block order of the plan and the
 * indexing in estimate_of must agree. Intervals come from repeating the estimate on resampled base
 * points. The table, CSV and chart writers all order inputs through ranked, by falling total
 * index.
 */
#include "studies/sensitivity.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "studies/parallel.hpp"

namespace simhost {

namespace {

// A limit on runs, not base samples: each base sample costs k + 2 runs for k inputs.
constexpr size_t most_cases = 10'000'000;

struct estimate {
    double first, total;
};

// The estimates of input i over the base samples `pick` (indices into 0 to
// N − 1, repeated as a resample draws them).
estimate estimate_of(const double *values, size_t stride, size_t samples, size_t i, const std::vector<size_t> &pick) {
    // Block 0 holds the results of A, block 1 those of B, and block 2 + i those of A with column i
    // from B. The stride steps over the other measures of a case: with 100 samples, 3 measures and
    // i = 1, base sample 5 is at (3·100 + 5)·3 = 915.
    const auto f = [&](size_t block, size_t j) { return values[(block * samples + j) * stride]; };
    const double n = static_cast<double>(pick.size());
    double sum = 0;
    for (const size_t j : pick) sum += f(0, j) + f(1, j);
    // Mean and variance pool the 2n results of A and B. The mixed blocks are left out, since their
    // rows repeat columns of A and B.
    const double mean = sum / (2 * n);
    double variance = 0, first = 0, total = 0;
    for (const size_t j : pick) {
        const double a = f(0, j), b = f(1, j), ab = f(2 + i, j);
        variance += (a - mean) * (a - mean) + (b - mean) * (b - mean);
        // ab shares only input i with b, so their covariance measures that input alone. Taking the
        // mean off b leaves the expected value as it is, because ab − a averages to zero, but cuts
        // the noise when the mean is large.
        first += (b - mean) * (ab - a);
        // ab differs from a only in input i, so an input without effect adds exactly 0.
        total += (a - ab) * (a - ab);
    }
    variance /= 2 * n;
    // Written as a negation so that a NaN variance, from a failed run for instance, also ends here
    // and not only a constant result.
    if (!(variance > 0)) return {NAN, NAN};
    // The estimates are not clamped, and few samples can take them outside 0 to 1. If the result
    // is the input itself, with A = 0, 1 and B = 1, 0, the variance is 0.25 and both indices come
    // out as 2.
    return {first / n / variance, total / (2 * n) / variance};
}

double quantile_of(std::vector<double> v, double q) {
    // NaN has no place in the order std::sort needs, so the estimates of resamples without
    // variance are dropped first. The vector is taken by value, which leaves the caller's order
    // alone.
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const double rank = static_cast<double>(v.size() - 1) * q;
    const auto low = static_cast<size_t>(std::floor(rank));
    // The largest rank has no upper neighbour to interpolate towards. Otherwise, for 1, 2, 4, 8
    // and q = 0.5, the rank is 1.5 and the result 2 + 2·0.5 = 3.
    if (low + 1 >= v.size()) return v.back();
    return v[low] + (v[low + 1] - v[low]) * (rank - static_cast<double>(low));
}

}  // namespace

std::vector<sampled_input> study_inputs(const std::vector<std::string> &samples) {
    std::vector<sampled_input> inputs = parse_samples(samples);
    if (inputs.empty()) throw input_error("sensitivity needs --sample SLOT=DIST for each input to study");
    return inputs;
}

std::vector<column_measure> study_measures(const scenario &base, const std::vector<std::string> &texts) {
    if (texts.empty()) throw input_error("sensitivity needs --measure KIND:BLOCK, as peak:49[7]");
    return measures_of(base, texts);
}

std::string default_study_design() { return sobol_available() ? "sobol" : "lhs"; }

sample_design study_design(const std::string &name) {
    return parse_design(name.empty() ? default_study_design() : name, "--design");
}

void check_level(double level) {
    // The negated test refuses NaN as well.
    if (!(level > 0 && level < 1)) throw input_error("--level must lie between 0 and 1, as 0.95");
}

sweep_plan saltelli_plan(const std::vector<sampled_input> &inputs, size_t samples, sample_design design,
                         uint64_t seed) {
    const size_t k = inputs.size();
    if (k == 0) throw input_error("sensitivity needs --sample SLOT=DIST for each input to study");
    if (samples < 2) throw input_error("--samples: the Saltelli design needs at least 2 base samples");
    // Dividing the limit avoids the overflow that samples·(k + 2) could suffer. With 3 inputs up
    // to 10,000,000 / 5 = 2,000,000 base samples pass.
    if (samples > most_cases / (k + 2))
        throw input_error("--samples " + std::to_string(samples) + " with " + counted(k, "input") + " makes " +
                          "more than ten million runs (N × (k + 2))");
    sweep_plan plan;
    for (const sampled_input &s : inputs) plan.parameters.push_back(s.ref);
    // One design of 2k dimensions gives both matrices: the first k coordinates are A, the last k
    // are B. Two designs drawn from the same seed would make B equal to A.
    const std::vector<std::vector<double>> points = design_points(design, samples, 2 * k, seed);
    // from_b names the column taken from B; k takes all of them, and k + 1 matches no column and
    // leaves A. With k = 2 and the point (a0, a1, b0, b1), from_b = 0 gives b0, a1.
    auto row = [&](size_t j, size_t from_b) {
        std::vector<double> values(k);
        for (size_t c = 0; c < k; ++c) {
            const bool b = from_b == k || c == from_b;  // k: the whole of B
            values[c] = inputs[c].dist.quantile(points[j][b ? k + c : c]);
        }
        return values;
    };
    // The three loops below fix the block order that estimate_of reads; changing one means
    // changing the other.
    plan.cases.reserve(samples * (k + 2));
    for (size_t j = 0; j < samples; ++j) plan.cases.push_back(row(j, k + 1));  // A (no column from B)
    for (size_t j = 0; j < samples; ++j) plan.cases.push_back(row(j, k));      // B
    for (size_t i = 0; i < k; ++i)
        for (size_t j = 0; j < samples; ++j) plan.cases.push_back(row(j, i));  // A with column i from B
    return plan;
}

std::vector<sobol_index> sobol_indices(const double *values, size_t stride, size_t samples, size_t inputs,
                                       size_t resamples, uint64_t seed, double level) {
    // Every base sample once, which makes the plain estimate; the resamples go through the same
    // function.
    std::vector<size_t> all(samples);
    for (size_t j = 0; j < samples; ++j) all[j] = j;
    // The resamples, drawn once and shared by every input.
    std::vector<std::vector<size_t>> picks(resamples, std::vector<size_t>(samples));
    splitmix64 random{seed};
    for (auto &pick : picks)
        for (size_t &j : pick) j = random.below(samples);
    // A resample draws base indices, not single results, so the A, B and mixed runs of one base
    // point stay together.
    std::vector<sobol_index> out(inputs);
    for (size_t i = 0; i < inputs; ++i) {
        const estimate e = estimate_of(values, stride, samples, i, all);
        sobol_index &x = out[i];
        // Without resamples the interval stays collapsed on the estimate.
        x.first = x.first_low = x.first_high = e.first;
        x.total = x.total_low = x.total_high = e.total;
        if (resamples == 0) continue;
        std::vector<double> firsts, totals;
        for (const auto &pick : picks) {
            const estimate r = estimate_of(values, stride, samples, i, pick);
            firsts.push_back(r.first);
            totals.push_back(r.total);
        }
        // The level is split evenly between the two ends: 0.95 leaves 0.025 on each side, so the
        // bounds are the 0.025 and 0.975 quantiles of the resampled estimates.
        const double tail = (1 - level) / 2;
        x.first_low = quantile_of(firsts, tail);
        x.first_high = quantile_of(firsts, 1 - tail);
        x.total_low = quantile_of(totals, tail);
        x.total_high = quantile_of(totals, 1 - tail);
    }
    return out;
}

std::vector<measure_indices> indices_of_measures(const std::vector<column_measure> &measures, const sweep_plan &plan,
                                                 const std::vector<double> &values, size_t samples,
                                                 size_t resamples, uint64_t seed, double level) {
    std::vector<measure_indices> all;
    for (size_t m = 0; m < measures.size(); ++m) {
        measure_indices x;
        x.measure = measures[m].name;
        for (const input_ref &ref : plan.parameters) x.inputs.push_back(ref_name(ref));
        // Results are stored case by case with the measures side by side, so measure m starts at
        // offset m. The values must hold a result for every case and measure. Passing the same
        // seed gives all measures the same resamples.
        x.indices = sobol_indices(values.data() + m, measures.size(), samples, plan.parameters.size(), resamples,
                                  seed, level);
        all.push_back(std::move(x));
    }
    return all;
}

std::vector<size_t> ranked(const std::vector<sobol_index> &indices) {
    std::vector<size_t> order(indices.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        const double x = indices[a].total, y = indices[b].total;
        // NaN totals go last and count as equal to each other, which keeps the comparison a valid
        // order. The stable sort leaves ties in input order: totals 0.2, NaN, 0.7 rank as 2, 0, 1.
        if (std::isnan(x) || std::isnan(y)) return !std::isnan(x) && std::isnan(y);
        return x > y;
    });
    return order;
}

void write_indices(std::ostream &out, const std::vector<measure_indices> &all, double level) {
    std::string text = "measure,input,rank,first,first_low,first_high,total,total_low,total_high\n";
    (void)level;
    for (const measure_indices &m : all) {
        const std::vector<size_t> order = ranked(m.indices);
        for (size_t r = 0; r < order.size(); ++r) {
            const sobol_index &x = m.indices[order[r]];
            text += m.measure + ',' + m.inputs[order[r]] + ',' + std::to_string(r + 1);
            for (const double v : {x.first, x.first_low, x.first_high, x.total, x.total_low, x.total_high})
                text += ',' + number_text(v);
            text += '\n';
        }
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw host_error("cannot write the indices");
}

std::string indices_text(const std::vector<measure_indices> &all, double level) {
    std::string text;
    char line[256];
    // Rounded, not truncated, since 0.29·100 is slightly below 29 in binary.
    const int percent = static_cast<int>(std::lround(level * 100));
    for (const measure_indices &m : all) {
        // The widths here and in the row format below belong together: a 19-wide heading and one
        // space cover the 18 characters of an interval and two spaces.
        std::snprintf(line, sizeof line, "%s\n  %-4s %-10s %8s  %-19s %8s  %-19s\n", m.measure.c_str(), "rank", "input",
                      "first", (std::to_string(percent) + "% interval").c_str(), "total",
                      (std::to_string(percent) + "% interval").c_str());
        text += line;
        const std::vector<size_t> order = ranked(m.indices);
        for (size_t r = 0; r < order.size(); ++r) {
            const sobol_index &x = m.indices[order[r]];
            std::snprintf(line, sizeof line, "  %-4zu %-10s %8.4f  [%7.4f, %7.4f]  %8.4f  [%7.4f, %7.4f]\n", r + 1,
                          m.inputs[order[r]].c_str(), x.first, x.first_low, x.first_high, x.total, x.total_low,
                          x.total_high);
            text += line;
        }
    }
    return text;
}

bar_chart indices_chart(const std::vector<measure_indices> &all, size_t samples, double level) {
    bar_chart chart;
    chart.title = "Sobol indices (" + std::to_string(samples) + " base samples, " +
                  std::to_string(static_cast<int>(std::lround(level * 100))) + "% bootstrap intervals)";
    chart.series_names = {"first order", "total"};
    chart.value_label = "index";
    for (const measure_indices &m : all) {
        bar_panel panel;
        panel.heading = m.measure;
        for (const size_t i : ranked(m.indices)) {
            const sobol_index &x = m.indices[i];
            panel.categories.push_back("input " + m.inputs[i]);
            // Values, lows and highs each hold the first-order index and then the total, in the
            // order of series_names, and gain one entry per category.
            panel.values.push_back({x.first, x.total});
            panel.lows.push_back({x.first_low, x.total_low});
            panel.highs.push_back({x.first_high, x.total_high});
        }
        chart.panels.push_back(std::move(panel));
    }
    return chart;
}

}  // namespace simhost
