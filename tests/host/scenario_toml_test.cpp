// A scenario written back as TOML gives the same scenario when laid over
// the default again: every number bit for bit (negative zero, tiny and huge
// values), inputs per element, series, lookup tables and labels.
#include <gtest/gtest.h>

#include <cstring>

#include "run/scenario_toml.hpp"
#include "support.hpp"

using namespace hosttest;
using namespace simhost;

namespace {

// Comparing with == would take -0.0 and 0.0 for the same number, so a lost sign would pass
// unnoticed.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The checks are EXPECT and not ASSERT, so that one failing case lists all its differences. The
// name is printed with each of them and carries the written TOML too.
void expect_same(const scenario &a, const scenario &b, const std::string &name) {
    EXPECT_EQ(a.title, b.title) << name;
    EXPECT_TRUE(same_bits(a.run.start, b.run.start)) << name;
    EXPECT_TRUE(same_bits(a.run.stop, b.run.stop)) << name;
    EXPECT_TRUE(same_bits(a.run.dt, b.run.dt)) << name;
    EXPECT_EQ(a.run.method, b.run.method) << name;
    EXPECT_EQ(a.run.every, b.run.every) << name;
    EXPECT_EQ(a.given, b.given) << name;
    for (size_t slot = 0; slot < a.inputs.size(); ++slot)
        EXPECT_TRUE(same_bits(a.inputs[slot], b.inputs[slot])) << name << ": slot " << slot;
    EXPECT_EQ(a.series, b.series) << name;
    for (size_t e = 0; e < a.lookups.size(); ++e) {
        EXPECT_EQ(a.lookups[e].x, b.lookups[e].x) << name;
        EXPECT_EQ(a.lookups[e].y, b.lookups[e].y) << name;
    }
    EXPECT_EQ(a.labels, b.labels) << name;
    EXPECT_EQ(a.element_names, b.element_names) << name;
    EXPECT_EQ(a.units, b.units) << name;
}

TEST(ScenarioToml, WrittenScenariosReadBackTheSame) {
    // In the edge case, 5e-324 is the smallest positive double and 1.7976931348623157e308 the
    // largest finite one, while 0.1 has no exact binary form. A writer that prints too few digits
    // changes such values on the way back.
    const struct {
        const char *name;
        const char *toml;
    } cases[] = {
        {"default", ""},
        {"run settings", "title = \"a \\\"quoted\\\" title\"\n[run]\nstart = -3.5\nstop = 100.125\ndt = 0.1\nmethod = \"rk4\"\nevery = 7\n"},
        {"numbers at the edges", "[inputs]\n97 = -0.0\n113 = 5e-324\n217 = 1.7976931348623157e308\n234 = 0.1\n"},
        {"one element and whole blocks", "[inputs]\n\"282[3]\" = 0.123456789012345678\n282 = [1,2,3,4,5,6,7,8]\n508 = 0.5\n"},
        {"series", "[inputs]\n282 = { time = [0, 60, 120], value = [0.4, 0.2, 0.3] }\n"
                   "97 = { time = [0, 100], value = [1.5, 1.0], interpolation = \"linear\" }\n"
                   "\"113[2]\" = { time = [5], value = [2] }\n508 = { time = [0, 1], value = [0.25, 0.5] }\n"},
        {"lookups", "[lookups]\nx = [0, 1]\ny = [0, 2]\n[lookups.3]\nx = [0, 0.5, 1]\ny = [1, 0, 1]\n"},
        {"labels", "[labels]\n49 = \"infected\"\n33 = \"back\\\\slash\"\n"},
        {"element names and units", "[labels]\nelements = [\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\"]\n"
                                    "[units]\n49 = \"people\"\n508 = \"1/day\"\n"},
    };
    for (const auto &c : cases) {
        const scenario original = scenario_with(c.toml);
        const std::string text = scenario_toml(original, "a comment\nover two lines");
        // Searching backwards from position 0 can match only at the very start, so this is a
        // starts-with test. Each line of the comment needs its own #, or the second one would be
        // read as TOML.
        EXPECT_EQ(text.rfind("# a comment\n# over two lines\n", 0), 0u) << c.name;
        // The text is laid over the default, not over an empty scenario, so the writer may leave
        // out what equals the default but must state every difference from it.
        scenario again = default_scenario();
        // If the written text is refused, the exception leaves the loop and the cases after it do
        // not run.
        overlay_text(again, text, "written.toml");
        expect_same(original, again, std::string(c.name) + "\n" + text);
    }
}

}  // namespace
