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

// The scenario of case `index`.
scenario case_scenario(const scenario &base, const sweep_plan &plan, size_t index);

struct sweep_settings {
    std::vector<column> columns;  // final value, peak and time of the peak of each
    unsigned threads = 1;
    bool progress = false;        // a progress bar on standard error
};

// Runs every case and writes the table to `out`. Throws host_error when a
// run fails; nothing is written then.
void run_sweep(const sim_library &library, const scenario &base, const sweep_plan &plan,
               const sweep_settings &settings, std::ostream &out);

}  // namespace simhost
