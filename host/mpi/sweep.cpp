// simrun-mpi sweep and sensitivity: what every rank does before the cases
// run and after. Rank 0 checks the input as simrun does and holds the plan;
// every rank loads the library and builds the base scenario and what it
// keeps of a case from the same options, which must agree; then the cases
// go round the ranks in chunks (chunks.hpp), and rank 0 writes the files.
// Rank 0 commits its files only when every case has been written, so a
// failed job leaves no partial file and an earlier file as it was.
#include <algorithm>
#include <cstring>

#include "front/options.hpp"
#include "system/errors.hpp"
#include "chunks.hpp"
#include "front.hpp"
#include "files/output_file.hpp"
#include "front/sensitivity_options.hpp"

namespace simhost::mpi {

namespace {

std::vector<int32_t> parameter_ints(const std::vector<input_ref> &parameters) {
    std::vector<int32_t> ints;
    for (const input_ref &p : parameters) ints.insert(ints.end(), {p.slot, p.element});
    return ints;
}

std::vector<input_ref> parameters_of(const std::vector<int32_t> &ints) {
    std::vector<input_ref> parameters;
    for (size_t i = 0; i + 1 < ints.size(); i += 2) parameters.push_back({ints[i], ints[i + 1]});
    return parameters;
}

// A digest of what a rank made of its inputs (the base scenario and the
// columns), which every rank's must match: ranks that read different files
// under the same names would otherwise give a table that no single run
// gives.
class digest {
public:
    void add(const void *data, size_t size) {
        const auto *bytes = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < size; ++i) value_ = (value_ ^ bytes[i]) * 0x100000001b3ull;
    }
    void add(double v) { add(&v, sizeof v); }
    void add(int64_t v) { add(&v, sizeof v); }
    void add(const std::vector<double> &v) {
        add(static_cast<int64_t>(v.size()));
        if (!v.empty()) add(v.data(), v.size() * sizeof(double));
    }
    void add(const std::string &s) {
        add(static_cast<int64_t>(s.size()));
        add(s.data(), s.size());
    }
    std::string text() const {
        char buffer[17];
        std::snprintf(buffer, sizeof buffer, "%016llx", static_cast<unsigned long long>(value_));
        return buffer;
    }

private:
    uint64_t value_ = 0xcbf29ce484222325ull;
};

// What every rank keeps of a case besides the columns: the measures and
// the band columns.
struct kept {
    std::vector<column> columns;
    std::vector<column_measure> measures;
    bool trajectories = false;
    std::vector<column> band_columns;
};

std::string inputs_digest(const scenario &base, const kept &k) {
    digest d;
    d.add(base.run.start);
    d.add(base.run.stop);
    d.add(base.run.dt);
    d.add(static_cast<int64_t>(base.run.method));
    d.add(base.run.every);
    d.add(base.inputs.data(), base.inputs.size() * sizeof(double));
    d.add(base.given.to_string());
    for (const auto &[slot, series] : base.series) {
        d.add(static_cast<int64_t>(slot));
        d.add(static_cast<int64_t>(series.mode));
        d.add(series.time);
        d.add(series.value);
    }
    for (const lookup_table &t : base.lookups) {
        d.add(t.x);
        d.add(t.y);
    }
    for (const std::vector<column> *list : {&k.columns, &k.band_columns}) {
        d.add(static_cast<int64_t>(list->size()));
        for (const column &c : *list) {
            d.add(static_cast<int64_t>(c.slot));
            d.add(c.name);
        }
    }
    for (const column_measure &m : k.measures) {
        d.add(static_cast<int64_t>(m.kind));
        d.add(m.parameter);
        d.add(static_cast<int64_t>(m.col.slot));
        d.add(static_cast<int64_t>(m.width));
        d.add(m.name);
    }
    d.add(static_cast<int64_t>(k.trajectories));
    return "inputs " + d.text();
}

// What every command across ranks does first: rank 0 checks the input
// (`prepare`, with simrun's messages and warnings) before any rank loads
// anything; the plan's parameters reach every rank; every rank loads the
// library and makes what it keeps of a case (rank 0 from its checked job,
// the others from the same options: `base_of` and `keep_of`), which must
// agree.
struct started {
    int status = 0;
    std::vector<input_ref> parameters;
    checked_library checked;
    scenario base;  // on every rank but 0 (rank 0 has its job's)
    kept keep;
};

template <class Job>
started start(const session &ranks, const std::string &library_option, Job &job, const std::function<Job()> &prepare,
              const std::function<kept(const Job &)> &job_keeps, const std::function<scenario()> &base_of,
              const std::function<kept(const scenario &)> &keep_of) {
    started s;
    const early_links links(ranks);
    if (ranks.root()) {
        try {
            job = prepare();
            for (const std::string &w : job.warnings) say_warning(w);
        } catch (const std::exception &e) {
            say_error(cli::failure_words(e));
            s.status = cli::failure_status(e);
        }
    }
    if ((s.status = share_status(s.status)) != 0) return s;
    std::vector<int32_t> parameter_list;
    if (ranks.root()) parameter_list = parameter_ints(job.plan.parameters);
    share_ints(parameter_list);
    s.parameters = parameters_of(parameter_list);
    s.checked = load_on_every_rank(ranks, library_option, [&] {
        if (ranks.root()) {
            s.keep = job_keeps(job);
            return inputs_digest(job.base, s.keep);
        }
        s.base = base_of();
        s.keep = keep_of(s.base);
        return inputs_digest(s.base, s.keep);
    });
    s.status = s.checked.status;
    return s;
}

// The threads of a rank and the cases it asks for at a time.
struct rank_work {
    unsigned threads;
    chunk_size size;
};

rank_work work_of(unsigned threads_option, size_t chunk_option, packing how, size_t width, size_t parameters) {
    const unsigned threads = threads_option != 0 ? threads_option : bound_cores();
    return {threads, chunk_size_of(chunk_option, threads, how, width, parameters)};
}

// coordinate() with rank 0's library, ranks and threads.
using hand_out = std::function<coordinated(const scenario &, const sweep_plan &, const case_measure &, packing,
                                           results_sink &)>;

// Rank 0's part once the other ranks wait for chunks: `body` makes its
// writers, hands out the cases (`hand_out`, which stops every rank at its
// end) and writes the files; its status. A failure before the cases are
// handed out (a header that cannot be written) stops the other ranks here.
int on_rank0(const session &ranks, const std::function<int(const hand_out &)> &body, const checked_library &checked,
             const rank_work &work) {
    bool handing_out = false;
    try {
        return body([&](const scenario &base, const sweep_plan &plan, const case_measure &measure, packing how,
                        results_sink &sink) {
            handing_out = true;
            return coordinate(ranks, base, plan, measure, how, sink, *checked.library, checked.identities,
                              work.threads, work.size.want);
        });
    } catch (const std::exception &e) {
        say_error(cli::failure_words(e));
        if (!handing_out) stop_ranks(ranks, cli::failure_status(e));
        return cli::failure_status(e);
    }
}

}  // namespace

