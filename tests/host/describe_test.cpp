// The model described: the stock-and-flow diagram (its flows, shapes and
// labels, and the drawn SVG and PNG) and `simrun info --json` (its blocks,
// equations, flows and default scenario), held to the model as its
// equations state it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <regex>

#include "model_facts.hpp"
#include "run/model_description.hpp"
#include "support.hpp"

using namespace hosttest;
using namespace simhost;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The line of the DOT text that declares node `id`.
std::string node_line(const std::string &dot, const std::string &id) {
    // The newline, the two-space indent and the bracket pin the match to a declaration: "s4" does
    // not find "s49", and an edge line such as "s242 -> s169;" does not pass for the declaration
    // of either end.
    const size_t at = dot.find("\n  " + id + " [");
    // Callers search the returned line for some text, so an empty string makes their check fail
    // when the node is not declared.
    if (at == std::string::npos) return "";
    // `at` is the newline before the declaration, so the copy starts one character later, indent
    // included. If no newline follows, the length comes out larger than what is left and substr
    // stops at the end of the text.
    return dot.substr(at + 1, dot.find('\n', at + 1) - at - 1);
}

TEST(Diagram, DrawsTheFlowsBetweenTheLevelsThroughTheirValves) {
    const std::string dot = diagram_dot(default_scenario());
    // The material flows of the rate equations: R[81] = -V193 and R[33] adds
    // V193; R[33] subtracts V274 and R[49] adds it; R[49] subtracts V121 and
    // V387, which R[25] and R[65] add; the pulse V339 enters level 33.
    const struct {
        // Each row is one flow, drawn as two edges that meet at the valve. The pulse has no level
        // as its source and starts at a node of its own, outside339.
        const char *from, *valve, *to;
    } flows[] = {{"s81", "s193", "s33"}, {"s33", "s274", "s49"}, {"s49", "s121", "s25"},
                 {"s49", "s387", "s65"}, {"outside339", "s339", "s33"}};
    for (const auto &f : flows) {
        EXPECT_TRUE(has(dot, std::string(f.from) + " -> " + f.valve + " [color=\"#2c5d8f\", penwidth=3.2, arrowhead=none"))
            << f.valve;
        EXPECT_TRUE(has(dot, std::string(f.valve) + " -> " + f.to + " [color=\"#2c5d8f\", penwidth=3.2")) << f.valve;
    }
    // Nothing else is drawn as a flow.
    size_t thick = 0;
    // Each hit moves the search on by one character, so the loop ends when find gives npos, and
    // `thick` then counts the edges of the flows' pen width anywhere in the text.
    for (size_t at = 0; (at = dot.find("penwidth=3.2", at)) != std::string::npos; ++at) ++thick;
    // Five flows of two edges each make 10. A sixth flow would pass the loop over the table unseen
    // but raise this count.
    EXPECT_EQ(thick, 10u);
    // Levels are boxes, auxiliaries circles, the lookup marked, inputs labels.
    for (const char *level : {"s1", "s9", "s17", "s25", "s33", "s41", "s49", "s57", "s65", "s73", "s81"})
        EXPECT_TRUE(has(node_line(dot, level), "shape=box")) << level;
    EXPECT_TRUE(has(node_line(dot, "s169"), "shape=circle"));
    EXPECT_TRUE(has(node_line(dot, "s291"), "shape=doublecircle"));
    EXPECT_TRUE(has(node_line(dot, "s291"), "lookup"));
    EXPECT_TRUE(has(node_line(dot, "s282"), "shape=plaintext"));
    // What an auxiliary reads: 169 = 1 - exp(-V242 x level 41).
    EXPECT_TRUE(has(dot, "s242 -> s169;"));
    EXPECT_TRUE(has(dot, "s41 -> s169;"));
}

TEST(Diagram, TakesTheScenariosLabelsAndGivesEachNodeItsRole) {
    const std::string dot = diagram_dot(scenario_with("[labels]\n49 = \"infected\"\n193 = \"infection\"\n"));
    // The C++ "\\n" puts a backslash and an n into the DOT text, which Graphviz draws as a line
    // break. The declaration thus stays on one line, as node_line needs to return it whole.
    EXPECT_TRUE(has(node_line(dot, "s49"), "label=\"infected\\n(level 49)\"")) << node_line(dot, "s49");
    EXPECT_TRUE(has(node_line(dot, "s193"), "label=\"infection\\n193\"")) << node_line(dot, "s193");
    // The tooltip: the heading, then what the model does with the block.
    const struct {
        // Of these four nodes s49 alone has a label in this scenario, so its heading carries a
        // name, while 169 and 484 are headed by role and number.
        const char *node, *tooltip;
    } tips[] = {
        {"s49", "level 49: infected\\ngets the flow 274 from level 33; the flows 121 and 387 leave it"},
        {"s169", "auxiliary 169\\n1 - exp(-V242 x level 41)"},
        {"s484", "input 484\\ntime constant of level 41 rising"},
        {"clock", "time\\nthe time"},
    };
    // The opening and the closing quote are part of the match, so the tooltip must be this text
    // and no more.
    for (const auto &tip : tips)
        EXPECT_TRUE(has(node_line(dot, tip.node), std::string("tooltip=\"") + tip.tooltip + "\"")) << node_line(dot, tip.node);
}

