// simrun-mpi's command line (sweep, sensitivity, info, --version) and what every
// command does first: load the library on every rank and check that all
// loaded the same one.
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "front/options.hpp"
#include "system/errors.hpp"
#include "front.hpp"
#include "files/output_file.hpp"
#include "system/number_text.hpp"

namespace simhost::mpi {

// Messages go to standard error so that they stay out of what info and --version print on standard
// output.
void say(const std::string &text) { std::fprintf(stderr, "simrun-mpi: %s\n", text.c_str()); }
void say_warning(const std::string &text) { std::fprintf(stderr, "simrun-mpi: warning: %s\n", text.c_str()); }
void say_error(const std::string &text) { std::fprintf(stderr, "simrun-mpi: error: %s\n", text.c_str()); }

std::string rank_place(int rank, const std::string &host) { return "rank " + std::to_string(rank) + " on host " + host; }

unsigned bound_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The 0 asks about the calling thread. A rank bound to 4 cores of a 64-core node gets 4 here,
    // where hardware_concurrency could report the whole node and let the ranks crowd each other.
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // Reached when the binding cannot be read, for example when the kernel's mask is larger than
    // cpu_set_t. hardware_concurrency may return 0 for unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

// A rank's identity as one text: fields apart by a separator that no path
// or description holds; the first field is "ok" or the exit status.
constexpr char separator = '\x1f';

// Joins the status and the fields with a separator before each field, so n fields make n + 1
// parts. A failure with status 2 on node7 becomes "2", "node7" and the message.
std::string identity_text(const std::string &status, const std::vector<std::string> &fields) {
    std::string text = status;
    for (const std::string &f : fields) {
        text += separator;
        text += f;
    }
    return text;
}

// Undoes identity_text. Empty fields are kept, so the positions hold even when a description or
// extra text is empty, and an empty text still gives one empty field.
std::vector<std::string> fields_of(const std::string &text) {
    std::vector<std::string> fields;
    size_t begin = 0;
    for (size_t end; (end = text.find(separator, begin)) != std::string::npos; begin = end + 1)
        fields.push_back(text.substr(begin, end - begin));
    // The last field has no separator after it, so the loop leaves it for this line.
    fields.push_back(text.substr(begin));
    return fields;
}

// What rank 0 says when the launcher ends the job (SIGTERM): Open MPI's
// message on a lost host names the host, not its ranks, so this says which
// ranks ran where. Set once, before any case runs; read by the signal
// handler, so it stays until the process ends.
void name_ranks_on_interrupt(const std::vector<rank_identity> &identities) {
    static std::string notice;
    if (!notice.empty()) return;
    std::string where;
    for (size_t i = 0; i < identities.size();) {
        size_t j = i;
        while (j + 1 < identities.size() && identities[j + 1].host == identities[i].host) ++j;
        where += std::string(where.empty() ? "" : ", ") + (i == j ? "rank " : "ranks ") + std::to_string(i) +
                 (i == j ? "" : "-" + std::to_string(j)) + " on host " + identities[i].host;
        i = j + 1;
    }
    notice = "simrun-mpi: interrupted (" + where + "); earlier results files were left as they were\n";
    remove_temporaries_on_interrupt(notice.c_str());
}

}  // namespace