int run_sweep(const session &ranks, const sweep_command &command) {
    const cli::sweep_options &o = command.options;
    cli::sweep_job job;
    const started s = start<cli::sweep_job>(
        ranks, o.model.library, job, [&] { return cli::prepare_sweep(o); },
        [&](const cli::sweep_job &j) {
            return kept{j.columns, j.measures, !o.trajectories.empty(), j.band_columns};
        },
        [&] { return cli::sweep_base(o); },
        [&](const scenario &base) {
            return kept{cli::sweep_columns(o, base), cli::sweep_measures(o, base), !o.trajectories.empty(),
                        cli::sweep_band_columns(o, base)};
        });
    if (s.status != 0) return s.status;
    const kept &keep = s.keep;
    // A plain sweep's rows are made where the cases ran; an analysis takes
    // the values to rank 0's writers.
    const packing how = o.measures.empty() && !keep.trajectories && keep.band_columns.empty() ? packing::rows
                                                                                               : packing::values;
    const scenario &own_base = ranks.root() ? job.base : s.base;
    const analysis_measure measure(own_base, keep.columns, keep.measures, keep.trajectories, keep.band_columns);
    const case_measure &runs = how == packing::rows ? measure.table_measure() : measure;
    const rank_work work = work_of(o.threads, command.chunk, how, runs.width(), s.parameters.size());
    // Rank 0's files open before any case runs (the draws are written at
    // once); one that cannot be opened stops every rank.
    int status = 0;
    std::unique_ptr<cli::sweep_files> files;
    if (ranks.root()) {
        try {
            files = std::make_unique<cli::sweep_files>(o, job);
        } catch (const std::exception &e) {
            say_error(cli::failure_words(e));
            status = cli::failure_status(e);
        }
    }
    if ((status = share_status(status)) != 0) return status;
    if (!ranks.root())
        return serve_rank0(s.base, s.parameters, runs, how, *s.checked.library, work.threads, work.size);
    return on_rank0(ranks, [&](const hand_out &cases) {
        if (how == packing::rows) {
            sweep_table table(*files->outputs().table, job.plan, job.columns);
            table_sink sink(table);
            const coordinated c = cases(job.base, job.plan, runs, how, sink);
            if (c.status != 0) return c.status;
            files->commit(c.nonfinite, mpi_voice);
        } else {
            analysis_writer writer(job.base, job.plan, job.columns, files->outputs());
            values_sink sink(job.plan.cases.size(), runs.width(), [&](const chunk_results &r) { writer.add(r); });
            const coordinated c = cases(job.base, job.plan, runs, how, sink);
            if (c.status != 0) return c.status;
            files->finish(writer.finish(work.threads));
            files->commit(c.nonfinite, mpi_voice);
        }
        return cli::exit_done;
    }, s.checked, work);
}

int run_sensitivity(const session &ranks, const sensitivity_command &command) {
    const cli::sensitivity_options &o = command.options;
    cli::sensitivity_job job;
    const started s = start<cli::sensitivity_job>(
        ranks, o.model.library, job, [&] { return cli::prepare_sensitivity(o); },
        [](const cli::sensitivity_job &j) { return kept{{}, j.measures, false, {}}; },
        [&] { return cli::sensitivity_base(o); },
        [&](const scenario &base) { return kept{{}, cli::sensitivity_measures(o, base), false, {}}; });
    if (s.status != 0) return s.status;
    const case_measures measure(s.keep.measures);
    const size_t width = measure.width();
    const rank_work work = work_of(o.threads, command.chunk, packing::values, width, s.parameters.size());
    if (!ranks.root())
        return serve_rank0(s.base, s.parameters, measure, packing::values, *s.checked.library, work.threads, work.size);
    return on_rank0(ranks, [&](const hand_out &cases) {
        std::vector<double> values(job.plan.cases.size() * width);
        values_sink sink(job.plan.cases.size(), width, [&](const chunk_results &r) {
            std::copy(r.values.begin(), r.values.end(), values.begin() + static_cast<std::ptrdiff_t>(r.first * width));
        });
        const coordinated c = cases(job.base, job.plan, measure, packing::values, sink);
        if (c.status != 0) return c.status;
        if (c.nonfinite.count > 0) say_warning(nonfinite_warning(c.nonfinite, job.plan.cases.size()));
        cli::write_sensitivity(o, job, values, mpi_voice);
        return cli::exit_done;
    }, s.checked, work);
}

}  // namespace simhost::mpi
