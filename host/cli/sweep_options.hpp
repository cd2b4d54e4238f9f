// The options of a sweep and what they give, shared by every front end
// that runs sweeps from a command line (simrun sweep, simrun-mpi sweep), so
// that all accept the same options and refuse bad ones with the same
// messages.
#pragma once

#include <string>
#include <vector>

#include "command.hpp"
#include "outputs.hpp"
#include "scenario.hpp"
#include "sweep.hpp"

namespace simhost::cli {

struct sweep_options {
    model_options model;
    std::vector<std::string> vary;
    std::string cases;
    unsigned threads = 0;  // 0: the front end's default
    std::string output;
};

// Adds the options (model options, --vary, --cases, --threads, --output)
// and the example to `app`; `threads_default` says what no --threads means.
void add_sweep_options(CLI::App &app, sweep_options &o, const std::string &threads_default);

// A sweep as the options describe it, checked: the base scenario, the
// plan of cases, the output columns and the warnings of the cases'
// scenarios. Throws input_error for bad input (an --output that cannot be
// written or would replace an input among it); loads nothing, runs nothing
// and writes nothing.
struct sweep_job {
    scenario base;
    sweep_plan plan;
    std::vector<column> columns;
    std::vector<std::string> warnings;
};
sweep_job prepare_sweep(const sweep_options &o);

// The base scenario and the columns alone (what a process that is handed
// its cases needs); the same checks as prepare_sweep makes of them.
scenario sweep_base(const sweep_options &o);
std::vector<column> sweep_columns(const sweep_options &o, const scenario &base);

// The warning of a sweep of `total` cases some of which had levels that
// turned NaN or infinite.
std::string nonfinite_warning(const nonfinite_cases &nonfinite, size_t total);

}  // namespace simhost::cli
