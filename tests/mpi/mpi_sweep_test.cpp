// simrun-mpi as a user starts it: mpirun with 4 ranks (or 3) on this
// machine. Its files are simrun sweep's and simrun sensitivity's, byte for
// byte, however the cases split over the ranks; bad input gets simrun's message before any rank loads anything; a
// rank that cannot load the library, loads another one, or fails in its
// runs (or crashes) stops the job with a message naming the rank and its
// host, and leaves no partial file (an earlier results file stays as it
// was).
//
// A failing rank is made by a wrapper that every rank starts through: the
// rank named by SIMRUN_MPI_TEST_BAD_RANK gets SIMRUN_MPI_TEST_BAD_LIBRARY
// as its --library, the others the model; the rank named by
// SIMRUN_MPI_TEST_SHORT_RANK runs short of memory for threads' stacks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "support.hpp"
#include "files/trajectory_file.hpp"
#include "run/library.hpp"

using namespace hosttest;

namespace {

constexpr const char *ranks = "4";

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string host_name() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// A folder with a short scenario, a cases file and the wrapper.
struct job_folder : temp_folder {
    job_folder() {
        write_file(*this / "short.toml", "[run]\nstop = 60\n");
        write_file(*this / "cases.csv", "282[2],97\n0.3,1\n0.45,1.5\n0.6,2\n0.35,2.5\n0.5,1.25\n");
        write_file(*this / "rank.sh",
                   "#!/bin/sh\n"
                   "if [ \"$OMPI_COMM_WORLD_RANK\" = \"$SIMRUN_MPI_TEST_BAD_RANK\" ]; then\n"
                   "  library=$SIMRUN_MPI_TEST_BAD_LIBRARY\n"
                   "else\n"
                   "  library='" + library_path().string() + "'\n"
                   "fi\n"
                   // Stacks of 512 MiB in 4 GiB of address space: a few
                   // threads start, not 32.
                   "if [ \"$OMPI_COMM_WORLD_RANK\" = \"$SIMRUN_MPI_TEST_SHORT_RANK\" ]; then\n"
                   "  ulimit -s 524288 && ulimit -v 4194304 || exit 99\n"
                   "fi\n"
                   "exec '" SIMRUN_MPI_PATH "' \"$@\" --library \"$library\"\n");
        std::filesystem::permissions(*this / "rank.sh", std::filesystem::perms::owner_all);
    }
};

// mpirun with 4 ranks (or `ranks`), shared memory and loopback only (and
// Open MPI's own messaging layer: probing for the cluster networks' costs a
// quarter of a second at every start); `bad_rank` (-1: none) loads
// `bad_library`, `short_rank` (-1: none) runs short of memory.
program_result simrun_mpi(const std::vector<std::string> &args, const job_folder &dir, int bad_rank = -1,
                          const std::string &bad_library = "", const char *ranks = ::ranks, int short_rank = -1) {
    std::vector<std::string> line{"env",
                                  "SIMRUN_MPI_TEST_BAD_RANK=" + std::to_string(bad_rank),
                                  "SIMRUN_MPI_TEST_BAD_LIBRARY=" + bad_library,
                                  "SIMRUN_MPI_TEST_SHORT_RANK=" + std::to_string(short_rank),
                                  "timeout", "120", MPIEXEC_PATH, "--oversubscribe", "-np", ranks,
                                  "--mca", "btl", "self,vader", "--mca", "pml", "ob1",
                                  "-x", "SIMRUN_MPI_TEST_BAD_RANK", "-x", "SIMRUN_MPI_TEST_BAD_LIBRARY",
                                  "-x", "SIMRUN_MPI_TEST_SHORT_RANK",
                                  (dir / "rank.sh").string()};
    line.insert(line.end(), args.begin(), args.end());
    return run_program(line, dir.path);
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The line of `err` that holds "error: ", from there on.
std::string error_line(const std::string &err) {
    const size_t at = err.find("error: ");
    if (at == std::string::npos) return "";
    return err.substr(at, err.find('\n', at) - at);
}

// Every line of `err` that says "warning: ", from there on.
std::vector<std::string> warnings(const std::string &err) {
    std::vector<std::string> lines;
    for (size_t at = 0; (at = err.find("warning: ", at)) != std::string::npos; at += 9)
        lines.push_back(err.substr(at, err.find('\n', at) - at));
    return lines;
}

}  // namespace

TEST(MpiSweep, TheSameTableAsSimrunSweep) {
    struct row {
        const char *name;
        std::vector<std::string> plan;
        std::vector<std::string> mpi_only;
    };
    const row rows[] = {
        {"even: 24 cases in chunks of 3",
         {"--vary", "282=0.2:0.7:6", "--vary", "97=1,1.5,2,2.5", "--columns", "49,33"},
         {"--chunk", "3"}},
        {"uneven: 23 cases in chunks of 5", {"--vary", "282=0.2:0.7:23", "--columns", "49,33"}, {"--chunk", "5"}},
        {"fewer cases than ranks", {"--vary", "282=0.3,0.5,0.6"}, {}},
        {"a cases file, rk4 (a warning of the pulse)", {"--cases", "cases.csv", "--method", "rk4", "--columns", "49"}, {"--chunk", "1"}},
        // Cases whose levels turn NaN, on different ranks: told as simrun
        // tells them.
        {"cases that turn NaN", {"--vary", "282=0.3,0.4,1e308,0.5,0.6,1e300,0.7", "--columns", "49"}, {"--chunk", "1"}},
        // Monte Carlo: rank 0 draws the plan, the draws travel with the chunks.
        {"Monte Carlo, a Latin hypercube",
         {"--sample", "97=uniform(1,2)", "--sample", "282=uniform(0.2,0.7)", "--samples", "30", "--seed", "7",
          "--design", "lhs", "--columns", "49"},
         {"--chunk", "4"}},
        // A pulse off the grid: the same warning before the cases run.
        {"a warning of the plan", {"--vary", "476=10.1,20,30,40", "--columns", "49"}, {}},
    };
    const job_folder dir;
    for (const row &r : rows) {
        const std::vector<std::string> common =
            joined({"sweep", "--scenario", "short.toml", "--threads", "2"}, r.plan);
        const auto one = simrun(joined(common, {"--output", "one.csv"}), dir.path);
        ASSERT_EQ(one.status, 0) << r.name << ": " << one.err;
        const auto many = simrun_mpi(joined(joined(common, r.mpi_only), {"--output", "many.csv"}), dir);
        ASSERT_EQ(many.status, 0) << r.name << ": " << many.err;
        const std::string expected = read_file(dir / "one.csv");
        EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 3) << r.name;
        EXPECT_EQ(read_file(dir / "many.csv"), expected) << r.name;
        EXPECT_TRUE(has(many.err, "simrun-mpi: wrote ")) << r.name << ": " << many.err;
        EXPECT_EQ(warnings(many.err), warnings(one.err)) << r.name << ": " << many.err;
        EXPECT_EQ(warnings(one.err).empty(), !has(r.name, "NaN") && !has(r.name, "warning")) << r.name << one.err;
        EXPECT_EQ(many.out, "") << r.name;
    }
    // To standard output.
    const std::vector<std::string> common{"sweep", "--vary", "282=0.2:0.7:9", "--columns", "25", "--threads", "1"};
    const auto one = simrun(common, dir.path);
    const auto many = simrun_mpi(joined(common, {"--chunk", "2"}), dir);
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.out, one.out);
}

