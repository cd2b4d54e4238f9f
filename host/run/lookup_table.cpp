#include "run/lookup_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

void fill_record(sim_lookup_record &record, const lookup_table &table) {
    lookup_record_layout layout{};
    layout.tag = lookup_record_tag;
    layout.count = static_cast<uint32_t>(table.x.size());
    layout.x = table.x.data();
    layout.y = table.y.data();
    std::memcpy(record.bytes, &layout, sizeof layout);
}

double evaluate_record(sim_lookup_record *record, double x) {
    lookup_record_layout layout;
    std::memcpy(&layout, record->bytes, sizeof layout);
    if (layout.tag != lookup_record_tag || layout.count == 0) return std::numeric_limits<double>::quiet_NaN();
    return simfacts::interpolate(layout.x, layout.y, layout.count, x);  // inlined: called at every pass
}

}  // namespace simhost
