/*
 * Offers the options of a sweep, checks them into a sweep_job and manages the files that the sweep
 * writes. Control runs from add_sweep_options, with add_analysis_options where a front end writes
 * more than the table, through the parse to prepare_sweep. A sweep_files is then built from the
 * options and the job, the run writes through its outputs(), and finish and commit follow in that
 * order. The small sweep_* functions each derive one part of the job, so that a process which is
 * handed its cases can call them alone.
 */
#include "front/sweep_options.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "studies/analysis.hpp"
#include "system/dynamic_library.hpp"
#include "run/library.hpp"
#include "system/number_text.hpp"
#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "files/plot.hpp"
#include "run/run.hpp"
#include "studies/sampling.hpp"
#include "studies/sweep.hpp"
#include "files/trajectory_file.hpp"

namespace simhost::cli {

// The app binds to the pointed-to fields and not to `o` itself, so callers may pass a temporary
// sample_options, but the fields must live until the parse is done.
void add_sample_options(CLI::App &app, const sample_options &o, const std::string &default_design) {
    app.add_option("--sample", *o.samples,
                   "An input drawn from a distribution: SLOT=DIST, DIST one of uniform(a,b), normal(mean,sd), "
                   "lognormal(mu,sigma), triangular(low,mode,high), discrete(v1,v2,...); a block gets one draw for "
                   "all elements, 282[3] one of its own; repeated");
    app.add_option("--samples", *o.count, "Number of samples (Monte Carlo cases)")
        ->transform(whole_number(0, 10'000'000));
    app.add_option("--seed", *o.seed,
                   "Seed of the draws (default " + std::to_string(default_seed) + "): the same seed gives the same draws")
        ->transform(whole_number(0, UINT64_MAX));
    // The help names sobol only where sobol_available() says that it can be used.
    app.add_option("--design", *o.design,
                   std::string("Sampling design: random, lhs (Latin hypercube)") +
                       (sobol_available() ? " or sobol (a Sobol sequence)" : "") + "; default " + default_design);
}

void add_sweep_options(CLI::App &app, sweep_options &o, const std::string &threads_default) {
    add_model_options(app, o.model);
    app.add_option("--vary", o.vary, "An input and its values: SLOT=FROM:TO:COUNT (evenly spaced) or "
                                     "SLOT=V1,V2,...; repeated, every combination runs");
    app.add_option("--cases", o.cases, "CSV file of cases: a header of inputs (282,282[3],508), a row per case");
    add_sample_options(app, {&o.samples, &o.sample_count, &o.seed, &o.design}, default_sweep_design);
    add_threads_option(app, o.threads, "the cases", threads_default);
    app.add_option("--output", o.output, "CSV file to write (default, or -: standard output)");
}

void add_analysis_options(CLI::App &app, sweep_options &o) {
    // Set when the options are registered, not when one is given: prepare_sweep reads it to decide
    // whether the draws get a file by default.
    o.analysis = true;
    app.add_option("--draws", o.draws,
                   "CSV file of the drawn cases, which --cases runs again (default: beside --output, as "
                   "NAME.draws.csv)");
    app.add_option("--measure", o.measures,
                   "What the table keeps of each case instead of final, peak and peak time: KIND:BLOCK, "
                   "KIND:BLOCK[E] or KIND:BLOCK[*] (the block's total), KIND one of final, peak, peak_time, at=T, "
                   "crossing=X, integral; repeated");
    app.add_option("--every", o.every, "Trajectories and bands at every K-th step (and the last); default 1");
    app.add_option("--trajectories", o.trajectories,
                   std::string("File of every case's --columns over time: CSV (case,time,<columns>)") +
                       (netcdf_built() ? ", or netCDF-4 for a name ending in .nc (also .nc4, .h5, .hdf5) with "
                                         "the cases' inputs beside them"
                                       : ""));
    app.add_option("--bands", o.bands, "Blocks whose percentiles over the cases to give at every time (as 49)");
    app.add_option("--elements", o.elements, "Elements of the --bands blocks (as 0,4,7; default: all eight)");
    app.add_option("--percentiles", o.percentiles,
                   std::string("Percentiles of the bands (default ") + default_percentiles + ")");
    app.add_option("--bands-output", o.bands_output, "CSV file of the bands: time, then NAME.pP per element");
    app.add_option("--plot", o.plot, "Plot of the bands, .svg, .png or .pdf: the median and shaded percentiles");
    app.add_option("--memory", o.memory,
                   std::string("Most memory that the bands may hold (default ") + default_band_memory +
                       "); a larger plan is refused before it runs");
}

scenario sweep_base(const sweep_options &o) {
    scenario base = scenario_of(o.model);
    // --every replaces the scenario's own step before check_scenario, so the check sees the value
    // that the run will use.
    if (o.every) {
        check_every(*o.every, "--every");
        base.run.every = *o.every;
    }
    check_scenario(base);
    return base;
}

std::vector<column> sweep_columns(const sweep_options &o, const scenario &base) {
    return expand_picks(base, csv_picks_of(o.model, base));
}

std::vector<column_measure> sweep_measures(const sweep_options &o, const scenario &base) {
    return measures_of(base, o.measures);
}

// No --bands gives no columns, and prepare_sweep takes an empty list as no bands to hold in
// memory.
std::vector<column> sweep_band_columns(const sweep_options &o, const scenario &base) {
    if (o.bands.empty()) return {};
    return only_elements(expand_columns(base, parse_blocks(o.bands, "--bands")), elements_of(o.elements, base));
}

// The cheap checks of options and names come before the plan, which may read a CSV file or draw
// millions of cases. The order also follows the data: the base scenario serves nearly every later
// step, and the memory check needs the number of cases.
sweep_job prepare_sweep(const sweep_options &o) {
    sweep_job job;
    job.base = sweep_base(o);
    // Counts the kinds of plan asked for, not the options: two --vary count as one, while --vary
    // with --cases counts two and is refused.
    const int plans = int(!o.vary.empty()) + int(!o.cases.empty()) + int(!o.samples.empty());
    if (plans == 0) throw input_error("sweep needs --vary, --cases or --sample");
    if (plans > 1) throw input_error("sweep takes one of --vary, --cases and --sample, not several");
    // An option counts as given when it differs from its initial value, so --design with the
    // default design passes here.
    if (o.samples.empty() && (o.sample_count != 0 || o.design != default_sweep_design || !o.draws.empty()))
        throw input_error("--samples, --design and --draws go with --sample");
    std::vector<named_file> inputs = inputs_of(o.model, job.base);
    inputs.push_back({"--cases", o.cases});
    std::vector<named_file> outputs{{"--output", o.output},
                                    {"--trajectories", o.trajectories},
                                    {"--bands-output", o.bands_output},
                                    {"--plot", o.plot}};
    // Set only when there are samples; the dereference where the plan is made stands under the
    // same condition.
    std::optional<sample_design> design;
    std::vector<sampled_input> sampled;
    if (!o.samples.empty()) {
        sampled = parse_samples(o.samples);
        design = parse_design(o.design, "--design");
        if (o.sample_count == 0) throw input_error("--sample needs --samples N, 1 or more");
        job.draws = o.draws;
        // Only a front end that offers --draws writes draws unasked, and only beside a real output
        // file, since standard output has no name to derive one from.
        if (job.draws.empty() && o.analysis && !o.output.empty() && o.output != "-") {
            std::filesystem::path p(o.output);
            // Replaces just the last extension: runs/out.csv gives runs/out.draws.csv.
            p.replace_extension(".draws.csv");
            job.draws = p.string();
        }
        // A derived name goes through the same check as a given one, so the draws cannot silently
        // replace an input.
        outputs.push_back({"--draws", job.draws});
    }
    // The result is not kept; sweep_files::finish derives the format again from the same name.
    if (!o.plot.empty()) plot_format_of(o.plot);
    if (o.bands.empty() && (!o.bands_output.empty() || !o.plot.empty() || !o.elements.empty()))
        throw input_error("--bands-output, --plot and --elements are for the bands: give --bands BLOCKS");
    if (!o.bands.empty()) {
        // The blocks are kept beside their expanded columns because the figure is made from the
        // blocks and the run from the columns.
        job.band_blocks = parse_blocks(o.bands, "--bands");
        job.band_columns = sweep_band_columns(o, job.base);
        job.percentiles = parse_percentiles(o.percentiles, "--percentiles");
    }
    job.measures = sweep_measures(o, job.base);
    // Parsed even without --bands, so the text of --memory is checked in every sweep.
    const uint64_t limit = parse_memory(o.memory, "--memory");
    check_output_files(outputs, inputs);
    check_trajectory_file({"--trajectories", o.trajectories});

    // Just one kind of plan is left by now: without samples and without a cases file, --vary must
    // have been given.
    if (!o.samples.empty()) job.plan = sample_plan(sampled, o.sample_count, *design, o.seed);
    else job.plan = o.cases.empty() ? plan_from_ranges(o.vary) : plan_from_csv(o.cases);
    job.columns = sweep_columns(o, job.base);
    // The need grows with both cases and band columns, so this waits for the plan; the text of
    // --memory is passed along with the parsed limit.
    if (!job.band_columns.empty())
        check_band_memory(job.plan.cases.size(), job.base, job.band_columns.size(), limit, o.memory);
    job.warnings = sweep_warnings(job.base, job.plan);
    return job;
}

// Keeps references to the options and the job, which must outlive this object because finish and
// commit still read them. The draws are opened before the table, in the order of the members.
sweep_files::sweep_files(const sweep_options &o, const sweep_job &job)
    : o_(o), job_(job),
      draws_(job.draws.empty() ? std::nullopt : std::make_optional<output_file>(job.draws)),
      table_(o.output) {
    if (draws_) write_cases(draws_->stream(), job.plan);
    outputs_.measures = job.measures;
    // outputs_ points at this object's own table_, and below at its trajectory sink, so the object
    // must stay where it is while a run uses outputs().
    outputs_.table = &table_.stream();
    outputs_.table_file = &table_;
    if (!o.samples.empty()) {
        sampling_.seed = o.seed;
        sampling_.design = o.design;
        // Parsed again just for the text of each distribution, in the order of the --sample
        // options.
        for (const std::string &sample : o.samples) sampling_.distributions.push_back(parse_sample(sample).dist.text);
    }
    if (!o.trajectories.empty()) {
        // sampling_ is filled before its address is handed over; a null pointer marks cases that
        // were not drawn.
        trajectories_ = open_trajectory_file(o.trajectories, {job.base, job.plan.parameters, job.plan.cases, job.columns,
                                                              o.samples.empty() ? nullptr : &sampling_});
        outputs_.trajectories = trajectories_.get();
    }
    outputs_.band_columns = job.band_columns;
    outputs_.percentiles = job.percentiles;
    if (!o.plot.empty()) fonts_.emplace();
}

// Must come after the run, when the bands are complete, and before commit, which puts in place
// only what has been written by then.
void sweep_files::finish(const band_table &bands) {
    if (!o_.bands_output.empty()) {
        bands_.emplace(o_.bands_output);
        write_bands(bands_->stream(), bands);
    }
    if (!o_.plot.empty()) {
        // Ends the loader that the constructor started before anything is drawn.
        fonts_.reset();
        plot_.emplace(o_.plot);
        const band_plot figure = band_figure(bands, job_.base, job_.band_blocks, job_.plan.cases.size());
        draw_plot(plot_->stream(), plot_format_of(o_.plot), figure.figure);
    }
}

// Bands and plot exist only if finish opened them, so a commit without it would leave both out.
void sweep_files::commit(const nonfinite_cases &nonfinite, const voice &say) {
    const size_t total = job_.plan.cases.size();
    table_.commit();
    if (nonfinite.count > 0) say.warn(nonfinite_warning(nonfinite, total));
    // A table on standard output has no file name to report, and a message would only add noise.
    if (!table_.is_standard_output()) say.tell("wrote " + counted(total, "case") + " to " + o_.output);
    commit_and_tell(draws_, "wrote the drawn cases to " + job_.draws + " (run them again with --cases)", say);
    if (trajectories_) {
        trajectories_->commit();
        say.tell("wrote the trajectories to " + o_.trajectories);
    }
    commit_and_tell(bands_, "wrote the bands to " + o_.bands_output, say);
    commit_and_tell(plot_, "wrote the plot to " + o_.plot, say);
}

}  // namespace simhost::cli