// The analyses of a sweep (its measures, every case's trajectory, the bands
// and their plot, the draws beside the table) and a sensitivity study's
// indices, table and chart: every file simrun's, byte for byte, on 3 or 4
// ranks with chunks that do not divide the cases.
TEST(MpiSweep, AnalysesAndSensitivityWriteSimrunsFiles) {
    struct row {
        const char *name;
        const char *ranks;
        std::vector<std::string> args;
        std::vector<std::string> files;  // each written by both, compared
        std::vector<std::string> mpi_only;
    };
    const auto sampled = [](const std::string &command) {
        return std::vector<std::string>{command, "--sample", "97=uniform(1,2)", "--sample", "282=uniform(0.2,0.7)"};
    };
    const row rows[] = {
        // Cases that turn NaN among the measures: told as simrun tells them.
        {"measures (a block's total among them), cases that turn NaN",
         "3",
         {"sweep", "--vary", "282=0.3,0.4,1e308,0.5,0.6,1e300,0.7", "--measure", "peak:49[3]", "--measure",
          "at=30:33", "--measure", "crossing=0.5:25", "--measure", "peak:49[*]", "--output", "table.csv"},
         {"table.csv"},
         {"--chunk", "2"}},
        {"trajectories of Monte Carlo cases every 7th step",
         "4",
         joined(sampled("sweep"), {"--samples", "11", "--seed", "3", "--columns", "49[2],25", "--every", "7",
                          "--trajectories", "paths.csv", "--output", "table.csv"}),
         {"table.csv", "table.draws.csv", "paths.csv"},
         {"--chunk", "3"}},
        {"bands, their plot and measures of a Latin hypercube",
         "3",
         joined(sampled("sweep"), {"--samples", "23", "--seed", "9", "--design", "lhs", "--columns", "49",
                          "--measure", "integral:49", "--bands", "49,33", "--elements", "0,5", "--percentiles",
                          "10,50,90", "--bands-output", "bands.csv", "--plot", "bands.svg", "--output",
                          "table.csv"}),
         {"table.csv", "table.draws.csv", "bands.csv", "bands.svg"},
         {"--chunk", "4"}},
        {"sensitivity: indices, chart and the design's cases",
         "4",
         joined(sampled("sensitivity"), {"--samples", "9", "--seed", "4", "--design", "lhs", "--measure",
                          "peak:49[3]", "--measure", "final:65[7]", "--bootstrap", "40", "--output",
                          "indices.csv", "--plot", "indices.svg", "--cases-output", "design.csv"}),
         {"indices.csv", "indices.svg", "design.csv"},
         {"--chunk", "5"}},
    };
    std::vector<row> all(std::begin(rows), std::end(rows));
    // Trajectories as netCDF, written by rank 0 through the same sink.
    if (simhost::netcdf_available())
        all.push_back({"netCDF trajectories of varied cases",
                       "3",
                       {"sweep", "--vary", "282=0.2:0.6:13", "--vary", "97[1]=1,2", "--columns", "49,33", "--every",
                        "5", "--trajectories", "paths.nc", "--output", "table.csv"},
                       {"table.csv", "paths.nc"},
                       {"--chunk", "3"}});
    const job_folder dir;
    for (const row &r : all) {
        const std::vector<std::string> args = joined(r.args, {"--scenario", "short.toml", "--threads", "2"});
        const auto one = simrun(args, dir.path);
        ASSERT_EQ(one.status, 0) << r.name << ": " << one.err;
        std::vector<std::string> expected;
        for (const std::string &f : r.files) {
            expected.push_back(read_file(dir / f));
            std::filesystem::remove(dir / f);
        }
        const auto many = simrun_mpi(joined(args, r.mpi_only), dir, -1, "", r.ranks);
        ASSERT_EQ(many.status, 0) << r.name << ": " << many.err;
        for (size_t i = 0; i < r.files.size(); ++i) {
            EXPECT_GT(std::count(expected[i].begin(), expected[i].end(), '\n'), 3) << r.name << ": " << r.files[i];
            EXPECT_EQ(read_file(dir / r.files[i]), expected[i]) << r.name << ": " << r.files[i];
        }
        EXPECT_EQ(many.out, one.out) << r.name;
        EXPECT_EQ(warnings(many.err), warnings(one.err)) << r.name << ": " << many.err;
        EXPECT_EQ(warnings(one.err).empty(), !has(r.name, "NaN")) << r.name << one.err;
    }
}

