// Sweeps: many runs of one scenario that differ in some inputs, run in
// parallel, each with host memory of its own (the library shares nothing
// between gv blocks). The output is one row per case, in case order, and
// does not depend on the number of threads.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "run/library.hpp"
#include "files/outputs.hpp"
#include "run/run.hpp"
#include "run/scenario.hpp"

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
// The same for the text of such a file, named `source` in messages.
sweep_plan plan_from_csv_text(std::string_view text, const std::string &source);

// The cases of a table whose columns are named by inputs (`names`, as in
// a cases file's header); `cases` holds a row of values per case. Errors
// start with `what`.
sweep_plan plan_from_table(const std::vector<std::string> &names, std::vector<std::vector<double>> cases,
                           const std::string &what);

// Throws input_error starting with `where` when `ref` names an input that
// `parameters` already holds (the same element, or a block and one of its
// elements).
void check_distinct(const std::vector<input_ref> &parameters, const input_ref &ref, const std::string &where);

// Refuses, before anything is allocated, what would take more memory than
// the machine has for this process (leaving a quarter for the rest):
// "WHAT would take about N MiB of memory, ...; ADVICE".
void check_memory(uint64_t bytes, const std::string &what, const char *advice);

// The scenario of case `index`.
scenario case_scenario(const scenario &base, const sweep_plan &plan, size_t index);

// The cases of a sweep whose levels turned NaN or infinite.
struct nonfinite_cases {
    size_t count = 0;
    size_t first_case = 0;  // the lowest case number among them
    std::string where;      // where it happened in that case (nonfinite_watch::describe)
};

// The warning of a sweep of `total` cases some of which had levels that
// turned NaN or infinite ("2 cases of 3 had levels that ...").
std::string nonfinite_warning(const nonfinite_cases &nonfinite, size_t total);

struct sweep_settings {
    std::vector<column> columns;  // final value, peak and time of the peak of each
    unsigned threads = 1;
    bool progress = false;        // a progress bar on standard error
    // When given, counts the cases whose levels turned NaN or infinite.
    nonfinite_cases *nonfinite = nullptr;
    // Called on the calling thread after every chunk and at least every
    // 100 ms while the cases run;
    // what it throws stops the sweep (the cases under way finish, no more
    // begin) and comes out of the sweep's call. A front end lets its user
    // interrupt a long sweep through it.
    std::function<void()> poll;
};

// Runs every case and writes the table to `out`, row by row in case order
// as the cases finish (the whole table is never held). Throws host_error
// when a run fails; a file target must then be discarded (output_file does
// that when it is not committed).
void run_sweep(const sim_library &library, const scenario &base, const sweep_plan &plan,
               const sweep_settings &settings, std::ostream &out);

// The parts of a sweep, for front ends that run a plan's cases in pieces
// (on other threads, processes or machines) and gather the results.

// What a sweep keeps of each case: width() values, filled by an observer
// of the case's run.
class case_measure {
public:
    virtual ~case_measure() = default;
    virtual size_t width() const = 0;
    // An observer of `run`, the run of case scenario `s`, that leaves the
    // case's width() values in `out` when the run has ended. Called on the
    // thread that runs the case.
    virtual std::unique_ptr<step_observer> observe(const scenario &s, const model_run &run, double *out) const = 0;
    // The level blocks (level_pass::summarise) whose peaks the observer
    // reads from the run's level pass, when the run has one that keeps them.
    virtual uint32_t level_blocks() const { return 0; }
};

// Final value, peak and time of the peak of each column (the first time of
// the highest value; NaN never counts as a peak): what run_sweep writes.
class case_summaries : public case_measure {
public:
    explicit case_summaries(std::vector<column> columns) : columns_(std::move(columns)) {}
    size_t width() const override { return 3 * columns_.size(); }
    std::unique_ptr<step_observer> observe(const scenario &s, const model_run &run, double *out) const override;
    uint32_t level_blocks() const override;

private:
    std::vector<column> columns_;
};

// Cases `first` to `first + count - 1` of a plan, with their parameter
// values (count × the plan's parameters, case after case), so that a chunk
// can travel without its plan.
struct case_chunk {
    size_t first = 0;
    size_t count = 0;
    std::vector<double> values;
};

// The chunk of `count` cases from `first` of `plan` (count is cut at the
// plan's end).
case_chunk chunk_of(const sweep_plan &plan, size_t first, size_t count);

// What the cases of a chunk gave: count × the measure's width values.
struct chunk_results {
    size_t first = 0;
    size_t count = 0;
    std::vector<double> values;
    std::vector<double> parameter_values;  // the chunk's (case_chunk::values)
    // When a case_formatter made them: count × its parts texts, case after
    // case.
    std::vector<std::string> texts;
};

