// The searches: simrun optimize's decision, simrun calibrate's fit, and the
// posterior of a calibration's inputs asked at many points (for the MCMC
// sampler of the package).
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <sstream>

#include "common.hpp"
#include "studies/calibration.hpp"
#include "studies/calibration_posterior.hpp"
#include "studies/calibration_report.hpp"
#include "studies/optimize.hpp"
#include "studies/sampling.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"

namespace simrun_python {

namespace {

// The decision that simrun optimize finds for the same options, and what it
// prints and writes: the summary, the report, the history and the decided
// scenario file as texts, and the plots where asked.
py::dict optimize_model(const source_list &sources, const py::handle &inputs, const run_arguments &run,
                        const problem_texts &texts, unsigned starts, double tolerance, size_t most_runs,
                        unsigned threads, const std::optional<std::string> &columns, const std::string &plot,
                        const std::string &compare_plot, const std::filesystem::path &library_path) {
    // Everything below starts from this scenario: the problem's texts are read against it, the
    // search varies it, and the decided scenario is this one with the found values put in.
    const scenario base = scenario_of(sources, inputs, run);
    const optimization_problem problem = problem_of(texts, base);
    // Only the comparison plot uses these blocks. `columns` is optional so that leaving it out
    // (the blocks the problem measures) stays distinct from giving a text, which is parsed even
    // when empty.
    const std::vector<int> blocks = columns ? picked_blocks(parse_columns(base, *columns, "columns"))
                                            : measured_blocks(problem);
    // Both plot paths are checked against the files this call reads before the library is opened
    // and any run is spent, so that a refused path does not cost a finished search.
    const std::vector<named_file> read = files_read({&sources}, {&base}, library_path);
    check_plot(plot, read);
    check_plot(compare_plot, read);
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    optimization_settings settings;
    settings.seed = texts.seed;
    settings.threads = threads_of(threads);
    settings.starts = starts;
    settings.tolerance = tolerance;
    settings.most_runs = most_runs;
    // The callback holds `poll` by reference, so it must stay in place until optimize returns. It
    // is called while this thread has given up the GIL, so whatever it does with Python needs the
    // GIL taken back first. The two numbers that the search reports are ignored.
    signal_poll poll;
    settings.progress = [&poll](size_t, double) { poll(); };
    // Declared outside the block below, because the result is needed after the GIL is back.
    optimization_result r;
    {
        // Other Python threads run during the search. The closing brace takes the GIL back, also
        // when optimize throws, so the exception is translated with the GIL held. Nothing inside
        // the block may touch a Python object.
        const py::gil_scoped_release unlocked;
        r = optimize(*library, base, problem, settings);
    }
    // An empty text means that the result can be used. Otherwise the text becomes the error's
    // message, before a plot is written or a dict is built.
    if (const std::string why = infeasible_result(problem, r); !why.empty()) throw input_error(why);
    const scenario decided = decided_scenario(base, problem.variables, r.values);
    write_plot(plot, [&](std::ostream &file, plot_format format) { draw_search_plot(file, format, base, problem, r); });
    // This plot is given the library and a thread count as well as the two scenarios, so it is
    // drawn without the GIL. The test keeps the GIL from being given up for nothing when no plot
    // was asked for.
    if (!compare_plot.empty()) {
        const py::gil_scoped_release unlocked;
        write_plot(compare_plot, [&](std::ostream &file, plot_format format) {
            draw_optimum_plot(file, format, *library, base, decided, blocks, settings.threads);
        });
    }
    // Parallel lists: entry j of each belongs to decision variable j, the order that `r.values`
    // and `r.active` follow too. Python matches them by position, so all have to be filled in the
    // same loop.
    std::vector<std::string> names, bounds, constraint_texts;
    std::vector<double> lows, highs, bound_values;
    for (size_t j = 0; j < problem.variables.size(); ++j) {
        names.push_back(decision_name(problem.variables[j]));
        lows.push_back(problem.variables[j].low);
        highs.push_back(problem.variables[j].high);
        bounds.push_back(bound_text(r.active[j]));
    }
    // The same order again for the constraints: entry c here goes with entry c of
    // `r.best.constraints`, `r.best.slacks` and `met`.
    for (const constraint_spec &c : problem.constraints) {
        constraint_texts.push_back(c.text);
        bound_values.push_back(c.bound);
    }
    // A copy, because array_of is handed its vector by move, while `r.history` is still needed for
    // both array lengths below and `r` for the history text.
    std::vector<double> history = r.history;
    std::vector<double> best = best_so_far(r, problem.maximize);
    // Stays a vector of bool, which pybind11 turns into a Python list of bools; the history and
    // the best values go out through array_of instead.
    std::vector<bool> feasible = r.history_feasible;
    py::dict out;
    out["names"] = names;
    out["values"] = r.values;
    out["low"] = lows;
    out["high"] = highs;
    out["bound"] = bounds;
    out["objective"] = r.best.objective;
    out["sense"] = problem.maximize ? "maximize" : "minimize";
    out["objective_text"] = objective_heading(problem);
    out["constraints"] = constraint_texts;
    out["constraint_values"] = r.best.constraints;
    out["constraint_bounds"] = bound_values;
    out["slacks"] = r.best.slacks;
    std::vector<bool> met;
    for (size_t c = 0; c < problem.constraints.size(); ++c)
        met.push_back(constraint_met(problem.constraints[c], r.best.slacks[c]));
    out["met"] = met;
    // Python unpacks the counts by position, so their order is part of the interface: all runs,
    // then those of screening, global search and polish.
    out["runs"] = py::make_tuple(r.runs, r.screening_runs, r.global_runs, r.polish_runs);
    out["stop_reason"] = r.stop_reason;
    // The length is taken from `r.history`, not from the vector being moved in the same call,
    // whose size could already be 0 when the shape is built. A history of 500 entries gives the
    // shape (500).
    out["history"] = array_of(std::move(history), {static_cast<py::ssize_t>(r.history.size())});
    // The shape relies on best_so_far returning one value for each entry of the history.
    out["best"] = array_of(std::move(best), {static_cast<py::ssize_t>(r.history.size())});
    out["feasible"] = feasible;
    out["summary"] = optimization_summary(problem, r);
    out["report"] = optimization_report(problem, r);
    out["history_csv"] = optimization_history(problem, r);
    out["scenario"] = decided_scenario_file(base, problem, r);
    out["draws"] = cases_array(problem.samples);
    out["draw_inputs"] = parameter_names(problem.samples);
    return out;
}

// A text the Python layer hands over as ("file", path) or ("text", text,
// the name it goes by in messages).
using named_text = std::tuple<std::string, std::string, std::string>;

// The observations (and weights) of a calibration, as simrun calibrate
// reads them from files, or from the CSV text of a DataFrame.
observed_data observed_of(const named_text &data, const std::optional<named_text> &weights, objective_kind kind,
                          const scenario &base) {
    // Only the tag "file" selects reading from disk; any other tag is taken as CSV text. The third
    // member, the name for messages, goes unused for a file.
    const auto &[kind_of_data, data_text, data_name] = data;
    observed_data out;
    if (kind_of_data == "file") {
        out = read_observed(std::filesystem::path(data_text), base, make_grid(base.run));
    } else {
        // The text goes through a stream into the same family of readers as a file, with the same
        // scenario and time grid, so both sources give the same kind of observed_data.
        std::istringstream in(data_text);
        out = read_observed(in, data_name, base, make_grid(base.run));
    }
    // Weights matter to the weighted objective alone. For another one the data go back as read,
    // and weights that were handed in are not opened here.
    if (kind != objective_kind::weighted) return out;
    // Without weights from the caller, they are worked out from the observations themselves, which
    // is why the data have to be read first.
    if (!weights) {
        weights_by_variance(out);
    } else if (std::get<0>(*weights) == "file") {
        read_weights(out, std::filesystem::path(std::get<1>(*weights)));
    } else {
        std::istringstream in(std::get<1>(*weights));
        read_weights(out, in, std::get<2>(*weights));
    }
    return out;
}

// What simrun calibrate finds for the same options, and what it prints and
// writes: the summary, the report and the fitted scenario file as texts,
// and the plot where asked.
py::dict calibrate_model(const source_list &sources, const py::handle &inputs, const run_arguments &run,
                         const named_text &data_text, const std::optional<named_text> &weights,
                         const calibration_request &request, uint64_t seed, unsigned starts, size_t most_runs,
                         unsigned threads, const std::string &plot, const std::filesystem::path &library_path) {
    const scenario base = scenario_of(sources, inputs, run);
    const calibration_problem problem = calibration_problem_of(request, base);
    // Not const, unlike the list in optimize_model: the data and weights files are added before
    // the plot path is checked against it.
    std::vector<named_file> read = files_read({&sources}, {&base}, library_path);
    // Wrapping the data in an optional lets one loop cover both sources. Missing weights and texts
    // held in memory are skipped, as no file stands behind them: data from a file with weights
    // from a DataFrame add one entry, two files add two.
    for (const std::optional<named_text> &t : {std::optional<named_text>(data_text), weights})
        if (t && std::get<0>(*t) == "file") read.push_back({"data", std::get<1>(*t)});
    check_plot(plot, read);
    // Uses the objective as calibration_problem_of understood it, not the request's text, so the
    // weights are read for the same objective that the fit minimises.
    const observed_data data = observed_of(data_text, weights, problem.objective, base);
    const std::shared_ptr<const sim_library> library = library_at(library_path);
    calibration_settings settings;
    settings.objective = problem.objective;
    settings.seed = seed;
    settings.threads = threads_of(threads);
    settings.starts = starts;
    // The tolerance travels in the request, while the starts and the limit on runs come as
    // arguments of their own.
    settings.tolerance = request.tolerance;
    settings.most_runs = most_runs;
    settings.intervals = problem.intervals;
    signal_poll poll;
    settings.progress = [&poll](size_t, double) { poll(); };
    calibration_result r;
    {
        // As in optimize_model, the fit runs without the GIL and works on C++ values only: the
        // data were already copied out of Python by observed_of.
        const py::gil_scoped_release unlocked;
        r = calibrate(*library, base, data, problem.parameters, settings);
    }
    const std::vector<fit_parameter> &parameters = problem.parameters;
    // Both the plot and the scenario text are made from this one scenario, so they show the same
    // fitted values.
    const scenario fitted = fitted_scenario(base, parameters, r.values);
    if (!plot.empty()) {
        const py::gil_scoped_release unlocked;
        write_plot(plot, [&](std::ostream &file, plot_format format) {
            draw_calibration_fit(file, format, fitted, data, *library);
        });
    }
    // Parallel lists again: entry j of each, of `r.values` and of `r.uncertainty` is about fitted
    // input j.
    std::vector<std::string> names, identified, bounds, notes;
    std::vector<double> lows, highs, errors, low95, high95;
    for (size_t j = 0; j < parameters.size(); ++j) {
        const parameter_uncertainty &u = r.uncertainty[j];
        names.push_back(fit_name(parameters[j]));
        lows.push_back(parameters[j].low);
        highs.push_back(parameters[j].high);
        errors.push_back(u.std_error);
        low95.push_back(u.low95);
        high95.push_back(u.high95);
        identified.push_back(identified_text(r, j));
        bounds.push_back(bound_name(u.at_bound));
        notes.push_back(calibration_note(parameters, r, j));
    }
    py::dict out;
    out["names"] = names;
    out["values"] = r.values;
    out["low"] = lows;
    out["high"] = highs;
    out["std_error"] = errors;
    out["ci95_low"] = low95;
    out["ci95_high"] = high95;
    out["identified"] = identified;
    out["bound"] = bounds;
    out["note"] = notes;
    out["correlation"] = r.correlation;
    out["objective"] = r.objective;
    out["objective_kind"] = objective_name(problem.objective);
    out["observations"] = data.points();
    out["intervals"] = intervals_name(r.intervals);
    // Five counts here, one more than optimize returns: the last is the runs spent on the
    // uncertainty of the fitted values.
    out["runs"] = py::make_tuple(r.runs, r.screening_runs, r.search_runs, r.polish_runs, r.uncertainty_runs);
    out["stop_reason"] = r.stop_reason;
    out["summary"] = calibration_summary(parameters, r, problem.objective, data.points());
    out["report"] = calibration_report_csv(parameters, r);
    out["scenario"] = fitted_scenario_text(fitted, data.source, parameters, r, problem.objective);
    return out;
}

// The posterior of a calibration's inputs, ready to be asked at many points:
// the scenario, the data and the library read once.
class calibration_posterior {
public:
    // The members are initialised in the order in which they are declared below, whatever the
    // order written here, and several are built from earlier ones: the problem from `base_`, the
    // data from `problem_` and `base_`, the model from `problem_`. Moving a declaration could make
    // one read a member that does not exist yet.
    calibration_posterior(const source_list &sources, const py::handle &inputs, const run_arguments &run,
                          const named_text &data, const std::optional<named_text> &weights,
                          const calibration_request &request, const std::vector<std::string> &priors,
                          std::optional<double> error, unsigned threads, const std::filesystem::path &library_path)
        : base_(scenario_of(sources, inputs, run)),
          problem_(calibration_problem_of(request, base_)),
          data_(observed_of(data, weights, problem_.objective, base_)),
          model_(posterior_model_of(priors, error, problem_.objective, problem_.parameters)),
          library_(library_at(library_path)),
          threads_(threads_of(threads)) {
        // The data never change afterwards, so checking them once here spares at() from doing it
        // at each call.
        if (problem_.objective == objective_kind::poisson) check_counts(data_);
    }

