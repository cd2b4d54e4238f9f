// The host's lookup tables: piecewise-linear, the end values held outside
// the x range, NaN for NaN; validated before use; reached through the
// 64-byte record.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "run/lookup_table.hpp"
#include "table_lookup.hpp"

using namespace simhost;

namespace {

const double nan_value = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

TEST(Lookup, InterpolatesAndHoldsTheEnds) {
    const lookup_table t{{0, 0.2, 0.5, 1}, {0, 0.1, 0.6, 1}};
    struct row {
        double x, y;
    };
    for (const row r : {row{0, 0}, row{0.1, 0.05}, row{0.2, 0.1}, row{0.35, 0.35}, row{0.5, 0.6}, row{0.75, 0.8},
                        row{1, 1}, row{-3, 0}, row{7, 1}, row{-inf, 0}, row{inf, 1}, row{-0.0, 0}}) {
        EXPECT_DOUBLE_EQ(interpolate(t.x.data(), t.y.data(), t.x.size(), r.x), r.y) << r.x;
    }
    // The points themselves come back exactly.
    for (size_t i = 0; i < t.x.size(); ++i) EXPECT_EQ(interpolate(t.x.data(), t.y.data(), 4, t.x[i]), t.y[i]);
    EXPECT_TRUE(std::isnan(interpolate(t.x.data(), t.y.data(), 4, nan_value)));
    const lookup_table one{{2}, {5}};
    for (const double x : {-1.0, 2.0, 3.0}) EXPECT_EQ(interpolate(one.x.data(), one.y.data(), 1, x), 5.0);
}

// Small tables are searched point by point, larger ones by bisection: a
// small table and the same table continued past the small size (so that it
// is bisected) give the same bits anywhere up to the small table's last
// point, its points and the midpoints and quarters between them included.
TEST(Lookup, SmallAndLargeTablesFindTheSameSegment) {
    for (size_t n = 2; n <= simfacts::small_table; ++n) {
        SCOPED_TRACE(n);
        lookup_table small, large;
        for (size_t i = 0; i < n + simfacts::small_table; ++i) {
            const double x = static_cast<double>(i * i) * 0.37 - 3.0, y = std::sin(static_cast<double>(i)) * 40.0;
            if (i < n) small.x.push_back(x), small.y.push_back(y);
            large.x.push_back(x), large.y.push_back(y);
        }
        std::vector<double> at{small.x.front() - 1.0, -inf};
        for (size_t i = 0; i + 1 < n; ++i)
            for (const double f : {0.0, 0.25, 0.5, 0.75, 1e-12})
                at.push_back(small.x[i] + (small.x[i + 1] - small.x[i]) * f);
        at.push_back(std::nextafter(small.x.back(), -inf));
        for (const double v : at)
            EXPECT_EQ(std::bit_cast<uint64_t>(interpolate(small.x.data(), small.y.data(), n, v)),
                      std::bit_cast<uint64_t>(interpolate(large.x.data(), large.y.data(), large.x.size(), v)))
                << "at " << v;
        EXPECT_EQ(interpolate(small.x.data(), small.y.data(), n, small.x.back() + 1.0), small.y.back());
    }
}

// Between finite points the result is finite, also where the differences of
// neighbouring values overflow, and still exact at the points; ordinary
// tables keep the form y0 + (y1 - y0) * ((v - x0) / (x1 - x0)) bit for bit.
TEST(Lookup, NeighboursTooFarApartToSubtractGiveFiniteValues) {
    const double big = std::numeric_limits<double>::max();
    struct row {
        lookup_table table;
        double at;
        double expected;  // NaN: only finite and between the neighbours
    };
    const row rows[] = {
        {{{0, 1}, {-1e308, 1e308}}, 0.5, 0.0},
        {{{0, 1}, {-big, big}}, 0.25, -big / 2},
        {{{0, 1}, {big, -big}}, 0.75, -big / 2},
        {{{-1e308, 1e308}, {0, 1}}, 0.0, 0.5},
        {{{-big, big}, {-big, big}}, 1e300, nan_value},
        {{{-big, big}, {-big, big}}, -big / 3, nan_value},
    };
    for (const row &r : rows) {
        const lookup_table &t = r.table;
        const double v = interpolate(t.x.data(), t.y.data(), t.x.size(), r.at);
        EXPECT_TRUE(std::isfinite(v)) << r.at << " gives " << v;
        if (!std::isnan(r.expected)) EXPECT_DOUBLE_EQ(v, r.expected) << r.at;
        EXPECT_GE(v, std::min(t.y[0], t.y[1])) << r.at;
        EXPECT_LE(v, std::max(t.y[0], t.y[1])) << r.at;
        for (size_t i = 0; i < t.x.size(); ++i) EXPECT_EQ(interpolate(t.x.data(), t.y.data(), 2, t.x[i]), t.y[i]);
    }
    const lookup_table ordinary{{0, 0.2, 0.5, 1}, {0, 0.1, 0.6, 1}};
    for (const double v : {0.03, 0.21, 0.377, 0.9}) {
        const size_t i = v < 0.2 ? 1 : v < 0.5 ? 2 : 3;
        const double x0 = ordinary.x[i - 1], y0 = ordinary.y[i - 1];
        const double form = y0 + (ordinary.y[i] - y0) * ((v - x0) / (ordinary.x[i] - x0));
        EXPECT_EQ(std::bit_cast<uint64_t>(interpolate(ordinary.x.data(), ordinary.y.data(), 4, v)),
                  std::bit_cast<uint64_t>(form)) << v;
    }
}

TEST(Lookup, TablesAreCheckedBeforeUse) {
    struct row {
        lookup_table table;
        std::string problem;  // empty: fine
    };
    const row rows[] = {
        {{{0, 1}, {0, 1}}, ""},
        {{{3}, {4}}, ""},
        {{{}, {}}, "no points"},
        {{{0, 1}, {0}}, "2 x values but 1 y values"},
        {{{0, 0.5, 0.2}, {0, 1, 2}}, "x[2] = 0.2 after x[1] = 0.5"},
        {{{0, 0}, {1, 2}}, "x does not increase"},
        {{{0, nan_value}, {1, 2}}, "x[1] is not a finite number"},
        {{{0, 1}, {1, inf}}, "y[1] is not a finite number"},
    };
    for (const row &r : rows) {
        const std::string problem = table_problem(r.table);
        if (r.problem.empty()) EXPECT_EQ(problem, "");
        else EXPECT_NE(problem.find(r.problem), std::string::npos) << problem;
    }
}

TEST(Lookup, TheRecordPointsToItsTable) {
    const lookup_table a{{0, 1}, {0, 10}}, b{{0, 1}, {5, 5}};
    sim_lookup_record records[2];
    fill_record(records[0], a);
    fill_record(records[1], b);
    EXPECT_EQ(evaluate_record(&records[0], 0.5), 5.0);
    EXPECT_EQ(evaluate_record(&records[1], 0.5), 5.0);
    EXPECT_EQ(evaluate_record(&records[0], 0.25), 2.5);
    // A record that this host did not fill is no table.
    sim_lookup_record foreign;
    std::memset(foreign.bytes, 0x5A, sizeof foreign.bytes);
    EXPECT_TRUE(std::isnan(evaluate_record(&foreign, 0.5)));
}

}  // namespace

