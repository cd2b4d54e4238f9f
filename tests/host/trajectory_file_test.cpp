// A sweep's trajectories in the file its name chooses: the CSV and netCDF
// sinks take the cases in any grouping and give the same bytes, refuse what
// is out of order or missing, and simrun refuses targets a netCDF file
// cannot be written to before anything runs. (The netCDF file's contents
// against the CSV, through xarray: python/tests/test_trajectory_file.py.)
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <tuple>

#include "system/errors.hpp"
#include "support.hpp"
#include "studies/sweep.hpp"
#include "files/trajectory_file.hpp"

using namespace hosttest;
namespace fs = std::filesystem;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(TrajectoryFile, TheNameChoosesTheFormat) {
    using simhost::trajectory_format;
    const std::pair<const char *, trajectory_format> rows[] = {
        {"t.nc", trajectory_format::netcdf},        {"t.NC", trajectory_format::netcdf},
        {"dir.x/t.nc4", trajectory_format::netcdf}, {"t.h5", trajectory_format::netcdf},
        {"t.HDF5", trajectory_format::netcdf},      {"t.csv", trajectory_format::csv},
        {"t", trajectory_format::csv},              {"-", trajectory_format::csv},
        {"t.nc.csv", trajectory_format::csv},       {"nc", trajectory_format::csv},
    };
    for (const auto &[name, format] : rows) EXPECT_EQ(simhost::trajectory_format_of(name), format) << name;
}

struct sweep_data {
    simhost::scenario base = scenario_with("[run]\nstop = 30\nevery = 2\n");
    simhost::sweep_plan plan = simhost::plan_from_ranges({"282[3]=0.2:0.6:7", "97=1,1.5"});
    std::vector<simhost::column> columns = simhost::expand_columns(base, {49, 33});
    std::vector<double> values;  // every case's trajectories, case after case
    size_t width = 0;            // values per case

    sweep_data() {
        simhost::sweep_settings settings;
        settings.columns = columns;
        settings.threads = 2;
        values = simhost::sweep_trajectories(library(), base, plan, settings);
        width = simhost::output_rows(base.run) * columns.size();
    }
    // The file `name` written with the cases added in pieces of `pieces`
    // cases (repeated to the end), each with `padding` values after each
    // case; netCDF chunks of 3 cases, so that pieces end inside chunks.
    // `as_text`: as the text that the format's case_text makes of each case
    // (as a sweep's threads make it), where the format has one.
    std::string written(const fs::path &name, const std::vector<size_t> &pieces, size_t padding = 0,
                        bool as_text = false) const {
        const size_t stride = width + padding;
        std::vector<double> spaced(plan.cases.size() * stride, -1.0);
        for (size_t c = 0; c < plan.cases.size(); ++c)
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(c * width), width,
                        spaced.begin() + static_cast<std::ptrdiff_t>(c * stride));
        auto sink = simhost::open_trajectory_file(name, {base, plan.parameters, plan.cases, columns, nullptr, 3});
        for (size_t first = 0, k = 0; first < plan.cases.size(); ++k) {
            const size_t count = std::min(pieces[k % pieces.size()], plan.cases.size() - first);
            if (const auto text = sink->case_text(); as_text && text) {
                std::vector<std::string> texts(2 * count, "not written");  // every other one
                for (size_t c = 0; c < count; ++c) {
                    texts[2 * c].clear();
                    text(first + c, spaced.data() + (first + c) * stride, texts[2 * c]);
                }
                sink->add_texts(first, count, texts.data(), 2);
            } else {
                sink->add(first, count, spaced.data() + first * stride, stride);
            }
            first += count;
        }
        sink->commit();
        return read_file(name);
    }
};

TEST(TrajectoryFile, TheSameBytesHoweverTheCasesArriveInEitherFormat) {
    const sweep_data data;
    const temp_folder dir;
    std::vector<std::string> files;  // what the folder holds: the files written, no temporary
    for (const char *name : {"t.csv", "t.nc"}) {
        if (simhost::trajectory_format_of(name) == simhost::trajectory_format::netcdf && !simhost::netcdf_available())
            continue;
        SCOPED_TRACE(name);
        files.push_back(name);
        const std::string whole = data.written(dir / name, {14});
        EXPECT_EQ(data.written(dir / name, {1}), whole);
        EXPECT_EQ(data.written(dir / name, {3, 1, 5}, 7), whole);
        EXPECT_EQ(data.written(dir / name, {13, 1}), whole);
        EXPECT_EQ(data.written(dir / name, {2, 1, 4}, 3, true), whole);
        EXPECT_EQ(files_in(dir.path), files);
    }
    // The CSV is the long table: a row per case and time.
    const csv_table csv = parse_csv(read_file(dir / "t.csv"));
    const size_t rows = simhost::output_rows(data.base.run);
    ASSERT_EQ(csv.rows.size(), data.plan.cases.size() * rows);
    EXPECT_EQ(csv.header[2], data.columns[0].name);
    EXPECT_EQ(csv.rows[3 * rows + 1][0], 3.0);
    EXPECT_EQ(csv.rows[3 * rows + 1][1], simhost::output_times(data.base.run)[1]);
    EXPECT_EQ(csv.rows[3 * rows + 1][2 + 9], data.values[3 * data.width + data.columns.size() + 9]);
    if (simhost::netcdf_available()) EXPECT_EQ(read_file(dir / "t.nc").substr(0, 8), "\x89HDF\r\n\x1a\n");
}

