// sim_golden_write: writes the golden run as the reference model gives it.
//
//   sim_golden_write OUTPUT        (tests/golden/default-run.txt)
//
// Run it after an equation changes in the library and in the reference model
// (tests/support/reference_model.hpp), and commit the file with the change.
#include <cstdio>
#include <fstream>

#include "golden_reference.hpp"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
    simtest::reference_passes passes;
    const auto records = simtest::golden_run(passes);
    std::ofstream out(argv[1], std::ios::binary);
    simwin::write_records(out, records);
    out.close();
    if (!out) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    std::printf("%zu records of the golden run written to %s\n", records.size(), argv[1]);
    return 0;
}