// A prepared table of 2 to 8 points gives the bits of the general rule
// everywhere: at and between its points, outside them, at NaN (its payload
// kept) and at the infinities; so does a record whose table is not
// prepared, and a table whose neighbours overflow is not prepared at all.
TEST(Lookup, PreparedTablesGiveTheBitsOfTheGeneralRule) {
    const double big = std::numeric_limits<double>::max();
    std::vector<lookup_table> tables{{{0, 0.2, 0.5, 1}, {0, 0.1, 0.6, 1}}, {{-1, 3}, {2, -5}}};
    for (size_t n = 3; n <= prepared_points; ++n) {
        lookup_table t;
        for (size_t i = 0; i < n; ++i)
            t.x.push_back(static_cast<double>(i * i) * 0.37 - 3.0), t.y.push_back(std::sin(static_cast<double>(i)) * 40.0);
        tables.push_back(t);
    }
    // Flat segments, and -0 and +0 among the y (-0 at an inner point takes
    // the general rule).
    tables.push_back({{0, 1, 2, 3, 4}, {-0.0, 0.0, 0.0, -1.0, -1.0}});
    tables.push_back({{0, 1, 2, 3}, {1, -0.0, 2, -0.0}});
    for (size_t k = 0; k < tables.size(); ++k) {
        const lookup_table &t = tables[k];
        SCOPED_TRACE(t.x.size());
        prepared_lookup p;
        const bool ready = prepare_lookup(p, t);
        ASSERT_EQ(ready, k + 1 < tables.size());
        sim_lookup_record prepared_record, plain_record;
        fill_record(prepared_record, t, ready ? &p : nullptr);
        fill_record(plain_record, t);
        const sim_lookup_fn fn = prepared_lookup_fn(static_cast<uint32_t>(t.x.size()));
        std::vector<double> at{-inf, inf, -0.0, 0.0, t.x.front() - 1.0, t.x.back() + 1.0,
                               std::bit_cast<double>(uint64_t{0x7ff8000000000123u}),
                               std::bit_cast<double>(uint64_t{0xfff80000000004d2u})};
        for (size_t i = 0; i < t.x.size(); ++i) {
            at.push_back(t.x[i]);
            at.push_back(std::nextafter(t.x[i], -inf));
            at.push_back(std::nextafter(t.x[i], inf));
            if (i + 1 < t.x.size())
                for (const double f : {0.25, 0.5, 0.75, 1e-12}) at.push_back(t.x[i] + (t.x[i + 1] - t.x[i]) * f);
        }
        for (const double v : at) {
            const uint64_t expected = std::bit_cast<uint64_t>(simfacts::interpolate(t.x.data(), t.y.data(), t.x.size(), v));
            EXPECT_EQ(std::bit_cast<uint64_t>(fn(&prepared_record, v)), expected) << "at " << v;
            EXPECT_EQ(std::bit_cast<uint64_t>(fn(&plain_record, v)), expected) << "unprepared, at " << v;
        }
    }
    prepared_lookup p;
    for (const lookup_table &t : {lookup_table{{-big, big}, {0, 1}}, lookup_table{{0, 1}, {-big, big}},
                                  lookup_table{{2}, {5}},
                                  lookup_table{{0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 1, 2, 3, 4, 5, 6, 7, 8}}})
        EXPECT_FALSE(prepare_lookup(p, t)) << t.x.size() << " points";
    // A record that this host did not fill gives NaN whichever lookup it meets.
    sim_lookup_record stranger{};
    EXPECT_TRUE(std::isnan(prepared_lookup_fn(4)(&stranger, 0.5)));
}