checked_library load_on_every_rank(const session &ranks, const std::string &library_option,
                                   const std::function<std::string()> &prepare) {
    checked_library checked;
    std::string mine;
    try {
        checked.library = std::make_unique<sim_library>(cli::library_of(library_option));
        std::error_code ec;
        const std::string path = std::filesystem::absolute(checked.library->path(), ec).lexically_normal().string();
        const std::string extra = prepare ? prepare() : std::string();
        mine = identity_text("ok", {ranks.host(), path, checked.library->description(),
                                    std::to_string(checked.library->version()), extra});
    } catch (const std::exception &e) {
        checked.library.reset();
        mine = identity_text(std::to_string(cli::failure_status(e)), {ranks.host(), cli::failure_words(e)});
    }
    const std::vector<std::string> all = gather_texts(mine);
    int status = 0;
    if (ranks.root()) {
        for (size_t r = 0; r < all.size() && status == 0; ++r) {
            const std::vector<std::string> f = fields_of(all[r]);
            const int rank = static_cast<int>(r);
            if (f.size() < 3 || (f[0] != "ok" && f.size() != 3)) {
                say_error(rank_place(rank, f.size() > 1 ? f[1] : "?") + ": sent an identity that cannot be read");
                status = cli::exit_host_failure;
            } else if (f[0] != "ok") {
                say_error(rank_place(rank, f[1]) + ": " + f[2]);
                status = std::stoi(f[0]);
            } else {
                checked.identities.push_back({rank, f[1], f[2], f[3], std::stoi(f[4]), f[5]});
            }
        }
        for (const rank_identity &id : checked.identities) {
            const rank_identity &first = checked.identities.front();
            if (status != 0) break;
            if (id.version != first.version || id.description != first.description) {
                say_error(rank_place(id.rank, id.host) + ": loaded " + id.library + " (version " +
                          std::to_string(id.version) + ", \"" + id.description + "\"), but " +
                          rank_place(first.rank, first.host) + " loaded " + first.library + " (version " +
                          std::to_string(first.version) + ", \"" + first.description +
                          "\"); every rank must load the same library");
                status = cli::exit_host_failure;
            } else if (id.extra != first.extra) {
                say_error(rank_place(id.rank, id.host) + ": read other inputs than " +
                          rank_place(first.rank, first.host) + " (" + id.extra + " against " + first.extra +
                          "); every rank must see the same files");
                status = cli::exit_host_failure;
            }
        }
    }
    if (ranks.root() && status == 0) name_ranks_on_interrupt(checked.identities);
    checked.status = share_status(status);
    return checked;
}

namespace {

int do_info(const session &ranks, const std::string &library_option) {
    const checked_library checked = load_on_every_rank(ranks, library_option, nullptr);
    if (checked.status != 0 || !ranks.root()) return checked.status;
    std::printf("%s load the same library\n\n", counted(static_cast<size_t>(ranks.size()), "rank").c_str());
    std::printf("%-6s %-20s %-8s %s\n", "rank", "host", "version", "library");
    for (const rank_identity &id : checked.identities)
        std::printf("%-6d %-20s %-8d %s\n", id.rank, id.host.c_str(), id.version, id.library.c_str());
    std::printf("\ndescription  %s\n", checked.identities.front().description.c_str());
    std::fflush(stdout);
    return std::ferror(stdout) ? cli::exit_host_failure : cli::exit_done;
}

int do_version(const session &ranks, const std::string &library_option) {
    const checked_library checked = load_on_every_rank(ranks, library_option, nullptr);
    if (checked.status != 0 || !ranks.root()) return checked.status;
    const rank_identity &id = checked.identities.front();
    std::fputs(version_text("simrun-mpi", id.library, id.version, id.description,
                            ", on all " + counted(static_cast<size_t>(ranks.size()), "rank"))
                   .c_str(),
               stdout);
    return cli::exit_done;
}

int simrun_mpi(const session &ranks, int argc, char **argv) {
    CLI::App app{"simrun-mpi: simrun's sweeps and sensitivity studies across the ranks of an MPI job; the same "
                 "files, byte for byte, as 'simrun sweep' and 'simrun sensitivity'.\nStart it with mpirun or the batch system's launcher (srun).",
                 "simrun-mpi"};
    app.footer(
        "Examples:\n"
        "  mpirun -np 4 simrun-mpi sweep --vary 282=0.2:0.6:1000 --columns 49 --output sweep.csv\n"
        "  mpirun -np 4 simrun-mpi sensitivity --sample '97=uniform(1,2)' --samples 512 --measure peak:49[7]\n"
        "  mpirun -np 4 simrun-mpi info        every rank's host and library\n"
        "Exit status: 0 done, 1 the library or a file could not be used on some rank, 2 bad input (nothing was "
        "run).");
    bool version = false;
    std::string version_library;
    app.add_flag("--version", version,
                 "Print simrun-mpi's version and the library's, checking that every rank loads the same library");
    cli::add_library_option(app, version_library);
    app.require_subcommand(0, 1);

    sweep_command sweep;
    CLI::App *sweep_app = app.add_subcommand(
        "sweep", "Run the cases of a sweep on every rank (the options of 'simrun sweep'); rank 0 writes the table");
    const std::string rank_cores = "the cores that the rank is bound to";
    const std::string chunk_help =
        "Cases that a rank asks for at a time, fixed (default: 8 per thread at first, more while the round trip to "
        "rank 0 is longer than the work the rank holds)";
    cli::add_sweep_options(*sweep_app, sweep.options, rank_cores);
    cli::add_analysis_options(*sweep_app, sweep.options);
    sweep_app->add_option("--chunk", sweep.chunk, chunk_help)->check(CLI::PositiveNumber);
    sweep_app->footer("Examples:\n  mpirun -np 8 simrun-mpi sweep --vary 282=0.2:0.6:100 --vary 97=1:2:100 "
                      "--columns 49 --output sweep.csv\n"
                      "  mpirun -np 8 simrun-mpi sweep --sample '282=normal(0.4,0.05)' --samples 10000 --seed 7 "
                      "--bands 49 --plot bands.png --output mc.csv");
    sensitivity_command sensitivity;
    CLI::App *sensitivity_app = app.add_subcommand(
        "sensitivity", "Run the cases of a sensitivity study on every rank (the options of 'simrun sensitivity'); "
                       "rank 0 gives the indices");
    cli::add_sensitivity_options(*sensitivity_app, sensitivity.options, rank_cores);
    sensitivity_app->add_option("--chunk", sensitivity.chunk, chunk_help)->check(CLI::PositiveNumber);
    sensitivity_app->footer("The design is sobol where this build has it (lhs otherwise); --samples is N, the base "
                            "samples.\nExample:\n  mpirun -np 8 simrun-mpi sensitivity --sample '97=uniform(1,2)' "
                            "--sample '242=lognormal(-7.6,0.3)' \\\n      --samples 1024 --measure peak:49[7] "
                            "--output indices.csv --plot indices.png");
    std::string info_library;
    CLI::App *info_app = app.add_subcommand("info", "Show every rank's host and library, checking that all are the same");
    cli::add_library_option(*info_app, info_library);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // Every rank parses the same command line; rank 0 speaks. --help and
        // its kin print what was asked for; a parse error is told as simrun
        // tells it.
        if (e.get_exit_code() == 0) {
            if (!ranks.root()) return cli::exit_done;
            return app.exit(e) == 0 ? cli::exit_done : cli::exit_bad_input;
        }
        if (ranks.root()) {
            say_error(e.what());
            std::fprintf(stderr, "simrun-mpi --help (or simrun-mpi COMMAND --help) lists the options.\n");
        }
        return cli::exit_bad_input;
    }
    if (sweep_app->parsed()) return run_sweep(ranks, sweep);
    if (sensitivity_app->parsed()) return run_sensitivity(ranks, sensitivity);
    if (info_app->parsed()) return do_info(ranks, info_library);
    if (version) return do_version(ranks, version_library);
    if (ranks.root()) {
        say_error("give a command: sweep, sensitivity or info (or --version); --help lists them");
    }
    return cli::exit_bad_input;
}

}  // namespace

}  // namespace simhost::mpi

