// What simrun's commands share: the options of every command that runs the
// model (front/options.hpp), simrun's voice and the way a command joins the
// command line.
//
// A command is a file of its own in host/cli/: it adds its subcommand (and
// its options) to the root app and returns the action that runs when the
// subcommand was given. main.cpp lists the commands and dispatches.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

#include "front/options.hpp"

namespace simhost::cli {

void warn(const std::string &text);
// Prints "simrun: TEXT" to standard error (what was written where).
void tell(const std::string &text);
// simrun's voice, for what front/ says on its behalf.
inline constexpr voice simrun_voice{tell, warn};

// A command of simrun: the subcommand that names it (null for the root's
// own command, run), and what runs when it was given. The action returns the
// exit status and throws input_error or host_error for the caller to report.
struct command {
    CLI::App *app = nullptr;
    std::function<int()> action;
};

// The commands, in the order --help lists them. Each lives in a file of its
// own (run.cpp, info.cpp, sweep.cpp, compare.cpp, ...).
command add_run_command(CLI::App &root);
command add_info_command(CLI::App &root);
command add_sweep_command(CLI::App &root);
command add_compare_command(CLI::App &root);
command add_sensitivity_command(CLI::App &root);
command add_diagram_command(CLI::App &root);
#ifdef SIMRUN_WITH_CALIBRATE
command add_calibrate_command(CLI::App &root);
command add_optimize_command(CLI::App &root);
#endif
#ifdef SIMRUN_WITH_SERVE
command add_serve_command(CLI::App &root);
#endif

}  // namespace simhost::cli
