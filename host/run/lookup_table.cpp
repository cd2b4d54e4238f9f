#include "run/lookup_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>

#include "system/number_text.hpp"
#include "table_lookup.hpp"

namespace simhost {

std::string table_problem(const lookup_table &table) {
    if (table.x.empty()) return "the table has no points";
    if (table.x.size() != table.y.size())
        return "the table has " + std::to_string(table.x.size()) + " x values but " + std::to_string(table.y.size()) +
               " y values";
    if (table.x.size() > UINT32_MAX) return "the table has too many points";
    for (size_t i = 0; i < table.x.size(); ++i) {
        if (!std::isfinite(table.x[i])) return "x[" + std::to_string(i) + "] is not a finite number";
        if (!std::isfinite(table.y[i])) return "y[" + std::to_string(i) + "] is not a finite number";
        if (i > 0 && !(table.x[i] > table.x[i - 1]))
            return "x does not increase: x[" + std::to_string(i) + "] = " + number_text(table.x[i]) + " after x[" +
                   std::to_string(i - 1) + "] = " + number_text(table.x[i - 1]);
    }
    return {};
}

double interpolate(const double *x, const double *y, size_t n, double v) {
    return simfacts::interpolate(x, y, n, v);
}

bool prepare_lookup(prepared_lookup &out, const lookup_table &table) {
    const size_t n = table.x.size();
    if (n < 2 || n > prepared_points || table.y.size() != n) return false;
    prepared_lookup p{};
    for (size_t i = 0; i < n; ++i) p.x[i] = table.x[i], p.y[i] = table.y[i];
    for (size_t i = 0; i + 1 < n; ++i) {
        p.width[i] = table.x[i + 1] - table.x[i];
        p.rise[i] = table.y[i + 1] - table.y[i];
        if (std::isinf(p.width[i]) || std::isinf(p.rise[i])) return false;
        // At an inner point the prepared lookup adds the rise times +0 to
        // the point's y, which gives y back unless y is -0.
        if (i > 0 && table.y[i] == 0.0 && std::signbit(table.y[i])) return false;
    }
    out = p;
    return true;
}

void fill_record(sim_lookup_record &record, const lookup_table &table, const prepared_lookup *prepared) {
    lookup_record_layout layout{};
    layout.tag = lookup_record_tag;
    layout.count = static_cast<uint32_t>(table.x.size());
    layout.x = table.x.data();
    layout.y = table.y.data();
    layout.prepared = prepared;
    std::memcpy(record.bytes, &layout, sizeof layout);
}

double evaluate_record(sim_lookup_record *record, double x) {
    lookup_record_layout layout;
    std::memcpy(&layout, record->bytes, sizeof layout);
    if (layout.tag != lookup_record_tag || layout.count == 0) return std::numeric_limits<double>::quiet_NaN();
    return simfacts::interpolate(layout.x, layout.y, layout.count, x);  // inlined: called at every pass
}

namespace {

// simfacts::interpolate for a prepared table of n points, with the same
// bits: the ends as it takes them, the inner points counted without a
// loop, and the segment's width and rise read rather than computed (the
// table was prepared only where neither overflows). Inside the table the
// segment is the one with x[i] <= v < x[i + 1], so that an inner point
// needs no test of its own: there t is +0 and y[i] + rise * t is y[i] (the
// table was prepared only where no inner y is -0), as the rule has it.
template <uint32_t n>
double evaluate_prepared(sim_lookup_record *record, double v) {
    uint32_t tag;
    const prepared_lookup *p;
    std::memcpy(&tag, record->bytes + offsetof(lookup_record_layout, tag), sizeof tag);
    std::memcpy(&p, record->bytes + offsetof(lookup_record_layout, prepared), sizeof p);
    if (tag != lookup_record_tag || p == nullptr) return evaluate_record(record, v);
    if (!(v > p->x[0])) return std::isnan(v) ? v : p->y[0];
    if (!(v < p->x[n - 1])) return p->y[n - 1];
    size_t i = 0;
    for (uint32_t k = 1; k + 1 < n; ++k) i += p->x[k] <= v ? 1 : 0;
    const double t = (v - p->x[i]) / p->width[i];
    return p->y[i] + p->rise[i] * t;
}

template <uint32_t... n>
sim_lookup_fn prepared_of(uint32_t count, std::integer_sequence<uint32_t, n...>) {
    sim_lookup_fn fn = evaluate_record;
    ((count == n + 2 ? fn = evaluate_prepared<n + 2> : fn), ...);
    return fn;
}

}  // namespace

sim_lookup_fn prepared_lookup_fn(uint32_t count) {
    return prepared_of(count, std::make_integer_sequence<uint32_t, prepared_points - 1>{});
}

}  // namespace simhost
