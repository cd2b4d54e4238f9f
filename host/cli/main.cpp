/*
 * Registers the commands, parses the arguments and runs one action, turning parse errors and the
 * action's exceptions into a message and an exit status. Each add function binds its options and
 * returns an action that reads them, so registration has to come before the parse and the action
 * after it. The first command whose subcommand was parsed is run; when there is none, the root's
 * own run action is taken. Parsing has a handler of its own because a request such as --help also
 * arrives there as an exception, though it is no failure.
 */
#include "cli.hpp"

#include <cstdio>

#include "command.hpp"
#include "system/errors.hpp"
#include "files/output_file.hpp"

namespace simhost {

int simrun_main(int argc, char **argv) {
    using namespace cli;
    CLI::App app{"simrun: runs the SIM model library over time and writes the results as CSV and a plot.\n"
                 "Without a command it runs: 'simrun [OPTIONS]' is 'simrun run [OPTIONS]'.",
                 "simrun"};
    app.footer(
        "Examples:\n"
        "  simrun --output run.csv --plot run.png    the default scenario, a year in steps of 0.25\n"
        "  simrun --scenario examples/policy.toml --set 282[3]=0.5 --columns 49,33 --every 4 --plot run.svg\n"
        "  simrun --scenario examples/base.toml --scenario examples/policy.toml --stop 200   a policy over a base\n"
        "  simrun info                               the library and the slot map\n"
        "  simrun sweep --vary 282=0.2:0.6:9 --columns 49 --output sweep.csv\n"
        "  simrun compare examples/base.toml examples/policy.toml --columns 49 --plot compare.png\n"
        "  simrun sensitivity --sample '97=uniform(1,2)' --sample '282=uniform(0.3,0.5)' --samples 512 --measure peak:49[7]\n"
#ifdef SIMRUN_WITH_SERVE
        "  simrun serve                              the explorer in the browser at http://127.0.0.1:8080/\n"
#endif
        "Exit status: 0 done, 1 the library or a file could not be used, 2 bad input (nothing was run),\n"
        "3 a floating-point fault stopped the run (--trap-fp); killed by SIGINT, SIGTERM or SIGHUP when\n"
        "interrupted (a shell shows 130, 143 or 129).");
    // None is allowed, which selects run, and two are refused, so at most one entry of commands
    // can be parsed.
    app.require_subcommand(0, 1);
    // An interrupted command leaves no temporary file behind and every
    // earlier results file as it was.
    remove_temporaries_on_interrupt("simrun: interrupted; earlier results files were left as they were\n");

    // The root's own command first: its options are the root's.
    const command run = add_run_command(app);
    // run is kept out of this array: its app is null, and the loop below dereferences app for each
    // entry.
    const command commands[] = {
        add_info_command(app),
        add_sweep_command(app),
        add_compare_command(app),
        add_sensitivity_command(app),
        add_diagram_command(app),
#ifdef SIMRUN_WITH_CALIBRATE
        add_calibrate_command(app),
        add_optimize_command(app),
#endif
#ifdef SIMRUN_WITH_SERVE
        add_serve_command(app),
#endif
    };

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // --help and its kin print what was asked for; a parse error is an
        // error of simrun's, in its form.
        if (e.get_exit_code() == 0) return app.exit(e) == 0 ? exit_done : exit_bad_input;
        std::fprintf(stderr, "simrun: error: %s\nsimrun --help (or simrun COMMAND --help) lists the options.\n", e.what());
        return exit_bad_input;
    }
    try {
        // An option ahead of the command, as in simrun --stop 200 info, is counted on the root app
        // and throws before the action runs. --help is left out of that test.
        for (const command &c : commands) {
            if (!c.app->parsed()) continue;
            // Options before the command name are run's, which the command
            // would ignore.
            for (const CLI::Option *option : app.get_options())
                if (option->count() > 0 && option->get_name() != "--help")
                    throw input_error(option->get_name() + " before '" + c.app->get_name() +
                                      "' is an option of run; write the options after the command");
            return c.action();
        }
        // Reached when no subcommand was given; the root's options then belong to this action.
        return run.action();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "simrun: error: %s\n", failure_words(e).c_str());
        return failure_status(e);
    }
}

}  // namespace simhost