// Each bad input is refused with simrun's message, by rank 0, before any
// rank loads a library: rank 2's missing library never comes up.
TEST(MpiSweep, BadInputGetsSimrunsMessageBeforeAnyRankLoadsAnything) {
    const std::vector<std::vector<std::string>> rows = {
        {"sweep", "--vary", "49=1:2:3"},
        {"sweep", "--vary", "282=1:2"},
        {"sweep"},
        {"sweep", "--cases", "missing.csv"},
        {"sweep", "--vary", "282=1,2", "--scenario", "nowhere.toml"},
        {"sweep", "--cases", "cases.csv", "--output", "cases.csv"},
        {"sweep", "--vary", "282=1,2", "--threads", "0"},
        {"sweep", "--sample", "97=uniform(1,2)"},
        {"sweep", "--vary", "282=1,2", "--measure", "peak:4000"},
        {"sweep", "--vary", "282=0.2:0.7:1000", "--scenario", "short.toml", "--bands", "49", "--memory", "1MiB"},
        {"sensitivity", "--sample", "97=uniform(1,2)", "--samples", "8"},
    };
    const job_folder dir;
    const std::string earlier = read_file(dir / "cases.csv");
    for (const auto &args : rows) {
        const auto one = simrun(args, dir.path);
        const auto many = simrun_mpi(args, dir, 2, "/nowhere/SIM.so");
        ASSERT_EQ(one.status, 2) << args.back() << ": " << one.err;
        EXPECT_EQ(many.status, 2) << args.back() << ": " << many.err;
        EXPECT_FALSE(error_line(one.err).empty()) << one.err;
        EXPECT_EQ(error_line(many.err), error_line(one.err)) << many.err;
        EXPECT_TRUE(has(many.err, "simrun-mpi: error: ")) << many.err;
        EXPECT_FALSE(has(many.err, "rank 2")) << many.err;
        EXPECT_EQ(read_file(dir / "cases.csv"), earlier);
    }
}

