// simrun --trap-fp: a division by zero or an invalid operation in one element
// of one equation is reported with the time, the pass and the slot that the
// library announced, and the run stops cleanly: exit status 3, no results
// file written or replaced. In process, the traps and the SIGFPE handler are
// as before afterwards, and the library keeps nothing of the fault.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <csignal>
#include <string>
#include <vector>

#include "run/fp_trap.hpp"
#include "support.hpp"

using namespace hosttest;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct trap_case {
    std::vector<std::string> sets;  // --set options on top of the default scenario
    simhost::pass_id pass;
    double time;
    int64_t slot;
    int32_t element;
    const char *report;
};

// The default scenario has no fault; each case places one.
const trap_case cases[] = {
    // The pulse of element 5 alone meets the clock at time 10, with a divisor of 0.
    {{"476=12", "476[5]=10", "508=0"}, simhost::pass_id::comp_aux, 10.0, 344, 5,
     "division by zero in comp_aux at time 10 (step 40, stage 1): slot 344 (block 339, element 5)"},
    {{"517[2]=0"}, simhost::pass_id::comp_init, 0.0, 405, 2,
     "invalid operation in comp_init at time 0 (step 0, stage 0): slot 405 (block 403, element 2)"},
    // The logarithm of a negative base, inside the mathematics library.
    {{"468=1", "411[7]=-2"}, simhost::pass_id::comp_aux, 0.0, 532, 7,
     "invalid operation in comp_aux at time 0 (step 0, stage 1): slot 532 (block 525, element 7)"},
    // Level 57 starts at its target V[129+e], so its rate is 0 / 0.
    {{"500[0]=0"}, simhost::pass_id::comp_rate, 0.0, 57, 0,
     "invalid operation in comp_rate at time 0 (step 0, stage 1): slot 57 (block 57, element 0), the rate R[57]"},
};

std::vector<std::string> with_sets(std::vector<std::string> args, const trap_case &c) {
    for (const std::string &set : c.sets) {
        args.push_back("--set");
        args.push_back(set);
    }
    return args;
}

TEST(TrapFp, SimrunNamesTheFaultAndStopsTheRun) {
    for (const trap_case &c : cases) {
        SCOPED_TRACE(c.report);
        const temp_folder dir;
        write_file(dir / "run.csv", "earlier results\n");
        const auto trapped = simrun(with_sets({"--trap-fp", "--output", "run.csv"}, c), dir.path);
        EXPECT_EQ(trapped.status, 3) << trapped.err;
        EXPECT_TRUE(has(trapped.err, std::string("simrun: floating-point fault: ") + c.report + "; the run stopped there"))
            << trapped.err;
        EXPECT_EQ(read_file(dir / "run.csv"), "earlier results\n");
        EXPECT_EQ(files_in(dir.path), std::vector<std::string>{"run.csv"});

        // Without the option the same run stores the IEEE results and goes to its end.
        const auto untrapped = simrun(with_sets({"--output", "run.csv"}, c), dir.path);
        EXPECT_EQ(untrapped.status, 0) << untrapped.err;
        EXPECT_NE(read_file(dir / "run.csv"), "earlier results\n");
    }
}

TEST(TrapFp, TheDefaultRunHasNoFault) {
    const temp_folder dir;
    const auto plain = simrun({"--output", "plain.csv"}, dir.path);
    const auto trapped = simrun({"--trap-fp", "--output", "trapped.csv"}, dir.path);
    ASSERT_EQ(plain.status, 0) << plain.err;
    ASSERT_EQ(trapped.status, 0) << trapped.err;
    EXPECT_EQ(read_file(dir / "trapped.csv"), read_file(dir / "plain.csv"));
}

void sentinel_handler(int) {}

TEST(TrapFp, InProcessTheFaultIsNamedAndNothingIsLeftBehind) {
    const std::vector<int> slots{0, 33, 49, 57, 81, 339, 525};
    const recorded_run before = record(scenario_with(), slots);

    struct sigaction sentinel {}, old{};
    sentinel.sa_handler = sentinel_handler;
    sigemptyset(&sentinel.sa_mask);
    sigaction(SIGFPE, &sentinel, &old);
    for (const trap_case &c : cases) {
        SCOPED_TRACE(c.report);
        simhost::scenario s = scenario_with();
        for (const std::string &set : c.sets) simhost::apply_set_option(s, set);
        simhost::model_run run(library(), s);
        simhost::fp_trap trap;
        run.add_hook(trap);
        const std::optional<simhost::fp_fault> fault = trap.execute(run);
        ASSERT_TRUE(fault.has_value());
        EXPECT_EQ(fault->where.pass, c.pass);
        EXPECT_EQ(fault->where.clock, c.time);
        EXPECT_EQ(fault->slot, c.slot);
        EXPECT_EQ(fault->element, c.element);
        EXPECT_EQ(simhost::describe(*fault), c.report);
        EXPECT_EQ(fegetexcept(), 0) << "the traps are off again";
        struct sigaction now {};
        sigaction(SIGFPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, sentinel_handler) << "the earlier SIGFPE handler is back";
    }
    sigaction(SIGFPE, &old, nullptr);

    // The library kept nothing of the faults: the default run is as before,
    // trapped (no fault) or not.
    EXPECT_EQ(record(scenario_with(), slots).values, before.values);
    simhost::model_run run(library(), scenario_with());
    simhost::fp_trap trap;
    run.add_hook(trap);
    EXPECT_FALSE(trap.execute(run).has_value());
    for (size_t i = 0; i < slots.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint64_t>(run.vars()[slots[i]]), std::bit_cast<uint64_t>(before.values.back()[i]))
            << "slot " << slots[i];
}

}  // namespace
