// simrun compare: several scenarios on the same settings, in parallel, each
// set against the first; a table of differences and an overlay plot.
#include <algorithm>
#include <memory>
#include <optional>

#include "command.hpp"
#include "studies/compare.hpp"
#include "run/library.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/run.hpp"
#include "system/number_text.hpp"
#include "studies/parallel.hpp"

namespace simhost::cli {

namespace {

// Holds the parsed options. The model options are a template that do_compare copies for each file;
// zero threads stands for the default, which threads_or_cores settles.
struct compare_options {
    model_options model;
    std::vector<std::string> files;
    std::string elements;
    unsigned threads = 0;
    std::string output;
    std::string plot;
};

// Builds and checks all scenarios before the library is loaded, so bad input in the last file
// stops the command before the first run. The runs come next, then the table and the plot, and the
// commits last.
int do_compare(const compare_options &o) {
    if (o.files.empty()) throw input_error("compare needs scenario files, the baseline first");
    std::vector<scenario> scenarios;
    // Both lists run parallel to scenarios: index i means the same file in all three, and index 0
    // is the baseline.
    std::vector<std::string> names, labels;
    for (const std::string &file : o.files) {
        // The command's model options apply to every scenario: the
        // --scenario files under it, --set, --start, --stop, --dt over it.
        model_options m = o.model;
        // m is a fresh copy on each turn, so the files do not pile up. With --scenario a.toml and
        // the files b.toml and c.toml, the lists are a, b and then a, c.
        m.scenario_files.push_back(file);
        scenario s = scenario_of(m);
        check_scenario(s);
        names.push_back(file);
        // The plot's label is the title, or else the bare file name: runs/base.toml without a
        // title is labelled base.toml. Warnings and the table use names, which keeps the path as
        // given.
        labels.push_back(s.title.empty() ? std::filesystem::path(file).filename().string() : s.title);
        scenarios.push_back(std::move(s));
    }
    // Blocks and columns are resolved once, against the baseline, so the same set is compared in
    // all the scenarios.
    const std::vector<int> blocks = o.model.columns.empty() ? default_plot_blocks() : csv_blocks_of(o.model, scenarios[0]);
    const std::vector<column> columns =
        only_elements(expand_columns(scenarios[0], blocks), elements_of(o.elements, scenarios[0]));
    std::optional<plot_format> format;
    if (!o.plot.empty()) format = plot_format_of(o.plot);
    // The model options do not list the compared files, so these and the series files that each
    // scenario reads are added by hand before the output paths are checked.
    std::vector<named_file> inputs = inputs_of(o.model);
    for (const std::string &file : o.files) inputs.push_back({"a compared scenario", file});
    for (const scenario &s : scenarios)
        for (const std::filesystem::path &file : s.series_files) inputs.push_back({"the [series] file", file});
    check_output_files({{"--output", o.output}, {"--plot", o.plot}}, inputs);
    // Warnings carry the file's name, since several scenarios may give the same one.
    for (size_t i = 0; i < scenarios.size(); ++i)
        for (const std::string &w : run_warnings(scenarios[i], make_grid(scenarios[i].run))) warn(names[i] + ": " + w);

    const sim_library library(library_of(o.model.library));
    // The drawing module and the plot's fonts load while the scenarios run.
    std::optional<plot_fonts_loader> fonts;
    if (format) fonts.emplace();
    const unsigned threads = threads_or_cores(o.threads);
    const comparison c = compare_scenarios(library, scenarios, names, columns, threads);
    for (const std::string &w : c.warnings) warn(w);

    // Made after the runs, so an exception from one of them leaves before the output is set up.
    output_file out(o.output);
    write_comparison(out.stream(), c, names);
    std::optional<output_file> plot_file;
    // Destroys the loader before anything is drawn; without --plot it is empty and this does
    // nothing.
    fonts.reset();
    if (format) {
        plot_file.emplace(o.plot);
        draw_plot(plot_file->stream(), *format, comparison_figure(c, scenarios, blocks, labels));
    }
    // The table has a row for each scenario and column: 3 scenarios with 8 columns are reported as
    // 24 rows.
    commit_and_tell(out, "wrote " + counted(scenarios.size() * columns.size(), "row") + " to " + o.output,
                    simrun_voice);
    commit_and_tell(plot_file, "wrote the plot to " + o.plot, simrun_voice);
    return exit_done;
}

}  // namespace

// The action shares ownership of the options, so the fields CLI11 fills during the parse are still
// there when do_compare reads them.
command add_compare_command(CLI::App &root) {
    auto o = std::make_shared<compare_options>();
    CLI::App *app = root.add_subcommand(
        "compare", "Run several scenarios on the same settings, in parallel, and compare each with the first (the "
                   "baseline): the largest differences and when they happen, finals and peaks, an overlay plot");
    app->add_option("files", o->files, "Scenario files (TOML), the baseline first")->required();
    add_model_options(*app, o->model);
    app->add_option("--elements", o->elements, "Elements to compare and draw (as 0,7; default: all eight)");
    add_threads_option(*app, o->threads, "the scenarios", "all cores");
    app->add_option("--output", o->output, "CSV file of the differences (default, or -: standard output)");
    app->add_option("--plot", o->plot, "Plot file to write, .svg, .png or .pdf: the scenarios overlaid, a panel per block");
    app->footer("The --scenario files, --set, --start, --stop, --dt and --method apply to every scenario.\n"
                "Example:\n  simrun compare examples/base.toml examples/policy.toml --columns 49 --elements 0,7 --output diff.csv "
                "--plot compare.png");
    return {app, [o] { return do_compare(*o); }};
}

}  // namespace simhost::cli
