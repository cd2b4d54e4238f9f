// A sweep with everything an analysis asks of it: a table of measures per
// case, every case's trajectory (a long CSV or netCDF, trajectory_file.hpp), and percentile bands over the
// cases at every output time. One pass over the cases, in parallel; the
// outputs are written in case order and are the same bytes on any number of
// threads.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "run/library.hpp"
#include "studies/measures.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/scenario.hpp"
#include "studies/sweep.hpp"
#include "files/trajectory_file.hpp"

namespace simhost {

struct sweep_outputs {
    // The table's values: these measures, or with none the final value,
    // peak and peak time of settings.columns (run_sweep's table).
    std::vector<column_measure> measures;
    std::ostream *table = nullptr;
    // The table's file, where it is one: what the table has written is
    // handed to the system to write out a MiB at a time while the cases
    // run, so that putting the file in place after the last case finds
    // little left to write (on ext4 some 2 ms for a 3.6 MB table).
    output_file *table_file = nullptr;
    // Every case's settings.columns at every `every`-th step, opened by
    // open_trajectory_file for settings.columns; committed by the caller.
    trajectory_sink *trajectories = nullptr;
    // Percentiles (0 to 100) over the cases of these columns at every
    // `every`-th step.
    std::vector<column> band_columns;
    std::vector<double> percentiles;
};

// Percentiles over the cases: values[(row × columns + column) × percentiles + p].
struct band_table {
    std::vector<double> time;
    std::vector<column> columns;
    std::vector<double> percentiles;
    std::vector<double> values;
};

// What the bands hold in memory: every case's values of the band columns
// at every output time, in bytes.
uint64_t band_memory(size_t cases, const scenario &base, size_t columns);

// What an analysis sweep keeps of each case, side by side: the table's
// values (the measures', or with none the final value, peak and peak time of
// the columns), then, when asked for, the columns' trajectory rows, then the
// band columns' values at every output time.
class analysis_measure : public case_measure {
public:
    analysis_measure(const scenario &base, std::vector<column> columns, std::vector<column_measure> measures,
                     bool trajectories, std::vector<column> band_columns);
    analysis_measure(const analysis_measure &) = delete;
    analysis_measure &operator=(const analysis_measure &) = delete;
    size_t width() const override { return all_.width(); }
    std::unique_ptr<step_observer> observe(const scenario &s, const model_run &run, double *out) const override;
    uint32_t level_blocks() const override { return all_.level_blocks(); }

    // The table's measure (case_summaries or case_measures) and where each
    // part starts in a case's values.
    const case_measure &table_measure() const;
    size_t trajectories_at() const { return trajectories_at_; }
    size_t bands_at() const { return bands_at_; }
    size_t rows() const { return rows_; }

private:
    std::vector<column> columns_, band_columns_;
    size_t rows_;
    case_summaries summaries_;
    case_measures measures_;
    case_trajectories trajectories_, band_values_;
    measure_list all_;
    size_t trajectories_at_ = 0, bands_at_ = 0;
};

// The outputs of an analysis sweep from its cases' values (measure()'s),
// taken in case order: the table and the trajectories written as they come,
// the band values held until bands() gives the percentiles. Any front end
// that runs the cases elsewhere (threads, processes, machines) hands the
// values here, so that every one writes the same bytes.
class analysis_writer {
public:
    // Writes the headers. `plan`, `base` and the streams must outlive the
    // writer.
    analysis_writer(const scenario &base, const sweep_plan &plan, const std::vector<column> &columns,
                    const sweep_outputs &outputs);
    const analysis_measure &measure() const { return measure_; }
    // What the threads that run the cases can make of their text: the
    // table's rows and the CSV trajectories' rows (empty when neither is
    // asked for). Valid as long as the writer.
    case_formatter formatter() const;
    // The values of the next cases (every case before r.first was added),
    // with the texts of formatter() or without any. Throws host_error when
    // a write fails.
    void add(const chunk_results &r);
    // After the last case: finishes the trajectories (their sink's
    // finish(); the caller commits them) and gives the bands
    // (empty without band columns), computed on `threads` threads.
    band_table finish(unsigned threads);

private:
    void add_bands(const chunk_results &r);
    void write_behind();

    const sweep_plan &plan_;
    sweep_outputs outputs_;
    analysis_measure measure_;
    std::vector<double> times_;
    std::optional<sweep_table> table_;
    size_t table_behind_ = 0;  // the table's bytes handed to write_behind
    std::vector<double> held_;  // band values, case after case, row after row
};

// Runs the plan and writes the outputs asked for; gives the bands (empty
// without band columns). Throws host_error when a run or a write fails.
band_table run_analysis_sweep(const sim_library &library, const scenario &base, const sweep_plan &plan,
                              const sweep_settings &settings, const sweep_outputs &outputs);

// The p-th percentile (0 to 100) of `values`, NaNs left out (NaN if all
// are): the order statistics' linear interpolation at rank (n − 1) × p / 100.
// Reorders `values`.
double percentile(std::vector<double> &values, double p);

// The bands as CSV: time, then NAME.pP for each column and percentile
// (V49[0].p5, V49[0].p50, ...).
void write_bands(std::ostream &out, const band_table &bands);

// The band plot: a panel per block of `blocks`, each element's median as a
// line and its percentiles as shaded bands around it, paired from the
// outside in (5–95 lighter, 25–75 darker).
struct band_plot {
    std::vector<std::vector<double>> series;  // what the figure's lines and bands point to
    plot_figure figure;
};
band_plot band_figure(const band_table &bands, const scenario &base, const std::vector<int> &blocks, size_t cases);

// "5,25,50,75,95": percentiles from 0 to 100, increasing. Throws input_error
// naming `what`.
std::vector<double> parse_percentiles(const std::string &list, const std::string &what);

// The names of the bands' values in a row, as write_bands heads them.
std::vector<std::string> band_names(const band_table &bands);

// A size in bytes: "4GiB", "512MiB", "100kB", "1e9"; throws input_error
// naming `what`.
uint64_t parse_memory(const std::string &text, const std::string &what);

// Refuses, before anything runs, bands of `cases` cases of `columns`
// columns over the base's output times that would hold more than `limit`
// bytes (band_memory), given as `limit_text` by --memory: an input_error
// that says what the plan holds and how to make it smaller.
void check_band_memory(size_t cases, const scenario &base, size_t columns, uint64_t limit,
                       const std::string &limit_text);

}  // namespace simhost