int main(int argc, char **argv) {
    const simhost::mpi::session ranks(argc, argv);
    // An interrupted job (mpirun ends every rank with SIGTERM when one is
    // killed) leaves no temporary file beside rank 0's table, and an earlier
    // file as it was. The other ranks write no files; those on rank 0's host
    // end after it (end_after_rank0_on_interrupt).
    simhost::set_output_notice(
        [](const std::string &text) { std::fprintf(stderr, "simrun-mpi: %s\n", text.c_str()); });
    if (ranks.root())
        simhost::remove_temporaries_on_interrupt(
            "simrun-mpi: interrupted; earlier results files were left as they were\n");
    simhost::mpi::end_after_rank0_on_interrupt(ranks);
    try {
        // The job's status is rank 0's (every rank learns it): the other
        // ranks end with 0, so that a launcher which stops the job at the
        // first rank with another status never cuts rank 0 short before it
        // has said what failed and cleaned up.
        const int status = simhost::mpi::simrun_mpi(ranks, argc, argv);
        return ranks.root() ? status : simhost::cli::exit_done;
    } catch (const simhost::mpi::lost_rank &lost) {
        // Rank 0's files are gone by now. The launcher ends the job once it
        // finds the lost host's daemon gone too (TCP keepalive on its link);
        // aborting first would send it data on that link, which it then
        // retries for many minutes instead. A rank that is only stuck, on a
        // host that still answers, is ended by the abort.
        simhost::mpi::say_error(lost.text);
        std::this_thread::sleep_for(simhost::mpi::launcher_grace);
        simhost::mpi::abort_job(lost.status);
    } catch (const std::exception &e) {
        // The commands catch what a rank can recover from in step with the
        // others; what reaches here leaves the others waiting.
        simhost::mpi::say_error(simhost::mpi::rank_place(ranks.rank(), ranks.host()) + ": " + simhost::cli::failure_words(e));
        simhost::mpi::abort_job(simhost::cli::failure_status(e));
    }
}