TEST(MpiSweep, AFailingRankStopsTheJobNamingItsRankAndHost) {
    struct row {
        int rank;
        std::string library;
        std::string message;
        std::vector<std::string> analysis;  // options beside the table
    };
    const std::string host = host_name();
    const row rows[] = {
        {2, "/nowhere/SIM.so", "cannot load the library /nowhere/SIM.so: no such file"},
        {3, fixture_path("other_version.so").string(), "has interface version 62050"},
        {1, fixture_path("refusing.so").string(), "every rank must load the same library"},
        // Loads as the model and fails once its cases run, on another rank
        // and on rank 0 itself.
        {1, REFUSING_MODEL_PATH, "the library refused the gv block"},
        {0, REFUSING_MODEL_PATH, "the library refused the gv block"},
        // The ranks' values on their way to rank 0's writers: no
        // trajectories or bands file is left either.
        {2, REFUSING_MODEL_PATH, "the library refused the gv block",
         {"--measure", "peak:49", "--trajectories", "paths.csv", "--bands", "49", "--bands-output", "bands.csv"}},
    };
    const job_folder dir;
    const std::string earlier = "case,282\n0,1\n";
    for (const row &r : rows) {
        write_file(dir / "sweep.csv", earlier);
        const auto before = files_in(dir.path);
        // Cases enough that every rank is handed some before rank 0 could
        // run them all.
        const auto many = simrun_mpi(joined({"sweep", "--vary", "282=0.2:0.7:400", "--columns", "49", "--threads",
                                             "2", "--chunk", "4", "--output", "sweep.csv"},
                                            r.analysis),
                                     dir, r.rank, r.library);
        const std::string place = "simrun-mpi: error: rank " + std::to_string(r.rank) + " on host " + host + ": ";
        EXPECT_EQ(many.status, 1) << r.library << ": " << many.err;
        EXPECT_TRUE(has(many.err, place)) << place << "\n" << many.err;
        EXPECT_TRUE(has(error_line(many.err), r.message)) << many.err;
        EXPECT_EQ(read_file(dir / "sweep.csv"), earlier) << r.library;
        EXPECT_EQ(files_in(dir.path), before) << r.library;
    }
}