    // The log posterior at each row of `points` (one value per fitted input).
    py::array_t<double> at(const py::array_t<double, py::array::c_style | py::array::forcecast> &points) const {
        // The number of dimensions is tested first, because a one-dimensional array has no
        // shape(1) to ask for. A single point therefore has to come as one row: with three fitted
        // inputs, shape (1, 3), not (3). Zero rows of the right width pass.
        if (points.ndim() != 2 || static_cast<size_t>(points.shape(1)) != problem_.parameters.size())
            throw input_error("the points must be rows of " + counted(problem_.parameters.size(), "value"));
        // The points are copied into C++ vectors while the GIL is held; once it is released,
        // another Python thread could change the array's memory.
        std::vector<std::vector<double>> rows(static_cast<size_t>(points.shape(0)));
        const auto view = points.unchecked<2>();
        // The view does not check its indices, so the loops stay within the shape tested above.
        for (size_t i = 0; i < rows.size(); ++i)
            for (py::ssize_t j = 0; j < points.shape(1); ++j) rows[i].push_back(view(static_cast<py::ssize_t>(i), j));
        signal_poll poll;
        std::vector<double> out;
        {
            const py::gil_scoped_release unlocked;
            out = log_posterior(*library_, base_, data_, problem_.parameters, problem_.objective, model_, rows,
                                threads_, [&poll] { poll(); });
        }
        // The length is read in a statement of its own, before `out` is moved from.
        const auto n = static_cast<py::ssize_t>(out.size());
        return array_of(std::move(out), {n});
    }

