// sim_store_compare: compares the scenario records of two platforms.
//
//   sim_store_compare REFERENCE OTHER [SLACK]
//
// REFERENCE is the Linux build's record file, OTHER the Windows build's; see
// store_compare.hpp for the rule; values may differ by SLACK times their
// bound (default 2). Prints a summary per block and
// exits 1 when the records disagree.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>

#include "store_compare.hpp"

namespace {
std::vector<simwin::store_record> load(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + path);
    auto records = simwin::read_records(in, path);
    if (records.empty()) throw std::runtime_error(std::string(path) + ": no records");
    return records;
}
}  // namespace

int main(int argc, char **argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: %s REFERENCE OTHER [SLACK]\n", argv[0]);
        return 2;
    }
    try {
        const double slack = argc == 4 ? std::strtod(argv[3], nullptr) : simwin::default_slack;
        const auto c = simwin::compare_records(load(argv[1]), load(argv[2]), slack);
        std::cout << argv[2] << " against " << argv[1] << ":\n" << simwin::describe(c);
        return c.violations.empty() ? 0 : 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
