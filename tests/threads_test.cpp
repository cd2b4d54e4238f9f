// Blocks on different threads share nothing: many threads, each with its own
// gv block, stores, lookup records and work area, run whole simulations at
// once, and every thread's final stores equal, bit for bit, the same run made
// alone on the main thread.
#include <gtest/gtest.h>

#include <cmath>
#include <latch>
#include <thread>
#include <vector>

#include "support/guarded_host.hpp"

using namespace simtest;

namespace {

constexpr int thread_count = 32;
constexpr int steps = 400;
constexpr double dt = 0.125;  // exact in binary, so the clock meets the pulse times exactly

// Inputs of run k: ordinary values that differ from run to run, pulse times on
// the run's own steps, and the time step in V[508].
void fill_inputs(host &h, int k) {
    for (int s = 0; s < SIM_VAR_SLOTS; ++s) h.V(s) = 0.5 + 0.125 * ((s + k) % 7) + 0.001 * k;
    for (int e = 0; e < SIM_ELEMENTS; ++e) h.V(476 + e) = dt * (5 * e + k % 11);
    h.V(290) = 0.0;
    h.V(508) = dt;
    // Switch blocks: run k turns some elements' switches to zero.
    for (int sw : {436, 444, 452, 460, 468})
        for (int e = 0; e < SIM_ELEMENTS; ++e)
            if ((k + e + sw) % 3 == 0) h.V(sw + e) = 0.0;
}

// A lookup that depends on the record handed over and on x.
double table_lookup(sim_lookup_record *record, double x) {
    return 0.25 + 0.5 * std::tanh(x) + 0.01 * record->bytes[0];
}

struct run_result {
    std::vector<unsigned char> vars, rates;
};

// One whole simulation on a block of this thread: acceptance, work area,
// initial values, then `steps` Euler steps of the clock and the 88 levels.
run_result simulate(int k) {
    host h;
    lookups().behaviour = table_lookup;
    fill_inputs(h, k);
    h.make_ready();
    api().comp_init(&h.gv);
    for (int n = 0; n < steps; ++n) {
        api().comp_aux(&h.gv);
        api().comp_rate(&h.gv);
        for (int s = 0; s <= 88; ++s) h.V(s) = h.V(s) + dt * h.R(s);
    }
    api().comp_aux(&h.gv);
    api().comp_rate(&h.gv);
    const snapshot end(h);
    lookups().behaviour = nullptr;
    reset_alloc_log();
    return {end.vars, end.rates};
}

TEST(Threads, ConcurrentRunsEqualTheSameRunsAlone) {
    std::vector<run_result> alone(thread_count);
    for (int k = 0; k < thread_count; ++k) alone[k] = simulate(k);

    std::vector<run_result> together(thread_count);
    std::latch start(thread_count);
    std::vector<std::thread> threads;
    for (int k = 0; k < thread_count; ++k) {
        threads.emplace_back([&, k] {
            start.arrive_and_wait();  // all blocks start at once
            together[k] = simulate(k);
        });
    }
    for (auto &t : threads) t.join();

    for (int k = 0; k < thread_count; ++k) {
        EXPECT_EQ(together[k].vars, alone[k].vars) << "variable store of run " << k;
        EXPECT_EQ(together[k].rates, alone[k].rates) << "rate store of run " << k;
    }
    // The runs differ from one another, so equal stores mean something.
    for (int k = 1; k < thread_count; ++k) EXPECT_NE(alone[k].vars, alone[0].vars) << "run " << k;
    // And they stay in ordinary numbers: the clock has run its course and every
    // level is finite.
    for (const run_result &r : alone) {
        std::vector<double> v(SIM_VAR_SLOTS);
        std::memcpy(v.data(), r.vars.data(), r.vars.size());
        EXPECT_EQ(v[0], steps * dt);
        for (int s = 1; s <= 88; ++s) EXPECT_TRUE(std::isfinite(v[s])) << "level slot " << s;
    }
}

}  // namespace
