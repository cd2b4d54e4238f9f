// The scenario compiled into simrun: the model's default scenario
// (facts/model_facts.hpp) as a host scenario, every input given and the same
// lookup table for all eight elements.
#include "model_facts.hpp"
#include "run/scenario.hpp"
#include "run/scenario_toml.hpp"

namespace simhost {

scenario default_scenario() {
    // Built by the first call, under the language's guarantee that a local static is initialized
    // once even with several threads. Each call returns a copy, so a caller can change its
    // scenario without altering the built-in one.
    static const scenario built_in = [] {
        scenario s;
        s.title = simfacts::default_title;
        s.run.start = simfacts::default_run.start;
        s.run.stop = simfacts::default_run.stop;
        s.run.dt = simfacts::default_run.dt;
        s.run.method = parse_method(simfacts::default_run.method, "the default scenario");
        s.run.every = simfacts::default_run.every;
        // Values are stored in element order: the value at index 3 goes to element 3 of the block
        // that starts at in.first.
        for (const simfacts::input_values &in : simfacts::default_inputs)
            for (int e = 0; e < SIM_ELEMENTS; ++e) set_input(s, {in.first, e}, in.values[static_cast<size_t>(e)]);
        const lookup_table table{{simfacts::default_table.x.begin(), simfacts::default_table.x.end()},
                                 {simfacts::default_table.y.begin(), simfacts::default_table.y.end()}};
        // Each lookup gets its own copy of the table, so a later change to one leaves the others
        // as they are.
        for (lookup_table &t : s.lookups) t = table;
        return s;
    }();
    return built_in;
}

std::string default_scenario_text() {
    // The text is also made once, from default_scenario(), and copied to callers.
    static const std::string text = scenario_toml(
        default_scenario(),
        "The model's default scenario. Input 508, the pulse divisor, is not set: the\n"
        "host fills it with dt, so that the pulse at time 476 moves exactly one unit\n"
        "over one Euler step. The same lookup table serves all eight elements.",
        scenario{});
    return text;
}

}  // namespace simhost
