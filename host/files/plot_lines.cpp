// What files/plot.hpp declares that draws nothing: the plot file's format,
// the lines that a figure draws once and the points that it strokes. Both
// simhost and the drawing module have these.
#include "files/plot.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "system/errors.hpp"

namespace simhost {

plot_format plot_format_of(const std::filesystem::path &path) {
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".svg") return plot_format::svg;
    if (ext == ".png") return plot_format::png;
    if (ext == ".pdf") return plot_format::pdf;
    throw input_error("--plot " + path.string() + ": the plot file must end in .svg, .png or .pdf");
}

std::vector<size_t> same_lines(const std::vector<const std::vector<double> *> &lines) {
    std::vector<size_t> first(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        first[i] = i;
        for (size_t j = 0; j < i; ++j)
            if (first[j] == j && lines[j]->size() == lines[i]->size() &&
                std::memcmp(lines[j]->data(), lines[i]->data(), lines[i]->size() * sizeof(double)) == 0) {
                first[i] = j;
                break;
            }
    }
    return first;
}

namespace {

// The square of how far (x, y) is from the segment from (ax, ay) to (bx, by).
double segment_distance2(double x, double y, double ax, double ay, double bx, double by) {
    const double dx = bx - ax, dy = by - ay;
    const double length2 = dx * dx + dy * dy;
    double u = length2 > 0 ? ((x - ax) * dx + (y - ay) * dy) / length2 : 0;
    u = std::clamp(u, 0.0, 1.0);
    const double ex = x - (ax + u * dx), ey = y - (ay + u * dy);
    return ex * ex + ey * ey;
}

}  // namespace

std::vector<size_t> drawn_points(const std::vector<double> &x, const std::vector<double> &y, double tolerance) {
    const size_t n = std::min(x.size(), y.size());
    // Each pixel column's first, lowest, highest and last point, in order.
    std::vector<size_t> column;
    for (size_t i = 0; i < n;) {
        const double at = std::floor(x[i]);
        size_t end = i + 1, low = i, high = i;
        for (; end < n && std::floor(x[end]) == at; ++end) {
            if (y[end] < y[low]) low = end;
            if (y[end] > y[high]) high = end;
        }
        size_t kept[4] = {i, low, high, end - 1};
        std::sort(std::begin(kept), std::end(kept));
        for (const size_t k : kept)
            if (column.empty() || column.back() != k) column.push_back(k);
        i = end;
    }
    if (column.size() <= 2) return column;
    // Of those, the ones that stand off the segment between the points kept
    // on either side (halving each stretch at its farthest point).
    std::vector<char> keep(column.size(), 0);
    keep.front() = keep.back() = 1;
    std::vector<std::pair<size_t, size_t>> stretches{{0, column.size() - 1}};
    while (!stretches.empty()) {
        const auto [a, b] = stretches.back();
        stretches.pop_back();
        double farthest = tolerance * tolerance;
        size_t at = a;
        for (size_t k = a + 1; k < b; ++k) {
            const double d = segment_distance2(x[column[k]], y[column[k]], x[column[a]], y[column[a]], x[column[b]],
                                              y[column[b]]);
            if (d > farthest) farthest = d, at = k;
        }
        if (at == a) continue;
        keep[at] = 1;
        stretches.push_back({a, at});
        stretches.push_back({at, b});
    }
    std::vector<size_t> drawn;
    for (size_t k = 0; k < column.size(); ++k)
        if (keep[k]) drawn.push_back(column[k]);
    return drawn;
}

}  // namespace simhost
