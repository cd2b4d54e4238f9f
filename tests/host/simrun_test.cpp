// The simrun program as a user runs it: the default run's CSV and plot, the
// messages and exit status of bad input (with an earlier results file left
// as it was), the loader's refusals, info, the call log and sweeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "support.hpp"

using namespace hosttest;

namespace {

// Searches for the part literally, so the dots, brackets and parentheses in the expected messages
// stand for themselves. An empty part is found in every text, so checking for an empty message
// would pass whatever the program printed.
bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs the program twice in one folder, once per plot format. The second pass writes run.csv over
// the first one's, so a run must also cope with results that are already there. Standard output
// has to stay empty because --output sends the table to the file.
TEST(Simrun, TheDefaultRunWritesTheCsvAndThePlot) {
    const temp_folder dir;
    for (const char *plot : {"run.png", "run.svg"}) {
        const auto r = simrun({"--output", "run.csv", "--plot", plot}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        const csv_table csv = parse_csv(read_file(dir / "run.csv"));
        // One time column plus eleven level blocks of eight elements makes 89 columns, from V1[0]
        // at index 1 to V81[7] at the end.
        ASSERT_EQ(csv.header.size(), 1u + 11 * 8);
        EXPECT_EQ(csv.header[0], "time");
        EXPECT_EQ(csv.header[1], "V1[0]");
        EXPECT_EQ(csv.header.back(), "V81[7]");
        // From time 0 to 365 in steps of 0.25 there are 1460 steps, and the starting state adds
        // one row, giving 1461. The last row must lie exactly on the stop time.
        ASSERT_EQ(csv.rows.size(), 1461u);
        EXPECT_EQ(csv.rows.back()[0], 365.0);
        const std::string image = read_file(dir / plot);
        // The first eight bytes of a PNG file are a fixed signature. None of them is a zero byte,
        // so the C string literal holds all eight. For the SVG it is enough that the root tag
        // occurs somewhere in the text.
        if (std::string(plot).ends_with(".png")) EXPECT_EQ(image.substr(0, 8), "\x89PNG\r\n\x1a\n");
        else EXPECT_TRUE(has(image, "<svg")) << image.substr(0, 200);
        // A header alone would satisfy the check above; the size shows that a figure was really
        // drawn.
        EXPECT_GT(image.size(), 10000u);
    }
    // The whole listing is compared, not just the expected names, so a temporary file left behind
    // by either run fails the test too.
    EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"run.csv", "run.png", "run.svg"}));
}

// A simrun without its drawing module beside it (nor in the installed
// library folder, ../lib) runs everything but drawings; a drawing is refused with exit
// status 1, naming the module and where it was looked for, after writing
// nothing: the earlier results stay as they were. So is a drawing with a
// module that is not a library or is of another build.
TEST(Simrun, WithoutAUsableDrawingModuleADrawingFailsAndWritesNothing) {
    const temp_folder dir;
    const std::filesystem::path program = dir / "bin" / "simrun";
    std::filesystem::create_directory(dir / "bin");
    // Only the executable is copied, into a bin folder of its own, so neither bin nor the sibling
    // lib folder holds the drawing module. The real program is left where it is.
    std::filesystem::copy_file(simrun_path(), program);
    // The run and sweep commands name the model library by its full path, so that the drawing
    // module is the one thing the copied program cannot find.
    const std::string library = library_path().string();
    // Both folders that were searched have to appear in the message, the program's own first and
    // then lib. The lib folder is never created, yet it must still be named.
    const std::string needs = "simhost_draw.so, not found next to the program in " + (dir / "bin").string() +
                              " nor in " + (dir / "lib").string();
    write_file(dir / "run.csv", "earlier\n");
    const std::string plots = "plots need " + needs, diagram = "a diagram in SVG or PNG needs " + needs;
    // The order of the rows matters. The refused commands come first, because each is checked
    // against a folder holding only bin and the earlier run.csv. The two that succeed come last:
    // one adds model.dot and the other replaces run.csv, and either would upset the checks of a
    // refused command after it.
    const struct {
        std::vector<std::string> args;
        std::string message;  // empty: done, exit status 0
    } commands[] = {
        {{"--library", library, "--output", "run.csv", "--plot", "run.png"}, plots},
        {{"--library", library, "--output", "run.csv", "--plot", "run.svg", "--plot-baseline"}, plots},
        {{"sweep", "--library", library, "--vary", "282=0.2,0.4", "--bands", "49", "--output", "run.csv", "--plot", "bands.pdf"},
         plots},
        {{"diagram", "--output", "model.svg"}, diagram},
        {{"diagram", "--output", "model.dot"}, ""},
        {{"--library", library, "--output", "run.csv"}, ""},
    };
    for (const auto &c : commands) {
        // The copy in bin is started directly, since the point is where that executable sits. The
        // folder it runs in is the temporary one, so the relative output names land beside bin.
        std::vector<std::string> command{program.string()};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const auto r = run_program(command, dir.path);
        if (!c.message.empty()) {
            EXPECT_EQ(r.status, 1) << c.args.back() << ": " << r.err;
            EXPECT_TRUE(has(r.err, c.message)) << r.err;
            // For a refused command no CSV, plot or temporary file may appear, and this holds even
            // where the table itself could have been written without the module.
            EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"bin", "run.csv"})) << c.args.back();
            EXPECT_EQ(read_file(dir / "run.csv"), "earlier\n");
        } else {
            EXPECT_EQ(r.status, 0) << c.args.back() << ": " << r.err;
        }
    }
    // The last command asked for no plot, so it had to replace the one line of earlier text with
    // the full default table.
    EXPECT_EQ(parse_csv(read_file(dir / "run.csv")).rows.size(), 1461u);
    EXPECT_TRUE(has(read_file(dir / "model.dot"), "digraph model"));

    // A module that is there but cannot be used is refused the same way,
    // before it is handed a figure.
    std::filesystem::remove(dir / "model.dot");
    const std::filesystem::path module = dir / "bin" / "simhost_draw.so";
    // An empty name stands for a plain text file written in the module's place; any other name is
    // a fixture copied there. The first message stops after the colon because what follows is the
    // reason the loading failed, which is not checked.
    const struct {
        std::string name;
        std::string message;
    } modules[] = {
        {"", "plots need simhost_draw.so: cannot load the library " + module.string() + ": "},
        {"other_draw_module.so", "plots need simhost_draw.so: " + module.string() +
                                     " is of another build of simhost than this program"},
    };
    for (const auto &m : modules) {
        // The text file of the first round is still there in the second, so without
        // overwrite_existing the copy would throw instead of replacing it.
        if (m.name.empty()) write_file(module, "not a library\n");
        else std::filesystem::copy_file(fixture_path(m.name), module, std::filesystem::copy_options::overwrite_existing);
        // The last command of the loop above left a real table in run.csv, so the earlier content
        // is put back before each round to make its survival visible.
        write_file(dir / "run.csv", "earlier\n");
        const auto r = run_program({program.string(), "--library", library, "--output", "run.csv", "--plot", "run.png"},
                                   dir.path);
        EXPECT_EQ(r.status, 1) << m.name << ": " << r.err;
        EXPECT_TRUE(has(r.err, m.message)) << r.err;
        EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"bin", "run.csv"})) << m.name;
        EXPECT_EQ(read_file(dir / "run.csv"), "earlier\n");
    }
}

