// simrun run (the default command): one run of a scenario, written as CSV
// and, if asked, a plot.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

#include "command.hpp"
#include "run/fp_trap.hpp"
#include "run/library.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "system/number_text.hpp"
#include "run/run.hpp"
#include "run/state.hpp"

namespace simhost::cli {

namespace {

// Takes the options of a single run, checks them against the scenario before any output_file is
// made, runs the model once with observers attached and writes out what they gathered. do_run sets
// the order: run_scenario settles the scenario and, for a resumed run, also the library and the
// saved state; plot_choice_of turns the plot options into figure settings; the files are committed
// at the very end. A refused option or a trapped fault therefore leaves before the first commit.
// add_run_command only registers the options, and the work starts when the lambda it returns is
// called.
struct run_options {
    model_options model;
    std::optional<int64_t> every;
    std::string output;
    std::string plot;
    std::string save_state;
    std::optional<double> save_at;
    std::string resume;
    bool plot_baseline = false;
    std::string elements;
    std::string plot_size;
    bool log_axis = false;
    bool trace_calls = false;
    bool trap_fp = false;
    bool version = false;
};

// A library that cannot be loaded fails as a run would, with nothing on
// standard output.
int do_version(const run_options &o) {
    const sim_library library(library_of(o.model.library));
    std::fputs(version_text("simrun", library).c_str(), stdout);
    return exit_done;
}

// The run's scenario, checked. A resumed run starts from its state's
// scenario, which needs the library to be read (the state must come from
// the same library): then `library` and `resumed` hold them.
scenario run_scenario(const run_options &o, std::optional<sim_library> &library, std::optional<run_state> &resumed) {
    scenario s;
    if (!o.resume.empty()) {
        // Both options would change the grid that the saved step number counts on. If both are
        // given, the message names --start.
        if (o.model.start || o.model.dt)
            throw input_error(std::string(o.model.start ? "--start" : "--dt") +
                              " with --resume: a resumed run keeps the grid of its state");
        // do_run tests this optional and loads the library itself only if this branch was not
        // taken, so the library is loaded once either way.
        library.emplace(library_of(o.model.library), o.trace_calls ? stderr : nullptr);
        resumed = read_state_file(o.resume, *library);
        s = scenario_of(o.model, resumed->in_force);
        check_resume(s, *resumed);
    } else {
        s = scenario_of(o.model);
    }
    if (o.every) {
        // The value is checked under the option's own name before it replaces the scenario's;
        // check_scenario below then sees the scenario with the override in place.
        check_every(*o.every, "--every");
        s.run.every = *o.every;
    }
    check_scenario(s);
    return s;
}

// How the plot draws the run: the elements and panels chosen, its size and
// axis; each option checked, and refused without --plot.
plot_options plot_choice_of(const run_options &o, const scenario &s, const std::vector<column_pick> &picks,
                            const std::vector<int> &plot_blocks) {
    plot_options plot_choice;
    plot_choice.elements = o.elements.empty() ? std::vector<int>{} : elements_of(o.elements, s);
    for (const int block : plot_blocks) {
        // A block chosen only by some of its elements shows only those.
        std::vector<int> chosen;
        // Without a choice of columns every panel starts whole, and no pick can narrow it, because
        // whole is only ever or-ed below.
        bool whole = o.model.columns.empty();
        for (const column_pick &p : picks)
            if (p.block == block) {
                // A negative element picks the entire block, and one such pick outweighs the
                // others: elements 7 and -1 of one block give the empty list, which stands for the
                // whole block, not {7, -1}.
                whole = whole || p.element < 0;
                chosen.push_back(p.element);
            }
        // One entry is pushed for each block, even an empty one, so that entry i belongs to
        // plot_blocks[i].
        plot_choice.panel_elements.push_back(whole ? std::vector<int>{} : chosen);
    }
    if (!o.plot_size.empty()) {
        // The text is split at the first x: 1400x250 gives width 1400 and panel height 250, while
        // 1400x250x3 would hand "250x3" to parse_number as the height.
        const size_t x = o.plot_size.find('x');
        const std::string what = "--plot-size " + o.plot_size;
        if (x == std::string::npos) throw input_error(what + ": write WIDTHxHEIGHT in pixels, as 1400x250 (the height of each panel)");
        plot_choice.width = parse_number(o.plot_size.substr(0, x), what);
        plot_choice.panel_height = parse_number(o.plot_size.substr(x + 1), what);
        // Written as the negation of the accepted ranges, so that a NaN, which fails every
        // comparison, is refused too. The bounds themselves are accepted.
        if (!(plot_choice.width >= 500 && plot_choice.width <= 10000) ||
            !(plot_choice.panel_height >= 80 && plot_choice.panel_height <= 4000))
            throw input_error(what + ": the width must lie from 500 to 10000 and each panel's height from 80 to 4000");
    }
    plot_choice.log_scale = o.log_axis;
    // This comes after the values were checked, so a malformed --plot-size is reported before a
    // missing --plot. With several such options, the message names the first in the order
    // --elements, --plot-size, --log-axis.
    if ((!o.elements.empty() || !o.plot_size.empty() || o.log_axis) && o.plot.empty())
        throw input_error(std::string(!o.elements.empty() ? "--elements" : !o.plot_size.empty() ? "--plot-size" : "--log-axis") +
                          " needs --plot FILE to draw in");
    return plot_choice;
}

// Returns exit_done, or exit_fp_fault if a trap stopped the run; bad options leave as an
// input_error. Observers and hooks must be added before the run executes, and their results are
// read only after it.
int do_run(const run_options &o) {
    if (o.version) return do_version(o);
    // The plot's fonts load while the scenario is read and the model runs.
    std::optional<plot_fonts_loader> fonts;
    if (!o.plot.empty()) fonts.emplace();
    std::optional<sim_library> library;
    std::optional<run_state> resumed;
    const scenario s = run_scenario(o, library, resumed);
    const time_grid grid = make_grid(s.run);
    // A resumed run counts from its saved step on the same grid. This step is the lower bound for
    // --save-at and sets the time at which the baseline's inputs are held.
    const int64_t first_step = resumed ? resumed->step : 0;
    if (o.plot_baseline && o.plot.empty()) throw input_error("--plot-baseline needs --plot FILE to draw in");
    if (o.save_at && o.save_state.empty()) throw input_error("--save-at needs --save-state FILE to save into");
    int64_t save_step = grid.steps;
    if (o.save_at) {
        save_step = grid_step_of(s, *o.save_at, "--save-at");
        // The resumed step itself is allowed: for a run resumed at step 100, a --save-at that
        // falls on step 100 passes and one on step 99 is refused.
        if (save_step < first_step)
            throw input_error("--save-at: " + number_text(*o.save_at) + " lies before the resumed time " +
                              number_text(grid.at(first_step)));
    }
    const std::vector<column_pick> picks = csv_picks_of(o.model, s);
    const std::vector<int> plot_blocks = o.model.columns.empty() ? default_plot_blocks() : picked_blocks(picks);
    const plot_options plot_choice = plot_choice_of(o, s, picks, plot_blocks);
    std::optional<plot_format> format;
    if (!o.plot.empty()) format = plot_format_of(o.plot);
    std::vector<named_file> inputs = inputs_of(o.model, s);
    // The resumed state is an input like the files that the model options name, so it joins them
    // for the check of the output files below.
    if (!o.resume.empty()) inputs.push_back({"--resume", o.resume});
    check_output_files({{"--output", o.output}, {"--plot", o.plot}, {"--save-state", o.save_state}}, inputs);
    for (const std::string &w : run_warnings(s, grid)) warn(w);

    // A fresh run needs the library only from here on, so mistakes in the options are reported
    // without loading it.
    if (!library) library.emplace(library_of(o.model.library), o.trace_calls ? stderr : nullptr);
    output_file csv_file(o.output);
    std::optional<output_file> plot_file, state_file;
    if (format) plot_file.emplace(o.plot);
    if (!o.save_state.empty()) state_file.emplace(o.save_state);

    model_run run(*library, s);
    if (resumed) run.resume_at(resumed->step, resumed->levels);
    state_recorder saved(s, *library, save_step);
    // The recorder is built in any case, but it sees the run only when a state file was asked for;
    // saved.state() must not be relied on otherwise.
    if (state_file) run.add_observer(saved);
    csv_writer csv(csv_file.stream(), expand_picks(s, picks), s.run.every, grid.steps);
    run.add_observer(csv);
    // The run's recorder and the baseline's share these slots, the step count and the stride, so
    // that their points match one to one in the plot.
    std::vector<int> plot_slots;
    for (const column &c : expand_columns(s, plot_blocks)) plot_slots.push_back(c.slot);
    // The plot needs no more than a few thousand points per line.
    series_recorder series(plot_slots, grid.steps, plot_stride(grid.steps));
    if (format) run.add_observer(series);
    // The run without the changes over time, for the plot to compare with.
    std::optional<model_run> baseline_run;
    std::optional<series_recorder> baseline;
    if (format && o.plot_baseline) {
        // The inputs are held at the time where this run begins, not where the grid does: after a
        // resume at step 100 that is grid.at(100). The saved levels are restored below as well, so
        // both lines start from the same point.
        baseline_run.emplace(*library, held_at(s, grid.at(first_step)));
        if (resumed) baseline_run->resume_at(resumed->step, resumed->levels);
        baseline.emplace(plot_slots, grid.steps, plot_stride(grid.steps));
        baseline_run->add_observer(*baseline);
    }
    // The watch, the trace and the trap are attached to the main run alone; the baseline executes
    // without them.
    nonfinite_watch nonfinite;
    run.add_observer(nonfinite);
    call_trace trace(stderr);
    if (o.trace_calls) run.add_hook(trace);
    fp_trap trap;
    if (o.trap_fp) {
        run.add_hook(trap);  // the last hook: the others run untrapped
        // trap.execute drives the run in place of run.execute. An empty result means that it went
        // through, and control then joins the untrapped path at csv.finish().
        if (const std::optional<fp_fault> fault = trap.execute(run)) {
            // Nothing is written: the results files stay as they were.
            std::fprintf(stderr, "simrun: floating-point fault: %s; the run stopped there\n", describe(*fault).c_str());
            return exit_fp_fault;
        }
    } else {
        run.execute();
    }
    csv.finish();
    // The baseline waits for the main run, so a trapped fault returns before any time is spent on
    // it.
    if (baseline_run) baseline_run->execute();
    // This is only a warning: the results are still written and the exit status stays exit_done.
    if (nonfinite.found())
        warn(nonfinite.warning());

    fonts.reset();
    // The plot goes into the file's stream here but is committed further down, so an error while
    // drawing or while making the state text leaves the CSV uncommitted too.
    if (format) draw_plot(plot_file->stream(), *format, figure_of(s, plot_blocks, series, baseline ? &*baseline : nullptr, plot_choice));
    if (state_file) {
        if (!saved.taken()) throw host_error("the run never reached step " + std::to_string(save_step) + " to save");
        const std::string text = state_text(saved.state());
        state_file->write(text);
    }
    commit_and_tell(csv_file, "wrote " + counted(csv.rows(), "row") + " to " + o.output, simrun_voice);
    commit_and_tell(plot_file, "wrote the plot to " + o.plot, simrun_voice);
    // The message reads saved.state(), and arguments are evaluated before the call, hence the test
    // here; the plot's message needs only the option's text.
    if (state_file)
        commit_and_tell(*state_file, "saved the state at time " + number_text(saved.state().clock) + " to " + o.save_state,
                        simrun_voice);
    return exit_done;
}

}  // namespace

// CLI11 keeps references to the option fields and fills them when it parses, after this function
// has returned. The lambda's copy of the shared pointer keeps them alive until then.
command add_run_command(CLI::App &root) {
    // run's options belong to the root, so that 'simrun [OPTIONS]' runs; the
    // subcommand 'run' passes them through.
    auto o = std::make_shared<run_options>();
    add_model_options(root, o->model);
    // CLI11 applies a transform to the option's text before it converts that text to the field's
    // type.
    root.add_option("--every", o->every, "Output every K-th step (and the last); default 1")
        ->transform(decimal_integer());
    root.add_option("--output", o->output, "CSV file to write (default, or -: standard output)");
    root.add_option("--plot", o->plot, "Plot file to write, .svg, .png or .pdf");
    root.add_option("--elements", o->elements, "Elements to draw in the plot, as 0,7 (numbers or the names of "
                                               "[labels] elements; default: all)");
    root.add_option("--plot-size", o->plot_size, "The plot's width and each panel's height, WIDTHxHEIGHT in pixels "
                                                 "(default 1100x190)");
    root.add_flag("--log-axis", o->log_axis, "Draw values on a logarithmic axis (values of 0 or less are left out)");
    root.add_flag("--plot-baseline", o->plot_baseline,
                  "The plot also draws, dashed, the run in which every input over time keeps its value at the start "
                  "(the run without the policy)");
    root.add_option("--save-state", o->save_state,
                    "Save the run's state (levels, inputs and series, lookup tables, grid position) as TOML when the "
                    "run ends, or at --save-at");
    root.add_option("--save-at", o->save_at, "The grid time at which --save-state saves (default: the end)")
        ->transform(decimal_number());
    root.add_option("--resume", o->resume,
                    "Continue a run from a state that --save-state wrote, on its grid; --scenario, --set and --stop "
                    "apply from the resumed time");
    root.add_flag("--trace-calls", o->trace_calls,
                  "Log every entry point call (name, gv block, clock) to standard error");
    root.add_flag("--trap-fp", o->trap_fp,
                  "Trap division by zero and invalid operations in the library's passes: report the time, the pass "
                  "and the slot of the first one and stop the run (exit status 3)");
    root.add_flag("--version", o->version,
                  "Print simrun's version and the library's (its path, interface version and description)");
    // With fallthrough, options written after the word run are matched by the root, so 'simrun run
    // --every 5' and 'simrun --every 5' fill the same field.
    root.add_subcommand("run", "Run the model (the default command; takes the options above)")->fallthrough();
    return {nullptr, [o] { return do_run(*o); }};
}

}  // namespace simhost::cli
