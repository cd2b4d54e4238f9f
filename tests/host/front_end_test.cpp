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

void expect_same_bits(double a, double b, const std::string &where) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a), std::bit_cast<uint64_t>(b)) << where;
}

std::string csv_of(const scenario &s, const std::vector<column> &columns) {
    std::ostringstream out;
    model_run run(library(), s);
    csv_writer csv(out, columns, s.run.every, run.grid().steps);
    run.add_observer(csv);
    run.execute();
    csv.finish();
    return out.str();
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(RecordRun, HoldsTheRowsOfTheCsvOutput) {
    for (const char *toml : {"[run]\nstop = 30\nevery = 7\n", "[run]\nstop = 10\nmethod = \"rk4\"\n"}) {
        const scenario s = scenario_with(toml);
        const std::vector<column> columns = expand_columns(s, {49, 137, 508});
        const run_table table = record_run(library(), s, columns);
        const hosttest::csv_table csv = hosttest::parse_csv(csv_of(s, columns));
        ASSERT_EQ(table.time.size(), csv.rows.size()) << toml;
        ASSERT_EQ(table.values.size(), csv.rows.size() * columns.size());
        for (size_t r = 0; r < csv.rows.size(); ++r) {
            expect_same_bits(table.time[r], csv.rows[r][0], "time of row " + std::to_string(r));
            for (size_t c = 0; c < columns.size(); ++c)
                expect_same_bits(table.values[r * columns.size() + c], csv.rows[r][c + 1],
                                 std::string(toml) + " row " + std::to_string(r) + " " + columns[c].name);
        }
    }
}

TEST(RecordRun, RefusesATableTooLargeToHoldBeforeItRuns) {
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
    const sweep_plan whole = plan_from_ranges({"282=0.1:0.9:7", "97[1]=1,2"});
    sweep_settings settings;
    settings.columns = expand_columns(base, {33, 525});
    settings.threads = 3;
    std::ostringstream all;
    run_sweep(library(), base, whole, settings, all);

    // Cases 5 to 9 as a plan of their own, numbered from 5.
    sweep_plan chunk{whole.parameters, {whole.cases.begin() + 5, whole.cases.begin() + 10}};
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

TEST(SweepParts, TheWarningsOfAllCasesEachOnce) {
    const scenario base = scenario_with();
    const sweep_plan plan = plan_from_table({"476"}, {{10.1}, {10.1}, {500}, {20}}, "cases");
    const std::vector<std::string> told = sweep_warnings(base, plan);
    ASSERT_EQ(told.size(), 2u);
    EXPECT_NE(told[0].find("the pulse time 10.1 "), std::string::npos) << told[0];
    EXPECT_NE(told[1].find("the pulse time 500 "), std::string::npos) << told[1];
    EXPECT_EQ(sweep_warnings(base, plan, 1).size(), 1u);
}

// What is given, and what the message must start with (empty: accepted).
struct given_input {
    std::string name;
    std::vector<double> values;
    std::string message;
};

TEST(ApplyInput, OneValueOrOnePerElementWithTheRulesOfAFile) {
    const given_input cases[] = {
        {"282", {0.5}, ""},
        {"282[3]", {0.25}, ""},
        {"113", {1, 2, 3, 4, 5, 6, 7, 8}, ""},
        {"508", {0.125}, ""},
        {"282", {0.1, 0.2}, "x: input 282 takes one number for all eight elements or one for each of 8, not 2"},
        {"282[1]", {0.1, 0.2}, "x: input 282[1] takes one number, not 2 values"},
        {"508", {1, 2, 3, 4, 5, 6, 7, 8}, "x: input 508 takes one number, not 8 values"},
        {"49", {1}, "x: slot 49 is a level block, not an input"},
        {"282[8]", {1}, "x: block 282 has no element 8"},
        {"", {1}, "x: '' is not a slot number"},
    };
    for (const given_input &c : cases) {
        scenario s = scenario_with();
        const scenario before = s;
        try {
            apply_input(s, c.name, c.values, "x");
            EXPECT_EQ(c.message, "") << c.name << " was accepted";
            if (c.values.size() == 1 && c.name.find('[') == std::string::npos) {
                const int slot = std::stoi(c.name);
                EXPECT_EQ(s.inputs[static_cast<size_t>(slot)], c.values[0]) << c.name;
            } else if (c.values.size() == 8) {
                for (int e = 0; e < 8; ++e) EXPECT_EQ(s.inputs[static_cast<size_t>(113 + e)], c.values[static_cast<size_t>(e)]);
            } else {
                EXPECT_EQ(s.inputs[285], c.values[0]);
                EXPECT_EQ(s.inputs[284], before.inputs[284]);
            }
        } catch (const input_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
            EXPECT_NE(c.message, "") << e.what();
            EXPECT_EQ(s.inputs, before.inputs) << c.name;
        }
    }
}

TEST(ApplyInputSeries, GivesTheSeriesThatAScenarioFileGives) {
    const scenario from_file = scenario_with(
        "[inputs]\n282 = { time = [0, 60], value = [0.4, 0.2] }\n"
        "97 = { time = [0, 100], value = [1.5, 1.0], interpolation = \"linear\" }\n"
        "113 = { time = [0, 30], value = [[1,1,1,1,1,1,1,1], [2,2,2,2,1,1,1,1]] }\n"
        "\"242[3]\" = { time = [50], value = [6e-4] }\n");
    scenario given = scenario_with();
    apply_input_series(given, "282", {0, 60}, {{0.4}, {0.2}}, "step", "x");
    apply_input_series(given, "97", {0, 100}, {{1.5}, {1.0}}, "linear", "x");
    apply_input_series(given, "113", {0, 30}, {{1, 1, 1, 1, 1, 1, 1, 1}, {2, 2, 2, 2, 1, 1, 1, 1}}, "step", "x");
    apply_input_series(given, "242[3]", {50}, {{6e-4}}, "step", "x");
    EXPECT_EQ(given.series, from_file.series);
    EXPECT_EQ(given.inputs, from_file.inputs);
    // A constant given later replaces the series, as --set does.
    apply_input(given, "282", {0.3}, "x");
    EXPECT_EQ(given.series.count(282), 0u);
}

TEST(ApplyInputSeries, RefusesWhatASeriesCannotBeAndChangesNothing) {
    struct refused {
        std::string name;
        std::vector<double> times;
        std::vector<std::vector<double>> values;
        std::string mode;
        std::string message;
    };
    const refused cases[] = {
        {"282", {5, 0}, {{1}, {2}}, "step", "x: the times do not increase: time[1] = 0 after time[0] = 5"},
        {"282", {0, 1}, {{1}}, "step", "x: the series has 2 times but 1 value"},
        {"282", {}, {}, "step", "x: the series has no points"},
        {"508", {0}, {{1, 2, 3, 4, 5, 6, 7, 8}}, "step", "x: value[0] takes one number, not 8 values"},
        {"282", {0}, {{1, 2}}, "step", "x: value[0] takes one number for all eight elements or one for each of 8"},
        {"282", {0}, {{1}}, "cubic", "x: the interpolation 'cubic' is not known"},
        {"49", {0}, {{1}}, "step", "x: slot 49 is a level block, not an input"},
    };
    for (const refused &c : cases) {
        scenario s = scenario_with();
        const scenario before = s;
        try {
            apply_input_series(s, c.name, c.times, c.values, c.mode, "x");
            ADD_FAILURE() << c.message << ": accepted";
        } catch (const input_error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(s.series, before.series) << c.message;
        EXPECT_EQ(s.inputs, before.inputs) << c.message;
    }
}

TEST(SetRunNumber, ChecksAsAFileDoesAndNamesTheOrigin) {
    scenario s = scenario_with();
    set_run_number(s, "stop", 5, "stop argument");
    set_run_number(s, "dt", 0.5, "dt argument");
    EXPECT_EQ(s.run.stop, 5.0);
    EXPECT_EQ(s.run.dt, 0.5);
    EXPECT_EQ(s.stop_origin, "stop argument");
    const std::pair<const char *, double> refused[] = {{"dt", 0.0}, {"dt", -1.0}, {"start", 1.0 / 0.0}, {"every", 2.0}};
    for (const auto &[key, value] : refused) {
        const scenario before = s;
        EXPECT_THROW(set_run_number(s, key, value, "here"), input_error) << key << " " << value;
        EXPECT_EQ(s.run.dt, before.run.dt);
        EXPECT_EQ(s.run.start, before.run.start);
    }
    set_run_number(s, "start", 6, "start argument");
    try {
        check_scenario(s);
        FAIL() << "a stop before the start was accepted";
    } catch (const input_error &e) {
        EXPECT_EQ(std::string(e.what()), "stop argument: [run] stop = 5 lies before start = 6");
    }
}

TEST(PlanFromTable, NamesTheBadColumn) {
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
    overlay_file_text(from_text, read_scenario_file(dir / "a.toml"), dir / "a.toml");
    EXPECT_EQ(from_text.title, "a.toml");
    EXPECT_EQ(from_text.title, from_file.title);
    EXPECT_EQ(from_text.inputs, from_file.inputs);
    EXPECT_EQ(from_text.stop_origin, from_file.stop_origin);
    EXPECT_THROW(read_scenario_file(dir / "missing.toml"), input_error);
}

}  // namespace
