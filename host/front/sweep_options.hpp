// The options of a sweep and what they give, shared by every front end
// that runs sweeps from a command line (simrun sweep, simrun-mpi sweep), so
// that all accept the same options and refuse bad ones with the same
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "studies/analysis.hpp"
#include "studies/defaults.hpp"
#include "front/options.hpp"
#include "studies/measures.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/scenario.hpp"
#include "studies/sweep.hpp"
#include "files/trajectory_file.hpp"

namespace simhost::cli {

struct sweep_options {
    model_options model;
    std::vector<std::string> vary;
    std::string cases;
    unsigned threads = 0;  // 0: the front end's default
    std::string output;
    std::optional<int64_t> every;
    std::vector<std::string> measures;
    std::string trajectories;
    // Monte Carlo: inputs drawn from distributions.
    std::vector<std::string> samples;
    size_t sample_count = 0;
    uint64_t seed = default_seed;
    std::string design = default_sweep_design;
    std::string draws;
    // Percentile bands over the cases.
    std::string bands;
    std::string elements;
    std::string percentiles = default_percentiles;
    std::string bands_output;
    std::string plot;
    std::string memory = default_band_memory;
    bool analysis = false;  // the analysis options were offered
};

// Adds the options (model options, --vary, --cases, --sample ..., --threads,
// --output) to `app`; `threads_default` says what no --threads means.
void add_sweep_options(CLI::App &app, sweep_options &o, const std::string &threads_default);
// Adds what a front end that writes more than the table offers: --draws
// (and the draws beside --output by default), --measure, --every,
// --trajectories, --bands and its outputs, --memory.
void add_analysis_options(CLI::App &app, sweep_options &o);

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
    std::vector<column_measure> measures;  // none: the summaries of the columns
    std::vector<int> band_blocks;
    std::vector<column> band_columns;
    std::vector<double> percentiles;
    std::string draws;                     // where the draws go, if anywhere
};
sweep_job prepare_sweep(const sweep_options &o);

// The Monte Carlo options (--sample, --samples, --seed, --design) on `app`,
// which simrun sensitivity shares.
struct sample_options {
    std::vector<std::string> *samples;
    size_t *count;
    uint64_t *seed;
    std::string *design;
};
void add_sample_options(CLI::App &app, const sample_options &o, const std::string &default_design);

// The base scenario and the columns alone (what a process that is handed
// its cases needs); the same checks as prepare_sweep makes of them.
scenario sweep_base(const sweep_options &o);
std::vector<column> sweep_columns(const sweep_options &o, const scenario &base);
// The --measure's measures, and the --bands' columns (of the --elements).
std::vector<column_measure> sweep_measures(const sweep_options &o, const scenario &base);
std::vector<column> sweep_band_columns(const sweep_options &o, const scenario &base);

// The files of a sweep, as simrun sweep writes them: the draws (written at
// once: they do not depend on the runs), the table, the trajectories, the
// bands and their plot. Opened before the cases run; none is put in place
// before commit, so a sweep that fails leaves earlier files as they were.
class sweep_files {
public:
    // Throws host_error when a file cannot be opened.
    sweep_files(const sweep_options &o, const sweep_job &job);
    // Where the run's outputs go (run_analysis_sweep's, analysis_writer's).
    const sweep_outputs &outputs() const { return outputs_; }
    // After the run: the bands' file and their plot.
    void finish(const band_table &bands);
    // Puts every file in place, the table first, and says what was written
    // (and, after the table, the warning of cases that turned NaN).
    void commit(const nonfinite_cases &nonfinite, const voice &say);

private:
    const sweep_options &o_;
    const sweep_job &job_;
    std::optional<output_file> draws_;
    output_file table_;
    trajectory_sampling sampling_;  // how the cases were drawn, for the trajectories
    std::unique_ptr<trajectory_sink> trajectories_;
    std::optional<output_file> bands_, plot_;
    sweep_outputs outputs_;
    // With --plot, the drawing module and the fonts load while the cases run.
    std::optional<plot_fonts_loader> fonts_;
};

}  // namespace simhost::cli