TEST(Diagram, SimrunWritesSvgPngAndDotAndRefusesOtherFiles) {
    const temp_folder dir;
    write_file(dir / "labels.toml", "[labels]\n81 = \"susceptible\"\n");
    for (const char *name : {"model.svg", "model.png", "model.dot"}) {
        const auto r = simrun({"diagram", "--scenario", "labels.toml", "--output", name}, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    const std::string svg = read_file(dir / "model.svg");
    EXPECT_TRUE(has(svg, "<svg")) << svg.substr(0, 200);
    EXPECT_TRUE(has(svg, "susceptible"));
    EXPECT_TRUE(has(svg, "level 33"));
    // The DOT line break arrives in the SVG attribute as the character reference &#10;.
    EXPECT_TRUE(has(svg, "title=\"level 81: susceptible&#10;starts at V363 less 1; the flow 193 leaves it\"")) << svg;
    // These eight bytes are the PNG signature. The escape \x89 ends before the P, which is no
    // hexadecimal digit.
    EXPECT_EQ(read_file(dir / "model.png").substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_TRUE(has(read_file(dir / "model.dot"), "digraph model"));

    const auto bad = simrun({"diagram", "--output", "model.txt"}, dir.path);
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(has(bad.err, "simrun: error: --output model.txt: the diagram file must end in .svg, .png or .dot")) << bad.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "model.txt"));
}

TEST(InfoJson, DescribesBlocksEquationsFlowsAndTheDefaultScenario) {
    const temp_folder dir;
    const auto r = simrun({"info", "--json"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // parse throws on anything but a single JSON document, so a stray line on standard output
    // fails the test here.
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    EXPECT_EQ(doc["library"]["version"], 62051);
    EXPECT_EQ(doc["library"]["description"], "(Mon Mar 18 18:28:44 2024) From Model.mdl");
    EXPECT_EQ(doc["stores"]["variable_slots"], 533);
    EXPECT_EQ(doc["stores"]["rate_slots"], 89);

    std::map<int, nlohmann::json> blocks;
    // The sum of the widths so far, which is also where the next block must start: after block 49
    // with its 8 elements comes 57. A gap, an overlap or a wrong order breaks the equality at the
    // next block.
    int covered = 0;
    for (const auto &b : doc["blocks"]) {
        EXPECT_EQ(b["first"].get<int>(), covered) << b;
        covered += b["width"].get<int>();
        blocks[b["first"].get<int>()] = b;
    }
    // With the blocks adjoining from 0 on, a total of 533 means that each variable slot lies in
    // exactly one block.
    EXPECT_EQ(covered, 533);
    // Looking up a block that is not listed inserts a null value, whose role then compares
    // unequal; so these role checks also prove that the blocks are there.
    EXPECT_EQ(blocks[49]["role"], "level");
    EXPECT_EQ(blocks[169]["role"], "auxiliary");
    EXPECT_EQ(blocks[282]["role"], "input");
    EXPECT_EQ(blocks[290]["role"], "initial_time");
    EXPECT_EQ(blocks[145]["role"], "untouched");
    // R[49+e] = (V[274+e] - V[121+e]) - V[387+e].
    EXPECT_EQ(blocks[49]["equations"]["comp_rate"]["reads"], (nlohmann::json{274, 121, 387}));
    // 169 = 1 - exp(-V242 x level 41): read and calls in order.
    EXPECT_EQ(blocks[169]["equations"]["comp_aux"]["reads"], (nlohmann::json{242, 41}));
    // Names of called functions are listed apart from the slots read, so exp does not show up
    // among the reads 242 and 41.
    EXPECT_EQ(blocks[169]["equations"]["comp_aux"]["calls"], (nlohmann::json{"exp"}));
    EXPECT_EQ(blocks[291]["equations"]["comp_aux"]["calls"], (nlohmann::json{"lookup_fn"}));
    // What the model does with each block; an input's kind, and the
    // infinity it takes with its meaning.
    EXPECT_EQ(blocks[282]["use"], "factor of the flow 193 from level 81 to level 33");
    EXPECT_EQ(blocks[49]["use"], "gets the flow 274 from level 33; the flows 121 and 387 leave it");
    EXPECT_FALSE(blocks[145].contains("use"));
    EXPECT_EQ(blocks[282]["kind"], "factor");
    EXPECT_EQ(blocks[436]["kind"], "switch");
    EXPECT_EQ(blocks[509]["kind"], "time_constant");
    EXPECT_FALSE(blocks[49].contains("kind"));
    EXPECT_FALSE(blocks[282].contains("infinity"));
    // Braced pairs that begin with a string make a JSON object, so both keys and no others must be
    // present.
    EXPECT_EQ(blocks[476]["infinity"], (nlohmann::json{{"negative_too", true}, {"meaning", "the pulse never fires"}}));
    EXPECT_EQ(blocks[500]["infinity"], (nlohmann::json{{"negative_too", false}, {"meaning", "level 57 holds its value"}}));
    bool read_by_193 = false;
    // The search goes through the whole list, because the order of the readers, and whether there
    // are others, is not part of what is tested.
    for (const auto &use : blocks[282]["read_by"]) read_by_193 = read_by_193 || use["block"] == 193;
    EXPECT_TRUE(read_by_193);

    // find compares whole objects, so a flow with another key beside these three would not match.
    const nlohmann::json flow = {{"through", 193}, {"from", 81}, {"to", 33}};
    EXPECT_NE(std::find(doc["flows"].begin(), doc["flows"].end(), flow), doc["flows"].end()) << doc["flows"];
    EXPECT_EQ(doc["passes"].size(), 3u);
    EXPECT_EQ(doc["passes"][1]["entry_point"], "comp_aux");
    EXPECT_EQ(doc["passes"][1]["equations"].size(), 23u);

    const auto &scenario = doc["scenario"];
    EXPECT_EQ(scenario["run"]["stop"], 365.0);
    EXPECT_EQ(scenario["run"]["dt"], 0.25);
    EXPECT_EQ(scenario["inputs"]["282"], (nlohmann::json{0.25, 0.30, 0.35, 0.40, 0.45, 0.50, 0.55, 0.60}));
    EXPECT_TRUE(scenario["inputs"]["508"].is_null());  // the host fills it with dt
    EXPECT_EQ(scenario["lookups"][0]["x"], (nlohmann::json{0.0, 0.2, 0.5, 1.0}));

    // A scenario's labels and series come through.
    write_file(dir / "policy.toml", "[labels]\n49 = \"infected\"\n[inputs]\n282 = { time = [0, 60], value = [0.4, 0.2] }\n");
    const auto p = simrun({"info", "--json", "--scenario", "policy.toml"}, dir.path);
    ASSERT_EQ(p.status, 0) << p.err;
    const nlohmann::json with = nlohmann::json::parse(p.out);
    for (const auto &b : with["blocks"])
        if (b["first"] == 49) EXPECT_EQ(b["label"], "infected");
    // The series was given for block 282 as a whole; element 3 is a sample that shows it reaching
    // the single elements. JSON numbers compare by value, so 0 equals 0.0.
    EXPECT_EQ(with["scenario"]["inputs"]["282"][3]["time"], (nlohmann::json{0, 60}));
    EXPECT_EQ(with["scenario"]["inputs"]["282"][3]["value"], (nlohmann::json{0.4, 0.2}));
}

TEST(InfoText, ListsEveryBlockWithItsRoleAndTheScenariosNames) {
    const temp_folder dir;
    // simrun works in the temporary folder, so the example is named by its full path in the source
    // tree.
    const auto r = simrun({"info", "--scenario", (std::filesystem::path(SIM_SOURCE_DIR) / "examples" / "labels.toml").string()},
                          dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading newline ties each text to the start of a line. The entry for 193 has no closing
    // newline and leaves the rest of its line open.
    for (const char *line : {
             "\n  49    level                  infectious (people): gets the flow 274 from level 33; the flows 121 and 387 leave it\n",
             "\n  193   auxiliary              infection (people/day): flow from level 81 to level 33: ",
             "\n  266   input, factor          recovered fraction: fraction in 121, 387 and the rate of level 73\n",
             "\n  436   input, switch          switch: 129 is 121 when zero, else 137\n",
             "\n  484   input, time constant   time constant of level 41 rising\n",
             "\n  0     the clock              the time\n",
         })
        EXPECT_TRUE(has(r.out, line)) << line;
    EXPECT_FALSE(has(r.out, "\n  145 ")) << "untouched stretches have no use";
}

// ---- docs/simrun.md against the model's facts -------------------------------

// The text of docs/simrun.md from the line `from` to the line that starts
// with `to`.
std::string docs_section(const std::string &from, const std::string &to) {
    const std::string text = read_file(std::filesystem::path(SIM_SOURCE_DIR) / "docs" / "simrun.md");
    // A newline on both sides makes `from` match a whole line, not the start of a longer one.
    // Callers assert that the result is not empty, so a renamed heading fails there.
    const size_t start = text.find("\n" + from + "\n");
    if (start == std::string::npos) return "";
    // The offset passes both newlines around `from`, so the search begins on the following line.
    // Without a match the section runs to the end of the text.
    const size_t end = text.find("\n" + to, start + from.size() + 2);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

double number(const std::string &text) {
    char *end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    // strtod stops at the first character it cannot use, so "365," would give 365 and leave `end`
    // on the comma. An empty text would count as 0; the patterns used here capture at least one
    // character. EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_EQ(*end, '\0') << text;
    return v;
}

TEST(ModelDocs, TheDefaultScenarioListedIsTheFacts) {
    const std::string doc = docs_section("### The default scenario", "What it gives");
    ASSERT_FALSE(doc.empty());
    std::smatch m;
    // The groups give back the comma they first take in, since the pattern needs it after them.
    // The matches point into `doc`, which must outlive `m`.
    ASSERT_TRUE(std::regex_search(doc, m, std::regex(R"(start (\S+), stop (\S+), dt (\S+), (\w+))")));
    EXPECT_EQ(number(m[1]), simfacts::default_run.start);
    EXPECT_EQ(number(m[2]), simfacts::default_run.stop);
    EXPECT_EQ(number(m[3]), simfacts::default_run.dt);
    std::string method = m[4];
    // The documentation may capitalise the method's name, the facts hold it in lower case. The
    // lambda takes unsigned char because tolower is undefined for negative values.
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(method, simfacts::default_run.method);

    // SLOT=VALUE for a block whose elements agree, "block SLOT = v0, ..., v7"
    // for one whose elements differ: every input block once.
    std::map<int, std::vector<double>> listed;
    // The first form has no blanks around "=", the second has them, so neither pattern picks up
    // the other's entries. The second list may run over line ends.
    const std::regex same(R"((\d+)=([-+.e\d]+))"), by_element(R"(block (\d+) = ([-+.e\d, \n]+) by element)");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), same); it != std::sregex_iterator(); ++it)
        listed[std::stoi((*it)[1])] = std::vector<double>(SIM_ELEMENTS, number((*it)[2]));
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), by_element); it != std::sregex_iterator(); ++it) {
        std::vector<double> values;
        std::string list = (*it)[2];
        // With commas and line ends turned into blanks, the stream splits the list by itself:
        // "0.25, 0.30" gives two values.
        for (char &c : list) c = c == ',' || c == '\n' ? ' ' : c;
        std::istringstream in(list);
        for (std::string v; in >> v;) values.push_back(number(v));
        listed[std::stoi((*it)[1])] = values;
    }
    // Comparing whole maps catches a block listed but not in the facts, one left out, and a list
    // with the wrong number of elements.
    std::map<int, std::vector<double>> facts;
    for (const simfacts::input_values &in : simfacts::default_inputs) facts[in.first] = {in.values.begin(), in.values.end()};
    EXPECT_EQ(listed, facts);

    // The lookup table's points.
    std::vector<double> x, y;
    // Any pair of plain numbers in parentheses within this section counts as a point, in the order
    // of the text.
    const std::regex point(R"(\(([-.\d]+), ([-.\d]+)\))");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), point); it != std::sregex_iterator(); ++it)
        x.push_back(number((*it)[1])), y.push_back(number((*it)[2]));
    EXPECT_EQ(x, (std::vector<double>{simfacts::default_table.x.begin(), simfacts::default_table.x.end()}));
    EXPECT_EQ(y, (std::vector<double>{simfacts::default_table.y.begin(), simfacts::default_table.y.end()}));
}

TEST(ModelDocs, TheInfiniteInputsListedAreTheFacts) {
    // Looking for a line that starts with a newline means looking for an empty line, which ends
    // the table.
    const std::string doc = docs_section("| input | infinite value | what it means |", "\n");
    ASSERT_FALSE(doc.empty());
    std::vector<std::string> listed, facts;
    // The first cell must be a number, so the rule below the table's head does not count as a row.
    const std::regex row(R"(\| (\d+) \| ([^|]+) \| ([^|]+) \|)");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), row); it != std::sregex_iterator(); ++it)
        listed.push_back((*it)[1].str() + " " + (*it)[2].str() + ": " + (*it)[3].str());
    // The facts are gathered in the order of the store and compared as a list, so the table's rows
    // must stand in ascending slot order too if the store does.
    for (const simfacts::slot_stretch &s : simfacts::variable_store)
        if (s.infinity != simfacts::infinity_use::refused)
            facts.push_back(std::to_string(s.first) + (s.infinity == simfacts::infinity_use::both ? " +inf or -inf" : " +inf") +
                            ": " + s.infinite_meaning);
    EXPECT_EQ(listed, facts);
}

}  // namespace
