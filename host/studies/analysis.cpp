/*
 * Runs a sweep of cases and turns the results into a table, trajectories and percentile bands. One
 * measure lays all values of a case side by side, and the writer cuts each chunk of results apart
 * again by the same offsets. Table rows and trajectories are passed on chunk by chunk, but band
 * values are held for all cases, since a percentile needs every case at once. Only after the last
 * chunk are the bands computed, row by row on several threads. The rest writes bands as CSV,
 * arranges them as a figure, and parses and checks the options for percentiles and memory.
 */
#include "studies/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "system/csv_fields.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "studies/parallel.hpp"
#include "run/model_description.hpp"
#include "run/slot_map.hpp"
#include "files/outputs.hpp"

namespace simhost {

// The size of the writer's held_ array, one double per case, output row and band column: 1000
// cases with 101 rows and 8 columns need 6,464,000 bytes. The cast comes first so that the product
// is formed in 64 bits.
uint64_t band_memory(size_t cases, const scenario &base, size_t columns) {
    return static_cast<uint64_t>(cases) * output_rows(base.run) * columns * sizeof(double);
}

namespace {

// The percentiles `ps` (increasing) of `values` into `out`, NaNs left out;
// reorders `values`. Each is found by selection, not a whole sort: the
// order statistic at ⌊rank⌋ and the least value above it.
void percentiles_of(std::vector<double> &values, const std::vector<double> &ps, double *out) {
    // NaNs must go before the selection, because they have no place in the order that nth_element
    // relies on.
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    const size_t n = values.size();
    size_t done = 0;  // values before this index are in their sorted places
    for (size_t i = 0; i < ps.size(); ++i) {
        if (n == 0) {
            out[i] = NAN;
            continue;
        }
        // The rank runs from 0 to n - 1 and may fall between two values. For 1, 2, 4, 8 and the
        // percentile 50 it is 1.5, so low is 1, fraction is 0.5 and the result is 2 + (4 - 2) x
        // 0.5 = 3.
        const double rank = static_cast<double>(n - 1) * (ps[i] / 100.0);
        const auto low = std::min(static_cast<size_t>(std::floor(rank)), n - 1);
        const auto at = values.begin() + static_cast<std::ptrdiff_t>(low);
        // Afterwards nothing before at is larger than *at and nothing behind it is smaller. The
        // next, higher percentile can thus start its search at low, which is why ps must increase.
        std::nth_element(values.begin() + static_cast<std::ptrdiff_t>(std::min(done, low)), at, values.end());
        done = low;
        const double fraction = rank - static_cast<double>(low);
        // An exact rank needs no neighbour, and the last value has none: min_element over an empty
        // range would give end(). Leaving early also keeps an infinite neighbour times 0 from
        // making a NaN.
        if (fraction == 0.0 || low + 1 >= n) {
            out[i] = *at;
            continue;
        }
        // The selection has put every larger value behind at, so the least one there is the value
        // of rank low + 1.
        const double next = *std::min_element(at + 1, values.end());
        out[i] = *at + (next - *at) * fraction;
    }
}

}  // namespace

// Changes the caller's vector: NaNs are removed and the rest is reordered. With no values left the
// result is NaN.
double percentile(std::vector<double> &values, double p) {
    double out;
    percentiles_of(values, {p}, &out);
    return out;
}

std::vector<double> parse_percentiles(const std::string &list, const std::string &what) {
    std::vector<double> out;
    for (const csv_field &f : split_fields(list)) {
        const double p = parse_number(f.text, what);
        // Written as a negation so that a NaN, for which both comparisons are false, is refused
        // too.
        if (!(p >= 0 && p <= 100)) throw input_error(what + ": a percentile lies from 0 to 100, not " + number_text(p));
        // -0 would head a column p-0 beside the p0 of 0.
        if (std::signbit(p)) throw input_error(what + ": write the percentile -0 as 0");
        // Equal neighbours are refused as well as falling ones. percentiles_of depends on this
        // order, since it narrows its search from one percentile to the next.
        if (!out.empty() && !(p > out.back())) throw input_error(what + ": the percentiles must increase");
        out.push_back(p);
    }
    return out;
}

// The summaries, trajectories and band values are built from the members columns_, band_columns_
// and rows_, not from the parameters, which have been moved from. Members are initialised in the
// order of their declaration, so those three must stay declared ahead of the ones that use them.
analysis_measure::analysis_measure(const scenario &base, std::vector<column> columns,
                                   std::vector<column_measure> measures, bool trajectories,
                                   std::vector<column> band_columns)
    : columns_(std::move(columns)), band_columns_(std::move(band_columns)), rows_(output_rows(base.run)),
      summaries_(columns_), measures_(std::move(measures)), trajectories_(columns_, rows_),
      band_values_(band_columns_, rows_) {
    // The order of these calls fixes where the values of a case lie. The table's measure must come
    // first, because analysis_writer::add takes the table's values from the start of each case;
    // the offsets of the other two are kept for their readers.
    all_.add(table_measure());
    if (trajectories) trajectories_at_ = all_.add(trajectories_);
    if (!band_columns_.empty()) bands_at_ = all_.add(band_values_);
}

// Summaries of the columns are the fallback when no measures were asked for. The result refers to
// a member and lives no longer than this object.
const case_measure &analysis_measure::table_measure() const {
    if (measures_.measures().empty()) return summaries_;
    return measures_;
}

std::unique_ptr<step_observer> analysis_measure::observe(const scenario &s, const model_run &run, double *out) const {
    return all_.observe(s, run, out);
}

analysis_writer::analysis_writer(const scenario &base, const sweep_plan &plan, const std::vector<column> &columns,
                                 const sweep_outputs &outputs)
    : plan_(plan), outputs_(outputs),
      measure_(base, columns, outputs.measures, outputs.trajectories != nullptr, outputs.band_columns),
      times_(output_times(base.run)) {
    // The table's headings must match what table_measure() delivers, so the choice between columns
    // and named measures hangs on the same test for an empty list.
    if (outputs_.table) {
        if (outputs_.measures.empty()) table_.emplace(*outputs_.table, plan, columns);
        else table_.emplace(*outputs_.table, plan, measure_names(outputs_.measures), 0);
    }
    // Sized once for all cases, so that add_bands can copy a chunk straight to its place. Without
    // band columns nothing is held.
    held_.resize(outputs_.band_columns.empty() ? 0 : plan.cases.size() * measure_.rows() * outputs_.band_columns.size());
}

namespace {

// Where the formatter's texts of a case are: the table's row, then the
// trajectories' rows, each only when made.
struct text_parts {
    size_t parts = 0, table = 0, trajectories = 0;
    // With both texts the table is part 0 and the trajectories part 1; with trajectories alone
    // they are part 0 of 1. An unused index also stays 0, so test that a part is made before using
    // its index.
    text_parts(bool table_rows, bool trajectory_rows) {
        if (table_rows) table = parts++;
        if (trajectory_rows) trajectories = parts++;
    }
};

}  // namespace

// Builds the function that turns the values of one case into its texts. add() works out the same
// text_parts when it takes the texts apart, so both must decide in the same way which parts exist.
case_formatter analysis_writer::formatter() const {
    const trajectory_sink::case_text_fn rows =
        outputs_.trajectories ? outputs_.trajectories->case_text() : trajectory_sink::case_text_fn{};
    const text_parts at(table_.has_value(), static_cast<bool>(rows));
    // An empty formatter means that no texts are made, and add() then works from the values alone.
    if (at.parts == 0) return {};
    case_formatter table_rows;
    if (table_) table_rows = table_formatter(plan_.parameters.size(), measure_.table_measure().width(), at.parts, at.table);
    case_formatter f;
    f.parts = at.parts;
    f.case_bytes = table_rows.case_bytes + (rows ? outputs_.trajectories->case_text_bytes() : 0);
    const size_t offset = measure_.trajectories_at();
    // Everything is captured by value, so the function does not depend on the locals of this
    // method after it returns. The table's formatter was given its part index above and gets the
    // whole texts array, while the trajectories' one gets just its own string.
    f.format = [table_rows, rows, offset, at](size_t number, const double *parameter_values, const double *values,
                                              std::string *texts) {
        if (table_rows.format) table_rows.format(number, parameter_values, values, texts);
        if (rows) rows(number, values + offset, texts[at.trajectories]);
    };
    return f;
}

// Acts once the table has grown by at least 1,048,576 bytes since the last time: after a call at
// 1,500,000 bytes the next takes effect from 2,548,576. It reads table_ unchecked, so call it only
// when there is a table.
void analysis_writer::write_behind() {
    constexpr size_t every = size_t{1} << 20;
    if (outputs_.table_file == nullptr || table_->bytes() - table_behind_ < every) return;
    table_behind_ = table_->bytes();
    outputs_.table_file->write_behind();
}

// Takes one chunk of consecutive cases, either with ready texts or with values only. Both ways end
// in add_bands, because bands are computed from the numbers in any case.
void analysis_writer::add(const chunk_results &r) {
    const size_t width = measure_.width();
    // Tested before any pointer into the values is formed: the offsets below assume exactly width
    // values per case, and held_ has room for the planned cases only.
    if (r.values.size() != r.count * width || r.first + r.count > plan_.cases.size())
        throw host_error("results for cases " + std::to_string(r.first) + " to " + std::to_string(r.first + r.count) +
                         " do not fit the sweep's outputs");
    if (!r.texts.empty()) {
        const bool trajectory_rows = outputs_.trajectories && outputs_.trajectories->case_text();
        const text_parts at(table_.has_value(), trajectory_rows);
        if (r.texts.size() != r.count * at.parts)
            throw host_error("texts for cases " + std::to_string(r.first) + " to " +
                             std::to_string(r.first + r.count) + " do not fit the sweep's outputs");
        if (table_) {
            table_->add_rows(r.first, r.count, joined_texts(r, at.table, at.parts));
            table_->check();
            write_behind();
        }
        // Texts lie case after case, so the trajectories' ones start at their part index and
        // repeat every at.parts strings: with two parts they are at 1, 3, 5 and so on. A sink
        // without a text function gets numbers even when the table has texts.
        if (trajectory_rows) outputs_.trajectories->add_texts(r.first, r.count, r.texts.data() + at.trajectories, at.parts);
        else if (outputs_.trajectories)
            outputs_.trajectories->add(r.first, r.count, r.values.data() + measure_.trajectories_at(), width);
        add_bands(r);
        return;
    }
    if (table_) {
        const size_t table_width = measure_.table_measure().width();
        // The table wants its values packed without those of the trajectories and bands, so the
        // first table_width values of each case are copied into a chunk of their own.
        chunk_results part{r.first, r.count, {}, {}};
        part.values.reserve(r.count * table_width);
        for (size_t c = 0; c < r.count; ++c) {
            const double *v = r.values.data() + c * width;
            part.values.insert(part.values.end(), v, v + table_width);
        }
        table_->add(std::move(part));
        table_->check();
        write_behind();
    }
    if (outputs_.trajectories)
        outputs_.trajectories->add(r.first, r.count, r.values.data() + measure_.trajectories_at(), width);
    add_bands(r);
}

void analysis_writer::add_bands(const chunk_results &r) {
    const size_t width = measure_.width();
    if (!outputs_.band_columns.empty()) {
        const size_t band_values = measure_.rows() * outputs_.band_columns.size();
        for (size_t c = 0; c < r.count; ++c) {
            const double *v = r.values.data() + c * width + measure_.bands_at();
            // The place follows from the case number, not from the order of arrival. With 101 rows
            // and 2 band columns a case has 202 values, so the fourth case of a chunk that starts
            // at 10, case 13, begins at 2626.
            std::copy(v, v + band_values, held_.begin() + static_cast<std::ptrdiff_t>((r.first + c) * band_values));
        }
    }
}

// Call it once, after the last chunk: percentiles taken earlier would count the zeros that held_
// starts with. Without band columns the table comes back empty.
band_table analysis_writer::finish(unsigned threads) {
    if (outputs_.trajectories) outputs_.trajectories->finish();
    band_table bands;
    if (outputs_.band_columns.empty()) return bands;
    const size_t total = plan_.cases.size(), rows = measure_.rows(), band_width = outputs_.band_columns.size();
    bands.time = times_;
    bands.columns = outputs_.band_columns;
    bands.percentiles = outputs_.percentiles;
    const size_t np = bands.percentiles.size();
    // Ordered by row, then column, then percentile. write_bands, band_names and band_figure rely
    // on this order.
    bands.values.resize(rows * band_width * np);
    // A row at a time on each thread: every case's values of the row, a
    // column after another.
    parallel_for(rows, threads, [&](size_t row) {
        // Each row has its own slices and writes its own range of bands.values, so the threads
        // need no lock. The values are copied because percentiles_of reorders what it gets, and
        // held_ is shared.
        std::vector<std::vector<double>> slices(band_width, std::vector<double>(total));
        for (size_t c = 0; c < total; ++c) {
            // Within held_ a case is stored row by row: with 101 rows and 2 columns, row 5 of case
            // 3 starts at (303 + 5) x 2 = 616.
            const double *v = held_.data() + (c * rows + row) * band_width;
            for (size_t k = 0; k < band_width; ++k) slices[k][c] = v[k];
        }
        for (size_t k = 0; k < band_width; ++k)
            percentiles_of(slices[k], bands.percentiles, &bands.values[(row * band_width + k) * np]);
    });
    return bands;
}

band_table run_analysis_sweep(const sim_library &library, const scenario &base, const sweep_plan &plan,
                              const sweep_settings &settings, const sweep_outputs &outputs) {
    // The writer must exist before the sweep, which uses its measure and formatter, and stay alive
    // through it, since the callback refers to it. finish comes after the sweep has handed over
    // all results.
    analysis_writer writer(base, plan, settings.columns, outputs);
    run_in_case_order(
        library, base, plan, writer.measure(), settings, [&](const chunk_results &r) { writer.add(r); },
        writer.formatter());
    return writer.finish(settings.threads);
}

namespace {
std::string percentile_name(double p) { return "p" + number_text(p); }
}  // namespace

void write_bands(std::ostream &out, const band_table &bands) {
    std::string text = "time";
    for (const column &c : bands.columns)
        for (const double p : bands.percentiles) text += "," + c.name + "." + percentile_name(p);
    text += '\n';
    const size_t per_row = bands.columns.size() * bands.percentiles.size();
    for (size_t row = 0; row < bands.time.size(); ++row) {
        text += number_text(bands.time[row]);
        for (size_t i = 0; i < per_row; ++i) {
            text += ',';
            text += number_text(bands.values[row * per_row + i]);
        }
        text += '\n';
        spill(out, text);
    }
    spill(out, text, true);
    // Flushed before the test, so that a failure held back by buffering shows in the stream's
    // state.
    out.flush();
    if (!out) throw host_error("cannot write the bands");
}

namespace {

// The columns of the block `stretch` whose every percentile is the same,
// bit for bit, as an earlier element's: drawn, they would hide each other,
// so one is drawn (a flag per column of the bands). The panel's `heading`
// says which are left out.
std::vector<char> repeated_elements(const band_table &bands, const std::vector<std::vector<double>> &series,
                                    const slot_stretch &stretch, const scenario &base, std::string &heading) {
    const size_t np = bands.percentiles.size(), width = bands.columns.size();
    std::vector<size_t> in_block;
    for (size_t k = 0; k < width; ++k)
        if (bands.columns[k].slot >= stretch.first && bands.columns[k].slot < stretch.first + stretch.width)
            in_block.push_back(k);
    // One flag for each column of the bands, not of the block, so that the caller can index it
    // with its own column number. Columns of other blocks stay 0.
    std::vector<char> hidden(width, 0);
    size_t hidden_count = 0;
    int last_hidden = -1;
    for (size_t i = 1; i < in_block.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            // A hidden column equals an earlier one that is drawn, and that one is compared
            // anyway. The first of a group of equals is therefore the one that stays visible.
            if (hidden[in_block[j]]) continue;
            bool same = true;
            for (size_t p = 0; p < np && same; ++p) {
                const std::vector<double> &a = series[in_block[i] * np + p], &o = series[in_block[j] * np + p];
                // Comparing bytes lets NaNs at the same times count as equal. Both lines have one
                // value per output time, so the length of a serves for both.
                same = std::memcmp(a.data(), o.data(), a.size() * sizeof(double)) == 0;
            }
            if (same) {
                hidden[in_block[i]] = 1, ++hidden_count;
                last_hidden = bands.columns[in_block[i]].slot - stretch.first;
                break;
            }
        }
    // One visible column with all others hidden means that the whole block is alike, and the
    // heading can name the range. With 8 columns that takes 7 hidden; with 3 hidden only their
    // number is given.
    if (hidden_count > 0 && hidden_count + 1 == in_block.size())
        heading += "  (elements " + element_name(base, bands.columns[in_block[0]].slot - stretch.first) + " to " +
                   element_name(base, last_hidden) + " are the same: one line)";
    else if (hidden_count > 0)
        heading += "  (" + counted(hidden_count, "element") + " the same as another: not drawn)";
    return hidden;
}

}  // namespace

// The figure points into bands.time and plot.series instead of copying them. Keep bands alive as
// long as the plot, and do not resize the series afterwards. Blocks must lie within the variable
// store, because stretch_of gives null outside it.
band_plot band_figure(const band_table &bands, const scenario &base, const std::vector<int> &blocks, size_t cases) {
    band_plot plot;
    const size_t np = bands.percentiles.size(), width = bands.columns.size();
    // Every percentile of every column as a line along the time.
    plot.series.assign(width * np, std::vector<double>(bands.time.size()));
    // Turns rows into lines: series k * np + p follows column k at percentile p, so with 3
    // percentiles column 2 has the series 6, 7 and 8.
    for (size_t row = 0; row < bands.time.size(); ++row)
        for (size_t i = 0; i < width * np; ++i) plot.series[i][row] = bands.values[row * width * np + i];
    // The median, or the middle percentile, is the line.
    size_t middle = np / 2;
    // Percentile 50 need not stand in the middle of the list: for 10, 50, 90, 95 the start value
    // is 2, and this moves it to 1.
    for (size_t p = 0; p < np; ++p)
        if (bands.percentiles[p] == 50) middle = p;
    plot_figure &f = plot.figure;
    f.title = base.title + ": percentiles over " + counted(cases, "case");
    f.time = &bands.time;
    f.time_label = time_axis_label(base);
    if (!bands.time.empty()) f.marks = step_change_times(base, bands.time.front(), bands.time.back());
    std::string shaded;
    // Pairs the outermost percentiles and works inwards while one lies on each side of the line.
    // For 10, 50, 90, 95 that gives 10–95 alone, and 90 is not used.
    for (size_t p = 0; p < np / 2 && p < middle && np - 1 - p > middle; ++p)
        shaded += (shaded.empty() ? "" : ", ") + number_text(bands.percentiles[p]) + "–" +
                  number_text(bands.percentiles[np - 1 - p]);
    f.legend_title = "elements";
    std::vector<int> drawn;  // the elements drawn, for the legend
    for (const int block : blocks) {
        const slot_stretch *stretch = stretch_of(block);
        plot_panel panel;
        panel.heading = block_heading(base, block);
        panel.heading += np > 1 ? "  (line: p" + number_text(bands.percentiles[middle]) + "; shaded: " + shaded + ")"
                                : "";
        panel.axis_label = column_name(base, block, -1);
        if (const auto unit = base.units.find(block); unit != base.units.end())
            panel.axis_label += " (" + unit->second + ")";
        // Called after the heading is set, because it may append a remark to it.
        const std::vector<char> hidden = repeated_elements(bands, plot.series, *stretch, base, panel.heading);
        for (size_t k = 0; k < width; ++k) {
            const int slot = bands.columns[k].slot;
            if (slot < stretch->first || slot >= stretch->first + stretch->width || hidden[k]) continue;
            // The colour is the element's number, so an element looks the same in each panel and
            // in the legend. A scalar takes colour 0 and stays out of the legend.
            const int colour = stretch->width == 1 ? 0 : slot - stretch->first;
            if (stretch->width > 1 && std::find(drawn.begin(), drawn.end(), colour) == drawn.end())
                drawn.push_back(colour);
            // The same pairs as in the shaded text above. The number given with each pair rises
            // from 0.12 for the outermost to 0.28 for the innermost, so three pairs get 0.12, 0.20
            // and 0.28; the max avoids a division by zero with a single pair.
            const size_t pairs = std::min(middle, np - 1 - middle);
            for (size_t p = 0; p < pairs; ++p)
                panel.bands.push_back({&plot.series[k * np + p], &plot.series[k * np + np - 1 - p], colour,
                                       0.12 + 0.16 * static_cast<double>(p) / std::max<size_t>(1, pairs - 1)});
            // A line and its style are added together, because the two lists match by position.
            panel.lines.push_back(&plot.series[k * np + middle]);
            panel.styles.push_back({colour, 0});
        }
        f.panels.push_back(std::move(panel));
    }
    // Elements were noted in the order in which the panels met them; sorting puts the legend in
    // element order.
    std::sort(drawn.begin(), drawn.end());
    for (const int e : drawn) {
        f.legend.push_back("element " + element_name(base, e));
        f.legend_styles.push_back({e, 0});
    }
    return plot;
}

// Gives the names in the order of the values in a row, the same as the headings of write_bands
// without the time.
std::vector<std::string> band_names(const band_table &bands) {
    std::vector<std::string> names;
    for (const column &c : bands.columns)
        for (const double p : bands.percentiles) names.push_back(c.name + "." + percentile_name(p));
    return names;
}

uint64_t parse_memory(const std::string &text, const std::string &what) {
    struct unit {
        const char *suffix;
        double factor;
    };
    // The first match wins, so the bare B must stay last: it also ends every other suffix and
    // would leave "4Gi" of "4GiB". Upper and lower case count, as in kB and KiB.
    static constexpr unit units[] = {{"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0}, {"GB", 1e9},
                                     {"MB", 1e6},           {"kB", 1e3},         {"B", 1.0}};
    std::string_view number = text;
    double factor = 1;
    for (const unit &u : units) {
        const std::string_view s = u.suffix;
        // The text must be longer than the suffix, so that at least one character is left to read
        // as the number.
        if (number.size() > s.size() && number.substr(number.size() - s.size()) == s) {
            number.remove_suffix(s.size());
            factor = u.factor;
            break;
        }
    }
    const double v = parse_number(number, what + " " + text) * factor;
    // The negations refuse a NaN along with zero and negative sizes. The upper bound lies below
    // 2^64, about 1.845e19, which keeps the conversion to uint64_t defined.
    if (!(v > 0) || !(v < 1.8e19)) throw input_error(what + " " + text + ": a size such as 4GiB or 512MiB");
    return static_cast<uint64_t>(v);
}

// Throws when the held band values would exceed the limit; a need equal to the limit passes. The
// comparison uses limit, while limit_text serves the message only.
void check_band_memory(size_t cases, const scenario &base, size_t columns, uint64_t limit,
                       const std::string &limit_text) {
    const uint64_t need = band_memory(cases, base, columns);
    if (need <= limit) return;
    char gib[40];
    // Three significant digits are enough for the message: 64,640,000,000 bytes read as 60.2 GiB.
    std::snprintf(gib, sizeof gib, "%.3g GiB", static_cast<double>(need) / 1073741824.0);
    throw input_error("the bands would hold " + counted(cases, "case") + " × " +
                      counted(output_rows(base.run), "time") + " × " + counted(columns, "column") + " = " + gib +
                      ", more than --memory " + limit_text +
                      "; choose fewer samples, fewer --bands, a larger --every or a larger --memory");
}

}  // namespace simhost
