// What a run produces: the chosen blocks as CSV columns, and the series
// that the plot draws.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "files/plot.hpp"
#include "run/run.hpp"
#include "run/scenario.hpp"

namespace simhost {

// One output column: a slot and its name.
struct column {
    int slot;
    std::string name;
};

// Parses a block list such as "81,33,49"; throws input_error naming the
// entry that is no block (the slot's role), or a block given twice, and `what`.
std::vector<int> parse_blocks(std::string_view list, const std::string &what);

// A chosen output column: a whole block (element -1), or one element.
struct column_pick {
    int block = 0;
    int element = -1;
    bool operator==(const column_pick &) const = default;
};
// Parses a column list of scenario `s`: blocks by first slot or by label
// ("81,33,infected"), one element as "49[3]", "infected[3]" or by the
// element's name from [labels] elements ("infected[0-9]"). Throws
// input_error naming `what` for an entry that names no column, and for a
// column chosen twice (naming both entries).
std::vector<column_pick> parse_columns(const scenario &s, std::string_view list, const std::string &what);
// What a front end's column option picks (`list` as parse_columns reads
// it), or without one (nullopt) the eleven levels.
std::vector<column_pick> columns_or_levels(const scenario &s, std::optional<std::string_view> list,
                                           const std::string &what);
// The blocks of the picks in order, each once.
std::vector<int> picked_blocks(const std::vector<column_pick> &picks);
// Whole blocks as picks.
std::vector<column_pick> whole_blocks(const std::vector<int> &blocks);
// One column per pick (one per element of a whole block).
std::vector<column> expand_picks(const scenario &s, const std::vector<column_pick> &picks);

// The eleven levels.
std::vector<int> default_csv_blocks();
// The levels that the flows connect: 81, 33, 49, 25 and 65.
std::vector<int> default_plot_blocks();

// One column per element of each block (one for a scalar).
std::vector<column> expand_columns(const scenario &s, const std::vector<int> &blocks);

// The elements of an --elements list (numbers 0 to 7, or the scenario's
// element names), sorted; all eight for an empty list. Errors name the
// list as --elements does.
std::vector<int> elements_of(const std::string &list, const scenario &s);
// The columns of those elements (and every scalar).
std::vector<column> only_elements(const std::vector<column> &columns, const std::vector<int> &elements);

// Writes a time column and the columns' values at every `every`-th grid
// point and at the last one, with the shortest text that reads back as the
// same double. Allocates nothing per row.
class csv_writer : public step_observer {
public:
    csv_writer(std::ostream &out, std::vector<column> columns, int64_t every, int64_t last_step);
    void at_step(const model_run &run, int64_t step, double time) override;
    // Writes what is buffered; throws host_error when the stream failed.
    void finish();
    int64_t rows() const { return rows_; }

private:
    void put(double v);
    void flush();

    std::ostream &out_;
    std::vector<column> columns_;
    int64_t every_;
    int64_t last_step_;
    int64_t rows_ = 0;
    size_t capacity_;
    size_t used_ = 0;
    std::unique_ptr<char[]> buffer_;
};

// Watches the levels at every grid point and keeps where the first one
// turned NaN or infinite, so that a run whose results went that way says so
// instead of passing for a result. Allocates nothing. (A run with a level
// pass of its own, as a sweep's case has, reads the same from that pass.)
class nonfinite_watch : public step_observer {
public:
    void at_step(const model_run &run, int64_t step, double time) override { levels_.take(run.vars(), step, time); }
    bool found() const { return levels_.nonfinite().slot >= 0; }
    // "level 49[2] became NaN at time 12.5 (step 50)"; empty when none was found.
    std::string describe() const;
    // What a run that found one warns: describe() and what it means.
    std::string warning() const;

private:
    level_pass levels_;
};

// nonfinite_watch::describe for what a level pass found.
std::string nonfinite_description(const nonfinite_level &found);

// The points of some lines along a run's grid that a plot keeps, in
// storage reserved up front: every point when `stride` is 3 or less;
// otherwise each stride's first grid point and the run's last, and between
// them each line's lowest and highest value of the stride's other steps, in
// the order they came, at the times of the steps a third and two thirds of
// the way through the stride (every line, and another run on the same grid,
// shares the times). So a spike or a dip of one step is drawn, at most a
// stride from its time, where every stride-th point alone would miss it.
class plot_points {
public:
    plot_points(size_t lines, int64_t last_step, int64_t stride);
    // The lines' values at grid point `step`, at `time`: every step of the
    // run, in order.
    void take(int64_t step, double time, const double *values);
    const std::vector<double> &times() const { return times_; }
    const std::vector<double> &values(size_t line) const { return values_[line]; }

private:
    void add(double time, const double *values);
    void close_stride();