// The texts that each case's values come to (its row of the table, its
// rows of a trajectories file), made on the thread that ran the case, so
// that the one thread that writes only copies them out in case order.
struct case_formatter {
    size_t parts = 0;  // texts per case
    // Fills texts[0] to texts[parts − 1] (empty strings) for case `number`
    // from its parameter values and the measure's values. Called on the
    // runner's threads, several at once.
    std::function<void(size_t number, const double *parameter_values, const double *values, std::string *texts)>
        format;
    // The most text that a case comes to, in bytes (or a fair estimate):
    // it bounds how many cases run ahead of the writer.
    size_t case_bytes = 0;
};

// The rows of the sweep's table for the cases of `results` (numbered from
// results.first + first_number): the case's number, its parameter values
// and the values of its results, with the shortest text that reads back
// as the same double. Appended to `text`.
void append_table_rows(std::string &text, const chunk_results &results, size_t parameters,
                       size_t first_number = 0);
// The row of one case: its number, `parameters` parameter values and
// `width` values.
void append_table_row(std::string &text, size_t number, const double *parameter_values, size_t parameters,
                      const double *values, size_t width);

// The texts of part `part` (of `parts` per case) of a chunk's cases, one
// after another.
std::string joined_texts(const chunk_results &results, size_t part, size_t parts);

// A formatter whose part `part` (of `parts`) is each case's row of the
// sweep's table (append_table_row, numbered from first_number) from the
// first `width` of the measure's values.
case_formatter table_formatter(size_t parameters, size_t width, size_t parts, size_t part = 0,
                               size_t first_number = 0);

// Runs the cases of submitted chunks on a pool of threads, each run with
// host memory of its own. Chunks start in the order submitted; a thread
// that finds nothing left in one chunk goes on with the next, so that no
// thread waits for the last case of a chunk while another chunk is queued.
// Finished chunks come out of next_finished as soon as all their cases
// have run (not necessarily in case order: sweep_table restores it).
// Every member is called from one thread, the owner's.
class chunk_runner {
public:
    // `library`, `base` and `measure` must outlive the runner.
    // With a `formatter`, its texts come out with each chunk's values. The
    // `first` chunks are submitted before the threads start.
    chunk_runner(const sim_library &library, const scenario &base, std::vector<input_ref> parameters,
                 const case_measure &measure, unsigned threads, case_formatter formatter = {},
                 std::vector<case_chunk> first = {});
    // Abandons what has not run and waits for the cases that are running.
    ~chunk_runner();
    chunk_runner(const chunk_runner &) = delete;
    chunk_runner &operator=(const chunk_runner &) = delete;

    void submit(case_chunk chunk);
    // Submitted cases that no thread has begun.
    size_t waiting_cases() const;
    // Submitted cases whose chunk has not come out of next_finished.
    size_t unfinished_cases() const;
    unsigned threads() const { return static_cast<unsigned>(pool_.size()); }
    // The cases run so far whose levels turned NaN or infinite (numbered as
    // their chunks number them).
    nonfinite_cases nonfinite() const;
    // A finished chunk, waiting up to `patience` for one; none if none
    // finished by then. Throws the first failure of a case's run (and runs
    // no more cases after one).
    std::optional<chunk_results> next_finished(std::chrono::milliseconds patience);
    // Takes back the memory of a chunk that next_finished gave, once its
    // values and texts have been used, for the cases that begin later:
    // buffers of a few MiB (long trajectories and their text) are then
    // reused rather than taken fresh from the system for every case, which
    // faults in every page of them again and, freed on another thread,
    // gives them back to the system with a call each.
    void recycle(chunk_results &done);

private:
    struct shared;
    void work();

    const sim_library &library_;
    const scenario &base_;
    std::vector<input_ref> parameters_;
    // What a case's scenario starts from: the base without its lookup tables
    // and input series, which every run reads from base_ and
    // shared_series_ (the base's series less those the parameters replace).
    scenario light_;
    std::map<int, input_series> shared_series_;
    const case_measure &measure_;
    case_formatter formatter_;
    std::unique_ptr<shared> shared_;
    std::vector<std::thread> pool_;
};

// Results of chunks taken in any order and handed on in case order, as
// soon as every case before them has been; only the chunks that wait are
// held. Cases from `first` to `first + total − 1` of a plan.
class case_order {
public:
    // `take` may take what it wants of the results it is given (their
    // buffers, chunk_runner::recycle).
    case_order(size_t total, size_t width, std::function<void(chunk_results &)> take, size_t first = 0)
        : total_(total), width_(width), first_(first), next_(first), take_(std::move(take)) {}
    // Throws host_error for results that do not fit (cases handed on
    // already, outside the range, or of another width).
    void add(chunk_results results);
    // Cases handed on so far.
    size_t taken() const { return next_ - first_; }
    // Cases that wait for an earlier one.
    size_t held() const { return held_; }

private:
    size_t total_, width_, first_, next_;
    size_t held_ = 0;
    std::function<void(chunk_results &)> take_;
    std::map<size_t, chunk_results> waiting_;
};

