// Instruction counts of the library's passes, independent of the machine's
// load: run under callgrind with collection off at start,
//   valgrind --tool=callgrind --collect-atstart=no sim_instructions LIBRARY
// and each section below is collected and dumped on its own (named by the
// dump's description), each over `calls` calls from the mid-run state.
// bench/count-instructions.sh runs it for every library and tabulates.
#include <valgrind/callgrind.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

#include "bench_host.hpp"
#include "plain_kernel.hpp"

namespace {

constexpr int calls = 1000;

template <typename Body>
void section(const char *name, Body body) {
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < calls; ++i) body();
    CALLGRIND_TOGGLE_COLLECT;
    CALLGRIND_DUMP_STATS_AT(name);
}

}  // namespace

int main(int argc, char **argv) {
    using namespace simbench;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s LIBRARY (under valgrind --tool=callgrind --collect-atstart=no)\n", argv[0]);
        return 2;
    }
    try {
        const library lib = library::load(argv[1]);
        run r(lib);
        r.advance_to(mid_run_time);
        const run::levels saved = r.save();
        sim_gv_block &gv = r.gv();

        section("comp_init", [&] { lib.comp_init(&gv); });
        r.restore(saved);
        section("comp_aux", [&] { lib.comp_aux(&gv); });
        section("comp_rate", [&] { lib.comp_rate(&gv); });
        // Evaluation points go forward from mid-run; 1000 points are 250 days
        // at most, and the run is returned to mid-run every 64 points.
        int n = 0;
        section("evaluation_point", [&] {
            r.step();
            if (++n % 64 == 0) r.restore(saved);
        });
        r.restore(saved);
        n = 0;
        section("plain_point", [&] {
            plain_step(r);
            if (++n % 64 == 0) r.restore(saved);
        });
        r.restore(saved);
        lib.comp_aux(&gv);
        const std::vector<double> args = aux_exp_arguments(r.vars().data());
        volatile double sink = 0;
        section("exp_floor", [&] {
            for (double a : args) sink = std::exp(a);
        });
    } catch (const std::exception &e) {
        std::fprintf(stderr, "sim_instructions: %s\n", e.what());
        return 1;
    }
    std::printf("calls per section: %d\n", calls);
    return 0;
}
