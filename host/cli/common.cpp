#include "command.hpp"

#include <cstdio>

#include "library.hpp"
#include "outputs.hpp"

namespace simhost::cli {

void add_library_option(CLI::App &app, std::string &library) {
    app.add_option("--library", library, "The model library to load (default: the SIM library beside simrun)");
}

void add_model_options(CLI::App &app, model_options &o) {
    app.add_option("--scenario", o.scenario_files,
                   "Scenario file (TOML) laid over the built-in default scenario; repeated, each file is laid over "
                   "the one before it (a base, then a policy)");
    app.add_option("--set", o.sets, "Sets an input: SLOT=VALUE for all elements, SLOT[E]=VALUE for element E "
                                    "(as 282=0.4, 282[3]=0.5, 508=0.25); replaces a series; may be repeated");
    app.add_option("--start", o.start, "Start time, overriding [run] start");
    app.add_option("--stop", o.stop, "Stop time, overriding [run] stop");
    app.add_option("--dt", o.dt, "Time step, overriding [run] dt");
    app.add_option("--method", o.method, "Integration method: euler (the default) or rk4");
    app.add_option("--columns", o.columns, "Blocks to output, by first slot (as 81,33,49; default: the eleven levels)");
    add_library_option(app, o.library);
}

scenario scenario_of(const model_options &o) { return scenario_of(o, default_scenario()); }

scenario scenario_of(const model_options &o, scenario s) {
    overlay_files(s, {o.scenario_files.begin(), o.scenario_files.end()});
    for (const std::string &set : o.sets) apply_set_option(s, set);
    if (o.start) set_run_number(s, "start", *o.start, "--start");
    if (o.stop) set_run_number(s, "stop", *o.stop, "--stop");
    if (o.dt) set_run_number(s, "dt", *o.dt, "--dt");
    if (!o.method.empty()) s.run.method = parse_method(o.method, "--method");
    return s;
}

std::filesystem::path library_of(const std::string &library_option) {
    return library_option.empty() ? default_library_path() : std::filesystem::path(library_option);
}

std::vector<named_file> inputs_of(const model_options &o) {
    std::vector<named_file> files;
    for (const std::string &file : o.scenario_files) files.push_back({"--scenario", file});
    files.push_back({o.library.empty() ? "the default library" : "--library", library_of(o.library)});
    return files;
}

std::vector<int> csv_blocks_of(const model_options &o) {
    return o.columns.empty() ? default_csv_blocks() : parse_blocks(o.columns, "--columns");
}

void warn(const std::string &text) { std::fprintf(stderr, "simrun: warning: %s\n", text.c_str()); }

void tell(const std::string &text) { std::fprintf(stderr, "simrun: %s\n", text.c_str()); }

}  // namespace simhost::cli
