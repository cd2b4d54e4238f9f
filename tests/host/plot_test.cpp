// The points that a plot's line is drawn through: far fewer than a long run
// has, and none of the picture lost (each pixel column's extremes and the
// line's ends stay on the drawn line, within the tolerance).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/time_grid.hpp"
#include "support.hpp"

namespace simhost {
namespace {

double polyline_distance(double x, double y, const std::vector<double> &xs, const std::vector<double> &ys,
                         const std::vector<size_t> &drawn) {
    double best = INFINITY;
    for (size_t k = 0; k < drawn.size(); ++k) {
        const double ax = xs[drawn[k]], ay = ys[drawn[k]];
        const double bx = xs[drawn[std::min(k + 1, drawn.size() - 1)]], by = ys[drawn[std::min(k + 1, drawn.size() - 1)]];
        const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
        const double u = l2 > 0 ? std::clamp(((x - ax) * dx + (y - ay) * dy) / l2, 0.0, 1.0) : 0;
        best = std::min(best, std::hypot(x - ax - u * dx, y - ay - u * dy));
    }
    return best;
}

struct line_case {
    std::string name;
    size_t points;
    double width;  // pixels the points span
    std::function<double(size_t, double)> y;  // of the point's index and x
};

TEST(DrawnPoints, KeepEachColumnsEndsAndExtremesOnTheLine) {
    uint64_t seed = 12345;
    auto noise = [&seed] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    const std::vector<line_case> cases = {
        {"a long smooth run", 365001, 830, [](size_t, double x) { return 100 + 80 * std::sin(x / 90); }},
        {"noise, hundreds of points a column", 200000, 830, [&](size_t, double) { return 190 * noise(); }},
        {"a single spike", 50000, 830, [](size_t i, double) { return i == 31337 ? 5.0 : 150.0; }},
        {"a step", 10000, 830, [](size_t i, double) { return i < 4000 ? 20.0 : 170.0; }},
        {"fewer points than columns", 300, 830, [](size_t, double x) { return x * x / 4000; }},
        {"every point in one column", 1000, 0.5, [](size_t i, double) { return static_cast<double>(i % 17); }},
        {"one point", 1, 830, [](size_t, double) { return 3.0; }},
        {"two points", 2, 830, [](size_t i, double) { return i * 10.0; }},
    };
    for (const line_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x(c.points), y(c.points);
        for (size_t i = 0; i < c.points; ++i) {
            x[i] = 100 + c.width * static_cast<double>(i) / static_cast<double>(std::max<size_t>(1, c.points - 1));
            y[i] = c.y(i, x[i] - 100);
        }
        const std::vector<size_t> drawn = drawn_points(x, y);
        ASSERT_FALSE(drawn.empty());
        EXPECT_EQ(drawn.front(), 0u);
        EXPECT_EQ(drawn.back(), c.points - 1);
        EXPECT_TRUE(std::adjacent_find(drawn.begin(), drawn.end(), std::greater_equal<size_t>()) == drawn.end())
            << "the points are not in order";
        // Each column's first, last, lowest and highest point is on the
        // drawn line (within the tolerance); every other point within the
        // column's reach.
        for (size_t i = 0; i < c.points;) {
            size_t end = i, low = i, high = i;
            while (end < c.points && std::floor(x[end]) == std::floor(x[i])) {
                if (y[end] < y[low]) low = end;
                if (y[end] > y[high]) high = end;
                ++end;
            }
            for (const size_t k : {i, low, high, end - 1})
                ASSERT_LE(polyline_distance(x[k], y[k], x, y, drawn), 0.1 + 1e-9) << "point " << k;
            i = end;
        }
        for (size_t i = 0; i < c.points; i += std::max<size_t>(1, c.points / 997))
            ASSERT_LE(polyline_distance(x[i], y[i], x, y, drawn), 1.0) << "point " << i;
    }
}

TEST(DrawnPoints, AStraightLineIsItsEnds) {
    std::vector<double> x(100000), y(100000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 100 + 0.008 * static_cast<double>(i), y[i] = 50 + 0.001 * i;
    EXPECT_EQ(drawn_points(x, y), (std::vector<size_t>{0, x.size() - 1}));
}

// What plot_points keeps of two lines (the second the first upside down,
// so that their extremes come in the other order), checked against every
// point: each stride's first point and the last are kept as they are, each
// stride's lowest and highest value (not a number only where all are) is
// kept within the stride's times, and nothing else; with a stride of 3 or
// less, every point.
TEST(PlotPoints, KeepEachStridesFirstPointAndItsExtremes) {
    struct points_case {
        std::string name;
        int64_t steps, stride;
        std::function<double(int64_t)> y;
    };
    uint64_t seed = 7;
    auto noise = [&seed](int64_t) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0;
    };
    const std::vector<points_case> cases = {
        {"a one-step spike", 100000, 25, [](int64_t i) { return i == 31337 ? 5.0 : 1.0; }},
        {"a dip and a spike in one stride", 1000, 10, [](int64_t i) { return i == 503 ? -4.0 : i == 506 ? 4.0 : 0.0; }},
        {"noise", 20000, 7, noise},
        {"a last stride cut short", 1003, 10, [](int64_t i) { return std::sin(i / 30.0); }},
        {"values that are not numbers", 5000, 25, [](int64_t i) { return i % 25 == 7 ? NAN : i % 50 < 25 ? NAN : 1.0 * i; }},
        {"a stride of 3: every point", 100, 3, [](int64_t i) { return i % 7 == 0 ? 9.0 : 1.0; }},
    };
    for (const points_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> line(static_cast<size_t>(c.steps + 1));
        for (int64_t i = 0; i <= c.steps; ++i) line[static_cast<size_t>(i)] = c.y(i);
        plot_points kept(2, c.steps, c.stride);
        for (int64_t i = 0; i <= c.steps; ++i) {
            const double both[2] = {line[static_cast<size_t>(i)], -line[static_cast<size_t>(i)]};
            kept.take(i, 0.5 * static_cast<double>(i), both);
        }
        const std::vector<double> &t = kept.times();
        ASSERT_EQ(kept.values(0).size(), t.size());
        ASSERT_EQ(kept.values(1).size(), t.size());
        EXPECT_TRUE(std::is_sorted(t.begin(), t.end()));
        auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
        // The points kept within [from, to) steps, per line.
        auto kept_within = [&](int64_t from, int64_t to, size_t l) {
            std::vector<double> v;
            for (size_t k = 0; k < t.size(); ++k)
                if (t[k] >= 0.5 * static_cast<double>(from) && t[k] < 0.5 * static_cast<double>(to)) v.push_back(kept.values(l)[k]);
            return v;
        };
        if (c.stride <= 3) {
            EXPECT_EQ(t.size(), line.size());
            for (size_t k = 0; k < t.size() && k < line.size(); ++k) ASSERT_TRUE(same(kept.values(0)[k], line[k]));
            continue;
        }
        for (int64_t from = 0; from < c.steps; from += c.stride) {
            const int64_t to = std::min(from + c.stride, c.steps);
            for (size_t l = 0; l < 2; ++l) {
                const double sign = l == 0 ? 1.0 : -1.0;
                const std::vector<double> v = kept_within(from, to, l);
                ASSERT_FALSE(v.empty()) << "stride from " << from;
                EXPECT_TRUE(same(v.front(), sign * line[static_cast<size_t>(from)])) << "stride from " << from;
                double low = NAN, high = NAN;
                for (int64_t i = from + 1; i < to; ++i) {
                    const double y = sign * line[static_cast<size_t>(i)];
                    if (std::isnan(low) || y < low) low = y;
                    if (std::isnan(high) || y > high) high = y;
                }
                if (to > from + 1) {
                    EXPECT_TRUE(std::any_of(v.begin(), v.end(), [&](double x) { return same(x, low); })) << "stride from " << from;
                    EXPECT_TRUE(std::any_of(v.begin(), v.end(), [&](double x) { return same(x, high); })) << "stride from " << from;
                }
                for (const double x : v)
                    EXPECT_TRUE(same(x, sign * line[static_cast<size_t>(from)]) || same(x, low) || same(x, high))
                        << "stride from " << from << " keeps " << x << ", which it never held";
            }
        }
        EXPECT_EQ(t.back(), 0.5 * static_cast<double>(c.steps));
        EXPECT_TRUE(same(kept.values(0).back(), line.back()));
    }
}

// A run of 40,000 steps, which a plot draws in strides of 10: a pulse of
// input 97 that lasts one step (not one of every 10th) dips block 177 for
// that step alone, and the plot's line holds the dip at its stride.
TEST(PlotPoints, AOneStepPulseOfALongRunIsOnThePlot) {
    const simhost::scenario s = hosttest::scenario_with(
        "[run]\nstop = 40.0\ndt = 0.001\n[inputs]\n97 = { time = [0, 12.345, 12.346], value = [1.5, 3000.0, 1.5] }\n");
    const time_grid grid = make_grid(s.run);
    const int64_t stride = plot_stride(grid.steps);
    ASSERT_GT(stride, 3);
    const hosttest::recorded_run every = hosttest::record(s, {177});
    size_t dip = 0;
    for (size_t k = 0; k < every.values.size(); ++k)
        if (every.values[k][0] < every.values[dip][0]) dip = k;
    ASSERT_NE(dip % static_cast<size_t>(stride), 0u) << "the pulse falls on a point that every stride-th point keeps";
    ASSERT_LT(every.values[dip][0], every.values[dip - 1][0]);
    ASSERT_LT(every.values[dip][0], every.values[dip + 1][0]);

    series_recorder plot({177}, grid.steps, stride);
    model_run run(hosttest::library(), s);
    run.add_observer(plot);
    run.execute();
    const std::vector<double> &v = plot.values(0);
    const auto at = static_cast<size_t>(std::min_element(v.begin(), v.end()) - v.begin());
    EXPECT_EQ(v[at], every.values[dip][0]);
    EXPECT_LE(std::fabs(plot.times()[at] - every.time[dip]), static_cast<double>(stride) * s.run.dt);
}

// A small figure: two panels, a line broken by a value that is not
// finite, a band under it and an observed point.
struct small_figure {
    std::vector<double> time, up, down, low, high;
    plot_figure figure;
    small_figure() {
        for (int i = 0; i <= 400; ++i) {
            time.push_back(i * 0.25);
            up.push_back(i == 200 ? NAN : std::sin(i / 40.0));
            down.push_back(100.0 - i);
            low.push_back(up.back() - 0.2);
            high.push_back(up.back() + 0.2);
        }
        figure.title = "a small figure";
        figure.time = &time;
        figure.legend = {"up", "down"};
        plot_panel first;
        first.heading = "first";
        first.axis_label = "V1";
        first.lines = {&up};
        first.bands = {{&low, &high, 0, 0.25}};
        first.point_times = {50};
        first.point_values = {0.5};
        plot_panel second;
        second.heading = "second";
        second.axis_label = "V2";
        second.lines = {&down};
        figure.panels = {first, second};
    }
};

TEST(DrawPlot, FiguresDrawnOnSeveralThreadsAtOnceAreTheSameBytes) {
    const small_figure f;
    for (const plot_format format : {plot_format::png, plot_format::svg}) {
        std::ostringstream alone;
        draw_plot(alone, format, f.figure);
        ASSERT_FALSE(alone.str().empty());
        std::vector<std::string> drawn(8);
        std::vector<std::thread> threads;
        for (size_t t = 0; t < drawn.size(); ++t)
            threads.emplace_back([&, t] {
                std::ostringstream out;
                draw_plot(out, format, f.figure);
                drawn[t] = out.str();
            });
        for (std::thread &t : threads) t.join();
        for (const std::string &d : drawn) EXPECT_TRUE(d == alone.str()) << "a figure drawn beside others differs";
    }
}

// The height of a PNG (its header's) or of an SVG (its root's attribute).
double picture_height(const std::string &file) {
    if (file.rfind("\x89PNG", 0) == 0) {
        const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(file.at(i))); };
        return static_cast<double>(byte(20) << 24 | byte(21) << 16 | byte(22) << 8 | byte(23));
    }
    const size_t at = file.find("height=\"");
    return at == std::string::npos ? -1 : std::stod(file.substr(at + 8));
}

