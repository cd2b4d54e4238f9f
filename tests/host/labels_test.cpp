// Names for blocks, elements and units: CSV headers, plot legends and axis
// labels follow [labels] and [units]; --columns takes labels and single
// elements and refuses a column chosen twice; labels that would read as
// another column are refused; plots draw chosen elements, identical
// elements as one line, at a chosen size and on a logarithmic axis.
#include <gtest/gtest.h>

#include "system/errors.hpp"
#include "files/outputs.hpp"
#include "studies/analysis.hpp"
#include "studies/compare.hpp"
#include "support.hpp"

using namespace hosttest;
using namespace simhost;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Gives a unit to block 49 alone and leaves 33 unlabelled, so that block still reads V33[20-29].
// The text ends inside [units], so anything appended must open its own table first, as the plot
// test does with [run].
const std::string named =
    "[labels]\n49 = \"infected\"\n81 = \"susceptible\"\n"
    "elements = [\"0-9\", \"10-19\", \"20-29\", \"30-39\", \"40-49\", \"50-59\", \"60-69\", \"70+\"]\n"
    "[units]\n49 = \"people\"\n";

std::vector<std::string> names(const std::vector<column> &columns) {
    std::vector<std::string> out;
    for (const column &c : columns) out.push_back(c.name);
    return out;
}

