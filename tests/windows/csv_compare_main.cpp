// sim_csv_compare: compares two CSV result files of simrun, from the Linux
// and the Windows build of the same run.
//
//   sim_csv_compare LINUX.csv WINDOWS.csv MAX_RELATIVE
//
// The header, the number of rows and the first column (the time, which the
// host advances in exact steps) must be the same text; every other cell the
// same number up to MAX_RELATIVE of its magnitude (two NaNs agree). Line ends
// may differ. Prints the largest difference found; exits 1 on disagreement.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::vector<std::string>> read_csv(const char *path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        std::exit(2);
    }
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::vector<std::string> cells;
        std::stringstream fields(line);
        std::string cell;
        while (std::getline(fields, cell, ',')) cells.push_back(cell);
        rows.push_back(std::move(cells));
    }
    return rows;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LINUX.csv WINDOWS.csv MAX_RELATIVE\n", argv[0]);
        return 2;
    }
    const auto a = read_csv(argv[1]), b = read_csv(argv[2]);
    const double max_relative = std::strtod(argv[3], nullptr);
    int failures = 0;
    auto fail = [&](size_t row, size_t col, const std::string &what) {
        if (++failures <= 20) std::printf("FAIL line %zu column %zu: %s\n", row + 1, col + 1, what.c_str());
    };
    if (a.empty() || a.size() != b.size()) {
        std::printf("FAIL %zu lines against %zu\n", a.size(), b.size());
        return 1;
    }
    double worst = 0;
    size_t differing = 0, cells = 0;
    for (size_t r = 0; r < a.size(); ++r) {
        if (a[r].size() != b[r].size()) {
            fail(r, 0, std::to_string(a[r].size()) + " cells against " + std::to_string(b[r].size()));
            continue;
        }
        for (size_t c = 0; c < a[r].size(); ++c) {
            ++cells;
            if (a[r][c] == b[r][c]) continue;
            ++differing;
            if (r == 0 || c == 0) {
                fail(r, c, "'" + a[r][c] + "' against '" + b[r][c] + "'");
                continue;
            }
            char *end_x = nullptr, *end_y = nullptr;
            const double x = std::strtod(a[r][c].c_str(), &end_x), y = std::strtod(b[r][c].c_str(), &end_y);
            if (*end_x != '\0' || *end_y != '\0') {
                fail(r, c, "'" + a[r][c] + "' against '" + b[r][c] + "': not numbers");
            } else if (!(std::isnan(x) && std::isnan(y))) {
                const double relative = std::fabs(x - y) / std::fmax(std::fabs(x), std::fabs(y));
                worst = std::fmax(worst, relative);
                if (!(relative <= max_relative)) fail(r, c, a[r][c] + " against " + b[r][c]);
            }
        }
    }
    std::printf("%zu lines, %zu cells, %zu differ, largest relative difference %.3g (allowed %.3g)\n", a.size(), cells,
                differing, worst, max_relative);
    return failures == 0 ? 0 : 1;
}
