// What simhost offers front ends beyond the command line (the Python
// package, and later others): a run's rows in memory, a sweep in chunks with
// its table, trajectories, inputs, series and settings given as values, and
// file text read in one place and laid over in another.
#include <gtest/gtest.h>

#include <bit>
#include <sstream>

#include "system/errors.hpp"
#include "files/outputs.hpp"
#include "support.hpp"
#include "studies/sweep.hpp"

using namespace simhost;
using hosttest::library;
using hosttest::scenario_with;

namespace {

// The bits are compared because == takes 0 and -0 for equal and a NaN for different from itself.
void expect_same_bits(double a, double b, const std::string &where) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b)) << where;
}

// Gives the text that a run writes as CSV. The observer must be added before execute, and finish
// must come before the text is taken.
std::string csv_of(const scenario &s, const std::vector<column> &columns) {
    std::ostringstream out;
    model_run run(library(), s);
    csv_writer csv(out, columns, s.run.every, run.grid().steps);
    run.add_observer(csv);
    run.execute();
    csv.finish();
    return out.str();
}

// A newline at the end of the text does not add an empty last line, so the size is the number of
// lines written.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RecordRun, HoldsTheRowsOfTheCsvOutput) {
    // The first run has 120 steps of 0.25, which 7 does not divide, so its end falls between two
    // strides. The second writes at each step and uses the other method.
    for (const char *toml : {"[run]\nstop = 30\nevery = 7\n", "[run]\nstop = 10\nmethod = \"rk4\"\n"}) {
        const scenario s = scenario_with(toml);
        const std::vector<column> columns = expand_columns(s, {49, 137, 508});
        const run_table table = record_run(library(), s, columns);
        const hosttest::csv_table csv = hosttest::parse_csv(csv_of(s, columns));
        // The sizes are asserted, not just expected, because the loops below index both tables by
        // them.
        ASSERT_EQ(table.time.size(), csv.rows.size()) << toml;
        ASSERT_EQ(table.values.size(), csv.rows.size() * columns.size());
        for (size_t r = 0; r < csv.rows.size(); ++r) {
            expect_same_bits(table.time[r], csv.rows[r][0], "time of row " + std::to_string(r));
            // The values lie row after row: with 24 columns, column 2 of row 1 is at 26. The CSV
            // has the time in front, hence c + 1.
            for (size_t c = 0; c < columns.size(); ++c)
                expect_same_bits(table.values[r * columns.size() + c], csv.rows[r][c + 1],
                                 std::string(toml) + " row " + std::to_string(r) + " " + columns[c].name);
        }
    }
}

TEST(RecordRun, RefusesATableTooLargeToHoldBeforeItRuns) {
    // At dt 0.25 this makes 4e8 steps, and with 88 columns of 8 bytes about 2.8e11 bytes. The
    // refusal has to come from the sizes alone, since running it first would take far too long.
    const scenario s = scenario_with("[run]\nstop = 1e8\n");
    try {
        record_run(library(), s, expand_columns(s, default_csv_blocks()));
        FAIL() << "a run of 4e8 rows by 88 columns was held in memory";
    } catch (const input_error &e) {
        EXPECT_NE(std::string(e.what()).find("too large to hold in memory"), std::string::npos) << e.what();
    }
}

TEST(SweepParts, AChunkGivesTheRowsOfTheWholeSweep) {
    const scenario base = scenario_with("[run]\nstop = 40\n");
    // Seven values of 282 by two of 97[1] make 14 cases, so a chunk from 5 to 9 has cases before
    // and after it.
    const sweep_plan whole = plan_from_ranges({"282=0.1:0.9:7", "97[1]=1,2"});
    sweep_settings settings;
    settings.columns = expand_columns(base, {33, 525});
    settings.threads = 3;
    std::ostringstream all;
    run_sweep(library(), base, whole, settings, all);

    // Cases 5 to 9 as a plan of their own, numbered from 5.
    sweep_plan chunk{whole.parameters, {whole.cases.begin() + 5, whole.cases.begin() + 10}};
    // The chunk runs on two threads where the whole sweep had three; the rows must not depend on
    // that.
    settings.threads = 2;
    std::ostringstream part;
    write_sweep_table(part, chunk, settings.columns, sweep_summaries(library(), base, chunk, settings), 5);
    const std::vector<std::string> all_lines = lines_of(all.str()), part_lines = lines_of(part.str());
    ASSERT_EQ(part_lines.size(), 6u);
    EXPECT_EQ(part_lines[0], all_lines[0]);  // the header
    for (size_t i = 1; i < part_lines.size(); ++i) EXPECT_EQ(part_lines[i], all_lines[5 + i]) << "case " << 4 + i;
}

TEST(SweepParts, TrajectoriesAreTheRowsOfEachCasesRun) {
    const scenario base = scenario_with("[run]\nstop = 12\nevery = 5\n");
    const sweep_plan plan = plan_from_table({"282", "113[2]"}, {{0.3, 1.0}, {0.5, 2.0}, {0.7, 0.5}}, "cases");
    sweep_settings settings;
    settings.columns = expand_columns(base, {49, 339});
    settings.threads = 2;
    const std::vector<double> all = sweep_trajectories(library(), base, plan, settings);
    // Where the current case's values begin. The cases follow one another without separators, so
    // `at` grows by the size of each run and must end at the total size.
    size_t at = 0;
    for (size_t i = 0; i < plan.cases.size(); ++i) {
        const run_table run = record_run(library(), case_scenario(base, plan, i), settings.columns);
        ASSERT_LE(at + run.values.size(), all.size());
        for (size_t k = 0; k < run.values.size(); ++k)
            expect_same_bits(all[at + k], run.values[k], "case " + std::to_string(i) + " value " + std::to_string(k));
        at += run.values.size();
    }
    EXPECT_EQ(at, all.size());
}