// The CSV holds every value with full precision, every K-th step and the last.
TEST(Simrun, CsvValuesReadBackBitForBit) {
    const temp_folder dir;
    // With no --output the table goes to standard output, and it is parsed from there.
    const auto r = simrun({"run", "--columns", "49,33", "--every", "7", "--set", "282[2]=0.41"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const csv_table csv = parse_csv(r.out);
    // The expected values come from a run inside the test process. The same setting text is
    // applied to a scenario and every step is recorded, so the program's output is compared with
    // unrounded doubles.
    simhost::scenario s = scenario_with();
    simhost::apply_set_option(s, "282[2]=0.41");
    std::vector<int> slots;
    // Slots are listed in the order given to --columns, not in ascending order: 49 to 56 first,
    // then 33 to 40. So V49[0] is column 1 and V33[0] is column 9, after the time and eight
    // elements.
    for (const int b : {49, 33})
        for (int e = 0; e < 8; ++e) slots.push_back(b + e);
    const recorded_run run = record(s, slots);
    std::vector<size_t> expected_steps;
    // For the 1461 points of the default run this takes indexes 0, 7, 14 and so on up to 1456,
    // which is 209 rows.
    for (size_t k = 0; k < run.time.size(); k += 7) expected_steps.push_back(k);
    // The last step, index 1460, is no multiple of 7 and is added as row 210. The test on back()
    // keeps it from being listed twice when the interval does divide the run evenly.
    if (expected_steps.back() != run.time.size() - 1) expected_steps.push_back(run.time.size() - 1);
    ASSERT_EQ(csv.rows.size(), expected_steps.size());
    EXPECT_EQ(csv.header[1], "V49[0]");
    EXPECT_EQ(csv.header[9], "V33[0]");
    for (size_t i = 0; i < expected_steps.size(); ++i) {
        const size_t k = expected_steps[i];
        EXPECT_EQ(csv.rows[i][0], run.time[k]);
        // Comparing bit patterns is stricter than comparing doubles: it tells 0 from -0 and lets a
        // NaN equal itself. The offset of one skips the time column.
        for (size_t c = 0; c < slots.size(); ++c)
            EXPECT_EQ(std::bit_cast<uint64_t>(csv.rows[i][c + 1]), std::bit_cast<uint64_t>(run.values[k][c]))
                << "row " << i << " column " << csv.header[c + 1];
    }
}

// One refused command. The message need only occur somewhere in the error output, so a row may
// give just the telling part of it. The series_csv field comes last and has a default, which lets
// the rows without a series file leave it out.
struct bad_input {
    const char *name;
    std::string scenario;  // written to bad.toml and passed with --scenario when not empty
    std::vector<std::string> args;
    std::string message;
    std::string series_csv = "";  // written to policy.csv when not empty
};

// Each row gets a fresh folder with an earlier results file, is asked to write over that file, and
// must fail with its message while the folder stays exactly as it was before the start.
TEST(Simrun, BadInputIsRefusedWithItsPlaceAndLeavesTheResultsAlone) {
    // Places in the messages are file:line:column, both counted from 1. In the row with a boolean
    // in an array, the second line is 113 = [1, 1, 1, true, and so on: the bracket is column 7,
    // the first number column 8, and the word true starts at column 17, hence bad.toml:2:17.
    // Faults in an option name the option instead of a place.
    const bad_input cases[] = {
        {"unknown key", "[run]\nstop = 30\nstp = 3\n", {}, "bad.toml:3:1: unknown key 'stp' in [run]"},
        {"unknown table", "[input]\n97 = 1\n", {}, "bad.toml:1:2: unknown key 'input'"},
        {"a level", "[inputs]\n49 = 1\n", {}, "bad.toml:2:1: [inputs] slot 49 is a level block, not an input"},
        {"an auxiliary", "[inputs]\n 193 = 1\n", {}, "bad.toml:2:2: [inputs] slot 193 is an auxiliary block, not an input"},
        {"inside a block", "[inputs]\n283 = 1\n", {}, "slot 283 is element 1 of input block 282; write 282[1]"},
        {"untouched", "", {"--set", "150=1"}, "--set 150=1: slot 150 is untouched by the model"},
        {"set a level", "", {"--set", "41=1"}, "--set 41=1: slot 41 is a level block, not an input"},
        {"the initial time", "", {"--set", "290=1"}, "slot 290 is the initial time; set it as start in [run]"},
        {"no such element", "", {"--set", "282[8]=1"}, "block 282 has no element 8"},
        {"wrong count", "[inputs]\n282 = [0.1, 0.2, 0.3]\n", {}, "bad.toml:2:7: input 282 takes one number for all eight elements or an array of 8, not 3"},
        {"array for a scalar", "[inputs]\n508 = [1, 2, 3, 4, 5, 6, 7, 8]\n", {}, "input 508 takes one number, not an array"},
        {"not a number", "[inputs]\n97 = \"fast\"\n", {}, "bad.toml:2:6: input 97 must be a number, not a string"},
        {"not a number in an array", "[inputs]\n113 = [1, 1, 1, true, 1, 1, 1, 1]\n", {}, "bad.toml:2:17: input 113[3] must be a number, not a boolean"},
        {"set not a number", "", {"--set", "97=fast"}, "--set 97=fast: 'fast' is not a number"},
        {"zero time step", "[run]\ndt = 0\n", {}, "bad.toml:2:6: [run] dt, the time step, must be a positive number, not 0"},
        {"negative time step", "[run]\ndt = -0.25\n", {}, "must be a positive number, not -0.25"},
        {"stop before start", "[run]\nstart = 10\nstop = 5\n", {}, "bad.toml:3:8: [run] stop = 5 lies before start = 10"},
        {"x not increasing", "[lookups]\nx = [0, 0.5, 0.2]\ny = [0, 1, 2]\n", {}, "bad.toml:2:5: [lookups]: x does not increase: x[2] = 0.2 after x[1] = 0.5"},
        {"x repeated in one element", "[lookups.4]\nx = [0, 1, 1]\ny = [0, 1, 2]\n", {}, "[lookups.4]: x does not increase"},
        {"x and y differ", "[lookups]\nx = [0, 1]\ny = [0]\n", {}, "2 x values but 1 y values"},
        {"empty table", "[lookups]\nx = []\ny = []\n", {}, "the table has no points"},
        {"syntax", "[run\n", {}, "bad.toml:1:5:"},
        {"every", "[run]\nevery = 0\n", {}, "bad.toml:2:9: every must be 1 or more steps"},
        {"method", "", {"--method", "midpoint"}, "the method 'midpoint' is not known (euler or rk4)"},
        {"column", "", {"--columns", "81,150"}, "--columns: slot 150 is untouched"},
        {"plot format", "", {"--plot", "run.gif"}, "the plot file must end in .svg, .png or .pdf"},
        {"no scenario file", "", {"--scenario", "missing.toml"}, "cannot read the scenario file missing.toml: no such file"},
        {"unknown option", "", {"--finish", "3"}, "--finish"},
        {"--stop before the start", "", {"--start", "10", "--stop", "5"}, "--stop: [run] stop = 5 lies before start = 10"},
        {"--dt zero", "", {"--dt", "0"}, "--dt: [run] dt, the time step, must be a positive number, not 0"},
        {"--start not finite", "", {"--start", "1e999"}, "--start: [run] start must be a finite number"},
        {"--start not decimal", "", {"--start", "inf"}, "--start: 'inf' is not a decimal number"},
        {"a baseline without a plot", "", {"--plot-baseline", "--plot", ""}, "--plot-baseline needs --plot FILE"},
        // Inputs over time.
        {"series times fall", "[inputs]\n282 = { time = [0, 60, 50], value = [1, 2, 3] }\n", {},
         "bad.toml:2:24: input 282 time does not increase: time[2] = 50 after time[1] = 60"},
        {"series time not finite", "[inputs]\n508 = { time = [0, inf], value = [1, 2] }\n", {},
         "bad.toml:2:20: input 508 time[1] must be a finite number, not inf"},
        {"series value NaN", "[inputs]\n\"282[3]\" = { time = [0, 1], value = [1, nan] }\n", {},
         "bad.toml:2:41: input 282[3] value[1] must be a finite number, not nan"},
        {"series counts differ", "[inputs]\n97 = { time = [0, 1], value = [1] }\n", {},
         "bad.toml:2:31: input 97 has 2 times but 1 value"},
        {"series of an element as rows", "[inputs]\n\"97[1]\" = { time = [0], value = [[1, 2]] }\n", {},
         "bad.toml:2:34: input 97[1] value[0] must be a number, not an array"},
        {"series rows of 3", "[inputs]\n113 = { time = [0], value = [[1, 2, 3]] }\n", {},
         "bad.toml:2:30: input 113 value[0] takes one number for all eight elements or an array of 8, not 3"},
        {"series without values", "[inputs]\n97 = { time = [0, 1] }\n", {},
         "bad.toml:2:6: input 97 over time needs a time and a value array"},
        {"series unknown key", "[inputs]\n97 = { time = [0], value = [1], shape = \"step\" }\n", {},
         "bad.toml:2:33: unknown key 'shape' in input 97 (known keys: time, value, interpolation)"},
        {"series interpolation", "[inputs]\n97 = { time = [0], value = [1], interpolation = \"cubic\" }\n", {},
         "bad.toml:2:49: the interpolation 'cubic' is not known (step or linear)"},
        {"series file missing", "[series]\nfile = \"nowhere.csv\"\n", {}, "bad.toml:2:8: [series] file nowhere.csv: no such file"},
        {"series file unknown key", "[series]\nfile = \"policy.csv\"\nshape = 1\n", {},
         "bad.toml:3:1: unknown key 'shape' in [series]", "time,282\n0,1\n"},
        {"series file no time column", "[series]\nfile = \"policy.csv\"\n", {},
         "policy.csv:1:1: the first column of a series file is 'time', not 't'", "t,282\n0,1\n"},
        {"series file times fall", "[series]\nfile = \"policy.csv\"\n", {},
         "policy.csv:4:1: the times do not increase: 5 after 10", "time, 282\n0, 1\n10, 2\n5, 3\n"},
        {"series file value", "[series]\nfile = \"policy.csv\"\n", {},
         "policy.csv:3:3: 'high' is not a number", "time,282[2]\n0,1\n1,high\n"},
        {"series file NaN", "[series]\nfile = \"policy.csv\"\n", {},
         "policy.csv:3:3: nan is not a finite number", "time,282\n0,1\n1,nan\n"},
        {"series file short row", "[series]\nfile = \"policy.csv\"\n", {},
         "policy.csv:3: 2 values for the time and 2 inputs", "time,282,97\n0,1,1\n1,2\n"},
        {"series file a level", "[series]\nfile = \"policy.csv\"\n", {},
         "policy.csv:1:10: slot 49 is a level block, not an input", "time,282,49\n0,1,1\n"},
        {"series file twice", "[series]\nfile = \"policy.csv\"\n", {},
         "policy.csv:1:10: input 282[1] is given twice in the series file", "time,282,282[1]\n0,1,1\n"},
        {"series file and inputs", "[inputs]\n97 = 2\n[series]\nfile = \"policy.csv\"\n", {},
         "policy.csv:1:6: input 97[4] is given in [inputs] too", "time,97[4]\n0,1\n"},
        {"series file empty", "[series]\nfile = \"policy.csv\"\n", {}, "policy.csv: no rows after the header line",
         "time,97\n"},
        // Layered files: the fault is in the second, and the message names it.
        {"second scenario", "[inputs]\n97 = 1\n", {"--scenario", "second.toml"}, "second.toml:4:1: [inputs] slot 49"},
        {"no library", "", {"--library", "nowhere/SIM.so"}, "cannot load the library nowhere/SIM.so: no such file"},
        {"not a library", "title = \"a text file\"\n", {"--library", "bad.toml"}, "cannot load the library bad.toml"},
        // A bare name is the file in this folder, not a search of the loader's folders.
        {"a bare name", "", {"--library", "libc.so.6"}, "cannot load the library libc.so.6: no such file"},
        {"missing entry point", "", {"--library", fixture_path("missing_entry_point.so").string()},
         "missing_entry_point.so lacks the entry point comp_tstep"},
        {"other version", "", {"--library", fixture_path("other_version.so").string()},
         "other_version.so has interface version 62050; simrun needs version 62051"},
        // These two fail once the output files are open.
        {"a plot in a missing folder", "", {"--plot", "no/such/run.png"}, "cannot write no/such/run.png"},
        {"the block refused", "", {"--library", fixture_path("refusing.so").string()},
         "the library refused the gv block"},
    };
    // This text is not something a run would write, so any replacement or truncation of
    // results.csv shows up in the comparison below.
    const std::string earlier = "time,V49[0]\n0,12345\n";
    for (const bad_input &c : cases) {
        const temp_folder dir;
        write_file(dir / "results.csv", earlier);
        std::vector<std::string> args = c.args;
        std::vector<std::string> expected{"results.csv"};
        if (!c.scenario.empty()) {
            write_file(dir / "bad.toml", c.scenario);
            // The scenario goes in front of the row's own arguments because layers apply in order.
            // In the row that names second.toml, bad.toml is thereby the first layer and the
            // faulty file the second.
            args.insert(args.begin(), {"--scenario", "bad.toml"});
            expected.push_back("bad.toml");
        }
        if (!c.series_csv.empty()) {
            write_file(dir / "policy.csv", c.series_csv);
            expected.push_back("policy.csv");
        }
        // The file is created only for the row that names it. Its fault, a value for level slot
        // 49, is on the fourth line, which is the place that row expects.
        if (std::find(args.begin(), args.end(), "second.toml") != args.end()) {
            write_file(dir / "second.toml", "[run]\nstop = 30\n[inputs]\n49 = 1\n");
            expected.push_back("second.toml");
        }
        // The names were added in the order the files were written; they are sorted to match the
        // listing they are compared with.
        std::sort(expected.begin(), expected.end());
        // Every row asks for output to the earlier file, so leaving it alone is a real outcome and
        // not the result of never being told to write.
        args.insert(args.end(), {"--output", "results.csv"});
        // A plot is requested too, unless the row has its own. The search matches whole arguments,
        // so --plot-baseline does not count as --plot; the row about a baseline without a plot
        // therefore passes --plot with an empty name to keep this default out.
        if (std::find(args.begin(), args.end(), "--plot") == args.end()) args.insert(args.end(), {"--plot", "results.png"});
        const auto r = simrun(args, dir.path);
        EXPECT_NE(r.status, 0) << c.name;
        EXPECT_TRUE(has(r.err, c.message)) << c.name << ": " << r.err;
        // A refusal must not leave a partial table on standard output either, since a caller may
        // be piping it.
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(read_file(dir / "results.csv"), earlier) << c.name;
        // Neither results.png nor a temporary file may remain. This matters most for the rows that
        // fail once the outputs are open, where there is something to clear away.
        EXPECT_EQ(files_in(dir.path), expected) << c.name;
    }
}

// --start, --stop and --dt override [run] of every file; several --scenario
// files are laid in order, the later winning.
TEST(Simrun, RunSettingsOnTheCommandLineAndLayeredScenarios) {
    const temp_folder dir;
    // The base file sets every run setting to a value different from the command line's, so a
    // setting that was not overridden would change the number of rows or their times.
    write_file(dir / "base.toml", "[run]\nstart = 1\nstop = 300\ndt = 1\n[inputs]\n282 = 0.3\n97 = 2\n");
    write_file(dir / "policy.toml", "[inputs]\n282 = { time = [0, 4], value = [0.3, 0.1] }\n");
    const auto r = simrun({"--scenario", "base.toml", "--scenario", "policy.toml", "--start", "2", "--stop", "10",
                           "--dt", "0.5", "--columns", "282,97"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const csv_table csv = parse_csv(r.out);
    // From 2 to 10 in steps of 0.5 is 16 steps, and the starting row makes 17. The file's own
    // settings would have given 300 rows.
    ASSERT_EQ(csv.rows.size(), 17u);
    for (size_t i = 0; i < csv.rows.size(); ++i) {
        // Multiples of 0.5 are exact in binary, so the times can be compared with no tolerance.
        const double t = 2 + 0.5 * static_cast<double>(i);
        EXPECT_EQ(csv.rows[i][0], t);
        // A step series takes its new value at the very time it names: row 3, at 3.5, still has
        // 0.3, while row 4, at 4, already has 0.1. The series of the later file has replaced the
        // constant 0.3 of the base file.
        EXPECT_EQ(csv.rows[i][csv.column("V282[6]")], t < 4 ? 0.3 : 0.1) << t;
        // The later file says nothing of input 97, so the value from the base file has to come
        // through the layering.
        EXPECT_EQ(csv.rows[i][csv.column("V97[0]")], 2.0);
    }
}

// The plot marks where a step series changes and, with --plot-baseline,
// draws the run without the changes dashed; a plain run draws neither.
TEST(Simrun, ThePlotMarksStepsAndDrawsTheBaselineDashed) {
    const temp_folder dir;
    // Elements that differ, so that each is a line of its own.
    write_file(dir / "policy.toml", "[run]\nstop = 100\n[inputs]\n282 = { time = [0, 60], value = "
                                    "[[0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55, 0.6], [0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2]] }\n");
    // One plot to draw, with whether any dashed stroke is expected in it.
    struct row {
        std::vector<std::string> args;
        bool dashed;
    };
    // Holds the number of path elements in each picture, in the order of the rows below, so that
    // index 1 is the plot with the step mark and index 2 the same plot with the baseline added.
    std::vector<size_t> paths;
    // The first row has no series and so nothing to mark. The second has a step at 60, whose mark
    // alone must bring in a dashed stroke. Dashes therefore cannot prove the baseline in the third
    // row, which is why the paths are counted as well.
    for (const row &r : {row{{"--stop", "100"}, false}, row{{"--scenario", "policy.toml"}, true},
                         row{{"--scenario", "policy.toml", "--plot-baseline"}, true}}) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--columns", "49", "--output", "run.csv", "--plot", "run.svg"});
        const auto result = simrun(args, dir.path);
        ASSERT_EQ(result.status, 0) << result.err;
        const std::string svg = read_file(dir / "run.svg");
        EXPECT_EQ(has(svg, "stroke-dasharray"), r.dashed) << args[1];
        size_t count = 0;
        // The search resumes one character past the start of each match; without that increment it
        // would find the same element for ever.
        for (size_t at = 0; (at = svg.find("<path", at)) != std::string::npos; ++at) ++count;
        paths.push_back(count);
    }
    // The baseline adds a dashed line per element.
    EXPECT_GE(paths[2], paths[1] + 8);
}

// A scenario's [series] file is one of the run's inputs: no output may
// replace it, whichever command writes.
TEST(Simrun, NoOutputReplacesASeriesFile) {
    const temp_folder dir;
    const std::string policy = "time,282\n0,0.4\n60,0.2\n";
    write_file(dir / "policy.csv", policy);
    write_file(dir / "policy.toml", "[series]\nfile = \"policy.csv\"\n");
    // Three ways to write a file are tried on the same target: the table of a run, a saved state,
    // and the table of a sweep. The series file is never named on the command line, only inside
    // the scenario, so the program has to look there to notice the clash.
    const std::vector<std::string> commands[] = {
        {"--scenario", "policy.toml", "--output", "policy.csv"},
        {"--scenario", "policy.toml", "--save-state", "policy.csv"},
        {"sweep", "--scenario", "policy.toml", "--vary", "97=1,2", "--output", "policy.csv"},
    };
    for (const auto &args : commands) {
        const auto r = simrun(args, dir.path);
        // A clash of file names ends with status 2, whereas a drawing that lacks its module ends
        // with 1.
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_TRUE(has(r.err, "is the same file as the [series] file policy.csv")) << r.err;
        EXPECT_EQ(read_file(dir / "policy.csv"), policy);
    }
}

// Checks the report as literal text, spacing included, so changing the width of its label column
// means changing these strings too.
TEST(Simrun, InfoNamesTheLibraryAndTheSlotMap) {
    const temp_folder dir;
    const auto r = simrun({"info"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, library_path().string())) << r.out;
    EXPECT_TRUE(has(r.out, "(Mon Mar 18 18:28:44 2024) From Model.mdl"));
    EXPECT_TRUE(has(r.out, "62051"));
    // The slot map lists the first slot of each level block. The eleven numbers are eight apart,
    // which agrees with the 88 level columns of the default table.
    EXPECT_TRUE(has(r.out, "levels        1 9 17 25 33 41 49 57 65 73 81")) << r.out;
    // Runs of neighbouring slots are shown as ranges and a lone slot as a single number. Slot 150,
    // refused elsewhere as untouched, falls in the first range.
    EXPECT_TRUE(has(r.out, "untouched     145-152 225-233 323-330 355-362 419")) << r.out;
}

// Help is expected on standard output. The program, sweep and compare each have a text of their
// own, so an option is looked for in the text of the command it belongs to.
TEST(Simrun, HelpShowsEveryOptionAndAnExample) {
    const temp_folder dir;
    const auto r = simrun({"--help"}, dir.path);
    ASSERT_EQ(r.status, 0);
    for (const char *option : {"--scenario", "--set", "--start", "--stop", "--dt", "--method", "--columns", "--every", "--output", "--plot", "--save-state", "--save-at", "--resume", "--plot-baseline",
                               "--library", "--trace-calls", "info", "sweep", "compare", "sensitivity", "Examples:"})
        EXPECT_TRUE(has(r.out, option)) << option;
    const auto sweep = simrun({"sweep", "--help"}, dir.path);
    for (const char *option : {"--vary", "--cases", "--sample", "--samples", "--seed", "--design", "--measure",
                               "--trajectories", "--bands", "--percentiles", "--memory", "--threads", "Examples:"})
        EXPECT_TRUE(has(sweep.out, option)) << option;
    const auto compare = simrun({"compare", "--help"}, dir.path);
    for (const char *option : {"--elements", "--columns", "--plot", "--output", "Example:"})
        EXPECT_TRUE(has(compare.out, option)) << option;
}

TEST(Simrun, TraceCallsLogsEveryEntryPointCall) {
    const temp_folder dir;
    write_file(dir / "stop.toml", "[run]\nstop = 1\n");
    // The log goes to standard error and the table to standard output, so tracing does not mix
    // with the CSV.
    const auto t = simrun({"--trace-calls", "--scenario", "stop.toml", "--set", "476=-1", "--columns", "81"}, dir.path);
    ASSERT_EQ(t.status, 0) << t.err;
    std::vector<std::string> names;
    // The prefix is 13 characters long, so the name starts at at + 13 and runs to the next space
    // or line end. Calls logged with arguments and calls logged without any both yield just the
    // name.
    for (size_t at = 0; (at = t.err.find("simrun: call ", at)) != std::string::npos; at += 13)
        names.push_back(t.err.substr(at + 13, t.err.find_first_of(" \n", at + 13) - at - 13));
    // These five calls happen once, in this order: the library is identified first, then handed
    // its gv block, and only then asked for the start time and the initial levels.
    std::vector<std::string> expected{"version_info", "mdl_desc", "set_gv", "init_time", "comp_init"};
    // Stopping at 1 with steps of 0.25 gives five points, 0, 0.25, 0.5, 0.75 and 1. Each needs the
    // auxiliaries before the rates, and the last point is evaluated too, so ten calls follow the
    // first five.
    for (int k = 0; k <= 4; ++k) expected.insert(expected.end(), {"comp_aux", "comp_rate"});
    EXPECT_EQ(names, expected) << t.err;
    EXPECT_TRUE(has(t.err, "call comp_aux gv=0x")) << t.err;
    // Step 3 lies at 3 times 0.25, so the clock and the step number in a log line have to agree.
    EXPECT_TRUE(has(t.err, "clock=0.75 step=3")) << t.err;
}

TEST(Sweep, TheSameOutputWithOneThreadAndWithMany) {
    const temp_folder dir;
    write_file(dir / "short.toml", "[run]\nstop = 120\n");
    // Two varied inputs are combined in full: 11 values of one with 3 of the other make 33 cases.
    std::vector<std::string> common{"sweep", "--scenario", "short.toml", "--vary", "282=0.2:0.7:11",
                                    "--vary", "97=1,1.5,2", "--columns", "49,33"};
    // Runs the same sweep with only the thread count and the output file changed, so a difference
    // between the two files can come only from the threading.
    auto with = [&](const char *threads, const char *file) {
        std::vector<std::string> args = common;
        args.insert(args.end(), {"--threads", threads, "--output", file});
        return simrun(args, dir.path);
    };
    const auto one = with("1", "one.csv");
    const auto many = with("6", "many.csv");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(many.status, 0) << many.err;
    const std::string a = read_file(dir / "one.csv");
    // Comparing the whole text means that the order of the rows must not depend on which thread
    // finishes first.
    EXPECT_EQ(a, read_file(dir / "many.csv"));
    const csv_table t = parse_csv(a);
    EXPECT_EQ(t.rows.size(), 33u);
    // Three leading columns, the case number and the two inputs, are followed by final, peak and
    // peak time for each of the 16 chosen elements: 51 in all.
    EXPECT_EQ(t.header.size(), 3u + 16 * 3);
}

// A table of some MiB, handed to the system to write out while the cases
// run, replaces an earlier file with the same bytes as it goes to standard
// output, on one thread and on many.
TEST(Sweep, ALargeTableWrittenOutAsItGoesIsWhole) {
    const temp_folder dir;
    // Runs of four steps keep the 5000 cases quick; it is the size of the table that counts here,
    // not the length of a run.
    write_file(dir / "short.toml", "[run]\nstop = 1\n");
    // 100 values times 50 make 5000 cases. With no --columns every level element is summarised, so
    // a row has 3 + 88 * 3 = 267 fields.
    const std::vector<std::string> sweep{"sweep",  "--scenario", "short.toml", "--vary",
                                         "282=0.2:0.6:100", "--vary", "97=1:2:50"};
    std::vector<std::string> to_stdout = sweep;
    to_stdout.insert(to_stdout.end(), {"--threads", "1"});
    const auto out = simrun(to_stdout, dir.path);
    ASSERT_EQ(out.status, 0) << out.err;
    // Guards the premise of the test: the table has to exceed 2 MiB, or it might be too small to
    // be written in pieces while the cases are still running.
    ASSERT_GT(out.out.size(), size_t{2} << 20);
    for (const char *threads : {"1", "8"}) {
        // Put back for each thread count, so that both sweeps replace an existing file.
        write_file(dir / "table.csv", "earlier\n");
        std::vector<std::string> args = sweep;
        args.insert(args.end(), {"--threads", threads, "--output", "table.csv"});
        const auto r = simrun(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        // The comparison sits inside EXPECT_TRUE so that a failure prints only the thread count,
        // not two tables of several MiB.
        EXPECT_TRUE(read_file(dir / "table.csv") == out.out) << threads << " threads";
    }
}

// A case of a sweep gives what a run with the same inputs gives: its final
// value, and the peak and its time over every step.
// In a sweep, a case's value replaces the series of its input for that
// case; the series of the other inputs apply to every case.
TEST(Sweep, CasesReplaceTheSeriesOfTheirInputAndKeepTheOthers) {
    const temp_folder dir;
    // Input 282 has a step series that each case must discard, and 97 a linear one that must stay
    // in force. A sweep that kept the first or dropped the second would not match the reference
    // runs below.
    write_file(dir / "policy.toml", "[run]\nstop = 200\n[inputs]\n282 = { time = [0, 60], value = [0.5, 0.2] }\n"
                                    "97 = { time = [0, 100], value = [1.5, 1.0], interpolation = \"linear\" }\n");
    const auto r = simrun({"sweep", "--scenario", "policy.toml", "--vary", "282=0.3,0.45", "--columns", "49"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const csv_table t = parse_csv(r.out);
    ASSERT_EQ(t.rows.size(), 2u);
    for (size_t c = 0; c < 2; ++c) {
        // The reference scenario leaves out the series of 282 altogether and keeps that of 97,
        // which is what a case is meant to amount to.
        simhost::scenario s = scenario_with("[run]\nstop = 200\n[inputs]\n"
                                            "97 = { time = [0, 100], value = [1.5, 1.0], interpolation = \"linear\" }\n");
        // Column 0 is the case number and column 1 the varied input, so the reference uses the
        // value the table reports. The -1 in place of an element sets the whole block.
        simhost::set_input(s, {282, -1}, t.rows[c][1]);
        // Slot 56 is 49 + 7, the element shown as V49[7] in the table.
        const recorded_run run = record(s, {56});
        double peak = -1;
        for (const auto &v : run.values) peak = std::max(peak, v[0]);
        EXPECT_EQ(t.rows[c][t.column("V49[7].final")], run.values.back()[0]) << c;
        EXPECT_EQ(t.rows[c][t.column("V49[7].peak")], peak) << c;
    }
}

TEST(Sweep, ACaseAgreesWithTheRunOfItsInputs) {
    const temp_folder dir;
    // The file mixes a single element with a whole input, has spaces after the commas and a
    // comment between the rows. Only the two rows of numbers may become cases.
    write_file(dir / "cases.csv", "282[5], 97\n0.45, 1.5\n# a comment\n0.3, 2\n");
    const auto r = simrun({"sweep", "--cases", "cases.csv", "--columns", "49"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const csv_table t = parse_csv(r.out);
    ASSERT_EQ(t.rows.size(), 2u);
    EXPECT_EQ(t.header[1], "282[5]");
    for (size_t c = 0; c < 2; ++c) {
        simhost::scenario s = scenario_with();
        // std::to_string writes six decimals, so 0.45 becomes 0.450000 and reads back as the same
        // double. A case value with more decimals than that would be rounded here and the exact
        // comparisons below would fail.
        simhost::apply_set_option(s, "282[5]=" + std::to_string(t.rows[c][1]));
        simhost::apply_set_option(s, "97=" + std::to_string(t.rows[c][2]));
        const recorded_run run = record(s, {54});
        double peak = -1, when = 0;
        // The strict comparison keeps the earliest time when the highest value is reached more
        // than once; the sweep has to settle ties the same way for peak_time to match.
        for (size_t k = 0; k < run.time.size(); ++k)
            if (run.values[k][0] > peak) peak = run.values[k][0], when = run.time[k];
        EXPECT_EQ(t.rows[c][t.column("V49[5].final")], run.values.back()[0]);
        EXPECT_EQ(t.rows[c][t.column("V49[5].peak")], peak);
        EXPECT_EQ(t.rows[c][t.column("V49[5].peak_time")], when);
    }
}

// A case's final value, peak and peak time are those of its run, column by
// column, through levels that turn NaN (which never counts as a peak) after
// growing past 1e296, for columns of neighbouring slots (a block, and an
// odd count), scattered ones and the eleven levels.
TEST(Sweep, SummariesFollowTheRunThroughNaNForEveryChoiceOfColumns) {
    const temp_folder dir;
    // The first value is an ordinary one; the other two are so large that levels overflow and end
    // as NaN. The list repeats the --vary argument below in the same order, and the two must be
    // changed together.
    const std::vector<double> inputs = {0.3, 1e308, 1e300};
    for (const std::vector<std::string> &columns :
         {std::vector<std::string>{"--columns", "49"}, {"--columns", "49,25[2]"}, {"--columns", "33[0],49[3],25"},
          {"--columns", "57[1],33[4]"}, {}}) {
        std::vector<std::string> args = {"sweep", "--vary", "282=0.3,1e308,1e300"};
        args.insert(args.end(), columns.begin(), columns.end());
        const auto r = simrun(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        const csv_table t = parse_csv(r.out);
        ASSERT_EQ(t.rows.size(), inputs.size());
        // V<block>[<e>].final, .peak, .peak_time from the third column on.
        std::vector<int> slots;
        // Columns 0 and 1 are the case number and the varied input, and from there each element
        // has three columns. Taking the slots from the header works for every choice of columns,
        // including the default one.
        for (size_t h = 2; h < t.header.size(); h += 3) {
            const std::string &name = t.header[h];
            const size_t open = name.find('[');
            // For V49[3].final the text between the V and the bracket gives 49, and std::stoi
            // reads 3 and stops at the closing bracket, so the slot is 52.
            slots.push_back(std::stoi(name.substr(1, open - 1)) + std::stoi(name.substr(open + 1)));
        }
        const std::string shown = columns.empty() ? "the levels" : columns[1];
        // NaN is unequal to itself, so two NaN results have to be accepted explicitly.
        auto same = [](double a, double b) { return std::isnan(a) ? std::isnan(b) : a == b; };
        size_t nan_finals = 0;
        for (size_t c = 0; c < inputs.size(); ++c) {
            simhost::scenario s = scenario_with();
            simhost::set_input(s, {282, -1}, inputs[c]);
            const recorded_run run = record(s, slots);
            for (size_t j = 0; j < slots.size(); ++j) {
                // Starting from NaN and not from a low number means that a column without a single
                // ordinary value has NaN for both its peak and its time.
                double peak = std::nan(""), when = std::nan("");
                for (size_t k = 0; k < run.time.size(); ++k) {
                    const double v = run.values[k][j];
                    // The first ordinary value is always taken, later ones only if strictly
                    // greater. Values of 1, 3, NaN and 3 give the peak 3 at the second time.
                    if (!std::isnan(v) && (std::isnan(peak) || v > peak)) peak = v, when = run.time[k];
                }
                const double final = run.values.back()[j];
                // Adds one for each final value that is NaN; the sum covers all cases of this
                // choice of columns.
                nan_finals += std::isnan(final);
                const std::string where = shown + ", case " + std::to_string(c) + ", " + t.header[2 + 3 * j];
                // Final, peak and peak time of element j are at 2 + 3j and the two places after
                // it, so the second element has columns 5, 6 and 7.
                EXPECT_TRUE(same(t.rows[c][2 + 3 * j], final)) << where;
                EXPECT_TRUE(same(t.rows[c][3 + 3 * j], peak)) << where;
                EXPECT_TRUE(same(t.rows[c][4 + 3 * j], when)) << where;
            }
        }
        // The fixture does what it is for: some levels end as NaN.
        EXPECT_GT(nan_finals, 0u) << shown;
    }
}

TEST(Sweep, BadPlansAreRefused) {
    const temp_folder dir;
    // A sound table but for its second column: slot 49 is a level, and its name starts at column 5
    // of the header, which is the place the message must give.
    write_file(dir / "cases.csv", "282,49\n1,2\n");
    // The third line lacks its second value. The message counts lines in the file with the header
    // included, so it says 3 and not the second case.
    write_file(dir / "short.csv", "282,97\n1,2\n3\n");
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    // The rows cover the three sources of cases: a bad slot or range in --vary, a bad file for
    // --cases, and none or two of them at once. The same input may not be varied both as a block
    // and by one of its elements. In the last row an option placed ahead of the word sweep is
    // taken as one of run.
    const row rows[] = {
        {{"sweep", "--vary", "49=1:2:3"}, "--vary 49=1:2:3: slot 49 is a level block, not an input"},
        {{"sweep", "--vary", "282=1:2"}, "write a range as FROM:TO:COUNT"},
        {{"sweep", "--vary", "282=1:2:0"}, "COUNT must be a whole number"},
        {{"sweep", "--vary", "282=1,2", "--vary", "282[1]=3,4"}, "is varied twice"},
        {{"sweep", "--cases", "cases.csv"}, "cases.csv:1:5: slot 49 is a level block"},
        {{"sweep", "--cases", "short.csv"}, "short.csv:3: 1 value for 2 parameters"},
        {{"sweep"}, "sweep needs --vary, --cases or --sample"},
        {{"sweep", "--vary", "282=1,2", "--cases", "cases.csv"}, "sweep takes one of --vary, --cases and --sample"},
        {{"--columns", "49", "sweep", "--vary", "282=1,2"}, "--columns before 'sweep' is an option of run"},
    };
    for (const row &r : rows) {
        const auto result = simrun(r.args, dir.path);
        EXPECT_NE(result.status, 0);
        EXPECT_TRUE(has(result.err, r.message)) << result.err;
    }
}

// The table is written as the cases finish, into a temporary file that
// takes the target's place only when every case has run.
TEST(Sweep, ASweepWhoseRunsFailLeavesTheEarlierResults) {
    const temp_folder dir;
    const std::string earlier = "case,282\n0,1\n";
    write_file(dir / "sweep.csv", earlier);
    // The refusing library makes the runs fail, not the plan, so the failure comes from the worker
    // threads after the sweep itself has been accepted.
    const auto r = simrun({"sweep", "--vary", "282=0.2:0.6:40", "--threads", "3", "--output", "sweep.csv",
                           "--library", fixture_path("refusing.so").string()},
                          dir.path);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.err, "the library refused the gv block")) << r.err;
    EXPECT_EQ(read_file(dir / "sweep.csv"), earlier);
    // The temporary file has to be gone as well, not merely kept from taking the place of the
    // earlier table.
    EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"sweep.csv"});
}

}  // namespace
