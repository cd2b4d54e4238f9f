// Inputs over time: a series of times and values that gives an input slot
// its value at any clock. A scenario holds one series per input slot that
// changes during the run (a block's series is eight of them with shared
// times); the run writes each at the clock of every evaluation point,
// before comp_aux, and at the start time before comp_init.
//
// Evaluation is a pure function of the clock, so that a run resumed at
// step k sees the same values as the run that went through.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace simhost {

enum class interpolation {
    step,    // the value of the last time <= t; the first value before the first time
    linear,  // straight lines between the points, the end values held outside
};

struct input_series {
    interpolation mode = interpolation::step;
    std::vector<double> time;   // finite and strictly increasing, at least one
    std::vector<double> value;  // finite, one per time

    // The value in force at clock t. Linear: between neighbouring times
    // t0 < t <= t1, v0 + (v1 - v0) * ((t - t0) / (t1 - t0)) in exactly this
    // order (the lookup tables' formula), v1 itself when t equals t1.
    double value_at(double t) const;

    bool operator==(const input_series &) const = default;
};

// What is wrong with a series, or empty when it can be used: at least one
// point, as many values as times, times finite and strictly increasing,
// values finite.
std::string series_problem(const input_series &series);

interpolation parse_interpolation(std::string_view name, const std::string &where);
const char *interpolation_name(interpolation mode);

// A table of series read from a CSV file: a `time` column, then one column
// per input (282, 282[3], 508); `#` starts a comment line. Every value is
// checked; errors name the file, line and column. `names` holds the header's
// input names in column order, `columns` one series per name.
struct series_table {
    size_t header_line = 0;
    std::vector<std::string> names;
    std::vector<size_t> name_columns;  // the character column of each name, for messages
    std::vector<input_series> columns;
};
series_table read_series_csv(const std::filesystem::path &path, interpolation mode);
// The same for the text of such a file, named `source` in messages.
series_table read_series_text(std::string_view text, const std::string &source, interpolation mode);

}  // namespace simhost