    // The order of these names is the order of the columns that at() expects and prior_draws
    // returns; low, high and priors follow it too.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const fit_parameter &p : problem_.parameters) out.push_back(fit_name(p));
        return out;
    }
    std::vector<double> low() const {
        std::vector<double> out;
        for (const fit_parameter &p : problem_.parameters) out.push_back(p.low);
        return out;
    }
    std::vector<double> high() const {
        std::vector<double> out;
        for (const fit_parameter &p : problem_.parameters) out.push_back(p.high);
        return out;
    }
    // Each input's prior: its text, or "" for uniform within the bounds.
    std::vector<std::string> priors() const {
        std::vector<std::string> out;
        for (const std::optional<distribution> &d : model_.priors) out.push_back(d ? d->text : "");
        return out;
    }
    // `count` draws of the inputs from their priors cut at the bounds, from
    // `seed`: of up to 64 draws from the prior, the first inside the bounds
    // (else the nearest bound).
    py::array_t<double> prior_draws(size_t count, uint64_t seed) const {
        // A fixed number of tries bounds the work even for a prior that lies almost wholly outside
        // its bounds.
        constexpr size_t tries = 64;
        const size_t k = problem_.parameters.size();
        // All random numbers are made at once, so the same count and seed ask for the same design.
        // Draw i owns the rows from i x 64 to i x 64 + 63: draw 2 uses rows 128 to 191. The cost
        // is count x 64 x k numbers, or 19200 for 100 draws of 3 inputs.
        const std::vector<std::vector<double>> points = design_points(sample_design::random, count * tries, k, seed);
        std::vector<double> out;
        out.reserve(count * k);
        for (size_t i = 0; i < count; ++i)
            for (size_t j = 0; j < k; ++j) {
                const fit_parameter &p = problem_.parameters[j];
                // NaN fails both comparisons in the loop's condition, so at least one try is
                // always made.
                double v = NAN;
                // Each input stops at its own first hit, so the values of one draw may come from
                // different rows: input 0 may be settled by try 0 while input 1 needs try 5.
                for (size_t t = 0; t < tries && !(v >= p.low && v <= p.high); ++t) {
                    const double u = points[i * tries + t][j];
                    // With a prior, u is turned into a value through its quantile function.
                    // Without one it is spread evenly over the bounds: for bounds 2 and 6, u =
                    // 0.25 gives 3, which lies inside at the first try.
                    v = model_.priors[j] ? model_.priors[j]->quantile(u) : p.low + (p.high - p.low) * u;
                }
                // Changes only a value still outside after the last try: with bounds 0 and 1, a
                // last value of 1.7 becomes 1. Such draws pile up on the bound itself.
                out.push_back(std::clamp(v, p.low, p.high));
            }
        // The loops fill one draw after another, input by input, which is the row order that the
        // shape (count, k) needs.
        return array_of(std::move(out), {static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(k)});
    }
    size_t observations() const { return data_.points(); }
    std::string objective() const { return objective_name(problem_.objective); }

private:
    scenario base_;
    calibration_problem problem_;
    observed_data data_;
    posterior_model model_;
    // Shared ownership keeps the library open for as long as this object lives, so that each call
    // of at() can run the model.
    std::shared_ptr<const sim_library> library_;
    unsigned threads_;
};

}  // namespace

