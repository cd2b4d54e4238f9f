// simrun diagram: the model's stock-and-flow diagram, drawn with Graphviz
// from the facts table, labelled from the scenario.
#include <memory>

#include "command.hpp"
#include "run/model_description.hpp"
#include "files/output_file.hpp"

namespace simhost::cli {

namespace {

// An empty output, like -, selects SVG on standard output.
struct diagram_options {
    std::vector<std::string> scenario_files;
    std::string output;
};

// Needs no library: the drawing is made from the scenario and the model's facts alone, so the
// command works where the library cannot be loaded.
int do_diagram(const diagram_options &o) {
    // scenario_of takes model options, so a default set is filled with the one thing this command
    // offers, the scenario files.
    model_options model;
    model.scenario_files = o.scenario_files;
    const scenario s = scenario_of(model);
    // Standard output has no file extension to choose a format by, so SVG is fixed there;
    // model.png, say, goes through diagram_format_of.
    const diagram_format format = o.output.empty() || o.output == "-" ? diagram_format::svg : diagram_format_of(o.output);
    std::vector<named_file> inputs;
    for (const std::string &file : o.scenario_files) inputs.push_back({"--scenario", file});
    for (const std::filesystem::path &file : s.series_files) inputs.push_back({"the [series] file", file});
    check_output_files({{"--output", o.output}}, inputs);
    // The DOT text is complete before the output is set up and rendering starts.
    const std::string dot = diagram_dot(s);
    output_file out = o.output.empty() || o.output == "-" ? output_file() : output_file(o.output);
    render_diagram(out.stream(), dot, format);
    commit_and_tell(out, "wrote the diagram to " + o.output, simrun_voice);
    return exit_done;
}

}  // namespace

// The captured shared pointer keeps the parsed options alive until the action runs.
command add_diagram_command(CLI::App &root) {
    auto o = std::make_shared<diagram_options>();
    CLI::App *app = root.add_subcommand(
        "diagram", "Draw the model's stock-and-flow diagram: levels as boxes, the flows between them, auxiliaries "
                   "as circles and inputs as labels (SVG, PNG or Graphviz DOT)");
    app->add_option("--scenario", o->scenario_files, "Scenario files whose [labels] name the blocks; repeated, laid in order");
    app->add_option("--output", o->output, "The diagram file, .svg, .png or .dot (default, or -: SVG on standard output)");
    app->footer("Example:\n  simrun diagram --output model.svg");
    return {app, [o] { return do_diagram(*o); }};
}

}  // namespace simhost::cli
