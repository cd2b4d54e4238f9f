// Piecewise-linear lookup tables and the host's 64-byte lookup record.
//
// The library hands lookup_fn the address of element e's record and the
// argument x; the record, a format of this host, points to the element's
// table. Evaluation holds the end values outside the table's x range and
// gives NaN for a NaN x.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim.h"

namespace simhost {

struct lookup_table {
    std::vector<double> x;
    std::vector<double> y;
};

// What is wrong with a table, or empty when it can be used: at least one
// point, as many y as x, x strictly increasing, every value finite.
std::string table_problem(const lookup_table &table);

// Interpolates the n points (x, y) at v by the hosts' lookup rule
// (facts/table_lookup.hpp); the table must pass table_problem.
double interpolate(const double *x, const double *y, size_t n, double v);

// A table of a few points made ready for the lookups of every pass: its
// points, and each segment's width and rise as the lookup rule computes
// them (so the same bits), for a table whose neighbours are close enough to
// subtract (finite widths and rises), as the model's tables of 4 points are.
inline constexpr size_t prepared_points = 8;
struct prepared_lookup {
    double x[prepared_points], y[prepared_points];
    double width[prepared_points - 1], rise[prepared_points - 1];
};

// Prepares `table` into `out`; false (and `out` untouched) for a table that
// must take the general rule: fewer than 2 or more than prepared_points
// points, a width or rise that overflows, or -0 as the y of an inner point.
bool prepare_lookup(prepared_lookup &out, const lookup_table &table);

// The record's 64 bytes: a tag, the number of points and the table's two
// arrays, which must outlive every use of the record; and the table
// prepared, or null.
struct lookup_record_layout {
    uint32_t tag;
    uint32_t count;
    const double *x;
    const double *y;
    const prepared_lookup *prepared;
    uint8_t unused[SIM_LOOKUP_RECORD_SIZE - 32];
};
static_assert(sizeof(lookup_record_layout) == SIM_LOOKUP_RECORD_SIZE, "a lookup record is 64 bytes");

inline constexpr uint32_t lookup_record_tag = 0x4C4B5550u;  // "PUKL" in memory

// Makes `record` point to `table` and, when given, to the same table
// prepared (which must outlive every use of the record too).
void fill_record(sim_lookup_record &record, const lookup_table &table, const prepared_lookup *prepared = nullptr);

// The host's lookup_fn. A record that this host did not fill gives NaN.
double evaluate_record(sim_lookup_record *record, double x);

// A lookup_fn for records whose tables are all prepared with `count`
// points: the same bits as evaluate_record, with the segment found among a
// known number of points. evaluate_record for any other count; a record
// without its prepared table also goes to evaluate_record.
sim_lookup_fn prepared_lookup_fn(uint32_t count);

}  // namespace simhost