// One panel beside a legend of `entries` lines and the marks' entry: the
// picture is as tall as the panel needs, or the legend when it is longer.
TEST(DrawPlot, APictureIsTallEnoughForItsLegend) {
    const small_figure f;
    struct legend_case {
        size_t entries;
        bool marks;
        double least, most;  // the height, in pixels
    };
    // One panel of 190 needs 330; the legend's rows are 22 apart from 100,
    // and the marks' entry takes two lines of 16.
    const std::vector<legend_case> cases = {
        {2, false, 330, 330},
        {2, true, 330, 330},
        {11, false, 330, 340},
        {11, true, 370, 390},
        {20, true, 568, 590},
    };
    for (const legend_case &c : cases)
        for (const plot_format format : {plot_format::png, plot_format::svg}) {
            SCOPED_TRACE(std::to_string(c.entries) + " entries" + (c.marks ? " and the marks'" : "") +
                         (format == plot_format::png ? ", PNG" : ", SVG"));
            plot_figure figure = f.figure;
            figure.panels.resize(1);
            figure.panels[0].point_values.clear();
            figure.panels[0].point_times.clear();
            figure.legend.assign(c.entries, "a line");
            if (c.marks) figure.marks = {30};
            std::ostringstream out;
            draw_plot(out, format, figure);
            const double height = picture_height(out.str());
            EXPECT_GE(height, c.least);
            EXPECT_LE(height, c.most);
        }
}

}  // namespace
}  // namespace simhost
