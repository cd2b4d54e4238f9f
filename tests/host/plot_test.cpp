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

#include "files/plot.hpp"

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

}  // namespace
}  // namespace simhost
