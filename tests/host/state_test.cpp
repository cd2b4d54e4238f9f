// Saving and resuming a run: a run saved at day 180 and resumed to day 365
// gives the rows of the run that went through, bit for bit, with Euler and
// RK4; overrides given with the resume apply from the resumed time; every
// number of a state reads back as the same double; damaged, foreign and
// inconsistent state files are refused with their line, and nothing runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "system/errors.hpp"
#include "run/state.hpp"
#include "support.hpp"

using namespace hosttest;

namespace {

// Substring search, so a test can check one piece of a longer text, such as a CSV header or an
// error message, without fixing what surrounds it.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The CSV's lines from the row of time `from` on.
std::vector<std::string> lines_from(const std::string &csv, const std::string &from) {
    // A row matches when its line starts with `from` and a comma; the comma keeps "180" from
    // matching "180.25". If no row matches, the result is empty, so callers check the size before
    // they rely on a comparison.
    std::vector<std::string> out;
    size_t begin = 0;
    bool on = false;
    while (begin < csv.size()) {
        // For a last line without a newline `end` is npos, and `end - begin` is then a huge count
        // that substr cuts to the rest of the text.
        const size_t end = csv.find('\n', begin);
        const std::string line = csv.substr(begin, end - begin);
        // Once on, this stays on: each line after the first match is kept whatever its time. The
        // header, which comes before the rows, is dropped.
        on = on || line.rfind(from + ",", 0) == 0;
        if (on) out.push_back(line);
        // A CSV that ends in a newline leaves `begin` at its size, so the loop stops without
        // adding an empty last line.
        begin = end == std::string::npos ? csv.size() : end + 1;
    }
    return out;
}

// Both series are still changing at day 180, where the tests cut the run: input 282 has its next
// step at day 200, and input 97 is on its way from 1.5 at day 100 to 1.1 at day 250. A resume that
// lost a series, or started it afresh, would give other rows.
const char *policy_scenario =
    "[inputs]\n"
    "282 = { time = [0, 60, 200], value = [0.4, 0.2, 0.3] }\n"
    "97 = { time = [100, 250], value = [1.5, 1.1], interpolation = \"linear\" }\n";

TEST(State, SavedAtDay180AndResumedTheRowsEqualTheRunThatWentThrough) {
    struct row {
        const char *method;
        bool save_at;  // --save-at 180 in a run to 365, or a run that stops at 180
    };
    // Each method is paired with each way of saving, and each pair gets its own folder, so no file
    // of an earlier round can stand in for one that was not written.
    for (const row r : {row{"euler", false}, row{"euler", true}, row{"rk4", false}, row{"rk4", true}}) {
        const temp_folder dir;
        write_file(dir / "policy.toml", policy_scenario);
        // Shared by the uninterrupted run and the run that saves, so that these two differ only in
        // where they stop or save.
        const std::vector<std::string> common{"--scenario", "policy.toml", "--method", r.method, "--every", "3",
                                              "--columns", "81,33,49,25,65,282,97,161"};
        // Copies `common` before adding to it, so the options of one run don't pile up in the
        // next.
        auto with = [&](std::vector<std::string> extra) {
            std::vector<std::string> args = common;
            args.insert(args.end(), extra.begin(), extra.end());
            return simrun(args, dir.path);
        };
        const auto through = with({"--output", "through.csv"});
        ASSERT_EQ(through.status, 0) << through.err;
        // The state is written either in passing, by a run that carries on, or at the end of a run
        // that stops at 180. Both must lead to the same resumed rows.
        const auto first = r.save_at ? with({"--save-state", "day180.toml", "--save-at", "180", "--output", "first.csv"})
                                     : with({"--stop", "180", "--save-state", "day180.toml", "--output", "first.csv"});
        ASSERT_EQ(first.status, 0) << first.err;
        // The resumed run needs nothing but the state: its scenario, method
        // and every come with it.
        const auto resumed = simrun({"--resume", "day180.toml", "--stop", "365", "--columns", "81,33,49,25,65,282,97,161",
                                     "--output", "resumed.csv"},
                                    dir.path);
        ASSERT_EQ(resumed.status, 0) << resumed.err;
        // The row of day 180 itself is included, so the resumed run has to begin with the row of
        // the saved time and not with the one after it.
        const std::vector<std::string> expected = lines_from(read_file(dir / "through.csv"), "180");
        // Without this, two empty lists would compare equal and the test would pass with nothing
        // compared.
        ASSERT_GT(expected.size(), 50u) << r.method;
        EXPECT_EQ(lines_from(read_file(dir / "resumed.csv"), "180"), expected) << r.method << " " << r.save_at;
        // The comparison above starts at day 180 and leaves out the header, so the header of the
        // resumed CSV is checked here.
        EXPECT_TRUE(has(read_file(dir / "resumed.csv"), "time,V81[0]")) << r.method;
    }
}

// A policy branched from a shared history: --set given with the resume
// applies from day 180 on, as a step series at day 180 does in one run.
TEST(State, OverridesGivenWithTheResumeApplyFromTheResumedTime) {
    const temp_folder dir;
    write_file(dir / "base.toml", "[inputs]\n282 = 0.4\n");
    // Holds 0.4 up to day 180 and 0.1 from then on, which is the history and the branch written as
    // one scenario.
    write_file(dir / "step.toml", "[inputs]\n282 = { time = [0, 180], value = [0.4, 0.1] }\n");
    ASSERT_EQ(simrun({"--scenario", "base.toml", "--stop", "180", "--save-state", "history.toml", "--output", "h.csv"},
                     dir.path).status, 0);
    const auto branch = simrun({"--resume", "history.toml", "--set", "282=0.1", "--stop", "300", "--output", "b.csv"}, dir.path);
    ASSERT_EQ(branch.status, 0) << branch.err;
    const auto one_run = simrun({"--scenario", "step.toml", "--stop", "300", "--output", "one.csv"}, dir.path);
    ASSERT_EQ(one_run.status, 0) << one_run.err;
    const auto expected = lines_from(read_file(dir / "one.csv"), "180");
    // Four steps a day over the 120 days from 180 to 300 make 480 steps, plus the row of day 180
    // itself: 481.
    ASSERT_EQ(expected.size(), 481u);
    EXPECT_EQ(lines_from(read_file(dir / "b.csv"), "180"), expected);
    // Without the override the branch is the history's own continuation.
    const auto same = simrun({"--resume", "history.toml", "--stop", "300", "--output", "same.csv"}, dir.path);
    ASSERT_EQ(same.status, 0) << same.err;
    // Shows that the override changes the rows at all. If input 282 had no effect on the output,
    // the equality above would hold even for an ignored --set.
    EXPECT_NE(lines_from(read_file(dir / "same.csv"), "180"), expected);
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Every number that a state holds reads back bit for bit.
TEST(State, EveryNumberReadsBackAsTheSameDouble) {
    // Values that a text form easily loses: a signed zero, subnormals down to 5e-324, infinities,
    // fractions that need 17 digits, and whole numbers that could be written without a point.
    // -9007199254740993.0 is itself rounded to -9007199254740992 when compiled, and that double is
    // what must come back.
    const double awkward[] = {0.1,
                              -0.0,
                              1.0 / 3.0,
                              5e-324,
                              2.2250738585072009e-308,
                              std::numeric_limits<double>::max(),
                              1.2345678901234568e20,
                              -9007199254740993.0,
                              123456789.0,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              6.02214076e23};
    simhost::run_state state;
    state.in_force = scenario_with("[inputs]\n97 = { time = [1e-300, 0.1, 7], value = [1.5, -0.0, 1e300], "
                                   "interpolation = \"linear\" }\n"
                                   "113 = [0.1, 0.2, 0.30000000000000004, 1e21, 1e22, 5e-324, -0.0, 17]\n"
                                   "[lookups.3]\nx = [-1e-310, 0.7, 1.3]\ny = [0.1, 1e-5, 2]\n");
    // A start and dt with no exact binary form put rounding into the clock: -0.1 + 7 * 0.1 gives
    // 0.6000000000000001, not 0.6.
    state.in_force.run.start = -0.1;
    state.in_force.run.dt = 0.1;
    state.in_force.run.stop = 1e3;
    state.step = 7;
    // Computed as start + step * dt because the reader refuses a clock that is off this grid.
    state.clock = state.in_force.run.start + 7 * state.in_force.run.dt;
    // Repeats the 12 values over the levels, and the integer division i / 12 raises the factor by
    // one each time round: index 2 gets 1/3, index 14 gets 2 * 1/3.
    for (size_t i = 0; i < state.levels.size(); ++i) state.levels[i] = awkward[i % std::size(awkward)] * (1 + i / 12);
    // A NaN level stays a NaN; its sign and payload are not kept.
    state.levels[5] = std::nan("");
    // The state has to carry the version and description of the library it is read with, or
    // parse_state refuses it.
    state.library_version = library().version();
    state.library_description = library().description();
    const std::string text = simhost::state_text(state);
    const simhost::run_state back = simhost::parse_state(text, "state.toml", library());
    EXPECT_EQ(back.step, state.step);
    EXPECT_EQ(bits(back.clock), bits(state.clock));
    EXPECT_EQ(bits(back.in_force.run.start), bits(-0.1));
    for (size_t i = 0; i < state.levels.size(); ++i) {
        // NaN needs its own branch, since its bits may differ after the round trip and it is
        // unequal even to itself.
        if (std::isnan(state.levels[i])) {
            EXPECT_TRUE(std::isnan(back.levels[i])) << i;
        } else {
            EXPECT_EQ(bits(back.levels[i]), bits(state.levels[i])) << i << " " << state.levels[i] << "\n" << text;
        }
    }
    for (int slot = 0; slot < SIM_VAR_SLOTS; ++slot)
        EXPECT_EQ(bits(back.in_force.inputs[static_cast<size_t>(slot)]), bits(state.in_force.inputs[static_cast<size_t>(slot)]))
            << slot;
    EXPECT_EQ(back.in_force.given, state.in_force.given);
    // Equal sizes, together with the at() below finding each saved slot, mean that both sides hold
    // series for the same slots.
    ASSERT_EQ(back.in_force.series.size(), state.in_force.series.size());
    for (const auto &[slot, series] : state.in_force.series) {
        const simhost::input_series &b = back.in_force.series.at(slot);
        EXPECT_EQ(b.mode, series.mode);
        for (size_t i = 0; i < series.time.size(); ++i) {
            EXPECT_EQ(bits(b.time[i]), bits(series.time[i])) << slot;
            EXPECT_EQ(bits(b.value[i]), bits(series.value[i])) << slot;
        }
    }
    // Goes through the tables of all elements, not just the one the scenario sets.
    for (size_t e = 0; e < SIM_ELEMENTS; ++e)
        for (size_t i = 0; i < state.in_force.lookups[e].x.size(); ++i) {
            EXPECT_EQ(bits(back.in_force.lookups[e].x[i]), bits(state.in_force.lookups[e].x[i])) << e;
            EXPECT_EQ(bits(back.in_force.lookups[e].y[i]), bits(state.in_force.lookups[e].y[i])) << e;
        }
    // And it writes back the same text.
    EXPECT_EQ(simhost::state_text(back), text);
}

// Changes only the first occurrence. A missing `from` is recorded as a failure, so a row whose
// edit no longer fits the saved text can't go on unnoticed with an undamaged state.
std::string replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The line of the state file that holds `part`, counting from 1.
std::string line_of(const std::string &text, const std::string &part) {
    const size_t at = text.find(part);
    return std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

TEST(State, DamagedForeignOrInconsistentStatesAreRefusedAndNothingRuns) {
    const temp_folder setup;
    // One real state, saved at time 20, is the source of the edited ones below, so each of those
    // differs from a valid file only by its own edit.
    ASSERT_EQ(simrun({"--stop", "20", "--save-state", "good.toml", "--output", "x.csv"}, setup.path).status, 0);
    const std::string good = read_file(setup / "good.toml");
    struct row {
        const char *name;
        std::string state;           // written to state.toml, resumed with --resume state.toml
        std::vector<std::string> args;
        std::string message;         // "LINE" stands for the line of `at` in the state
        std::string at = "";
    };
    // An empty `state` means that no state.toml is written and no --resume added. Edits that begin
    // with "\n" match a key only at the start of a line. The saved run has step 80 at time 20, so
    // a step is 0.25; step 84 therefore goes with clock 21 to stay on the grid and fail only for
    // lying after the stop.
    const row rows[] = {
        {"damaged", replaced(good, "[levels]", "[levels"), {}, "state.toml:LINE:", "[levels\n"},
        {"cut short", good.substr(0, good.find("[levels]")), {}, "state.toml: the state has no [levels] table"},
        {"other version", replaced(good, "library_version = 62051", "library_version = 62050"), {},
         "state.toml:LINE:19: the state was saved with another library (version 62050", "library_version ="},
        {"other description", replaced(good, "From Model.mdl\"", "From Other.mdl\""), {},
         "state.toml:LINE:19: the state was saved with another library (version 62051, \"(Mon Mar 18 18:28:44 2024) From Other.mdl\")",
         "library_version ="},
        {"other format", replaced(good, "format = 1", "format = 2"), {},
         "state.toml:LINE:10: [state] format 2 is not the one this simrun reads (1)", "format ="},
        {"a level missing", replaced(good, "\n49 = [", "\n#49 = ["), {}, "state.toml:LINE:1: [levels] lacks level block 49",
         "[levels]"},
        {"a level short", replaced(good, "\n49 = [", "\n49 = [1, "), {}, "state.toml:LINE:6: [levels] 49 must be an array of 8 numbers", "49 = [1, "},
        {"not a level", replaced(good, "\n49 = [", "\n50 = ["), {}, "state.toml:LINE:1: [levels] '50' is not a level block",
         "50 = ["},
        {"unknown key", replaced(good, "step = ", "stage = 1\nstep = "), {},
         "state.toml:LINE:1: unknown key 'stage' in [state]", "stage ="},
        {"unknown table", good + "[extra]\nx = 1\n", {}, "state.toml:LINE:2: unknown key 'extra' in the scenario", "[extra]"},
        {"clock off the grid", replaced(good, "clock = 20", "clock = 20.1"), {},
         "state.toml:LINE:9: [state] clock = 20.1 is not start + step * dt = 20", "clock ="},
        {"step after the stop", replaced(replaced(good, "step = 80", "step = 84"), "clock = 20", "clock = 21"), {},
         "state.toml:LINE:8: [state] step 84 lies after the run's last step 80", "step = 84"},
        {"an input missing", replaced(good, "\n97 = 1.5\n", "\n"), {}, "state.toml:LINE:1: the state is incomplete: the scenario gives input 97",
         "[inputs]"},
        {"a lookup table missing", replaced(good, "[lookups]\nx = [0, 0.2, 0.5, 1]\ny = [0, 0.1, 0.6, 1]\n", ""), {},
         "state.toml: the state is incomplete: lookup table of element 0: the table has no points"},
        {"a scenario file", "[run]\nstop = 30\n", {}, "state.toml: not a state file of simrun: it has no [state] table"},
        {"no such state", "", {"--resume", "missing.toml"}, "cannot read the state file missing.toml: no such file"},
        {"--start with a resume", good, {"--start", "5"}, "--start with --resume: a resumed run keeps the grid of its state"},
        {"a scenario that moves the grid", good, {"--scenario", "grid.toml"}, "a resumed run keeps the grid of its state"},
        {"stop before the state", good, {"--stop", "10"}, "--stop: [run] stop = 10 lies before the resumed time 20"},
        {"save-at before the state", good, {"--stop", "30", "--save-at", "15", "--save-state", "results.toml"},
         "--save-at: 15 lies before the resumed time 20"},
        {"save-at off the grid", "", {"--save-at", "15.1", "--save-state", "results.toml"},
         "--save-at: 15.1 is not a time of the run's grid"},
        {"save-at alone", "", {"--save-at", "15"}, "--save-at needs --save-state FILE"},
        {"save-state over the output", "", {"--save-state", "results.csv"},
         "--output results.csv and --save-state results.csv name the same file"},
        {"save-state over the resumed state", good, {"--save-state", "state.toml", "--stop", "30"},
         "--save-state state.toml is the same file as --resume state.toml"},
    };
    // Stands for the results of an earlier run, which a refused run must leave as they were.
    const std::string earlier = "time,V49[0]\n0,12345\n";
    for (const row &r : rows) {
        const temp_folder dir;
        write_file(dir / "results.csv", earlier);
        // Written for every row, though one uses it, so that the folder listing expected below is
        // the same for all.
        write_file(dir / "grid.toml", "[run]\ndt = 0.5\n");
        std::vector<std::string> args = r.args;
        std::string state;
        if (!r.state.empty()) {
            state = r.state;
            write_file(dir / "state.toml", state);
            // Put in front, so the row's own options follow the --resume.
            args.insert(args.begin(), {"--resume", "state.toml"});
        }
        // Every row asks for a CSV and a plot, so a run that got going in spite of the error would
        // leave a trace in the folder.
        args.insert(args.end(), {"--output", "results.csv", "--plot", "results.png"});
        const auto result = simrun(args, dir.path);
        std::string message = r.message;
        // Only messages that contain LINE look up `at`; 4 is the length of that word. The line is
        // counted in the edited state, since an edit can add or remove lines.
        if (const size_t at = message.find("LINE"); at != std::string::npos) message.replace(at, 4, line_of(r.state, r.at));
        EXPECT_EQ(result.status, 2) << r.name;
        EXPECT_TRUE(has(result.err, "simrun: error: " + message)) << r.name << ": " << result.err;
        EXPECT_EQ(read_file(dir / "results.csv"), earlier) << r.name;
        // The exact listing shows that no plot, saved state or leftover temporary file was made.
        EXPECT_EQ(files_in(dir.path), r.state.empty() ? (std::vector<std::string>{"grid.toml", "results.csv"})
                                                      : (std::vector<std::string>{"grid.toml", "results.csv", "state.toml"}))
            << r.name;
        // Matters most for the row that names state.toml as its --save-state as well: the state
        // being resumed must not be overwritten.
        if (!r.state.empty()) EXPECT_EQ(read_file(dir / "state.toml"), state) << r.name;
    }
}

}  // namespace