// Cases that vary the pulse time warn each of their own; cases that vary
// other inputs warn what the base's run does.
TEST(SweepParts, TheWarningsOfAllCasesEachOnce) {
    struct row {
        std::string toml;
        std::vector<std::string> names;
        std::vector<std::vector<double>> cases;
        std::vector<std::string> told;  // a part of each warning, in order
    };
    // In the first row 10.1 is off the 0.25 grid and told once for two cases, 500 lies after the
    // stop at 365, and 20 is fine. In the third, the stop 10.1 belongs to the base, so three cases
    // give one warning; 40 steps of 0.25 end at 10.
    const row rows[] = {
        {"", {"476"}, {{10.1}, {10.1}, {500}, {20}}, {"the pulse time 10.1 ", "the pulse time 500 "}},
        {"", {"282", "476"}, {{0.2, 20}, {0.3, 10.1}}, {"the pulse time 10.1 "}},
        {"[run]\nstop = 10.1\n", {"282"}, {{0.2}, {0.3}, {0.4}}, {"the run ends at 10,"}},
        {"", {"282"}, {{0.2}, {0.3}}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.toml + " " + r.names.back());
        const scenario base = scenario_with(r.toml);
        const sweep_plan plan = plan_from_table(r.names, r.cases, "cases");
        const std::vector<std::string> told = sweep_warnings(base, plan);
        ASSERT_EQ(told.size(), r.told.size());
        for (size_t i = 0; i < told.size(); ++i) EXPECT_NE(told[i].find(r.told[i]), std::string::npos) << told[i];
        // With 1 as the last argument a single warning comes back, even for the row that has two.
        if (!told.empty()) EXPECT_EQ(sweep_warnings(base, plan, 1).size(), 1u);
    }
}

TEST(SetRunNumber, ChecksAsAFileDoesAndNamesTheOrigin) {
    scenario s = scenario_with();
    set_run_number(s, "stop", 5, "stop argument");
    set_run_number(s, "dt", 0.5, "dt argument");
    EXPECT_EQ(s.run.stop, 5.0);
    EXPECT_EQ(s.run.dt, 0.5);
    EXPECT_EQ(s.stop_origin, "stop argument");
    // The division gives an infinity, refused as a start. "every" is refused although 2 would do
    // in a scenario file: this function does not take that key.
    const std::pair<const char *, double> refused[] = {{"dt", 0.0}, {"dt", -1.0}, {"start", 1.0 / 0.0}, {"every", 2.0}};
    for (const auto &[key, value] : refused) {
        const scenario before = s;
        EXPECT_THROW(set_run_number(s, key, value, "here"), input_error) << key << " " << value;
        EXPECT_EQ(s.run.dt, before.run.dt);
        EXPECT_EQ(s.run.start, before.run.start);
    }
    // A start of 6 is accepted while the stop is still 5. The two are compared in check_scenario,
    // so they can be set in either order, and the error names the origin kept with the stop.
    set_run_number(s, "start", 6, "start argument");
    try {
        check_scenario(s);
        FAIL() << "a stop before the start was accepted";
    } catch (const input_error &e) {
        EXPECT_EQ(std::string(e.what()), "stop argument: [run] stop = 5 lies before start = 6");
    }
}

TEST(PlanFromTable, NamesTheBadColumn) {
    // The plans have no cases at all, so the refusal comes from the column names alone.
    const std::pair<std::vector<std::string>, std::string> refused[] = {
        {{"282", "282[3]"}, "cases 282[3]: input 282[3] is varied twice (also as 282)"},
        {{"290"}, "cases 290: slot 290 is the initial time"},
        {{"97", "x"}, "cases x: 'x' is not a slot number"},
    };
    for (const auto &[names, message] : refused) {
        try {
            plan_from_table(names, {}, "cases");
            FAIL() << message;
        } catch (const input_error &e) {
            // rfind from position 0 tests that the message starts with this text; more may follow.
            EXPECT_EQ(std::string(e.what()).rfind(message, 0), 0u) << e.what();
        }
    }
    EXPECT_THROW(plan_from_table({"282", "97"}, {{1, 2}, {3}}, "cases"), input_error);
}

TEST(ScenarioFiles, TextReadHereIsLaidOverAsTheFileItself) {
    const hosttest::temp_folder dir;
    hosttest::write_file(dir / "a.toml", "[run]\nstop = 7\n[inputs]\n97 = 2\n");
    scenario from_file = default_scenario(), from_text = default_scenario();
    overlay_file(from_file, dir / "a.toml");
    // The path is passed along with the text because the title and the origins in messages are
    // taken from it, not from the contents.
    overlay_file_text(from_text, read_scenario_file(dir / "a.toml"), dir / "a.toml");
    EXPECT_EQ(from_text.title, "a.toml");
    EXPECT_EQ(from_text.title, from_file.title);
    EXPECT_EQ(from_text.inputs, from_file.inputs);
    EXPECT_EQ(from_text.stop_origin, from_file.stop_origin);
    EXPECT_THROW(read_scenario_file(dir / "missing.toml"), input_error);
}

}  // namespace