    int64_t last_step_;
    int64_t stride_;
    std::vector<double> times_;
    std::vector<std::vector<double>> values_;
    // The steps of the stride under way after its first: each line's lowest
    // and highest value and where they came, and the times to draw them at.
    bool open_ = false;
    std::vector<double> low_, high_;
    std::vector<int64_t> low_step_, high_step_;
    double first_time_ = 0, second_time_ = 0;
};

// Keeps the values of some slots, as plot_points keeps them with `stride`
// (plot_stride of the run's steps, or 1 for every point).
class series_recorder : public step_observer {
public:
    series_recorder(std::vector<int> slots, int64_t last_step, int64_t stride);
    void at_step(const model_run &run, int64_t step, double time) override;
    const std::vector<double> &times() const { return points_.times(); }
    const std::vector<double> &values(size_t i) const { return points_.values(i); }
    const std::vector<int> &slots() const { return slots_; }

private:
    std::vector<int> slots_;
    plot_points points_;
    std::vector<double> row_;
};

// The rows of a run as csv_writer writes them, in memory: the time and the
// columns' values at every `every`-th grid point and at the last one.
struct run_table {
    std::vector<column> columns;
    std::vector<double> time;    // one per row
    std::vector<double> values;  // row after row, one value per column
};

class table_recorder : public step_observer {
public:
    table_recorder(run_table &table, int64_t every, int64_t last_step);
    void at_step(const model_run &run, int64_t step, double time) override;

private:
    run_table &table_;
    int64_t every_;
    int64_t last_step_;
};

// The CSV output's text, for a table held in memory: its first line
// ("time,NAME,...\n"), and one row as csv_writer writes it (the time and
// the row's values, in the shortest text that reads back as the same
// double, and a newline) into `out`, which has room for csv_row_room of
// the table's columns; returns the end.
std::string csv_header_line(const std::vector<column> &columns);
size_t csv_row_room(size_t columns);
char *csv_table_row(char *out, const run_table &table, size_t row);

// Runs scenario `s` (checked by check_scenario) and returns the rows of
// `columns` that the CSV output of the same run holds. `also` observe the
// run too (what one of them throws stops it).
run_table record_run(const sim_library &library, const scenario &s, std::vector<column> columns,
                     const std::vector<step_observer *> &also = {});

// The plot of a run: a panel per block of `blocks`, whose elements'
// values `series` recorded in that order.
// The times at which a step series input changes within the recorded run
// are marked. `baseline`, if given, recorded the same slots of another run
// on the same grid points; its lines are drawn dashed.
// What a plot shows beyond its blocks: the elements drawn (all when
// empty; `panel_elements`, aligned with the blocks, narrows a panel
// further), its size and a logarithmic value axis. Elements whose lines
// are the same bit for bit are drawn as one line, with a note.
struct plot_options {
    std::vector<int> elements;
    std::vector<std::vector<int>> panel_elements;
    double width = 1100;
    double panel_height = 190;
    bool log_scale = false;
};

// The plots' time axis: "time", with the unit that [units] time gives.
std::string time_axis_label(const scenario &s);

plot_figure figure_of(const scenario &s, const std::vector<int> &blocks, const series_recorder &series,
                      const series_recorder *baseline = nullptr, const plot_options &options = {});

}  // namespace simhost
