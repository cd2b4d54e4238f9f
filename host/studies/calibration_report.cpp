/*
 * Renders a calibration result as a printed summary, a CSV report, a commented scenario text and a
 * plot. The three texts draw on the same helpers: calibration_notes supplies the cautions for all
 * of them, and interval_text words the interval in the summary and the scenario comment. An index
 * j means the same fitted input in the parameters, the values, the uncertainties and the
 * correlation rows, so these must share one order. The plot takes nothing from the result: it runs
 * the fitted scenario again and records the observed columns.
 */
#include "studies/calibration_report.hpp"

#include <cmath>
#include <cstdio>

#include "files/outputs.hpp"
#include "run/run.hpp"
#include "run/scenario_toml.hpp"
#include "run/slot_map.hpp"
#include "system/number_text.hpp"

namespace simhost {

namespace {

// A profile interval need not be symmetric about the value, so it leads and the standard error
// follows in brackets. Otherwise the standard error leads, as in "+/- 0.1 (95%: 1.8 to 2.2)". An
// unidentified input gets no numbers at all.
std::string interval_text(const calibration_result &r, size_t j) {
    const parameter_uncertainty &u = r.uncertainty[j];
    if (!u.identified) return "not identified: the data do not determine it (unbounded interval)";
    const std::string interval = "95%: " + number_text(u.low95) + " to " + number_text(u.high95);
    if (r.intervals == interval_kind::profile)
        return interval + " (standard error " + number_text(u.std_error) + ")";
    return "+/- " + number_text(u.std_error) + " (" + interval + ")";
}

const char *side_name(bool low) { return low ? "lower" : "upper"; }

// Wraps a cell in quotes and doubles the quotes inside it, so a"b becomes "a""b". The cautions
// need this because some of them contain commas.
std::string csv_quoted(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

std::vector<std::string> calibration_notes(const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                           size_t j) {
    std::vector<std::string> notes;
    const parameter_uncertainty &u = r.uncertainty[j];
    const fit_parameter &p = parameters[j];
    // A value at a bound gets this one caution in place of those about the interval's ends, since
    // it already says that the interval does not hold.
    if (u.at_bound != bound_side::none) {
        const bool low = u.at_bound == bound_side::lower;
        notes.push_back(std::string("at the ") + side_name(low) + " bound " + number_text(low ? p.low : p.high) +
                        ": the best fit may lie outside the range; the interval does not hold");
    } else {
        // Both ends can be flagged, giving two notes with the lower one first.
        for (const bool low : {true, false}) {
            if (!(low ? u.low_past_bound : u.high_past_bound)) continue;
            const std::string bound = std::string(side_name(low)) + " bound " + number_text(low ? p.low : p.high);
            notes.push_back(r.intervals == interval_kind::profile
                                ? "the interval is cut at the " + bound +
                                      ": the objective stays within the 95% limit up to it"
                                : "the interval reaches past the " + bound + ", where the model was not run");
        }
    }
    // A pair is listed once, with j on either side of it, and the note names the other member. For
    // the pair 0 and 2, input 2 is told about input 0 and input 0 about input 2.
    for (const confounded_pair &c : r.confounded)
        if (c.first == j || c.second == j)
            notes.push_back("not separately identified from " + fit_name(parameters[c.first == j ? c.second : c.first]) +
                            " (correlation " + number_text(c.correlation) + ")");
    return notes;
}

std::string calibration_note(const std::vector<fit_parameter> &parameters, const calibration_result &r, size_t j) {
    std::string out;
    for (const std::string &note : calibration_notes(parameters, r, j)) out += (out.empty() ? "" : "; ") + note;
    return out;
}

const char *bound_name(bound_side side) {
    return side == bound_side::lower ? "lower" : side == bound_side::upper ? "upper" : "";
}

// Being unidentified outweighs being confounded: an input that is both reads "no".
const char *identified_text(const calibration_result &r, size_t j) {
    if (!r.uncertainty[j].identified) return "no";
    for (const confounded_pair &c : r.confounded)
        if (c.first == j || c.second == j) return "not separately";
    return "yes";
}

std::string calibration_summary(const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                objective_kind kind, size_t observations) {
    std::string out = std::string("fitted values (") + objective_name(kind) + " objective over " +
                      counted(observations, "observation") + "):\n";
    char line[160];
    for (size_t j = 0; j < parameters.size(); ++j) {
        // The value starts after 2 + 8 + 3 = 13 characters, and the cautions are indented to
        // match. snprintf cuts a text too long for the buffer instead of writing past it; the
        // interval is appended outside the buffer, so its length is not limited.
        std::snprintf(line, sizeof line, "  %-8s = %-24s ", fit_name(parameters[j]).c_str(),
                      number_text(r.values[j]).c_str());
        out += line + interval_text(r, j) + "\n";
        for (const std::string &note : calibration_notes(parameters, r, j)) out += "             " + note + "\n";
    }
    // States each pair once for the fit as a whole, in addition to the caution under each of its
    // two members.
    for (const confounded_pair &c : r.confounded)
        out += "not separately identified: " + fit_name(parameters[c.first]) + " and " + fit_name(parameters[c.second]) +
               " (correlation " + number_text(c.correlation) + "): the data determine a combination of them, not each\n";
    out += "objective    " + number_text(r.objective) + "\n";
    out += "runs         " + std::to_string(r.runs) + " (screening " + std::to_string(r.screening_runs) + ", searches " +
           std::to_string(r.search_runs) + ", polish " + std::to_string(r.polish_runs) + ", uncertainty " +
           std::to_string(r.uncertainty_runs) + ")\n";
    out += "stopped      " + r.stop_reason + "\n";
    out += std::string("intervals    ") + interval_method(r.intervals) + "\n";
    return out;
}

// The header has 11 fixed columns and one correlation column per fitted input, so two inputs make
// 13. A column added to the header must be added at the same place in the rows below.
std::string calibration_report_csv(const std::vector<fit_parameter> &parameters, const calibration_result &r) {
    std::string out = "parameter,value,low,high,std_error,ci95_low,ci95_high,identified,bound,note,interval_method";
    for (const fit_parameter &p : parameters) out += ",corr_" + fit_name(p);
    out += '\n';
    for (size_t j = 0; j < parameters.size(); ++j) {
        const parameter_uncertainty &u = r.uncertainty[j];
        const std::string notes = calibration_note(parameters, r, j);
        out += fit_name(parameters[j]) + "," + number_text(r.values[j]) + "," + number_text(parameters[j].low) + "," +
               number_text(parameters[j].high) + "," + number_text(u.std_error) + "," + number_text(u.low95) + "," +
               number_text(u.high95) + "," + identified_text(r, j) + "," +
               bound_name(u.at_bound) + "," +
               (notes.empty() ? "" : csv_quoted(notes)) + "," + csv_quoted(interval_method(r.intervals));
        // Row j of the correlation matrix, in the order of the corr_ columns of the header.
        for (size_t b = 0; b < parameters.size(); ++b) out += "," + number_text(r.correlation[j][b]);
        out += '\n';
    }
    return out;
}

// The comment takes its numbers from r, while the scenario itself is written from `fitted`. The
// caller must pass a pair that belongs together, or the comment will contradict the file's
// settings.
std::string fitted_scenario_text(const scenario &fitted, const std::string &data_name,
                                 const std::vector<fit_parameter> &parameters, const calibration_result &r,
                                 objective_kind kind) {
    std::string comment = "Fitted by simrun calibrate to " + data_name + " (" + objective_name(kind) + " objective " +
                          number_text(r.objective) + ")";
    for (size_t j = 0; j < parameters.size(); ++j) {
        comment += "\n" + fit_name(parameters[j]) + " = " + number_text(r.values[j]) + "  " + interval_text(r, j);
        for (const std::string &note : calibration_notes(parameters, r, j)) comment += "\n  " + note;
    }
    return scenario_toml(fitted, comment);
}

void draw_calibration_fit(std::ostream &out, plot_format format, const scenario &fitted, const observed_data &data,
              const sim_library &library) {
    // Gives the step count that sizes the recorder's storage and sets its stride before the run
    // starts.
    const time_grid grid = make_grid(fitted.run);
    // Each data column's total at every step (its elements added in order),
    // as the plot keeps a line.
    struct totals_recorder : step_observer {
        const observed_data &data;
        plot_points points;
        // Scratch space with one total per series, overwritten at each step.
        std::vector<double> totals;
        totals_recorder(const observed_data &d, int64_t steps)
            : data(d), points(d.series.size(), steps, plot_stride(steps)), totals(d.series.size()) {}
        void at_step(const model_run &run, int64_t step, double time) override {
            for (size_t i = 0; i < data.series.size(); ++i) {
                const std::vector<int> &slots = data.series[i].slots;
                // Starts from the first element, so a series needs at least one slot. Slots
                // holding 1, 2 and 3 give a total of 6.
                totals[i] = run.vars()[slots.front()];
                for (size_t e = 1; e < slots.size(); ++e) totals[i] += run.vars()[slots[e]];
            }
            points.take(step, time, totals.data());
        }
    } recorder(data, grid.steps);
    model_run run(library, fitted);
    // Must come before execute, or the recorder would see no steps.
    run.add_observer(recorder);
    run.execute();
    plot_figure figure;
    figure.title = "Calibration: " + fitted.title;
    // The figure holds pointers into the recorder's points, here and for the lines below, so the
    // recorder must stay alive and unchanged until draw_plot returns.
    figure.time = &recorder.points.times();
    for (size_t i = 0; i < data.series.size(); ++i) {
        plot_panel panel;
        const observed_series &s = data.series[i];
        const slot_stretch *stretch = stretch_of(s.slots.front());
        // A series of several slots is headed as a total. A single slot in a wider stretch is
        // numbered from the stretch's start: slot 12 in a stretch that begins at 10 is element 2.
        panel.heading = std::string(role_name(stretch->role)) + " " + std::to_string(stretch->first) +
                        (s.slots.size() > 1 ? ", the total of its elements"
                                            : stretch->width > 1 ? ", element " + std::to_string(s.slots.front() - stretch->first) : "");
        panel.axis_label = data.series[i].name;
        panel.lines.push_back(&recorder.points.values(i));
        // The observations keep their own times, which need not match the recorded steps of the
        // line.
        panel.point_times = data.series[i].times;
        panel.point_values = data.series[i].values;
        figure.panels.push_back(std::move(panel));
    }
    figure.legend_title = "";
    figure.legend = {"fitted"};
    draw_plot(out, format, figure);
}

}  // namespace simhost