// The table that run_sweep writes: a header (case, the parameters, then
// NAME.final, NAME.peak, NAME.peak_time for each column, or the names
// given), then a row per
// case. Rows are taken in any order and written in case order as soon as
// every case before them has been; only the rows that wait are held.
class sweep_table {
public:
    // Writes the header. Case i of the plan is numbered first_number + i
    // (for a plan that holds a part of a larger one).
    sweep_table(std::ostream &out, const sweep_plan &plan, const std::vector<column> &columns,
                size_t first_number = 0);
    // The same with a value per name for each case (a case_measure's).
    sweep_table(std::ostream &out, const sweep_plan &plan, const std::vector<std::string> &value_names,
                size_t first_number);
    // The values of a chunk of the plan (case_summaries' values, or one
    // per value name).
    void add(chunk_results results);
    // The rows of cases `first` to `first + count - 1`, made elsewhere by
    // append_table_rows (which takes the work of making them off the thread
    // that writes). Throws host_error for rows that do not fit the plan.
    void add_rows(size_t first, size_t count, std::string rows);
    // Cases written so far: every case before this number.
    size_t written() const { return written_; }
    // Bytes written to the stream, the header's with them.
    size_t bytes() const { return bytes_; }
    // Cases that wait for an earlier one.
    size_t held() const { return held_; }
    // Throws host_error when the stream failed.
    void check() const;

private:
    void check_fits(size_t first, size_t count) const;
    void take(size_t first, size_t count, std::string rows);

    std::ostream &out_;
    const sweep_plan &plan_;
    size_t width_;
    size_t first_number_;
    size_t written_ = 0;
    size_t held_ = 0;
    size_t bytes_ = 0;
    std::map<size_t, std::pair<size_t, std::string>> waiting_;  // first -> count, rows
};

// Runs every case of `plan` through `measure` on settings.threads threads
// and hands each chunk's values (and the texts of `formatter`, if any) to
// `take` in case order, on the calling thread, as the cases finish. A few
// chunks per thread run ahead, and what is under way or held (values and
// texts) stays within case_window_bytes, or one case per thread where
// cases hold more; only the chunks that wait for an earlier case are held.
// Draws the progress bar and calls settings.poll as run_sweep does. Throws
// the first failure.
void run_in_case_order(const sim_library &library, const scenario &base, const sweep_plan &plan,
                       const case_measure &measure, const sweep_settings &settings,
                       const std::function<void(const chunk_results &)> &take, const case_formatter &formatter = {});
inline constexpr size_t case_window_bytes = size_t{16} << 20;

// The columns' values at every `every`-th grid point of the base's grid and
// at the last one: output_rows(base.run) rows of the columns' values per case.
class case_trajectories : public case_measure {
public:
    case_trajectories(const std::vector<column> &columns, size_t rows) : columns_(columns), rows_(rows) {}
    size_t width() const override { return rows_ * columns_.size(); }
    std::unique_ptr<step_observer> observe(const scenario &s, const model_run &run, double *out) const override;

private:
    const std::vector<column> &columns_;
    size_t rows_;
};

// Several measures of a case side by side: the values of the first, then
// those of the second, ... (each measure must outlive the list).
class measure_list : public case_measure {
public:
    // Adds a measure; returns where its values start in a case's values.
    size_t add(const case_measure &measure);
    size_t width() const override { return width_; }
    std::unique_ptr<step_observer> observe(const scenario &s, const model_run &run, double *out) const override;
    uint32_t level_blocks() const override;

private:
    std::vector<std::pair<const case_measure *, size_t>> parts_;
    size_t width_ = 0;
};

// A whole plan's values in memory, case after case, for front ends that
// hand them on rather than write them (a plan may be a chunk of a larger
// one). Throws host_error when a run fails.

// The summaries of every case (case_summaries' values).
std::vector<double> sweep_summaries(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                    const sweep_settings &settings);

// The rows that a run of each case outputs (as record_run keeps them): the
// columns' values at every `every`-th grid point and at the last one, case
// after case, row after row. Cases vary inputs only, so all share the
// base's grid.
std::vector<double> sweep_trajectories(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                       const sweep_settings &settings);

// Any measure's values of every case (a case_measures' for --measure, say).
std::vector<double> sweep_values(const sim_library &library, const scenario &base, const sweep_plan &plan,
                                 const sweep_settings &settings, const case_measure &measure);

// The table of a sweep as run_sweep writes it, from every case's
// summaries, the cases numbered from `first_case`.
void write_sweep_table(std::ostream &out, const sweep_plan &plan, const std::vector<column> &columns,
                       const std::vector<double> &summaries, size_t first_case = 0);

// The warnings of the cases' scenarios (run_warnings), each told once, at
// most `most` of them.
std::vector<std::string> sweep_warnings(const scenario &base, const sweep_plan &plan, size_t most = 20);

}  // namespace simhost
