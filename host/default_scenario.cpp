// The scenario compiled into simrun: the model's default scenario
// (facts/model_facts.hpp) as a host scenario, every input given and the same
// lookup table for all eight elements.
#include <algorithm>

#include "model_facts.hpp"
#include "number_text.hpp"
#include "scenario.hpp"

namespace simhost {

// Provides the default scenario in two forms, as a scenario object and as TOML text, both made
// from the constants in simfacts. A changed constant reaches both forms, but the fields are listed
// separately in each function, so a new field has to be added to both.
scenario default_scenario() {
    // Built on the first call and initialised once even if threads call together. Callers get a
    // copy, so overlaying files on it leaves the default unchanged.
    static const scenario built_in = [] {
        scenario s;
        s.title = simfacts::default_title;
        s.run.start = simfacts::default_run.start;
        s.run.stop = simfacts::default_run.stop;
        s.run.dt = simfacts::default_run.dt;
        s.run.method = parse_method(simfacts::default_run.method, "the default scenario");
        s.run.every = simfacts::default_run.every;
        // Each entry carries one value per element, stored under the block number in.first and the
        // element e.
        for (const simfacts::input_values &in : simfacts::default_inputs)
            for (int e = 0; e < SIM_ELEMENTS; ++e) set_input(s, {in.first, e}, in.values[static_cast<size_t>(e)]);
        const lookup_table table{{simfacts::default_table.x.begin(), simfacts::default_table.x.end()},
                                 {simfacts::default_table.y.begin(), simfacts::default_table.y.end()}};
        for (lookup_table &t : s.lookups) t = table;
        return s;
    }();
    return built_in;
}

namespace {
template <typename Values>
std::string array_text(const Values &values) {
    std::string out = "[";
    // The separator goes before every value but the first: 1 and 2 give "[1, 2]", and no values
    // give "[]".
    for (size_t i = 0; i < values.size(); ++i) out.append(i ? ", " : "").append(number_text(values[i]));
    return out + "]";
}
}  // namespace

std::string default_scenario_text() {
    const simfacts::run_facts &run = simfacts::default_run;
    std::string out;
    out.append("title = \"").append(simfacts::default_title).append("\"\n\n");
    out.append("[run]\nstart = ").append(number_text(run.start)).append("\nstop = ").append(number_text(run.stop));
    // The quote opened before the method's name is closed by the next append, so these two lines
    // must stay together.
    out.append("\ndt = ").append(number_text(run.dt)).append("\nmethod = \"").append(run.method);
    out.append("\"\nevery = ").append(std::to_string(run.every)).append("\n\n");
    out.append("# Input 508, the pulse divisor, is not set: the host fills it with dt, so\n"
               "# that the pulse at time 476 moves exactly one unit over one Euler step.\n[inputs]\n");
    for (const simfacts::input_values &in : simfacts::default_inputs) {
        // A block whose values are all equal is written as a single number, otherwise as an array:
        // eight times 0.5 becomes 0.5, not a list of eight.
        const bool alike = std::all_of(in.values.begin(), in.values.end(), [&](double v) { return v == in.values[0]; });
        out.append(std::to_string(in.first)).append(" = ");
        out.append(alike ? number_text(in.values[0]) : array_text(in.values)).append("\n");
    }
    out.append("\n# The same table for all eight elements.\n[lookups]\n");
    out.append("x = ").append(array_text(simfacts::default_table.x)).append("\n");
    out.append("y = ").append(array_text(simfacts::default_table.y)).append("\n");
    return out;
}

}  // namespace simhost
