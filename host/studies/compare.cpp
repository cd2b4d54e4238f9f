/*
 * Runs a set of scenarios side by side and measures how far each departs from the first, the
 * baseline. compare_scenarios records a full table per scenario in parallel; once all the runs are
 * done, one thread goes through the tables, pairing rows by index, and fills a comparison with
 * differences, warnings and thinned plot lines. write_comparison turns that result into CSV text,
 * and comparison_figure turns it into panels and a legend. Vectors indexed by scenario share one
 * order throughout, so names and labels must come in the order of the scenarios.
 */
#include "studies/compare.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "studies/parallel.hpp"
#include "run/run.hpp"
#include "run/model_description.hpp"
#include "run/slot_map.hpp"
#include "files/outputs.hpp"

namespace simhost {

namespace {

// Two NaNs count as the same even when their bits differ. 0.0 and -0.0 do not, but difference
// still gives 0 for them by subtraction.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b)); }

double difference(double value, double baseline) {
    // Tested before the subtraction, since two equal infinities would give NaN there instead of 0.
    if (same_bits(value, baseline)) return 0.0;
    // Infinity rather than NaN: a NaN fails every > test, so the maximum in compare_scenarios
    // would pass over it.
    if (std::isnan(value) || std::isnan(baseline)) return INFINITY;
    return std::fabs(value - baseline);
}

std::string grid_text(const time_grid &g) {
    return "start " + number_text(g.start) + ", dt " + number_text(g.dt) + ", " + counted(static_cast<size_t>(g.steps), "step");
}

}  // namespace

std::string csv_quoted(const std::string &text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    // Each quote inside the text is doubled: a"b comes out as "a""b".
    for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

comparison compare_scenarios(const sim_library &library, const std::vector<scenario> &scenarios,
                             const std::vector<std::string> &names, const std::vector<column> &columns,
                             unsigned threads, const std::function<void()> &poll) {
    if (scenarios.empty()) throw input_error("compare needs at least one scenario");
    const time_grid grid = make_grid(scenarios[0].run);
    for (size_t i = 1; i < scenarios.size(); ++i) {
        const time_grid g = make_grid(scenarios[i].run);
        // Compared exactly, with no tolerance, because later code takes row r of every table to be
        // the same moment and reads the row count from the first table alone.
        if (g.start != grid.start || g.dt != grid.dt || g.steps != grid.steps)
            throw input_error(names[i] + " runs on another time grid (" + grid_text(g) + ") than the baseline " +
                              names[0] + " (" + grid_text(grid) + "); give --start, --stop and --dt to run all on "
                              "the same settings");
    }
    // Every grid point of every scenario is held: the differences need the
    // baseline's value at each.
    std::vector<run_table> tables(scenarios.size());
    // One watch and one table per scenario, sized before the threads start: each run writes only
    // to its own index, so these vectors need no lock.
    std::vector<nonfinite_watch> nonfinite(scenarios.size());
    // Once the poll has thrown, the runs under way end at their next grid
    // point (parallel_for begins no more and rethrows what the poll threw).
    std::atomic<bool> stopping{false};
    // Stays empty when there is no poll, and the runs then carry no stop_watch either.
    std::function<void()> stopping_poll;
    if (poll)
        stopping_poll = [&] {
            try {
                poll();
            } catch (...) {
                stopping = true;
                throw;
            }
        };
    parallel_for(scenarios.size(), threads, [&](size_t i) {
        // A copy, because the caller's scenario is const and the next line changes its output
        // interval.
        scenario s = scenarios[i];
        s.run.every = 1;
        stop_watch watch(stopping);
        std::vector<step_observer *> also{&nonfinite[i]};
        if (poll) also.push_back(&watch);
        tables[i] = record_run(library, s, columns, also);
    }, stopping_poll);

    comparison c;
    c.columns = columns;
    // Gathered by index after all runs have ended, so the order of the warnings does not depend on
    // which thread finished first.
    for (size_t i = 0; i < scenarios.size(); ++i)
        if (nonfinite[i].found()) c.warnings.push_back(names[i] + ": " + nonfinite[i].warning());
    const size_t rows = tables[0].time.size(), width = columns.size();
    const int64_t stride = plot_stride(grid.steps);
    const auto last_row = static_cast<int64_t>(rows) - 1;
    const std::vector<double> &base = tables[0].values;
    // The baseline goes through the same loop. Compared with itself it gets differences of 0, and
    // its final value and peak are filled in like the others'.
    for (const run_table &t : tables) {
        std::vector<column_difference> d(width);
        // A row a step: the plot keeps of them what it keeps of a run.
        plot_points plot(width, last_row, stride);
        // A table's values lie row after row: column k of row r is at r * width + k.
        for (size_t r = 0; r < rows; ++r) plot.take(static_cast<int64_t>(r), t.time[r], &t.values[r * width]);
        if (c.plot_time.empty()) c.plot_time = plot.times();
        for (size_t k = 0; k < width; ++k) {
            column_difference &x = d[k];
            // This time stands when no difference is ever above 0, as in the baseline's own
            // columns.
            x.time_of_max_abs_diff = t.time[0];
            // Starts as NaN rather than the struct's 0, so that a column below zero gets its true
            // peak and a column of nothing but NaN reports NaN.
            x.peak = NAN;
            x.peak_time = NAN;
            for (size_t r = 0; r < rows; ++r) {
                const double v = t.values[r * width + k], b = base[r * width + k];
                const double diff = difference(v, b);
                // Strictly greater, so a later row that only equals the maximum leaves the first
                // time in place.
                if (diff > x.max_abs_diff) {
                    x.max_abs_diff = diff;
                    x.time_of_max_abs_diff = t.time[r];
                }
                // The first two cases avoid 0/0 and infinity/infinity, which would be NaN. A
                // finite difference from a baseline of 0 divides to infinity; 110 against 100
                // gives 10 / 100 = 0.1. This maximum is tracked apart from the absolute one and
                // may come from another row.
                const double rel = diff == 0.0 ? 0.0 : std::isinf(diff) ? INFINITY : diff / std::fabs(b);
                if (rel > x.max_rel_diff) x.max_rel_diff = rel;
                // The second test lets the first number replace the NaN start. Values NaN, 3, 5, 5
                // give a peak of 5 at the third row's time.
                if (v > x.peak || (std::isnan(x.peak) && !std::isnan(v))) {
                    x.peak = v;
                    x.peak_time = t.time[r];
                }
            }
            x.final = t.values[(rows - 1) * width + k];
        }
        c.differences.push_back(std::move(d));
        std::vector<std::vector<double>> lines(width);
        for (size_t k = 0; k < width; ++k) lines[k] = plot.values(k);
        c.plot_values.push_back(std::move(lines));
    }
    return c;
}

void write_comparison(std::ostream &out, const comparison &c, const std::vector<std::string> &names) {
    std::string text = "scenario,column,max_abs_diff,time_of_max_abs_diff,max_rel_diff,final,peak,peak_time\n";
    for (size_t s = 0; s < c.differences.size(); ++s)
        for (size_t k = 0; k < c.columns.size(); ++k) {
            const column_difference &d = c.differences[s][k];
            text += csv_quoted(names[s]) + ',' + csv_quoted(c.columns[k].name);
            // The order of this list must follow the header's last six names.
            for (const double v : {d.max_abs_diff, d.time_of_max_abs_diff, d.max_rel_diff, d.final, d.peak, d.peak_time})
                text += ',' + number_text(v);
            text += '\n';
        }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushed before the check, so that a failure to write out buffered text shows in the stream's
    // state here.
    out.flush();
    if (!out) throw host_error("cannot write the comparison");
}

namespace {

// The element of a column (-1 for a scalar block).
int element_of(const column &col) {
    // The result is read without a null check, so the column's slot must belong to a stretch.
    const slot_stretch *st = stretch_of(col.slot);
    return st->width == 1 ? -1 : col.slot - st->first;
}

// The columns of c that belong to `block`, less those whose lines are the
// same bit for bit as an earlier column's in every scenario.
std::vector<size_t> drawn_columns(const comparison &c, int block, std::vector<size_t> &hidden) {
    const slot_stretch *stretch = stretch_of(block);
    std::vector<size_t> in_block;
    for (size_t k = 0; k < c.columns.size(); ++k)
        if (c.columns[k].slot >= stretch->first && c.columns[k].slot < stretch->first + stretch->width)
            in_block.push_back(k);
    std::vector<std::vector<size_t>> same(c.plot_values.size());
    for (size_t s = 0; s < c.plot_values.size(); ++s) {
        std::vector<const std::vector<double> *> lines;
        for (const size_t k : in_block) lines.push_back(&c.plot_values[s][k]);
        // The entries are positions within in_block, not column numbers; an entry equal to its own
        // position means that no earlier line matches.
        same[s] = same_lines(lines);
    }
    std::vector<size_t> drawn;
    hidden.clear();
    for (size_t i = 0; i < in_block.size(); ++i) {
        // Hidden only where it equals the same earlier line in every scenario.
        bool alike = !same.empty() && same[0][i] != i;
        for (size_t s = 1; s < same.size() && alike; ++s) alike = same[s][i] == same[0][i];
        (alike ? hidden : drawn).push_back(in_block[i]);
    }
    return drawn;
}

}  // namespace

plot_figure comparison_figure(const comparison &c, const scenario &baseline, const std::vector<int> &blocks,
                              const std::vector<std::string> &labels, const std::vector<double> &marks) {
    plot_figure figure;
    figure.title = "Scenarios compared (" + std::string(method_name(baseline.run.method)) +
                   ", dt = " + number_text(baseline.run.dt) + ")";
    // The figure stores pointers to the times here and to the lines below, not copies: c must
    // outlive the figure and its vectors must not change meanwhile.
    figure.time = &c.plot_time;
    figure.time_label = time_axis_label(baseline);
    figure.palette = plot_palette::categorical;
    figure.legend_title = "scenarios";
    figure.marks = marks;
    for (size_t s = 0; s < labels.size(); ++s) {
        figure.legend.push_back(labels[s]);
        // The scenario's index is also the first number in the style of its lines below, which
        // ties the legend entry to them.
        figure.legend_styles.push_back({static_cast<int>(s), 0});
    }
    // The elements drawn in some panel, each with a dash of its own.
    std::vector<std::vector<size_t>> drawn(blocks.size());
    std::vector<std::vector<size_t>> hidden(blocks.size());
    std::vector<int> elements;
    // A pass of its own before the panels are built: the dashes depend on the elements of all
    // panels together, so that an element keeps its dash from panel to panel.
    for (size_t b = 0; b < blocks.size(); ++b) {
        drawn[b] = drawn_columns(c, blocks[b], hidden[b]);
        for (const size_t k : drawn[b])
            if (std::find(elements.begin(), elements.end(), element_of(c.columns[k])) == elements.end())
                elements.push_back(element_of(c.columns[k]));
    }
    // The position after sorting is the dash. Elements {3, -1, 0} become {-1, 0, 3}: the scalar
    // takes dash 0, element 0 dash 1 and element 3 dash 2.
    std::sort(elements.begin(), elements.end());
    // Left out when nothing but scalar blocks is drawn, as there are no elements to tell apart.
    if (elements.size() > 1 || (!elements.empty() && elements[0] >= 0)) {
        figure.legend.push_back("elements");
        figure.legend_styles.push_back({legend_heading, 0});
        for (size_t i = 0; i < elements.size(); ++i) {
            figure.legend.push_back(elements[i] < 0 ? "scalar" : "element " + element_name(baseline, elements[i]));
            figure.legend_styles.push_back({-2, static_cast<int>(i)});
        }
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
        const int block = blocks[b];
        plot_panel panel;
        panel.heading = block_heading(baseline, block);
        if (!hidden[b].empty() && drawn[b].size() == 1)
            panel.heading += " (elements " + element_name(baseline, element_of(c.columns[drawn[b][0]])) + " to " +
                             element_name(baseline, element_of(c.columns[hidden[b].back()])) +
                             " are the same: one line)";
        else if (!hidden[b].empty())
            panel.heading += " (" + counted(hidden[b].size(), "element") + " the same as another: not drawn)";
        panel.axis_label = column_name(baseline, block, -1);
        if (const auto unit = baseline.units.find(block); unit != baseline.units.end())
            panel.axis_label += " (" + unit->second + ")";
        for (size_t s = 0; s < c.plot_values.size(); ++s)
            for (const size_t k : drawn[b]) {
                // The search cannot fail, since elements was collected from these same drawn
                // lists.
                const auto dash = std::find(elements.begin(), elements.end(), element_of(c.columns[k])) - elements.begin();
                panel.lines.push_back(&c.plot_values[s][k]);
                panel.styles.push_back({static_cast<int>(s), static_cast<int>(dash)});
            }
        figure.panels.push_back(std::move(panel));
    }
    return figure;
}

plot_figure comparison_figure(const comparison &c, const std::vector<scenario> &scenarios,
                              const std::vector<int> &blocks, const std::vector<std::string> &labels) {
    std::vector<double> marks;
    // front() and back() need at least one plotted time.
    if (!c.plot_time.empty())
        for (const scenario &s : scenarios)
            for (const double t : step_change_times(s, c.plot_time.front(), c.plot_time.back()))
                if (std::find(marks.begin(), marks.end(), t) == marks.end()) marks.push_back(t);
    std::sort(marks.begin(), marks.end());
    // The first scenario supplies the title, names and units. at() throws when the list is empty.
    return comparison_figure(c, scenarios.at(0), blocks, labels, marks);
}

}  // namespace simhost
