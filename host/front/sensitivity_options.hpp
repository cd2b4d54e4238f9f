// The options of a sensitivity study and what they give, shared by every
// front end that runs one from a command line (simrun sensitivity,
// simrun-mpi sensitivity): the same options, the same checks and messages,
// the same outputs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "front/options.hpp"
#include "studies/defaults.hpp"
#include "studies/measures.hpp"
#include "files/plot.hpp"
#include "studies/sampling.hpp"
#include "run/scenario.hpp"
#include "studies/sweep.hpp"
#include "front/sweep_options.hpp"

namespace simhost::cli {

struct sensitivity_options {
    model_options model;
    std::vector<std::string> samples;
    size_t sample_count = 0;
    uint64_t seed = default_seed;
    std::string design;
    std::vector<std::string> measures;
    size_t resamples = default_resamples;
    double level = default_level;
    unsigned threads = 0;  // 0: the front end's default
    std::string output;
    std::string plot;
    std::string cases;
};

// Adds the options to `app`; `threads_default` says what no --threads means.
void add_sensitivity_options(CLI::App &app, sensitivity_options &o, const std::string &threads_default);

// The base scenario and the measures alone (what a process that is handed
// its cases needs), checked as prepare_sensitivity checks them.
scenario sensitivity_base(const sensitivity_options &o);
std::vector<column_measure> sensitivity_measures(const sensitivity_options &o, const scenario &base);

// A study as the options describe it, checked: the Saltelli plan of the
// sampled inputs and the measures to explain. Throws input_error for bad
// input; loads nothing, runs nothing and writes nothing.
struct sensitivity_job {
    scenario base;
    size_t inputs = 0;  // the sampled inputs (k)
    std::vector<column_measure> measures;
    std::optional<plot_format> format;
    sweep_plan plan;
    std::vector<std::string> warnings;
};
sensitivity_job prepare_sensitivity(const sensitivity_options &o);

// From every case's values of the measures (case after case), the indices:
// the table on standard output, then the files asked for, each put in place
// and told. Throws host_error when a file cannot be written.
void write_sensitivity(const sensitivity_options &o, const sensitivity_job &job, const std::vector<double> &values,
                       const voice &say);

}  // namespace simhost::cli
