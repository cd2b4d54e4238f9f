// One run and the model's description: simrun run, info, diagram and the
// default scenario, for the package.
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <sstream>

#include "common.hpp"
#include "run/model_description.hpp"
#include "run/slot_map.hpp"

namespace simrun_python {

namespace {

// How simrun's plot shows `blocks`: the title, a panel per block with its
// heading, axis label and columns, and the legend of the elements.
py::dict plot_layout(const scenario &s, const std::vector<int> &blocks) {
    std::vector<int> slots;
    for (const column &c : expand_columns(s, blocks)) slots.push_back(c.slot);
    const series_recorder no_values(slots, 0, 1);
    const plot_figure figure = figure_of(s, blocks, no_values);
    py::list panels;
    for (size_t i = 0; i < blocks.size(); ++i) {
        py::dict panel;
        panel["block"] = blocks[i];
        panel["heading"] = figure.panels[i].heading;
        panel["axis_label"] = figure.panels[i].axis_label;
        panel["columns"] = names_of(expand_columns(s, {blocks[i]}));
        panels.append(std::move(panel));
    }
    py::dict out;
    out["title"] = figure.title;
    out["time_label"] = figure.time_label;
    out["panels"] = std::move(panels);
    out["legend"] = figure.legend;
    out["legend_title"] = figure.legend_title;
    return out;
}

// One run, as simrun run gives it: the values of the chosen columns at
// every output time, the warnings, and how simrun's plot would show them.
py::dict run_model(const source_list &sources, const py::handle &inputs, const run_arguments &run,
                   const std::optional<std::string> &columns, const std::filesystem::path &library_path) {
    const scenario s = scenario_of(sources, inputs, run);
    const time_grid grid = make_grid(s.run);
    const std::vector<column_pick> picks = picks_of(columns, s);
    const std::vector<int> blocks = picked_blocks(picks);
    std::vector<column> chosen = expand_picks(s, picks);
    const std::vector<std::string> warnings = run_warnings(s, grid);
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    run_table table;
    signal_poll poll;
    polling_observer polling(poll);
    nonfinite_watch nonfinite;
    {
        const py::gil_scoped_release unlocked;
        table = record_run(*library, s, std::move(chosen), {&polling, &nonfinite});
    }
    py::dict out;
    const auto rows = static_cast<py::ssize_t>(table.time.size());
    const auto width = static_cast<py::ssize_t>(table.columns.size());
    out["columns"] = names_of(table.columns);
    out["time"] = array_of(std::move(table.time), {rows});
    out["values"] = array_of(std::move(table.values), {rows, width});
    out["warnings"] = warnings;
    out["warnings_after"] = nonfinite.found() ? std::vector<std::string>{nonfinite.warning()} : std::vector<std::string>{};
    out["plot"] = plot_layout(s, blocks);
    out["plot_blocks"] = columns ? blocks : default_plot_blocks();
    return out;
}

py::dict library_info(const std::filesystem::path &library_path) {
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    py::dict out;
    std::error_code ec;
    out["library"] = std::filesystem::absolute(library->path(), ec).lexically_normal().string();
    out["description"] = library->description();
    out["version"] = library->version();
    out["var_slots"] = SIM_VAR_SLOTS;
    out["rate_slots"] = SIM_RATE_SLOTS;
    out["elements"] = SIM_ELEMENTS;
    py::list slots;
    for (const slot_stretch &s : slot_stretches()) {
        py::dict stretch;
        stretch["first"] = s.first;
        stretch["width"] = s.width;
        stretch["role"] = role_key(s.role);
        stretch["use"] = std::string(s.use);
        if (s.role == slot_role::input) stretch["kind"] = std::string(input_kind_key(s.kind));
        slots.append(std::move(stretch));
    }
    out["slots"] = std::move(slots);
    return out;
}

// The model's facts as `simrun info --json` gives them, for the scenario
// of `sources` (its labels and inputs).
std::string describe_json(const source_list &sources, const std::filesystem::path &library_path) {
    const scenario s = scenario_of(sources, py::none(), {});
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    std::error_code ec;
    return model_description_json(
        {std::filesystem::absolute(library->path(), ec).lexically_normal().string(), library->description(),
         library->version()},
        s);
}

// The stock-and-flow diagram of the scenario of `sources` (its labels), as
// `simrun diagram` draws it: written to `path` (.svg, .png or .dot), replacing
// it only when whole, or returned as SVG text when no path is given.
std::string diagram(const source_list &sources, const std::string &path) {
    const scenario s = scenario_of(sources, py::none(), {});
    const std::string dot = diagram_dot(s);
    if (path.empty()) {
        std::ostringstream text;
        render_diagram(text, dot, diagram_format::svg);
        return text.str();
    }
    const diagram_format format = diagram_format_of(path);
    output_file out(path);
    render_diagram(out.stream(), dot, format);
    out.commit();
    return {};
}

}  // namespace

void bind_run(py::module_ &m) {
    m.def(
        "run",
        [](const source_list &sources, const py::object &inputs, const py::object &start, const py::object &stop,
           const py::object &dt, const py::object &method, const py::object &every,
           const std::optional<std::string> &columns, const std::filesystem::path &library) {
            return run_model(sources, inputs, {start, stop, dt, method, every}, columns, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("start"), py::arg("stop"), py::arg("dt"), py::arg("method"),
        py::arg("every"), py::arg("columns"), py::arg("library"));
    m.def("info", &library_info, py::arg("library"));
    m.def("describe_json", &describe_json, py::arg("sources"), py::arg("library"));
    m.def("diagram", &diagram, py::arg("sources"), py::arg("path"));
    m.def("default_scenario_text", [] { return std::string(default_scenario_text()); });
    m.def("read_scenario_file", [](const std::filesystem::path &path) { return read_scenario_file(path); },
          py::arg("path"));
}

}  // namespace simrun_python
