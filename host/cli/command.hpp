// What simrun's commands share: the exit statuses, the options of every
// command that runs the model, and the way a command joins the command line.
//
// A command is a file of its own in host/cli/: it adds its subcommand (and
// its options) to the root app and returns the action that runs when the
// subcommand was given. main.cpp lists the commands and dispatches.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "system/errors.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "run/scenario.hpp"

namespace simhost::cli {

constexpr int exit_done = 0;
constexpr int exit_host_failure = 1;
constexpr int exit_bad_input = 2;
constexpr int exit_fp_fault = 3;

// Options that every command which runs the model shares.
struct model_options {
    std::vector<std::string> scenario_files;  // laid over the default in order
    std::vector<std::string> sets;
    std::optional<double> start, stop, dt;
    std::string method;
    std::string columns;
    std::string library;
};

// Numbers on the command line are decimal, whatever the option's type:
// "010" is ten, and hexadecimal, octal, binary, "nan" and "inf" are
// refused. A real number: [+-]digits[.digits][e[+-]digits].
CLI::Validator decimal_number();
// A whole number in decimal digits, perhaps signed; its range is the
// command's to check.
CLI::Validator decimal_integer();
// A whole number from `lowest` to `highest`, in decimal digits; the message
// of a value out of range states the range ("1 or more" when there is no
// upper bound that matters).
CLI::Validator whole_number(uint64_t lowest, uint64_t highest = UINT64_MAX);
// The most threads a command starts: four per core, and at least 16.
unsigned most_threads();

void add_library_option(CLI::App &app, std::string &library);
void add_model_options(CLI::App &app, model_options &o);

// The scenario that the options describe: the default, the files over it
// in order, then --set, --start, --stop, --dt and --method.
scenario scenario_of(const model_options &o);
// The same over `base` instead of the default (a resumed run's scenario).
scenario scenario_of(const model_options &o, scenario base);
// The library to load: --library, or the SIM library beside simrun.
std::filesystem::path library_of(const std::string &library_option);
// The files that the model options read (the scenario file, the library),
// for check_output_files.
std::vector<named_file> inputs_of(const model_options &o);
// The same and the series files that the scenario `s` read.
std::vector<named_file> inputs_of(const model_options &o, const scenario &s);
// The columns of --columns (blocks, labels, single elements), or the
// eleven levels.
std::vector<column_pick> csv_picks_of(const model_options &o, const scenario &s);
// The blocks of --columns (each once), or the eleven levels.
std::vector<int> csv_blocks_of(const model_options &o, const scenario &s);

void warn(const std::string &text);
// Prints "simrun: TEXT" to standard error (what was written where).
void tell(const std::string &text);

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