// parse_columns reads the list into picks and expand_picks turns these into columns, a whole block
// into one for each of its elements. 33[2] and 33[20-29] give the same column because elements
// count from 0: 0-9, 10-19, 20-29. The scalar 508 keeps its bare name.
TEST(Labels, ColumnsAreChosenByNumberLabelOrElement) {
    const scenario s = scenario_with(named);
    const struct {
        const char *list;
        std::vector<std::string> columns;
    } cases[] = {
        {"33[2]", {"V33[20-29]"}},
        {"33[20-29]", {"V33[20-29]"}},
        {"infected[3],susceptible[70+]", {"infected[30-39]", "susceptible[70+]"}},
        {"508, 49[0]", {"V508", "infected[0-9]"}},
        {"susceptible", {"susceptible[0-9]", "susceptible[10-19]", "susceptible[20-29]", "susceptible[30-39]",
                         "susceptible[40-49]", "susceptible[50-59]", "susceptible[60-69]", "susceptible[70+]"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(names(expand_picks(s, parse_columns(s, c.list, "--columns"))), c.columns) << c.list;
    // picked_blocks gives each block once, in the order of its first pick: 49[1] brings 49, then
    // comes 33, and 49[2] adds nothing.
    EXPECT_EQ(picked_blocks(parse_columns(s, "49[1],33,49[2]", "--columns")), (std::vector<int>{49, 33}));
}

TEST(Labels, BadColumnChoicesAreRefusedNamingTheEntry) {
    const scenario s = scenario_with(named);
    // Each message is a part of the expected text, and only the first row also checks the option's
    // name in front. The first three rows reach block 49 twice by different routes: number and
    // label, index and name, single element and whole block.
    const struct {
        const char *list;
        const char *message;
    } cases[] = {
        {"49,infected", "--columns: 'infected' chooses block 49, which '49' has chosen already"},
        {"infected[3],49[30-39]", "'49[30-39]' chooses element 3 of block 49, which 'infected[3]' has chosen already"},
        {"49[2],49", "'49' chooses block 49, which '49[2]' has chosen already"},
        {"nobody", "'nobody' is neither a block number nor a label (labels: infected, susceptible)"},
        {"49[8]", "'49[8]' names no element (0 to 7, or an element's name)"},
        {"49[3", "'49[3' has no closing ]"},
        {"508[0]", "block 508 is a scalar, it has no elements"},
        {"145", "slot 145"},
    };
    for (const auto &c : cases) {
        try {
            parse_columns(s, c.list, "--columns");
            ADD_FAILURE() << c.list << " was taken";
        } catch (const input_error &e) {
            EXPECT_TRUE(has(e.what(), c.message)) << c.list << ": " << e.what();
        }
    }
}

TEST(Labels, LabelsThatWouldReadAsAnotherColumnAreRefused) {
    const struct {
        const char *toml;
        const char *message;
    } cases[] = {
        {"[labels]\n49 = \"time\"\n", "l.toml:2:6: [labels] 49 = \"time\" would read as another column"},
        {"[labels]\n49 = \"V33\"\n", "[labels] 49 = \"V33\" would read as another column"},
        {"[labels]\n49 = \"12\"\n", "would read as another column"},
        {"[labels]\n49 = \"x\"\n33 = \"x\"\n", "[labels] 49 = \"x\" names block 33 too"},
        {"[labels]\n49 = \"a[1]\"\n", "may not hold commas, quotes, brackets"},
        {"[labels]\nelements = [\"a\", \"b\"]\n", "[labels] elements must be an array of 8 names"},
        {"[labels]\nelements = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"a\"]\n",
         "[labels] elements[7] 'a' names element 0 too"},
        {"[labels]\nelements = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"\"]\n", "[labels] elements[7] is empty"},
        {"[units]\n145 = \"m\"\n", "[units] slot 145"},
        {"[units]\n49 = \"\"\n", "[units] 49 is empty"},
    };
    for (const auto &c : cases) {
        scenario s = default_scenario();
        const scenario before = s;
        try {
            overlay_text(s, c.toml, "l.toml");
            ADD_FAILURE() << c.toml << " was taken";
        } catch (const input_error &e) {
            EXPECT_TRUE(has(e.what(), c.message)) << c.toml << "\ngot: " << e.what();
        }
        // After a refusal the labels and element names must be what they were before the overlay,
        // so a caller that catches the error does not go on with half the names.
        EXPECT_EQ(s.labels, before.labels);
        EXPECT_EQ(s.element_names, before.element_names);
    }
}

// The plot's legend, axis labels and lines follow the names, the chosen
// elements, and the rule that identical elements are one line.
TEST(Labels, PlotsFollowNamesElementsAndIdenticalLines) {
    scenario s = scenario_with(named + "[run]\nstop = 20\n[inputs]\n97 = [1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5]\n");
    const std::vector<int> blocks{49, 81};
    std::vector<int> slots;
    // Two blocks of eight elements give 16 slots. The recorders of all three runs below share this
    // list and the grid, which holds because the later overlays change inputs and not [run].
    for (const column &c : expand_columns(s, blocks)) slots.push_back(c.slot);
    const time_grid grid = make_grid(s.run);
    series_recorder series(slots, grid.steps, 1);
    model_run run(library(), s);
    run.add_observer(series);
    run.execute();

    plot_options options;
    options.elements = {0, 7};
    options.log_scale = true;
    options.width = 1400;
    const plot_figure figure = figure_of(s, blocks, series, nullptr, options);
    EXPECT_EQ(figure.width, 1400);
    EXPECT_TRUE(figure.log_scale);
    ASSERT_EQ(figure.panels.size(), 2u);
    EXPECT_EQ(figure.panels[0].axis_label, "infected (people), log");
    EXPECT_EQ(figure.panels[0].lines.size(), 2u);  // elements 0 and 7 differ (282 grows by element)
    // The colour follows the element's number and not its place among the lines: the second line
    // is element 7 and takes colour 7, so an element keeps its colour when others are left out.
    EXPECT_EQ(figure.panels[0].styles[1].colour, 7);
    EXPECT_EQ(figure.legend, (std::vector<std::string>{"element 0-9", "element 70+"}));

    // Level 81 moves alike in every element until the flows differ; with
    // 282 the same in every element, all of level 49 is one line.
    scenario alike = s;
    overlay_text(alike, "[inputs]\n282 = 0.4\n", "alike.toml");
    series_recorder same(slots, grid.steps, 1);
    model_run again(library(), alike);
    again.add_observer(same);
    again.execute();
    const plot_figure one = figure_of(alike, blocks, same);
    // The eight equal series of block 49 fall together into one line, and the heading names the
    // group by its first and last element.
    EXPECT_EQ(one.panels[0].lines.size(), 1u);
    EXPECT_TRUE(has(one.panels[0].heading, "(elements 0-9 to 70+ are the same: one line)")) << one.panels[0].heading;

    // With one element its own, two lines and two legend entries, not eight.
    scenario apart = alike;
    // The key is quoted because TOML allows no brackets in a bare key. Element 3 is the one named
    // 30-39.
    overlay_text(apart, "[inputs]\n\"282[3]\" = 0.2\n", "apart.toml");
    series_recorder two(slots, grid.steps, 1);
    model_run third(library(), apart);
    third.add_observer(two);
    third.execute();
    const plot_figure pair = figure_of(apart, blocks, two);
    // Element 0 stands for 1, 2, 4, 5, 6 and 7 as well, and element 3 has its own line: two drawn,
    // 8 - 2 = 6 counted in the heading.
    EXPECT_EQ(pair.panels[0].lines.size(), 2u);
    EXPECT_TRUE(has(pair.panels[0].heading, "(6 elements the same as another: not drawn)")) << pair.panels[0].heading;
    EXPECT_EQ(pair.legend, (std::vector<std::string>{"element 0-9", "element 30-39"}));
}

// A comparison draws elements that are the same bit for bit in every
// scenario as one line, lists in its legend only the elements it draws,
// marks where a scenario's step series changes, and gives the time axis
// and the value axes their units.
TEST(Labels, ComparisonsDrawSameElementsOnceAndMarkTheSteps) {
    // Both scenario texts end in [inputs], so the units must open a table of their own when
    // appended. With no [labels] here, blocks read V49 and elements are plain numbers.
    const std::string units = "[units]\ntime = \"days\"\n49 = \"people\"\n";
    // The scenarios agree until time 80, when the second drops 282 from 0.4 to 0.2 in all elements
    // at once. Each therefore keeps its eight elements alike while the two differ from each other.
    std::vector<scenario> scenarios{
        scenario_with("[run]\nstop = 120\n[inputs]\n282 = 0.4\n" + units),
        scenario_with("[run]\nstop = 120\n[inputs]\n282 = { time = [0, 80], value = [0.4, 0.2] }\n" + units)};
    const std::vector<int> blocks{49, 81};
    const std::vector<column> columns = expand_columns(scenarios[0], blocks);
    const comparison c = compare_scenarios(library(), scenarios, {"a", "b"}, columns, 2);
    const plot_figure figure = comparison_figure(c, scenarios, blocks, {"a", "b"});
    ASSERT_EQ(figure.panels.size(), 2u);
    for (const plot_panel &panel : figure.panels) {
        EXPECT_EQ(panel.lines.size(), 2u) << panel.heading;  // one element, each scenario
        EXPECT_TRUE(has(panel.heading, "(elements 0 to 7 are the same: one line)")) << panel.heading;
    }
    EXPECT_EQ(figure.panels[0].axis_label, "V49 (people)");
    EXPECT_EQ(figure.time_label, "time (days)");
    // The series has points at 0 and 80, but only 80 is a change during the run, so the start gets
    // no mark.
    EXPECT_EQ(figure.marks, (std::vector<double>{80}));
    EXPECT_EQ(figure.legend, (std::vector<std::string>{"a", "b", "elements", "element 0"}));

    // Elements that differ in one scenario are drawn apart in all.
    overlay_text(scenarios[1], "[inputs]\n\"282[5]\" = 0.3\n", "one.toml");
    const comparison apart = compare_scenarios(library(), scenarios, {"a", "b"}, columns, 2);
    const plot_figure two = comparison_figure(apart, scenarios, blocks, {"a", "b"});
    // In scenario a elements 0 and 5 are still the same, yet both are drawn there, so each line
    // has its counterpart in the other scenario: 2 elements times 2 scenarios is 4.
    EXPECT_EQ(two.panels[0].lines.size(), 4u);  // elements 0 and 5, each scenario
    EXPECT_TRUE(has(two.panels[0].heading, "(6 elements the same as another: not drawn)")) << two.panels[0].heading;
    EXPECT_EQ(two.legend, (std::vector<std::string>{"a", "b", "elements", "element 0", "element 5"}));
}

// Percentile bands of elements that are the same bit for bit are one band.
TEST(Labels, BandsDrawSameElementsOnce) {
    const scenario s = scenario_with("[units]\ntime = \"days\"\n");
    band_table bands;
    bands.time = {0, 1, 2};
    bands.percentiles = {5, 50, 95};
    bands.columns = expand_columns(s, {49});
    bands.columns.resize(3);  // elements 0, 1, 2: 0 and 2 alike, 1 its own
    // Rows are elements, columns are percentiles. Element 1 differs only in its 95th percentile, 4
    // against 3, so bands may be merged only if all their percentiles agree.
    const double row[3][3] = {{1, 2, 3}, {1, 2, 4}, {1, 2, 3}};
    // The values form a flat list with time outermost, then column, then percentile, so the entry
    // for t, k, p lies at (t * 3 + k) * 3 + p. The factor t + 1 makes the bands grow: at t = 2
    // element 1 has 3, 6, 12.
    for (size_t t = 0; t < 3; ++t)
        for (size_t k = 0; k < 3; ++k)
            for (size_t p = 0; p < 3; ++p) bands.values.push_back(row[k][p] * static_cast<double>(t + 1));
    const band_plot plot = band_figure(bands, s, {49}, 3);
    ASSERT_EQ(plot.figure.panels.size(), 1u);
    EXPECT_EQ(plot.figure.panels[0].lines.size(), 2u);
    EXPECT_TRUE(has(plot.figure.panels[0].heading, "(1 element the same as another: not drawn)"))
        << plot.figure.panels[0].heading;
    EXPECT_EQ(plot.figure.legend, (std::vector<std::string>{"element 0", "element 1"}));
    EXPECT_EQ(plot.figure.time_label, "time (days)");
}

// Every plot writes a PDF too, the same bytes each time it is drawn.
TEST(Labels, EveryPlotWritesTheSamePdfEachTime) {
    const temp_folder dir;
    write_file(dir / "a.toml", "[run]\nstop = 60\n");
    write_file(dir / "b.toml", "[run]\nstop = 60\n[inputs]\n282 = 0.3\n");
    // --plot stands last in each command so that the loop below can append the PDF's name as its
    // value.
    const std::vector<std::vector<std::string>> commands = {
        {"--stop", "60", "--output", "run.csv", "--plot"},
        {"compare", "a.toml", "b.toml", "--output", "diff.csv", "--plot"},
        {"sweep", "--stop", "60", "--vary", "282=0.2:0.4:3", "--bands", "49", "--output", "s.csv", "--plot"},
        {"sensitivity", "--stop", "60", "--sample", "97=uniform(1,2)", "--sample", "282=uniform(0.2,0.4)",
         "--samples", "16", "--measure", "peak:49[7]", "--output", "i.csv", "--plot"},
    };
    for (const auto &command : commands) {
        std::string first;
        // The two runs write under different names, so the second leaves the first file alone, and
        // a file name stored inside the PDF would show as a difference.
        for (const char *name : {"one.pdf", "two.pdf"}) {
            std::vector<std::string> args = command;
            args.push_back(name);
            const auto r = simrun(args, dir.path);
            ASSERT_EQ(r.status, 0) << command[0] << ": " << r.err;
            const std::string pdf = read_file(dir / name);
            EXPECT_EQ(pdf.substr(0, 5), "%PDF-") << command[0];
            // Two creation dates could agree by chance when both runs fall within the same second,
            // so the absence of the entry is checked directly.
            EXPECT_EQ(pdf.find("CreationDate"), std::string::npos) << command[0];
            // The first PDF becomes the reference. The second is compared with == inside
            // EXPECT_TRUE, which keeps binary bytes out of the failure message.
            if (first.empty()) first = pdf;
            else EXPECT_TRUE(pdf == first) << command[0] << ": the second PDF differs from the first";
        }
    }
}

TEST(Labels, SimrunWritesNamedColumnsAndPlotsAtTheChosenSize) {
    const temp_folder dir;
    write_file(dir / "named.toml", named);
    const auto r = simrun({"--scenario", "named.toml", "--columns", "infected[0-9],33", "--every", "400", "--output",
                           "run.csv", "--plot", "run.png", "--plot-size", "800x120", "--log-axis", "--elements", "0-9,3"},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const csv_table csv = parse_csv(read_file(dir / "run.csv"));
    EXPECT_EQ(csv.header[1], "infected[0-9]");
    EXPECT_EQ(csv.header[2], "V33[0-9]");
    // One column stands ahead of the chosen ones, then one for infected[0-9] and eight for the
    // whole of block 33: 1 + 1 + 8 = 10.
    EXPECT_EQ(csv.header.size(), 10u);
    const std::string png = read_file(dir / "run.png");
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // The PNG's width, big-endian at byte 16.
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(png[i]); };
    // 800 is 0x320, stored as the bytes 0, 0, 3, 32: 3 * 256 + 32 = 800. The cast to unsigned char
    // matters because a byte of 128 or more, read as a signed char, would turn negative and spoil
    // the sum.
    EXPECT_EQ((byte(16) << 24) | (byte(17) << 16) | (byte(18) << 8) | byte(19), 800);

    const struct {
        std::vector<std::string> args;
        const char *message;
    } bad[] = {
        {{"--elements", "0,7", "--output", "x.csv"}, "--elements needs --plot FILE"},
        {{"--plot", "p.png", "--plot-size", "800"}, "--plot-size 800: write WIDTHxHEIGHT"},
        {{"--plot", "p.png", "--plot-size", "80x120"}, "the width must lie from 500 to 10000"},
        {{"--plot", "p.png", "--elements", "9"}, "--elements 9: '9' is not an element"},
        {{"--columns", "49,49", "--output", "x.csv"}, "'49' chooses block 49, which '49' has chosen already"},
    };
    for (const auto &c : bad) {
        const auto b = simrun(c.args, dir.path);
        EXPECT_EQ(b.status, 2) << c.message;
        EXPECT_TRUE(has(b.err, c.message)) << c.message << "\n" << b.err;
    }
    // A refused command may leave no file behind, so both names used by the rows are looked for
    // once all of them have run.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.csv"));
    EXPECT_FALSE(std::filesystem::exists(dir / "p.png"));
}

}  // namespace
