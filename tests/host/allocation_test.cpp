// The run loop allocates nothing per step: a run of many steps makes as many
// allocations as a run of few, for both methods and with the CSV writer and
// the plot's recorder attached.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <streambuf>

#include "files/outputs.hpp"
#include "support.hpp"

namespace {
std::atomic<long> allocations{0};
}

void *operator new(std::size_t size) {
    ++allocations;
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace simhost;

struct discard : std::streambuf {
    int_type overflow(int_type c) override { return c; }
    std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
};

long allocations_of_a_run(integration_method method, double stop) {
    scenario s = hosttest::scenario_with();
    s.run.method = method;
    s.run.stop = stop;
    discard sink;
    std::ostream out(&sink);
    model_run run(hosttest::library(), s);
    csv_writer csv(out, expand_columns(s, default_csv_blocks()), 1, run.grid().steps);
    series_recorder series({49, 50, 81}, run.grid().steps, 1);
    run.add_observer(csv);
    run.add_observer(series);
    const long before = allocations.load();
    run.execute();
    csv.finish();
    return allocations.load() - before;
}

TEST(RunLoop, AllocatesNothingPerStep) {
    for (const auto method : {integration_method::euler, integration_method::rk4}) {
        const long few = allocations_of_a_run(method, 5);
        const long many = allocations_of_a_run(method, 365);
        EXPECT_EQ(few, many) << method_name(method);
        EXPECT_LE(few, 4) << method_name(method);  // the work area, and where it is kept
    }
}

}  // namespace