TEST(TrajectoryFile, CasesOutOfOrderOrMissingAreRefusedAndLeaveNoFile) {
    const sweep_data data;
    const temp_folder dir;
    for (const char *name : {"t.csv", "t.nc"}) {
        if (simhost::trajectory_format_of(name) == simhost::trajectory_format::netcdf && !simhost::netcdf_available())
            continue;
        SCOPED_TRACE(name);
        {
            auto sink = simhost::open_trajectory_file(dir / name, {data.base, data.plan.parameters, data.plan.cases, data.columns});
            EXPECT_THROW(sink->add(1, 2, data.values.data(), data.width), simhost::host_error);    // skips case 0
            EXPECT_THROW(sink->add(0, 1, data.values.data(), data.width - 1), simhost::host_error);  // short
            sink->add(0, 13, data.values.data(), data.width);
            EXPECT_THROW(sink->add(13, 2, data.values.data(), data.width), simhost::host_error);  // past the end
            EXPECT_THROW(sink->commit(), simhost::host_error);  // case 13 missing
        }
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{});
    }
}

// simrun sweep --trajectories FILE.nc: the same bytes on any number of
// threads; an earlier file stays when the sweep fails.
TEST(TrajectoryFile, SimrunWritesTheSameNetcdfBytesOnAnyNumberOfThreads) {
    if (!simhost::netcdf_available()) GTEST_SKIP() << "this build has no netCDF";
    const temp_folder dir;
    auto sweep_of = [&](const std::string &second_range, const std::string &stop, const std::string &every,
                        const std::string &threads, const std::string &file) {
        return simrun({"sweep", "--vary", "282=0.2:0.6:40", "--vary", second_range, "--columns", "49,65", "--stop",
                       stop, "--every", every, "--threads", threads, "--trajectories", file, "--output",
                       file + ".table"},
                      dir.path);
    };
    auto sweep = [&](const std::string &threads, const std::string &file) {
        return sweep_of("97[1]=1,1.5", "50", "3", threads, file);
    };
    // Short cases, and cases of hundreds of KiB each (two years at every
    // step), which run in the memory of earlier ones.
    for (const auto &[second_range, stop, every] :
         {std::tuple{"97[1]=1,1.5", "50", "3"}, std::tuple{"97[1]=1.5", "730", "1"}}) {
        SCOPED_TRACE(stop);
        for (const auto &[threads, file] : {std::pair{"1", "one.nc"}, {"6", "six.nc"}, {"3", "three.H5"}}) {
            const auto r = sweep_of(second_range, stop, every, threads, file);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(has(r.err, std::string("wrote the trajectories to ") + file)) << r.err;
        }
        const std::string one = read_file(dir / "one.nc");
        EXPECT_EQ(one.substr(0, 8), "\x89HDF\r\n\x1a\n");
        EXPECT_TRUE(read_file(dir / "six.nc") == one);
        EXPECT_TRUE(read_file(dir / "three.H5") == one);
    }
    ASSERT_EQ(sweep("1", "one.nc").status, 0);
    const std::string one = read_file(dir / "one.nc");

    // An earlier file with a second name is rewritten in place: both names
    // see the new file.
    write_file(dir / "earlier.nc", "earlier");
    fs::create_hard_link(dir / "earlier.nc", dir / "other-name.nc");
    ASSERT_EQ(sweep("2", "earlier.nc").status, 0);
    EXPECT_EQ(read_file(dir / "other-name.nc"), one);
    EXPECT_EQ(read_file(dir / "earlier.nc"), one);

    // A sweep whose runs fail leaves the earlier file and nothing else.
    const std::vector<std::string> before = files_in(dir.path);
    const auto failed = simrun({"sweep", "--vary", "282=0.2:0.6:40", "--columns", "49", "--trajectories", "one.nc",
                                "--output", "failed.csv", "--library", fixture_path("refusing.so").string()},
                               dir.path);
    EXPECT_NE(failed.status, 0);
    EXPECT_EQ(read_file(dir / "one.nc"), one);
    EXPECT_EQ(files_in(dir.path), before);
}

TEST(TrajectoryFile, TargetsThatANetcdfFileCannotBeWrittenToAreRefusedBeforeAnythingRuns) {
    const temp_folder dir;
    ASSERT_EQ(mkfifo((dir / "pipe.nc").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.nc");
    const std::vector<std::string> sweep{"sweep", "--vary", "282=0.2,0.3", "--output", "out.csv", "--trajectories"};
    struct row {
        std::string target;
        std::string message;
    };
    std::vector<row> rows;
    if (simhost::netcdf_available()) {
        rows = {{"pipe.nc", "--trajectories pipe.nc: it is a FIFO, and a netCDF file is written by seeking in it"},
                {"folder.nc", "cannot write folder.nc (--trajectories): it is a folder"},
                {"missing/t.nc", "its folder missing does not exist"}};
    } else {
        rows = {{"t.nc", "this build of simrun has no netCDF library"}};
    }
    for (const row &r : rows) {
        std::vector<std::string> args = sweep;
        args.push_back(r.target);
        const program_result result = simrun(args, dir.path);
        EXPECT_EQ(result.status, 2) << r.target;
        EXPECT_TRUE(has(result.err, r.message)) << result.err;
        EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"folder.nc", "pipe.nc"})) << r.target;
    }
    if (!simhost::netcdf_available()) return;
    // A file written by name is never standard output ("-" names CSV).
    try {
        simhost::output_file out("-", simhost::output_file::by_name{"a netCDF file"});
        ADD_FAILURE() << "standard output taken for a netCDF file";
    } catch (const simhost::host_error &e) {
        EXPECT_TRUE(has(e.what(), "it is standard output, and a netCDF file is written by seeking in it")) << e.what();
    }
}

}  // namespace
