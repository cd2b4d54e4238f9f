/*
 * Turns the command line into a single model run, a sweep over many cases or a printed description
 * of the library, and turns the outcome into an exit status. The parser writes into plain option
 * structs, which are handed to one of three command functions after parsing succeeds. The run and
 * sweep commands build their scenario the same way, validate it and the other options, and only
 * then load the library, set up outputs and compute. Output files are committed last, so an
 * exception on the way skips the commit. Messages go to standard error, because standard output
 * may be carrying the CSV.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <thread>

#include "errors.hpp"
#include "library.hpp"
#include "number_text.hpp"
#include "outputs.hpp"
#include "output_file.hpp"
#include "plot.hpp"
#include "run.hpp"
#include "scenario.hpp"
#include "slot_map.hpp"
#include "sweep.hpp"

namespace simhost {

namespace {

// These statuses are also spelled out in the help footer in simrun_main; change both together.
constexpr int exit_host_failure = 1;
constexpr int exit_bad_input = 2;

// Options that every command which runs the model shares.
struct model_options {
    std::string scenario_file;
    std::vector<std::string> sets;
    std::string method;
    std::string columns;
    std::string library;
};

// An unset `every` keeps the scenario's own output interval, which a plain number could not
// express without reserving a value.
struct run_options {
    model_options model;
    std::optional<int64_t> every;
    std::string output;
    std::string plot;
    bool trace_calls = false;
};

// Exactly one of `vary` and `cases` must be filled, which do_sweep checks. `threads` at 0 means
// the option was not given.
struct sweep_options {
    model_options model;
    std::vector<std::string> vary;
    std::string cases;
    unsigned threads = 0;
    std::string output;
};

void add_library_option(CLI::App &app, std::string &library) {
    app.add_option("--library", library, "The model library to load (default: the SIM library beside simrun)");
}

// The options are bound to the fields of `o` by reference and filled in when the command line is
// parsed, so `o` must outlive the parse. Both run and sweep register through here, which keeps
// their model options the same.
void add_model_options(CLI::App &app, model_options &o) {
    app.add_option("--scenario", o.scenario_file, "Scenario file (TOML) laid over the built-in default scenario");
    app.add_option("--set", o.sets, "Sets an input: SLOT=VALUE for all elements, SLOT[E]=VALUE for element E "
                                    "(as 282=0.4, 282[3]=0.5, 508=0.25); may be repeated");
    app.add_option("--method", o.method, "Integration method: euler (the default) or rk4");
    app.add_option("--columns", o.columns, "Blocks to output, by first slot (as 81,33,49; default: the eleven levels)");
    add_library_option(app, o.library);
}

void warn(const std::string &text) { std::fprintf(stderr, "simrun: warning: %s\n", text.c_str()); }

// The scenario that the options describe: the default, the file over it,
// then --set and --method.
scenario scenario_of(const model_options &o) {
    // The order sets the precedence: a later layer overrides an earlier one. With 282 given in the
    // file and --set 282=0.4 on the command line, 0.4 wins, and of two --set options for the same
    // input the later is applied last.
    scenario s = default_scenario();
    if (!o.scenario_file.empty()) overlay_file(s, o.scenario_file);
    for (const std::string &set : o.sets) apply_set_option(s, set);
    if (!o.method.empty()) s.run.method = parse_method(o.method, "--method");
    return s;
}

std::filesystem::path library_of(const model_options &o) {
    return o.library.empty() ? default_library_path() : std::filesystem::path(o.library);
}

// Checks everything it can before loading the library, then streams the CSV while the model runs
// and draws the plot afterwards from the recorded series.
int do_run(const run_options &o) {
    scenario s = scenario_of(o.model);
    // The option is checked separately so that an error can name --every; it must be in place
    // before check_scenario and make_grid see the scenario.
    if (o.every) {
        check_every(*o.every, "--every");
        s.run.every = *o.every;
    }
    check_scenario(s);
    const time_grid grid = make_grid(s.run);
    const std::vector<int> blocks = o.model.columns.empty() ? default_csv_blocks() : parse_blocks(o.model.columns, "--columns");
    // Without --columns the CSV and the plot each have their own default blocks; with it both show
    // the same ones.
    const std::vector<int> plot_blocks = o.model.columns.empty() ? default_plot_blocks() : blocks;
    // From here on a set `format` also means that a plot was asked for.
    std::optional<plot_format> format;
    if (!o.plot.empty()) format = plot_format_of(o.plot);
    // The paths are made absolute and normalised before comparing, so run.svg and ./run.svg count
    // as the same file.
    if (!o.plot.empty() && !o.output.empty() &&
        std::filesystem::absolute(o.plot).lexically_normal() == std::filesystem::absolute(o.output).lexically_normal())
        throw input_error("--output and --plot name the same file " + o.output);
    for (const std::string &w : run_warnings(s, grid)) warn(w);

    // Tracing has two parts: the library is given stderr here, and the run gets a call_trace hook
    // below.
    const sim_library library(library_of(o.model), o.trace_calls ? stderr : nullptr);
    output_file csv_file = o.output.empty() || o.output == "-" ? output_file() : output_file(o.output);
    std::optional<output_file> plot_file;
    if (format) plot_file.emplace(o.plot);

    // The writer, recorder and trace are locals that the run reports to, so they must stay alive
    // until execute() returns.
    model_run run(library, s);
    csv_writer csv(csv_file.stream(), expand_columns(s, blocks), s.run.every, grid.steps);
    run.add_observer(csv);
    // The recording interval is a whole-number division, at least 1: 1460 steps give 0, raised to
    // 1, so every step is kept, while 20000 steps give 5.
    std::vector<int> plot_slots;
    for (const column &c : expand_columns(s, plot_blocks)) plot_slots.push_back(c.slot);
    // The plot needs no more than a few thousand points per line.
    series_recorder series(plot_slots, grid.steps, std::max<int64_t>(1, grid.steps / 4000));
    // The recorder always exists but is attached only for a plot, so a run without one records
    // nothing.
    if (format) run.add_observer(series);
    call_trace trace(stderr);
    if (o.trace_calls) run.add_hook(trace);
    run.execute();
    csv.finish();

    // Drawing comes before either commit, so if it throws, neither the CSV nor the plot is
    // committed.
    if (format) draw_plot(plot_file->stream(), *format, figure_of(s, plot_blocks, series));
    csv_file.commit();
    if (!csv_file.is_standard_output())
        std::fprintf(stderr, "simrun: wrote %lld rows to %s\n", static_cast<long long>(csv.rows()), o.output.c_str());
    if (plot_file) {
        plot_file->commit();
        std::fprintf(stderr, "simrun: wrote the plot to %s\n", o.plot.c_str());
    }
    return 0;
}

int do_info(const std::string &library_option) {
    const std::filesystem::path path = library_option.empty() ? default_library_path() : std::filesystem::path(library_option);
    const sim_library library(path);
    // The error_code form of absolute() does not throw, so a path that cannot be resolved does not
    // stop the rest of the listing.
    std::error_code ec;
    std::printf("library      %s\n", std::filesystem::absolute(library.path(), ec).lexically_normal().string().c_str());
    std::printf("description  %s\n", library.description().c_str());
    std::printf("version      %d\n\n", library.version());
    std::printf("Slot map: the variable store V has %d slots, the rate store R %d (R[s] is the rate of V[s]).\n",
                SIM_VAR_SLOTS, SIM_RATE_SLOTS);
    struct group {
        slot_role role;
        const char *title;
        const char *note;
    };
    const group groups[] = {
        {slot_role::clock, "clock", "the time; the host sets it at every evaluation point"},
        {slot_role::level, "levels", "blocks of 8 that the host advances from their rates"},
        {slot_role::auxiliary, "auxiliaries", "blocks of 8 that the library computes"},
        {slot_role::input, "inputs", "blocks of 8 and the scalar 508, filled by the host from the scenario"},
        {slot_role::initial_time, "initial time", "filled from [run] start"},
        {slot_role::untouched, "untouched", "never read or written"},
    };
    // Gathers the stretches of one role from the whole slot map onto one line, so the printed
    // order follows `groups` and not the slot numbers.
    for (const group &g : groups) {
        std::string list;
        for (const slot_stretch &s : slot_stretches()) {
            if (s.role != g.role) continue;
            list += " " + std::to_string(s.first);
            // Only untouched stretches show their extent: one starting at 10 with width 5 prints
            // as 10-14. Other roles list just the first slot, as the notes give the block size.
            if (s.role == slot_role::untouched && s.width > 1) list += "-" + std::to_string(s.first + s.width - 1);
        }
        // The empty string padded to 13 characters lines the note up under the list.
        std::printf("  %-13s%s\n  %-13s (%s)\n", g.title, list.c_str(), "", g.note);
    }
    std::printf("\nInputs in brief:\n");
    for (const slot_stretch &s : slot_stretches())
        if (s.role == slot_role::input) std::printf("  %-5d %s\n", s.first, s.use);
    return 0;
}

// Builds one base scenario and a plan of changes to it, then runs all the cases against a single
// loaded library.
int do_sweep(const sweep_options &o) {
    const scenario base = scenario_of(o.model);
    check_scenario(base);
    // The two tests are equal when both options are missing or both are given; the message then
    // tells which.
    if (o.vary.empty() == o.cases.empty())
        throw input_error(o.vary.empty() ? "sweep needs --vary or --cases" : "sweep takes --vary or --cases, not both");
    const sweep_plan plan = o.cases.empty() ? plan_from_ranges(o.vary) : plan_from_csv(o.cases);
    const std::vector<int> blocks = o.model.columns.empty() ? default_csv_blocks() : parse_blocks(o.model.columns, "--columns");
    // Warnings of all cases, each told once.
    std::vector<std::string> told;
    // Builds every case once just to collect its warnings, before the library is loaded. At most
    // 20 different texts are printed, so a large sweep cannot flood the terminal; further ones are
    // dropped.
    for (size_t i = 0; i < plan.cases.size(); ++i) {
        const scenario s = case_scenario(base, plan, i);
        for (const std::string &w : run_warnings(s, make_grid(s.run)))
            if (std::find(told.begin(), told.end(), w) == told.end() && told.size() < 20) {
                told.push_back(w);
                warn(w);
            }
    }
    const sim_library library(library_of(o.model));
    output_file out = o.output.empty() || o.output == "-" ? output_file() : output_file(o.output);
    sweep_settings settings;
    // The columns come from the base scenario, so all cases share one set.
    settings.columns = expand_columns(base, blocks);
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
    settings.threads = o.threads != 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency());
    settings.progress = stderr_is_terminal();
    run_sweep(library, base, plan, settings, out.stream());
    out.commit();
    if (!out.is_standard_output())
        std::fprintf(stderr, "simrun: wrote %zu cases to %s\n", plan.cases.size(), o.output.c_str());
    return 0;
}

}  // namespace

// Declares the options, parses them and dispatches. Exceptions derived from std::exception that
// the parser or a command throws end here as a message and an exit status.
int simrun_main(int argc, char **argv) {
    CLI::App app{"simrun: runs the SIM model library over time and writes the results as CSV and a plot.\n"
                 "Without a command it runs: 'simrun [OPTIONS]' is 'simrun run [OPTIONS]'.",
                 "simrun"};
    app.footer(
        "Examples:\n"
        "  simrun --output run.csv --plot run.png    the default scenario, a year in steps of 0.25\n"
        "  simrun --scenario mine.toml --set 282[3]=0.5 --columns 49,33 --every 4 --plot run.svg\n"
        "  simrun info                               the library and the slot map\n"
        "  simrun sweep --vary 282=0.2:0.6:9 --columns 49 --output sweep.csv\n"
        "Exit status: 0 done, 1 the library or a file could not be used, 2 bad input (nothing was run).");
    // Zero commands must be allowed for a bare 'simrun' to mean run; two at once are refused.
    app.require_subcommand(0, 1);

    run_options run;
    add_model_options(app, run.model);
    app.add_option("--every", run.every, "Output every K-th step (and the last); default 1");
    app.add_option("--output", run.output, "CSV file to write (default, or -: standard output)");
    app.add_option("--plot", run.plot, "Plot file to write, .svg or .png");
    app.add_flag("--trace-calls", run.trace_calls, "Log every entry point call (name, gv block, clock) to standard error");
    // fallthrough() passes options written after 'run' up to the main app, so they land in the
    // same `run` struct as those written without the command. The returned pointer is not kept
    // because run is the fallback below.
    app.add_subcommand("run", "Run the model (the default command; takes the options above)")->fallthrough();

    std::string info_library;
    CLI::App *info = app.add_subcommand("info", "Show the library's path, description and version, and the slot map");
    add_library_option(*info, info_library);

    sweep_options sweep;
    CLI::App *sweep_app = app.add_subcommand(
        "sweep", "Run many cases that vary some inputs, in parallel; one row per case with the final value, "
                 "peak and time of the peak of each column");
    add_model_options(*sweep_app, sweep.model);
    sweep_app->add_option("--vary", sweep.vary, "An input and its values: SLOT=FROM:TO:COUNT (evenly spaced) or "
                                               "SLOT=V1,V2,...; repeated, every combination runs");
    sweep_app->add_option("--cases", sweep.cases, "CSV file of cases: a header of inputs (282,282[3],508), a row per case");
    // The check refuses 0, so the default 0 stays free to mean all cores.
    sweep_app->add_option("--threads", sweep.threads, "Threads to run the cases on (default: all cores)")
        ->check(CLI::PositiveNumber);
    sweep_app->add_option("--output", sweep.output, "CSV file to write (default, or -: standard output)");
    sweep_app->footer("Example:\n  simrun sweep --vary 282=0.2:0.6:9 --vary 97=1,1.5,2 --columns 49 --output sweep.csv");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help as a ParseError too: exit() prints the help and returns 0. Its
        // various nonzero codes are all folded into the bad input status.
        const int code = app.exit(e);
        return code == 0 ? 0 : exit_bad_input;
    }
    try {
        // For example, 'simrun --set 282=0.4 sweep --vary 97=1,2' is refused, since the 0.4 would
        // have landed in `run` and not in `sweep`. The list holds only the main app's options, so
        // those written after the command do not count.
        if (info->parsed() || sweep_app->parsed()) {
            // Options before the command name are run's, which info and
            // sweep would ignore.
            for (const CLI::Option *option : app.get_options())
                if (option->count() > 0 && option->get_name() != "--help")
                    throw input_error(option->get_name() + " before '" + (info->parsed() ? "info" : "sweep") +
                                      "' is an option of run; write the options after the command");
        }
        if (info->parsed()) return do_info(info_library);
        if (sweep_app->parsed()) return do_sweep(sweep);
        return do_run(run);
    } catch (const input_error &e) {
        std::fprintf(stderr, "simrun: error: %s\n", e.what());
        return exit_bad_input;
    } catch (const host_error &e) {
        std::fprintf(stderr, "simrun: error: %s\n", e.what());
        return exit_host_failure;
    } catch (const std::exception &e) {
        // Catches the rest, such as a filesystem error or std::bad_alloc, and treats it as a host
        // failure, not as bad input.
        std::fprintf(stderr, "simrun: error: %s\n", e.what());
        return exit_host_failure;
    }
}

}  // namespace simhost
