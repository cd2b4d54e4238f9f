// What the command-line front ends (simrun, simrun-mpi) share: the exit
// statuses, the options of every command that runs the model and what they
// give, and how a front end speaks on standard error.
#pragma once

#include <CLI/CLI.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "run/scenario.hpp"
#include "system/errors.hpp"

namespace simhost::cli {

constexpr int exit_done = 0;
constexpr int exit_host_failure = 1;
constexpr int exit_bad_input = 2;
constexpr int exit_fp_fault = 3;

// A failure that ends a command, as a front end tells it: the exception's
// words, or for running out of memory what to choose instead; and the exit
// status that it calls for (exit_bad_input for an input_error: nothing
// ran; exit_host_failure for the rest, host_error and running out of
// memory among them).
std::string failure_words(const std::exception &e);
int failure_status(const std::exception &e);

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
// Adds --threads (1 to most_threads()): "Threads to run `what` on
// (default: `by_default`)", then `more`.
void add_threads_option(CLI::App &app, unsigned &threads, const std::string &what, const std::string &by_default,
                        const std::string &more = {});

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

// How a front end speaks on standard error: simrun's tell and warn, or
// another front end's under its own name.
struct voice {
    void (*tell)(const std::string &);
    void (*warn)(const std::string &);
};

// Puts a command's file in place (when there is one), then says `told`
// ("wrote the plot to run.png") unless the file is standard output.
// Throws host_error when it could not be written completely.
void commit_and_tell(output_file &file, const std::string &told, const voice &say);
void commit_and_tell(std::optional<output_file> &file, const std::string &told, const voice &say);

}  // namespace simhost::cli