// A rank that cannot start its threads (short of memory) ends the job as a
// failing rank does, rank 0 too, whose failure once left the other ranks
// waiting for chunks for ever.
TEST(MpiSweep, ARankThatCannotStartItsThreadsStopsTheJob) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit in a limited address space";
#endif
    struct row {
        int rank;
        std::vector<std::string> command;
        std::string output;
    };
    // Rank 2's failure fails the job even when the others have run every
    // case by the time it is told.
    const row rows[] = {
        {0, {"sweep", "--vary", "282=0.2:0.7:40", "--columns", "49", "--output", "sweep.csv"}, "sweep.csv"},
        {2, {"sweep", "--vary", "282=0.2:0.7:400", "--columns", "49", "--output", "sweep.csv"}, "sweep.csv"},
        {2, {"sweep", "--vary", "282=0.2:0.7:4", "--columns", "49", "--output", "sweep.csv"}, "sweep.csv"},
        {0, {"sensitivity", "--sample", "97=uniform(1,2)", "--samples", "8", "--measure", "peak:49",
             "--output", "indices.csv"}, "indices.csv"},
    };
    const job_folder dir;
    const std::string earlier = "case,282\n0,1\n";
    for (const row &r : rows) {
        write_file(dir / r.output, earlier);
        const auto before = files_in(dir.path);
        const auto many = simrun_mpi(joined(r.command, {"--threads", "32", "--scenario", "short.toml"}), dir, -1, "",
                                     "3", r.rank);
        const std::string place = "simrun-mpi: error: rank " + std::to_string(r.rank) + " on host " + host_name() +
                                  ": cannot start thread ";
        EXPECT_EQ(many.status, 1) << r.command[0] << " " << r.rank << ": " << many.err;
        EXPECT_TRUE(has(many.err, place)) << place << "\n" << many.err;
        EXPECT_EQ(read_file(dir / r.output), earlier);
        EXPECT_EQ(files_in(dir.path), before);
    }
}

// The ranks beside rank 0, when the launcher ends the job (SIGTERM to every
// rank), end only once rank 0 has: Open MPI's launcher sends SIGKILL as soon
// as one of the processes it started has ended, which once cut rank 0 short
// before it had removed its temporary file and said which ranks ran where
// (cluster.killed, under load). Rank 0 is held stopped here while every rank
// gets SIGTERM, as a rank that the machine's load keeps from running its
// handler: the others are still there half a second later, and once rank 0
// runs on it removes its file and says so, and the job ends.
TEST(MpiSweep, TheRanksBesideRank0EndAfterItWhenTheJobIsEnded) {
    const job_folder dir;
    const std::string earlier = "case,282\n0,1\n";
    write_file(dir / "sweep.csv", earlier);
    write_file(dir / "end.sh",
               "# end.sh MPIRUN ARG...: the job, its rank 0 stopped while every rank gets SIGTERM\n"
               "\"$@\" &\n"
               "job=$!\n"
               "waited=0\n"
               "until ls sweep.csv.partial-* > /dev/null 2>&1; do\n"
               "  sleep 0.05; waited=$((waited + 1))\n"
               "  if [ \"$waited\" -ge 1200 ] || ! kill -0 \"$job\" 2>/dev/null; then\n"
               "    echo \"the sweep did not start\"; kill -9 \"$job\"; exit 3\n"
               "  fi\n"
               "done\n"
               "rank0=$(ls sweep.csv.partial-* | sed 's/.*partial-//')\n"
               // A process's state and parent, after its name's closing parenthesis.
               "state() { sed 's/^.*) //' \"/proc/$1/stat\" 2>/dev/null | cut -d' ' -f\"$2\"; }\n"
               "others=\"\"\n"
               "for stat in /proc/[0-9]*/stat; do\n"
               "  pid=${stat#/proc/}; pid=${pid%/stat}\n"
               "  [ \"$(state \"$pid\" 2)\" = \"$job\" ] && [ \"$pid\" != \"$rank0\" ] && others=\"$others $pid\"\n"
               "done\n"
               "kill -STOP \"$rank0\"\n"
               "kill -TERM \"$rank0\" $others\n"
               "sleep 0.5\n"
               "alive=0 all=0\n"
               "for pid in $others; do\n"
               "  all=$((all + 1))\n"
               "  s=$(state \"$pid\" 1); [ -n \"$s\" ] && [ \"$s\" != Z ] && alive=$((alive + 1))\n"
               "done\n"
               "echo \"ranks beside rank 0 still running: $alive of $all\"\n"
               "kill -CONT \"$rank0\"\n"
               "waited=0\n"
               "while kill -0 \"$job\" 2>/dev/null && [ \"$(state \"$job\" 1)\" != Z ]; do\n"
               "  sleep 0.1; waited=$((waited + 1))\n"
               "  if [ \"$waited\" -ge 600 ]; then\n"
               "    echo \"the job did not end\"; kill -9 \"$job\" $others \"$rank0\"; exit 3\n"
               "  fi\n"
               "done\n"
               "wait \"$job\"\n"
               "echo \"the job ended\"\n");
    const auto before = files_in(dir.path);
    const auto r = run_program({"env", "SIMRUN_MPI_TEST_BAD_RANK=-1", "SIMRUN_MPI_TEST_SHORT_RANK=-1", "sh",
                                (dir / "end.sh").string(), MPIEXEC_PATH, "--oversubscribe", "-np", "4", "--mca",
                                "btl", "self,vader", "--mca", "pml", "ob1", (dir / "rank.sh").string(), "sweep",
                                "--vary", "282=0.2:0.7:300000", "--columns", "49", "--threads", "1", "--scenario",
                                "short.toml", "--output", "sweep.csv"},
                               dir.path);
    EXPECT_TRUE(has(r.out, "ranks beside rank 0 still running: 3 of 3")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "the job ended")) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "simrun-mpi: interrupted (ranks 0-3 on host " + host_name() + ")")) << r.err;
    EXPECT_EQ(read_file(dir / "sweep.csv"), earlier);
    EXPECT_EQ(files_in(dir.path), before);
}

