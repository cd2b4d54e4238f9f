// What the host tests share: the model library of this build, loaded once
// through the host's own loader; scenarios made from TOML text; runs of the
// simrun program with their exit status and output; a temporary folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "run/library.hpp"
#include "run/run.hpp"
#include "run/scenario.hpp"

namespace hosttest {

const simhost::sim_library &library();
std::filesystem::path library_path();
std::filesystem::path fixture_path(const std::string &name);
std::filesystem::path simrun_path();

// The default scenario with `toml` laid over it.
simhost::scenario scenario_with(const std::string &toml = "");

// Values of some slots at every grid point of a run.
struct recorded_run {
    std::vector<double> time;
    std::vector<std::vector<double>> values;  // per grid point, one per slot
};
recorded_run record(const simhost::scenario &s, const std::vector<int> &slots);

struct program_result {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs a program (its path, then its arguments) in folder `dir`, with no
// standard input; the standard output and error are kept from files in
// `dir` that are removed afterwards. With `memory_kib`, its address space
// is limited to that many KiB.
program_result run_program(const std::vector<std::string> &command_line, const std::filesystem::path &dir,
                           size_t memory_kib = 0);
// Runs simrun with `args` in folder `dir`, perhaps with a memory limit.
program_result simrun(const std::vector<std::string> &args, const std::filesystem::path &dir, size_t memory_kib = 0);

// A plan that simrun must refuse before anything runs: its arguments and
// a part of the message. expect_refused runs each with "--output out.csv"
// in the empty folder `dir` and expects exit status 2, the message on
// standard error and `dir` still empty.
struct refusal {
    std::vector<std::string> args;
    std::string message;
};
void expect_refused(const std::vector<refusal> &rows, const std::filesystem::path &dir);

// A fresh empty folder, removed with the object.
struct temp_folder {
    std::filesystem::path path;
    temp_folder();
    ~temp_folder();
    std::filesystem::path operator/(const std::string &name) const { return path / name; }
};

std::string read_file(const std::filesystem::path &path);
void write_file(const std::filesystem::path &path, const std::string &text);
// File names in `dir`, sorted.
std::vector<std::string> files_in(const std::filesystem::path &dir);

// A CSV text as its header and rows of numbers.
struct csv_table {
    std::vector<std::string> header;
    std::vector<std::vector<double>> rows;
    size_t column(const std::string &name) const;
};
csv_table parse_csv(const std::string &text);

}  // namespace hosttest
