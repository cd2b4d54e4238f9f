// sim_store_compare: compares the scenario records of two platforms.
//
//   sim_store_compare REFERENCE OTHER [--min-differing N]
//
// REFERENCE is the Linux build's record file, OTHER the Windows build's; see
// store_compare.hpp for the rule. With --min-differing the records must also
// differ in at least N values (for a run whose mathematics library is known
// to round differently, so that the rule is seen to accept real differences).
// Prints a summary per block and exits 1 when the records disagree.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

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
    const bool with_minimum = argc == 5 && std::string(argv[3]) == "--min-differing";
    if (argc != 3 && !with_minimum) {
        std::fprintf(stderr, "usage: %s REFERENCE OTHER [--min-differing N]\n", argv[0]);
        return 2;
    }
    try {
        const auto c = simwin::compare_records(load(argv[1]), load(argv[2]));
        std::cout << argv[2] << " against " << argv[1] << ":\n" << simwin::describe(c);
        if (!c.violations.empty()) return 1;
        if (with_minimum) {
            long differing = 0;
            for (const auto &s : c.slots) differing += s.differing;
            const long minimum = std::strtol(argv[4], nullptr, 10);
            if (differing < minimum) {
                std::cout << "FAIL only " << differing << " values differ, expected at least " << minimum << '\n';
                return 1;
            }
        }
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
}