// A rank killed by a signal: the launcher names it and ends the others;
// rank 0 removes its temporary file on the way.
TEST(MpiSweep, ARankThatCrashesLeavesNoPartialTable) {
    const job_folder dir;
    const std::string earlier = "case,282\n0,1\n";
    write_file(dir / "sweep.csv", earlier);
    const auto before = files_in(dir.path);
    const auto many = simrun_mpi({"sweep", "--vary", "282=0.2:0.7:400", "--columns", "49", "--threads", "2",
                                  "--chunk", "4", "--output", "sweep.csv"},
                                 dir, 1, CRASHING_MODEL_PATH);
    EXPECT_NE(many.status, 0) << many.err;
    EXPECT_TRUE(has(many.err, "rank 1")) << many.err;
    EXPECT_TRUE(has(many.err, host_name())) << many.err;
    EXPECT_TRUE(has(many.err, "exited on signal")) << many.err;
    EXPECT_EQ(read_file(dir / "sweep.csv"), earlier);
    EXPECT_EQ(files_in(dir.path), before);
}

TEST(MpiSweep, InfoAndVersionCheckThatEveryRankLoadsTheSameLibrary) {
    const job_folder dir;
    const auto info = simrun_mpi({"info"}, dir);
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(has(info.out, "4 ranks load the same library")) << info.out;
    for (const char *rank : {"\n0 ", "\n1 ", "\n2 ", "\n3 "}) EXPECT_TRUE(has(info.out, rank)) << info.out;
    EXPECT_TRUE(has(info.out, library_path().string())) << info.out;
    EXPECT_TRUE(has(info.out, SIM_DESCRIPTION)) << info.out;
    const auto version = simrun_mpi({"--version"}, dir);
    ASSERT_EQ(version.status, 0) << version.err;
    // The host's version, then the library's, as simrun --version gives them.
    EXPECT_TRUE(version.out.starts_with(std::string("simrun-mpi ") + simhost::host_version() + "\nlibrary ")) << version.out;
    EXPECT_TRUE(has(version.out, "interface version 62051")) << version.out;
    EXPECT_TRUE(has(version.out, "on all 4 ranks")) << version.out;

    const auto bad = simrun_mpi({"info"}, dir, 3, fixture_path("refusing.so").string());
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(has(bad.err, "rank 3 on host " + host_name())) << bad.err;
    EXPECT_TRUE(has(bad.err, "every rank must load the same library")) << bad.err;
    EXPECT_EQ(bad.out, "");
}
