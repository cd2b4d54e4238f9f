// Sweeps: many runs of one scenario that differ in some inputs, run in
// parallel, each with host memory of its own (the library shares nothing
// between gv blocks). The output is one row per case, in case order, and
// does not depend on the number of threads.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "library.hpp"
#include "outputs.hpp"
#include "scenario.hpp"

namespace simhost {

struct sweep_plan {
    std::vector<input_ref> parameters;
    std::vector<std::vector<double>> cases;  // one value per parameter
};

// Every combination of the ranges "SLOT=FROM:TO:COUNT" (COUNT evenly spaced
// values from FROM to TO) or "SLOT=V1,V2,..."; the first varies slowest.
sweep_plan plan_from_ranges(const std::vector<std::string> &ranges);

// The cases of a CSV file: a header of input names (282, 282[3], 508) and
// one row of numbers per case. Errors name the file, line and column.
sweep_plan plan_from_csv(const std::filesystem::path &path);

// The cases of a table whose columns are named by inputs (`names`, as in
// a cases file's header); `cases` holds a row of values per case. Errors
// start with `what`.
sweep_plan plan_from_table(const std::vector<std::string> &names, std::vector<std::vector<double>> cases,
                           const std::string &what);

// The scenario of case `index`.
scenario case_scenario(const scenario &base, const sweep_plan &plan, size_t index);

// The cases of a sweep whose levels turned NaN or infinite.
struct nonfinite_cases {
    size_t count = 0;
    size_t first_case = 0;  // the lowest case number among them
    std::string where;      // where it happened in that case (nonfinite_watch::describe)
};

struct sweep_settings {
    std::vector<column> columns;  // final value, peak and time of the peak of each
    unsigned threads = 1;
    bool progress = false;        // a progress bar on standard error
    // When given, counts the cases whose levels turned NaN or infinite.
    nonfinite_cases *nonfinite = nullptr;
};

// Runs every case and writes the table to `out`. Throws host_error when a
// run fails; nothing is written then.
void run_sweep(const sim_library &library, const scenario &base, const sweep_plan &plan,
               const sweep_settings &settings, std::ostream &out);

// The parts of a sweep, for front ends that run a plan's cases in pieces
// (a chunk of cases is a plan of its own) and gather the results.

// The summaries of every case: final value, peak and time of the peak of
// each column, case after case. Throws host_error when a run fails.
std::vector<double> sweep_summaries(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                    const sweep_settings &settings);

// The rows that a run of each case outputs (as record_run keeps them): the
// columns' values at every `every`-th grid point and at the last one, case
// after case, row after row. Cases vary inputs only, so all share the
// base's grid.
std::vector<double> sweep_trajectories(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                       const sweep_settings &settings);

// The table of a sweep as run_sweep writes it: a header, then a row per
// case with its number (counted from `first_case`), its values and its
// summaries.
void write_sweep_table(std::ostream &out, const sweep_plan &plan, const std::vector<column> &columns,
                       const std::vector<double> &summaries, size_t first_case = 0);

// The warnings of the cases' scenarios (run_warnings), each told once, at
// most `most` of them.
std::vector<std::string> sweep_warnings(const scenario &base, const sweep_plan &plan, size_t most = 20);

}  // namespace simhost