// Registers the two searches and the posterior class on the module. No argument is given a
// default, so Python has to pass each one. The names in py::arg are matched to the lambda's
// parameters by position, so both lists must be changed together.
void bind_calibration(py::module_ &m) {
    m.def(
        "optimize",
        [](const source_list &sources, const py::object &inputs, const py::tuple &run,
           const std::vector<std::string> &decide, const std::vector<std::string> &decide_value,
           const std::string &minimize, const std::string &maximize, const std::vector<std::string> &subject_to,
           const std::vector<std::string> &samples, size_t count, const std::string &design, uint64_t seed,
           const std::string &over, unsigned starts, double tolerance, size_t max_runs, unsigned threads,
           const std::optional<std::string> &columns, const std::string &plot, const std::string &compare_plot,
           const std::filesystem::path &library) {
            // Filled by position: members of the same type, such as `minimize` and `maximize`,
            // would swap without a compile error if the order here and in problem_texts differed.
            const problem_texts texts{decide, decide_value, minimize, maximize, subject_to, samples,
                                      count, design, seed, over};
            return optimize_model(sources, inputs, run_arguments_of(run), texts, starts, tolerance, max_runs, threads,
                                  columns, plot, compare_plot, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("decide"), py::arg("decide_value"),
        py::arg("minimize"), py::arg("maximize"), py::arg("subject_to"), py::arg("samples"), py::arg("count"),
        py::arg("design"), py::arg("seed"), py::arg("over"), py::arg("starts"), py::arg("tolerance"),
        py::arg("max_runs"), py::arg("threads"), py::arg("columns"), py::arg("plot"), py::arg("compare_plot"),
        py::arg("library"));
    m.def(
        "calibrate",
        [](const source_list &sources, const py::object &inputs, const py::tuple &run, const named_text &data,
           const std::optional<named_text> &weights, const std::vector<std::string> &fit, const std::string &objective,
           const std::string &intervals, uint64_t seed, unsigned starts, double tolerance, size_t max_runs,
           unsigned threads, const std::string &plot, const std::filesystem::path &library) {
            // The braces fill a calibration_request by position. It learns only whether weights
            // were given; the weights themselves go to observed_of.
            return calibrate_model(sources, inputs, run_arguments_of(run), data, weights,
                                   {fit, objective, intervals, weights.has_value(), tolerance}, seed, starts,
                                   max_runs, threads, plot, library);
        },
        py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("data"), py::arg("weights"), py::arg("fit"),
        py::arg("objective"), py::arg("intervals"), py::arg("seed"), py::arg("starts"), py::arg("tolerance"),
        py::arg("max_runs"), py::arg("threads"), py::arg("plot"), py::arg("library"));
    py::class_<calibration_posterior>(m, "CalibrationPosterior")
        .def(py::init([](const source_list &sources, const py::object &inputs, const py::tuple &run,
                         const named_text &data, const std::optional<named_text> &weights,
                         const std::vector<std::string> &fit, const std::string &objective,
                         const std::vector<std::string> &priors, std::optional<double> error, unsigned threads,
                         const std::filesystem::path &library) {
                 // A request needs an interval method and a tolerance, so fixed ones are put in.
                 // The class takes only the parameters and the objective from the problem built of
                 // it, so neither affects the posterior.
                 const calibration_request request{fit, objective, "curvature", weights.has_value(),
                                                   calibration_search_defaults.tolerance};
                 return std::make_unique<calibration_posterior>(sources, inputs, run_arguments_of(run), data, weights,
                                                                request, priors, error, threads, library);
             }),
             py::arg("sources"), py::arg("inputs"), py::arg("run"), py::arg("data"), py::arg("weights"),
             py::arg("fit"), py::arg("objective"), py::arg("priors"), py::arg("error"), py::arg("threads"),
             py::arg("library"))
        .def("__call__", &calibration_posterior::at, py::arg("points"))
        .def("prior_draws", &calibration_posterior::prior_draws, py::arg("count"), py::arg("seed"))
        .def_property_readonly("names", &calibration_posterior::names)
        .def_property_readonly("low", &calibration_posterior::low)
        .def_property_readonly("high", &calibration_posterior::high)
        .def_property_readonly("priors", &calibration_posterior::priors)
        .def_property_readonly("observations", &calibration_posterior::observations)
        .def_property_readonly("objective", &calibration_posterior::objective);
}

}  // namespace simrun_python
