// The golden run's passes as the reference model gives them.
#pragma once

#include "support/golden_run.hpp"
#include "support/reference_model.hpp"

namespace simtest {

// Runs the reference model's passes on stores owned by the caller. start() must come first: it
// keeps the two pointers and sets the clock.
struct reference_passes {
    double *vars = nullptr;
    double *rates = nullptr;

    void start(double *v, double *r) {
        vars = v;
        rates = r;
        vars[simfacts::clock_slot] = vars[simfacts::initial_time_slot];  // init_time
    }
    void init() { run<simfacts::pass::init>(); }
    void aux() { run<simfacts::pass::aux>(); }
    void rate() { run<simfacts::pass::rate>(); }

private:
    template <simfacts::pass P>
    void run() {
        // The lookup number is ignored, so every table answers with golden_lookup(x).
        simref::double_model m{vars, rates, [](int, double x) { return golden_lookup(x); }};
        simref::run_pass<P>(m);
    }
};

}  // namespace simtest
