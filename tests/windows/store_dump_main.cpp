// sim_store_dump: runs the comparison scenario through a library and writes
// its store records.
//
//   sim_store_dump LIBRARY OUTPUT [--x87-double]
//
// --x87-double first sets the x87 unit to round to double precision, as
// Windows starts a thread (Wine starts the first one at extended precision).
// The records must not change: SIM.dll takes exp and log from the system C
// runtime, which does not compute them on that unit (the toolchain's own
// exp and log do, and their last bit would follow the setting).
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "scenario.hpp"
#include "sim_library.hpp"

int main(int argc, char **argv) {
    const bool x87_double = argc == 4 && std::strcmp(argv[3], "--x87-double") == 0;
    if (argc != 3 && !x87_double) {
        std::fprintf(stderr, "usage: %s LIBRARY OUTPUT [--x87-double]\n", argv[0]);
        return 2;
    }
    if (x87_double) {
        const unsigned short control = 0x027F;  // all exceptions masked, 53-bit precision, round to nearest
        asm volatile("fldcw %0" : : "m"(control));
    }
    try {
        simwin::sim_library library(argv[1]);
        const auto records = simwin::run_scenario(library.run_entry_points());
        std::ofstream out(argv[2], std::ios::binary);
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
        simwin::write_records(out, records);
        out.close();
        if (!out) {
            std::fprintf(stderr, "writing %s failed\n", argv[2]);
            return 1;
        }
        std::printf("%s: %zu records of the scenario written to %s\n", argv[1], records.size(), argv[2]);
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
