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

// The record's 64 bytes: a tag, the number of points and the table's two
// arrays, which must outlive every use of the record.
struct lookup_record_layout {
    uint32_t tag;
    uint32_t count;
    const double *x;
    const double *y;
    uint8_t unused[SIM_LOOKUP_RECORD_SIZE - 24];
};
static_assert(sizeof(lookup_record_layout) == SIM_LOOKUP_RECORD_SIZE, "a lookup record is 64 bytes");

inline constexpr uint32_t lookup_record_tag = 0x4C4B5550u;  // "PUKL" in memory

// Makes `record` point to `table`.
void fill_record(sim_lookup_record &record, const lookup_table &table);

// The host's lookup_fn. A record that this host did not fill gives NaN.
double evaluate_record(sim_lookup_record *record, double x);

}  // namespace simhost
