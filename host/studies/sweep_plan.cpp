// The plans of a sweep: ranges, a cases file or a table of cases, each
// checked before anything runs.
#include "studies/sweep.hpp"

#include <algorithm>
#include <cmath>

#include "run/input_file.hpp"
#include "run/input_values.hpp"
#include "system/csv_fields.hpp"
#include "system/errors.hpp"
#include "system/input_text.hpp"
#include "system/number_text.hpp"

namespace simhost {

namespace {

// The limit itself is allowed. It bounds both the values of one range and the cases of a whole
// plan, whichever form the plan comes in.
constexpr size_t most_cases = 10'000'000;

// The memory that a case of a plan holds: its vector and the heap block of
// its values (a header, 16-byte rounding, 32 bytes at least).
uint64_t plan_bytes_per_case(size_t parameters) {
    // With 2 parameters, 8 * 2 + 8 + 15 = 39 rounds down to 32, which is also the least a block
    // takes; with 4 the sum is 55, which gives 48. The size of the vector object comes on top of
    // that.
    return sizeof(std::vector<double>) + std::max<size_t>(32, (8 * parameters + 8 + 15) & ~size_t{15});
}

// A colon makes the text a range; without one it is read as a comma list. A range gives COUNT
// evenly spaced values with both ends included, so 0.1:0.9:9 steps by 0.8 / 8 = 0.1. With COUNT 1
// the result is FROM alone, though TO must still parse.
std::vector<double> range_values(std::string_view text, const std::string &what) {
    std::vector<double> values;
    if (text.find(':') != std::string_view::npos) {
        const size_t a = text.find(':');
        const size_t b = text.find(':', a + 1);
        if (b == std::string_view::npos || text.find(':', b + 1) != std::string_view::npos)
            throw input_error(what + ": write a range as FROM:TO:COUNT, as 0.1:0.9:9");
        const double from = parse_number(text.substr(0, a), what);
        const double to = parse_number(text.substr(a + 1, b - a - 1), what);
        const double count = parse_number(text.substr(b + 1), what);
        // The form !(count >= 1) refuses a NaN as well. These tests must stay ahead of the cast to
        // size_t, which is undefined for a double that does not fit.
        if (!(count >= 1) || count != std::floor(count) || count > most_cases)
            throw input_error(what + ": COUNT must be a whole number of values from 1 to " + std::to_string(most_cases) +
                              ", not " + std::string(text.substr(b + 1)));
        const auto n = static_cast<size_t>(count);
        // Ends so far apart that their difference overflows take the form
        // that cannot: a weighted sum of the two.
        const double span = to - from;
        const bool overflows = std::isinf(span) && std::isfinite(from) && std::isfinite(to);
        // Both ends are stored as parsed, so rounding in the interpolation cannot move them. The
        // loop fills indices 1 to n - 2 and is empty for n of 1 or 2, so the division by n - 1
        // never sees zero.
        values.push_back(from);
        for (size_t i = 1; i + 1 < n; ++i) {
            const double t = static_cast<double>(i) / static_cast<double>(n - 1);
            values.push_back(overflows ? from * (1.0 - t) + to * t : from + span * t);
        }
        if (n > 1) values.push_back(to);
    } else {
        size_t begin = 0;
        // The test is <= so that an empty last piece is not dropped: in "1," the second pass
        // begins at 2, the size of the text, and hands an empty field to parse_number.
        while (begin <= text.size()) {
            size_t end = text.find(',', begin);
            if (end == std::string_view::npos) end = text.size();
            values.push_back(parse_number(text.substr(begin, end - begin), what));
            begin = end + 1;
        }
    }
    return values;
}

}  // namespace

// A negative element clashes with any element of the same slot, whichever of the two was named
// first. Call this before the new reference joins the list, or it would clash with itself.
void check_distinct(const std::vector<input_ref> &parameters, const input_ref &ref, const std::string &where) {
    for (const input_ref &other : parameters)
        if (other.slot == ref.slot && (other.element == ref.element || other.element < 0 || ref.element < 0))
            throw input_error(where + ": input " + ref_name(ref) + " is varied twice (also as " + ref_name(other) + ")");
}

sweep_plan plan_from_ranges(const std::vector<std::string> &ranges) {
    sweep_plan plan;
    std::vector<std::vector<double>> axes;
    size_t total = 1;
    for (const std::string &range : ranges) {
        const std::string what = "--vary " + range;
        const size_t eq = range.find('=');
        if (eq == std::string::npos) throw input_error(what + ": write SLOT=FROM:TO:COUNT or SLOT=V1,V2,...");
        input_ref ref;
        try {
            ref = parse_input_ref(std::string_view(range).substr(0, eq));
        } catch (const input_error &e) {
            throw input_error(what + ": " + e.what());
        }
        check_distinct(plan.parameters, ref, what);
        plan.parameters.push_back(ref);
        axes.push_back(range_values(std::string_view(range).substr(eq + 1), what));
        for (const double v : axes.back())
            if (const std::string problem = input_value_problem(ref.slot, v, "input " + ref_name(ref)); !problem.empty())
                throw input_error(what + ": " + problem);
        // Since the limit is tested after each axis, total is at most ten million before each
        // multiplication, and an oversized product is refused before further axes could make it
        // wrap.
        total *= axes.back().size();
        if (total > most_cases) throw input_error(what + ": the sweep would have more than ten million cases");
    }
    // Without this return total would still be 1 and the loop would make one case with no values.
    if (axes.empty()) return plan;
    // The estimate is checked ahead of the reserve below, so a plan that is too big is refused
    // before its memory is asked for.
    check_memory(total * plan_bytes_per_case(axes.size()), "the plan of " + counted(total, "case"),
                 "vary fewer values");
    plan.cases.reserve(total);
    for (size_t index = 0; index < total; ++index) {
        std::vector<double> values(axes.size());
        size_t rest = index;
        // The index is read as a number whose lowest digit is the last axis, so the last range
        // given varies fastest. With axes of 2 and 3 values, index 4 gives 4 % 3 = 1 and rest 1,
        // then 1 % 2 = 1: the second value of each axis.
        for (size_t a = axes.size(); a-- > 0;) {
            values[a] = axes[a][rest % axes[a].size()];
            rest /= axes[a].size();
        }
        plan.cases.push_back(std::move(values));
    }
    return plan;
}

sweep_plan plan_from_csv(const std::filesystem::path &path) {
    return plan_from_csv_text(read_input_file(path, "cases file"), path.string());
}

sweep_plan plan_from_csv_text(std::string_view text, const std::string &source) {
    std::istringstream in{std::string(csv_text(text, source))};
    sweep_plan plan;
    std::string line;
    bool header = true;
    // Skipped lines are counted too, so the number in a message is the line's place in the source.
    // The first line that is neither blank nor a # comment is taken as the header.
    for (size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        const std::vector<csv_field> fields = split_fields(line);
        const std::string at = source + ":" + std::to_string(number);
        if (header) {
            for (const auto &[col, text] : fields) {
                const std::string where = at + ":" + std::to_string(col);
                input_ref ref;
                try {
                    ref = parse_input_ref(text);
                } catch (const input_error &e) {
                    throw input_error(where + ": " + e.what());
                }
                check_distinct(plan.parameters, ref, where);
                plan.parameters.push_back(ref);
            }
            header = false;
            continue;
        }
        if (fields.size() != plan.parameters.size())
            throw input_error(at + ": " + counted(fields.size(), "value") + " for " +
                              counted(plan.parameters.size(), "parameter"));
        std::vector<double> values;
        for (const auto &[col, text] : fields) {
            const std::string where = at + ":" + std::to_string(col);
            const double v = parse_number(text, where);
            // The values gathered so far give the position of the current field, so the push_back
            // has to stay after this lookup. The field count was matched above, which keeps the
            // index in range.
            const input_ref &ref = plan.parameters[values.size()];
            if (const std::string problem = input_value_problem(ref.slot, v, "input " + ref_name(ref)); !problem.empty())
                throw input_error(where + ": " + problem);
            values.push_back(v);
        }
        plan.cases.push_back(std::move(values));
        if (plan.cases.size() > most_cases) throw input_error(at + ": more than ten million cases");
    }
    if (header) throw input_error(source + ": no header line naming the inputs to vary");
    if (plan.cases.empty()) throw input_error(source + ": no cases after the header line");
    return plan;
}

sweep_plan plan_from_table(const std::vector<std::string> &names, std::vector<std::vector<double>> cases,
                           const std::string &what) {
    sweep_plan plan;
    for (const std::string &name : names) {
        input_ref ref;
        try {
            ref = parse_input_ref(name);
        } catch (const input_error &e) {
            throw input_error(what + " " + name + ": " + e.what());
        }
        check_distinct(plan.parameters, ref, what + " " + name);
        plan.parameters.push_back(ref);
    }
    if (cases.empty()) throw input_error(what + ": no cases (the table has no rows)");
    if (cases.size() > most_cases) throw input_error(what + ": more than ten million cases");
    for (size_t i = 0; i < cases.size(); ++i) {
        // The width is tested first because the loop below reads cases[i] by parameter position
        // without a bounds check.
        if (cases[i].size() != names.size())
            throw input_error(what + ": case " + std::to_string(i) + " has " + counted(cases[i].size(), "value") +
                              " for " + counted(names.size(), "parameter"));
        // A table's gaps (NaN, as pandas marks a missing cell) are refused
        // as a cases file's are; rows are counted from 1.
        for (size_t p = 0; p < names.size(); ++p) {
            const input_ref &ref = plan.parameters[p];
            if (const std::string problem = input_value_problem(ref.slot, cases[i][p], "input " + ref_name(ref));
                !problem.empty())
                throw input_error(what + " row " + std::to_string(i + 1) + ", " + names[p] + ": " + problem);
        }
    }
    plan.cases = std::move(cases);
    return plan;
}

// Works on a copy, so base stays as it was for the next case. The index must be below
// plan.cases.size(), and each case must hold one value per parameter in the order of
// plan.parameters.
scenario case_scenario(const scenario &base, const sweep_plan &plan, size_t index) {
    scenario s = base;
    for (size_t p = 0; p < plan.parameters.size(); ++p) set_input(s, plan.parameters[p], plan.cases[index][p]);
    return s;
}

}  // namespace simhost
