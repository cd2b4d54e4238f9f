/*
 * Evaluates input series at a given clock, checks them, and reads tables of them from CSV text.
 * The reader takes the first line that is neither blank nor a comment as the header, makes one
 * series per name in it, then appends each later row to all of them, so the columns share the same
 * times. It refuses bad rows as it goes, so a table it returns keeps the rules that series_problem
 * checks for a series from elsewhere. Evaluation relies on those rules: at least one point and
 * increasing times.
 */
#include "run/series.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "system/csv_fields.hpp"
#include "system/errors.hpp"
#include "system/input_text.hpp"
#include "run/lookup_table.hpp"
#include "system/number_text.hpp"
#include "run/input_file.hpp"

namespace simhost {

namespace {
// A series file larger than this is surely a mistake (a results file named
// by accident); a million points per input are far more than a policy needs.
constexpr size_t most_series_points = 1'000'000;
}  // namespace

double input_series::value_at(double t) const {
    const size_t n = time.size();
    if (mode == interpolation::linear) return interpolate(time.data(), value.data(), n, t);
    // The last time <= t; before the first time, the first value.
    const auto after = std::upper_bound(time.begin(), time.end(), t);
    // With times 0, 10, 20 and t = 10, upper_bound stops at 20, index 2, so value[1] applies: a
    // new value takes effect exactly at its own time. The series must not be empty, as front()
    // needs a point.
    return after == time.begin() ? value.front() : value[static_cast<size_t>(after - time.begin()) - 1];
}

std::string series_problem(const input_series &series) {
    if (series.time.empty()) return "the series has no points";
    // This must precede the loop, which reads value[i] for every index of time.
    if (series.time.size() != series.value.size())
        return "the series has " + counted(series.time.size(), "time") + " but " +
               counted(series.value.size(), "value");
    for (size_t i = 0; i < series.time.size(); ++i) {
        if (!std::isfinite(series.time[i]))
            return "time[" + std::to_string(i) + "] = " + number_text(series.time[i]) + " is not a finite number";
        if (!std::isfinite(series.value[i]))
            return "value[" + std::to_string(i) + "] = " + number_text(series.value[i]) + " is not a finite number";
        // Equal times are refused as well as falling ones. The message names the first problem
        // found, not all of them.
        if (i > 0 && !(series.time[i] > series.time[i - 1]))
            return "the times do not increase: time[" + std::to_string(i) + "] = " + number_text(series.time[i]) +
                   " after time[" + std::to_string(i - 1) + "] = " + number_text(series.time[i - 1]);
    }
    return {};
}

interpolation parse_interpolation(std::string_view name, const std::string &where) {
    if (name == "step") return interpolation::step;
    if (name == "linear") return interpolation::linear;
    throw input_error(where + ": the interpolation '" + std::string(name) + "' is not known (step or linear)");
}

const char *interpolation_name(interpolation mode) { return mode == interpolation::linear ? "linear" : "step"; }

series_table read_series_csv(const std::filesystem::path &path, interpolation mode) {
    return read_series_text(read_input_file(path, "series file"), path.string(), mode);
}

series_table read_series_text(std::string_view text, const std::string &source, interpolation mode) {
    std::istringstream in{std::string(csv_text(text, source))};
    series_table table;
    std::string line;
    // Blank and comment lines are counted too, so that the number in a message is the one an
    // editor shows.
    for (size_t number = 1; std::getline(in, line); ++number) {
        const std::string_view content = trimmed(line);
        if (content.empty() || content.front() == '#') continue;
        const std::vector<csv_field> fields = split_fields(line);
        const std::string at = source + ":" + std::to_string(number);
        // Lines count from 1, so a header_line of 0 means that the header is still to come.
        if (table.header_line == 0) {
            if (fields.front().text != "time")
                throw input_error(at + ":" + std::to_string(fields.front().column) +
                                  ": the first column of a series file is 'time', not '" +
                                  std::string(fields.front().text) + "'");
            if (fields.size() < 2) throw input_error(at + ": the series file names no input after 'time'");
            table.header_line = number;
            // Names are taken as written, without a check that such an input exists; each one's
            // character column is kept beside it, at the same index, for later messages.
            for (size_t i = 1; i < fields.size(); ++i) {
                table.names.emplace_back(fields[i].text);
                table.name_columns.push_back(fields[i].column);
            }
            table.columns.resize(table.names.size());
            for (input_series &s : table.columns) s.mode = mode;
            continue;
        }
        // The 1 is for the time: a header "time,282,508" asks for three fields in each row.
        if (fields.size() != table.names.size() + 1)
            throw input_error(at + ": " + counted(fields.size(), "value") + " for the time and " +
                              counted(table.names.size(), "input"));
        std::vector<double> row;
        for (const csv_field &f : fields) {
            const std::string cell = at + ":" + std::to_string(f.column);
            const double v = parse_number(f.text, cell);
            if (!std::isfinite(v)) throw input_error(cell + ": " + number_text(v) + " is not a finite number");
            row.push_back(v);
        }
        // The first column can stand for all, since each row gives every column the same time.
        const input_series &first = table.columns.front();
        if (!first.time.empty() && !(row[0] > first.time.back()))
            throw input_error(at + ":" + std::to_string(fields[0].column) + ": the times do not increase: " +
                              number_text(row[0]) + " after " + number_text(first.time.back()));
        // Tested before the row is added, so exactly most_series_points rows are accepted and the
        // next one throws.
        if (first.time.size() >= most_series_points)
            throw input_error(at + ": more than " + std::to_string(most_series_points) + " points");
        // The row "0,5,7" adds the point (0, 5) to the first column and (0, 7) to the second; the
        // shift by one skips the time.
        for (size_t c = 0; c < table.columns.size(); ++c) {
            table.columns[c].time.push_back(row[0]);
            table.columns[c].value.push_back(row[c + 1]);
        }
    }
    if (table.header_line == 0) throw input_error(source + ": no header line (time, then the inputs)");
    // The header check has to come first: a header names at least one input, so front() has a
    // column to look at.
    if (table.columns.front().time.empty()) throw input_error(source + ": no rows after the header line");
    return table;
}

}  // namespace simhost
