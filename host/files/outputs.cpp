/*
 * Turns lists of blocks and elements into named output columns, carries a run's values into CSV
 * text, an in-memory table or plot points, and builds the figure drawn from them. Parsing comes
 * first: parse_columns gives picks, expand_picks turns those into slots with names, and such
 * columns feed csv_writer or record_run. During the run the observers read the run's variables by
 * slot. csv_writer and table_recorder choose rows by the same is_output_step test, while
 * series_recorder hands every step it gets to plot_points. After the run csv_writer still needs
 * finish, and figure_of keeps pointers into the recorders, which must outlive the figure.
 */
#include "files/outputs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>

#include "system/csv_fields.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "run/model_description.hpp"
#include "run/slot_map.hpp"

namespace simhost {

namespace {
// The room given to one number's text. csv_row_room sizes rows by it and csv_table_row limits each
// conversion to it, so the two must share the value.
constexpr size_t longest_number = longest_number_text;
}

// Keeps the order of the list, since the blocks' order becomes the order of the output.
std::vector<int> parse_blocks(std::string_view list, const std::string &what) {
    std::vector<int> blocks;
    for (const csv_field &field : split_fields(list)) {
        const std::string_view item = field.text;
        int block = -1;
        const auto r = std::from_chars(item.data(), item.data() + item.size(), block);
        // The number must use up the whole entry: for "81x" from_chars reads 81 but stops at the
        // x, so the entry is refused instead of passing as 81.
        if (item.empty() || r.ec != std::errc() || r.ptr != item.data() + item.size())
            throw input_error(what + ": '" + std::string(item) + "' is not a block number (write blocks as 81,33,49)");
        // An empty text from column_refusal means the block is accepted; otherwise the text is the
        // reason shown to the user.
        if (const std::string why = column_refusal(block); !why.empty()) throw input_error(what + ": " + why);
        if (std::find(blocks.begin(), blocks.end(), block) != blocks.end())
            throw input_error(what + ": block " + std::to_string(block) + " is chosen twice");
        blocks.push_back(block);
    }
    return blocks;
}

// Splits each entry into a name and an optional [element], resolves the name to a block, then the
// element within it, and last checks the pick against the earlier ones. The element can only be
// resolved after the block, because a scalar takes none.
std::vector<column_pick> parse_columns(const scenario &s, std::string_view list, const std::string &what) {
    std::vector<column_pick> picks;
    std::vector<std::string> texts;  // the entry of each pick, for messages
    for (const csv_field &field : split_fields(list)) {
        const std::string_view item = field.text;
        const std::string entry(item);
        std::string_view name = item, element_text;
        const size_t bracket = item.find('[');
        if (bracket != std::string_view::npos) {
            // A found bracket means the item is not empty, so back() is valid. Requiring the
            // closing ] also keeps the length below from wrapping around: "49[3]" has size 5 and
            // its bracket at 2, which leaves 5 - 2 - 2 = 1 character, "3".
            if (item.back() != ']') throw input_error(what + ": '" + entry + "' has no closing ] (write 49[3])");
            name = item.substr(0, bracket);
            element_text = item.substr(bracket + 1, item.size() - bracket - 2);
        }
        column_pick pick;
        int number = -1;
        const auto r = std::from_chars(name.data(), name.data() + name.size(), number);
        // A name that is a number from end to end is taken as a block before labels are tried, so
        // a label made of digits alone cannot be chosen by that label. "33a", or a number too
        // large for an int, falls through to the label search.
        if (!name.empty() && r.ec == std::errc() && r.ptr == name.data() + name.size()) {
            if (const std::string why = column_refusal(number); !why.empty()) throw input_error(what + ": " + why);
            pick.block = number;
        } else {
            // The labels are keyed by block, so finding a block by its label means searching the
            // values.
            const auto found = std::find_if(s.labels.begin(), s.labels.end(), [&](const auto &l) { return l.second == name; });
            if (name.empty() || found == s.labels.end()) {
                std::string known;
                for (const auto &[block, label] : s.labels) known += (known.empty() ? "" : ", ") + label;
                throw input_error(what + ": '" + entry + "' is neither a block number nor a label" +
                                  (known.empty() ? std::string(" (write blocks as 81,33,49)") : " (labels: " + known + ")"));
            }
            pick.block = found->first;
        }
        if (bracket != std::string_view::npos) {
            // stretch_of's result is dereferenced at once, so pick.block must be a known block by
            // now, from column_refusal above or from the scenario's labels.
            if (stretch_of(pick.block)->width == 1)
                throw input_error(what + ": '" + entry + "': block " + std::to_string(pick.block) + " is a scalar, it has no elements");
            // pick.element serves as the found flag: it starts at -1 and the loop ends at the
            // first match. Name and number are tried together for each element, so if element 0 is
            // named "3", then "49[3]" picks element 0.
            for (int e = 0; e < SIM_ELEMENTS && pick.element < 0; ++e)
                if (element_text == element_name(s, e) || element_text == std::to_string(e)) pick.element = e;
            if (pick.element < 0)
                throw input_error(what + ": '" + entry + "' names no element (0 to 7" +
                                  (s.element_names[0].empty() ? std::string() : ", or an element's name") + ")");
        }
        for (size_t i = 0; i < picks.size(); ++i) {
            const column_pick &other = picks[i];
            // A whole block overlaps each of its elements, whichever comes first: "49,49[3]" and
            // "49[3],49" are both refused, while "49[2],49[3]" passes.
            if (other.block == pick.block && (other.element < 0 || pick.element < 0 || other.element == pick.element))
                throw input_error(what + ": '" + entry + "' chooses " +
                                  (pick.element < 0 ? "block " + std::to_string(pick.block)
                                                    : "element " + std::to_string(pick.element) + " of block " + std::to_string(pick.block)) +
                                  ", which '" + texts[i] + "' has chosen already");
        }
        // picks and texts grow together, because the message above uses an index into picks to
        // look up the earlier entry's text.
        picks.push_back(pick);
        texts.push_back(entry);
    }
    return picks;
}

// Keeps the place of a block's first pick: 49[3], 81, 49[5] gives 49, 81.
std::vector<int> picked_blocks(const std::vector<column_pick> &picks) {
    std::vector<int> blocks;
    for (const column_pick &p : picks)
        if (std::find(blocks.begin(), blocks.end(), p.block) == blocks.end()) blocks.push_back(p.block);
    return blocks;
}

// Only a missing list means the default. A list that is present but empty still goes to
// parse_columns.
std::vector<column_pick> columns_or_levels(const scenario &s, std::optional<std::string_view> list,
                                           const std::string &what) {
    return list ? parse_columns(s, *list, what) : whole_blocks(default_csv_blocks());
}

// Element -1 stands for the whole block, which expand_picks later spreads over its elements.
std::vector<column_pick> whole_blocks(const std::vector<int> &blocks) {
    std::vector<column_pick> picks;
    for (const int b : blocks) picks.push_back({b, -1});
    return picks;
}

std::vector<column> expand_picks(const scenario &s, const std::vector<column_pick> &picks) {
    std::vector<column> out;
    for (const column_pick &p : picks) {
        if (p.element >= 0) {
            // A block is numbered by its first slot, so element 3 of block 49 is slot 52.
            out.push_back({p.block + p.element, column_name(s, p.block, p.element)});
            continue;
        }
        for (column &c : expand_columns(s, {p.block})) out.push_back(std::move(c));
    }
    return out;
}

std::vector<int> default_csv_blocks() { return {level_blocks.begin(), level_blocks.end()}; }
std::vector<int> default_plot_blocks() {
    // Held in a local so that begin and end come from the same object.
    constexpr auto chain = simfacts::chain_levels();
    return {chain.begin(), chain.end()};
}

// A scalar is named without an element (-1). A block at 49 of width 8 gives slots 49 to 56, in
// element order.
std::vector<column> expand_columns(const scenario &s, const std::vector<int> &blocks) {
    std::vector<column> out;
    for (const int block : blocks) {
        const int width = stretch_of(block)->width;
        if (width == 1) out.push_back({block, column_name(s, block, -1)});
        else
            for (int e = 0; e < width; ++e) out.push_back({block + e, column_name(s, block, e)});
    }
    // Every column's name once, and none "time": a label may read like the
    // name of another block ("V33"), which is only found here.
    std::map<std::string, int> names;
    for (const column &c : out) {
        // csv_header_line has already given the name "time" to its first column.
        if (c.name == "time") throw input_error("the column of slot " + std::to_string(c.slot) + " would be named 'time'");
        // emplace leaves an existing entry as it is, so when the name is taken, at->second is the
        // slot that had it first and the message can name both.
        if (const auto [at, fresh] = names.emplace(c.name, c.slot); !fresh)
            throw input_error("slots " + std::to_string(at->second) + " and " + std::to_string(c.slot) +
                              " would both be columns named " + c.name + "; give one of their blocks another label");
    }
    return out;
}

// An empty list means all elements, and sorting at the end makes the order typed irrelevant: "5,2"
// gives 2, 5.
std::vector<int> elements_of(const std::string &list, const scenario &s) {
    std::vector<int> elements;
    if (list.empty()) {
        for (int e = 0; e < SIM_ELEMENTS; ++e) elements.push_back(e);
        return elements;
    }
    size_t begin = 0;
    // The <= lets a trailing comma produce one last empty item, which is looked up like any other
    // instead of being dropped unnoticed. Without a comma left, end is the list's size and begin
    // moves past it, which ends the loop.
    while (begin <= list.size()) {
        size_t end = list.find(',', begin);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(begin, end - begin);
        begin = end + 1;
        int found = -1;
        for (int e = 0; e < SIM_ELEMENTS && found < 0; ++e)
            if (item == std::to_string(e) || item == element_name(s, e)) found = e;
        if (found < 0)
            throw input_error("--elements " + list + ": '" + item + "' is not an element (0 to 7" +
                              (s.element_names[0].empty() ? std::string() : ", or an element's name") + ")");
        // Compares the resolved index, not the text, so an element given once by number and once
        // by name counts as named twice.
        if (std::find(elements.begin(), elements.end(), found) != elements.end())
            throw input_error("--elements " + list + ": element " + item + " is named twice");
        elements.push_back(found);
    }
    std::sort(elements.begin(), elements.end());
    return elements;
}

// The distance from the stretch's first slot is the element: slot 52 in the stretch at 49 is
// element 3. Scalars pass whatever was chosen. An empty `elements` leaves the scalars alone; it
// does not mean all, as an empty list does for elements_of.
std::vector<column> only_elements(const std::vector<column> &columns, const std::vector<int> &elements) {
    std::vector<column> out;
    for (const column &c : columns) {
        const slot_stretch *st = stretch_of(c.slot);
        if (st->width == 1 || std::find(elements.begin(), elements.end(), c.slot - st->first) != elements.end())
            out.push_back(c);
    }
    return out;
}

csv_writer::csv_writer(std::ostream &out, std::vector<column> columns, int64_t every, int64_t last_step)
    : out_(out), columns_(std::move(columns)), every_(every), last_step_(last_step) {
    // Room for one row beyond the 64 KiB at which at_step flushes. A row therefore starts with
    // fewer than 65536 bytes in use and at least csv_row_room bytes free, which is why put does
    // not test for a full buffer.
    capacity_ = csv_row_room(columns_.size()) + (size_t{1} << 16);
    buffer_ = std::make_unique<char[]>(capacity_);
    const std::string header = csv_header_line(columns_);
    // The header goes straight to the stream, ahead of any buffered row, so a run without output
    // steps still has its heading. The stream is held by reference and must outlive the writer.
    out_.write(header.data(), static_cast<std::streamsize>(header.size()));
}

std::string csv_header_line(const std::vector<column> &columns) {
    std::string header = "time";
    for (const column &c : columns) header += "," + c.name;
    header += "\n";
    return header;
}

// The added 1 counts the time, which comes before the columns' values in a row.
size_t csv_row_room(size_t columns) { return (columns + 1) * longest_number + 2; }

// Writes no terminating null and returns the place after the newline, so a caller can append the
// next row there. `row` must be below the number of rows in the table.
char *csv_table_row(char *out, const run_table &table, size_t row) {
    const size_t width = table.columns.size();
    out = std::to_chars(out, out + longest_number, table.time[row]).ptr;
    // Values lie row after row: with 3 columns, row 2 starts at index 6 and ends before 9.
    for (const double *v = table.values.data() + row * width, *end = v + width; v != end; ++v) {
        *out++ = ',';
        out = std::to_chars(out, out + longest_number, *v).ptr;
    }
    *out++ = '\n';
    return out;
}

// to_chars without a format gives the shortest text that reads back exactly, and the end it
// returns becomes the new fill mark.
void csv_writer::put(double v) {
    const auto r = std::to_chars(buffer_.get() + used_, buffer_.get() + capacity_, v);
    used_ = static_cast<size_t>(r.ptr - buffer_.get());
}

// Does not look at the stream's state; a failed write is reported by finish.
void csv_writer::flush() {
    out_.write(buffer_.get(), static_cast<std::streamsize>(used_));
    used_ = 0;
}

// Called with each step of the run, and returns at once for those that are not output steps.
void csv_writer::at_step(const model_run &run, int64_t step, double time) {
    if (!is_output_step(step, every_, last_step_)) return;
    const double *vars = run.vars();
    put(time);
    for (const column &c : columns_) {
        buffer_[used_++] = ',';
        put(vars[c.slot]);
    }
    buffer_[used_++] = '\n';
    ++rows_;
    // Tested after the whole row, so a row is not split between two writes and the free room
    // promised by the constructor is there for the next one.
    if (used_ >= (size_t{1} << 16)) flush();
}

// Must be called after the run, since rows below the flush threshold are still in the buffer and
// no destructor writes them. A stream's error state persists, so one test here also catches
// earlier writes that failed.
void csv_writer::finish() {
    flush();
    out_.flush();
    if (!out_) throw host_error("cannot write the CSV output");
}

// A negative slot marks that nothing was found. Otherwise slot 51 in the stretch at 49 reads as
// "level 49[2]".
std::string nonfinite_description(const nonfinite_level &found) {
    if (found.slot < 0) return {};
    const int block = stretch_of(found.slot)->first;
    return "level " + std::to_string(block) + "[" + std::to_string(found.slot - block) + "] became " +
           (std::isnan(found.value) ? std::string("NaN") : number_text(found.value)) + " at time " +
           number_text(found.time) + " (step " + std::to_string(found.step) + ")";
}

std::string nonfinite_watch::describe() const { return nonfinite_description(levels_.nonfinite()); }

// Meant for when found() is true; otherwise describe() is empty and the sentence would have no
// beginning.
std::string nonfinite_watch::warning() const {
    return describe() + ", the first level to turn NaN or infinite; the run went on as the model gives it, and its "
                        "results from there on are not numbers to use";
}

// A stride is drawn as three points, so at 3 or fewer steps thinning saves nothing and every point
// is kept. That also keeps zero and negative strides out of the remainder in take.
plot_points::plot_points(size_t lines, int64_t last_step, int64_t stride)
    : last_step_(last_step), stride_(stride <= 3 ? 1 : stride), values_(lines), low_(lines), high_(lines),
      low_step_(lines), high_step_(lines) {
    // Three points for each stride start is enough: steps 0 to 1000 with stride 100 give 11 plain
    // points and 2 more in each of the 10 gaps, 31 in all, within 3 * 11 = 33.
    const size_t points = stride_ == 1 ? output_rows(last_step, 1) : 3 * output_rows(last_step, stride_);
    times_.reserve(points);
    for (auto &v : values_) v.reserve(points);
}

// Every line gets a value whenever a time is added, so index k means the same moment in times_ and
// in each line.
void plot_points::add(double time, const double *values) {
    times_.push_back(time);
    for (size_t i = 0; i < values_.size(); ++i) values_[i].push_back(values[i]);
}

// Turns the extremes gathered since the last plain point into two points per line. Does nothing
// when no step came between, as with a stride of 1.
void plot_points::close_stride() {
    if (!open_) return;
    open_ = false;
    times_.push_back(first_time_);
    times_.push_back(second_time_);
    for (size_t i = 0; i < values_.size(); ++i) {
        // Keeps the order in which the extremes came, so a rise is not drawn as a fall. With a
        // single step in between, both are the same value and the tie does not matter.
        const bool low_first = low_step_[i] <= high_step_[i];
        values_[i].push_back(low_first ? low_[i] : high_[i]);
        values_[i].push_back(low_first ? high_[i] : low_[i]);
    }
}

void plot_points::take(int64_t step, double time, const double *values) {
    const int64_t offset = step % stride_;
    // The last step closes the stride early, or the extremes of an incomplete stride would be
    // lost. The stride is closed before the new point is added, which keeps the times in order.
    if (offset == 0 || step == last_step_) {
        close_stride();
        add(time, values);
        return;
    }
    // A value that is not a number is an extreme only where every other is
    // not one either.
    for (size_t i = 0; i < values_.size(); ++i) {
        const double v = values[i];
        // The first step of a stride seeds both extremes. Comparisons with NaN are false, so NaN
        // cannot displace a number, while the isnan test lets a number displace NaN: 5, NaN, 2
        // gives low 2 and high 5.
        if (!open_ || std::isnan(low_[i]) || v < low_[i]) low_[i] = v, low_step_[i] = step;
        if (!open_ || std::isnan(high_[i]) || v > high_[i]) high_[i] = v, high_step_[i] = step;
    }
    // Each time keeps being overwritten until its share of the stride has passed: with stride 10
    // they end at offsets 3 and 6. The times depend on the steps alone, so all lines can share
    // them.
    if (!open_ || offset <= stride_ / 3) first_time_ = time;
    if (!open_ || offset <= 2 * stride_ / 3) second_time_ = time;
    // Set after the loop, because every line must still see the stride as new on its first step;
    // otherwise later lines would compare with the previous stride's extremes.
    open_ = true;
}

// slots_ is declared before points_ and row_, so it is already filled when their sizes are taken
// from it. Reordering the members would break this.
series_recorder::series_recorder(std::vector<int> slots, int64_t last_step, int64_t stride)
    : slots_(std::move(slots)), points_(slots_.size(), last_step, stride), row_(slots_.size()) {}

// Passes on every step without choosing, as plot_points needs the steps in between for its
// extremes. row_ is reused to avoid an allocation per step.
void series_recorder::at_step(const model_run &run, int64_t step, double time) {
    for (size_t i = 0; i < slots_.size(); ++i) row_[i] = run.vars()[slots_[i]];
    points_.take(step, time, row_.data());
}

table_recorder::table_recorder(run_table &table, int64_t every, int64_t last_step)
    : table_(table), every_(every), last_step_(last_step) {
    // The 2 covers step 0 and a last step that is no multiple of `every`: 10 steps with every 4
    // give rows at 0, 4, 8 and 10, and 10 / 4 + 2 = 4. The table's columns must be set before
    // this, since their count sizes the storage.
    const size_t rows = static_cast<size_t>(last_step / every + 2);
    table_.time.reserve(rows);
    table_.values.reserve(rows * table_.columns.size());
}

void table_recorder::at_step(const model_run &run, int64_t step, double time) {
    if (!is_output_step(step, every_, last_step_)) return;
    table_.time.push_back(time);
    for (const column &c : table_.columns) table_.values.push_back(run.vars()[c.slot]);
}

run_table record_run(const sim_library &library, const scenario &s, std::vector<column> columns,
                     const std::vector<step_observer *> &also) {
    run_table table;
    table.columns = std::move(columns);
    // The grid is worked out here first so that a table too large is refused before the model is
    // set up or memory reserved. The limit below counts the time as a column: 2^28 doubles are 2
    // GiB, which with 8 columns allows 29826161 rows.
    const int64_t steps = make_grid(s.run).steps;
    const auto rows = static_cast<size_t>(steps / s.run.every + 2);
    // Held in memory whole, unlike the CSV output, which is written as it goes.
    if (rows * (table.columns.size() + 1) > (size_t{1} << 28))
        throw input_error("the run's table of " + counted(rows, "row") + " by " +
                          counted(table.columns.size(), "column") +
                          " is too large to hold in memory; choose a larger every or fewer columns");
    model_run run(library, s);
    // Holds a reference to the table, whose columns were moved in above.
    table_recorder recorder(table, s.run.every, run.grid().steps);
    run.add_observer(recorder);
    for (step_observer *observer : also) run.add_observer(*observer);
    run.execute();
    return table;
}

std::string time_axis_label(const scenario &s) {
    return s.time_unit.empty() ? "time" : "time (" + s.time_unit + ")";
}

// Builds one panel per block. `series`, and `baseline` if given, must have recorded every slot of
// each block, in the order of `blocks`, because lines are found by counting widths and not by
// looking at slots.
plot_figure figure_of(const scenario &s, const std::vector<int> &blocks, const series_recorder &series,
                      const series_recorder *baseline, const plot_options &options) {
    plot_figure figure;
    figure.time_label = time_axis_label(s);
    figure.title = s.title + " (" + method_name(s.run.method) + ", dt = " + number_text(s.run.dt) + ")";
    // The figure stores addresses of the recorders' vectors and copies no values.
    figure.time = &series.times();
    figure.width = options.width;
    figure.panel_height = options.panel_height;
    figure.log_scale = options.log_scale;
    std::vector<bool> in_legend(SIM_ELEMENTS, false);
    // Index in the recorders of the current block's first slot.
    size_t line = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const int block = blocks[b];
        const slot_stretch *stretch = stretch_of(block);
        plot_panel panel;
        panel.heading = block_heading(s, block);
        panel.axis_label = column_name(s, block, -1);
        if (const auto unit = s.units.find(block); unit != s.units.end()) panel.axis_label += " (" + unit->second + ")";
        if (options.log_scale) panel.axis_label += ", log";
        // The elements this panel draws.
        std::vector<int> drawn;
        for (int e = 0; e < stretch->width; ++e) {
            // An element must pass both filters, and an empty or absent list restricts nothing:
            // elements 2 and 5 with panel elements 5 draws 5 alone.
            const bool chosen = options.elements.empty() || stretch->width == 1 ||
                                std::find(options.elements.begin(), options.elements.end(), e) != options.elements.end();
            const bool in_panel = b >= options.panel_elements.size() || options.panel_elements[b].empty() ||
                                  std::find(options.panel_elements[b].begin(), options.panel_elements[b].end(), e) !=
                                      options.panel_elements[b].end();
            if (chosen && in_panel) drawn.push_back(e);
        }
        // Elements the same bit for bit (in the baseline too) would hide
        // each other: the first of them is drawn, and the heading says so.
        std::vector<const std::vector<double> *> lines, baseline_lines;
        for (const int e : drawn) {
            lines.push_back(&series.values(line + static_cast<size_t>(e)));
            if (baseline != nullptr) baseline_lines.push_back(&baseline->values(line + static_cast<size_t>(e)));
        }
        // same[i] is the position in `drawn` of the first line equal to line i, so it is i itself
        // for a line that repeats no earlier one.
        const std::vector<size_t> same = same_lines(lines);
        // Without a baseline the same answer is used twice, so the comparison below has no effect.
        // With one, element 3 is hidden behind element 0 only if it repeats element 0 in both
        // runs.
        const std::vector<size_t> same_base = baseline != nullptr ? same_lines(baseline_lines) : same;
        std::vector<int> kept, hidden;
        // (A layout of no values yet, as Python's plot asks for, keeps every line.)
        for (size_t i = 0; i < drawn.size(); ++i)
            (same[i] != i && same_base[i] == same[i] && !series.times().empty() ? hidden : kept).push_back(drawn[i]);
        // One line left means all the drawn elements agree. The heading names the first and last
        // of them, so it must be made before `drawn` is cut down to the kept ones.
        if (!hidden.empty() && kept.size() == 1)
            panel.heading += " (elements " + element_name(s, drawn.front()) + " to " + element_name(s, drawn.back()) +
                             " are the same: one line)";
        else if (!hidden.empty())
            panel.heading += " (" + counted(hidden.size(), "element") + " the same as another: not drawn)";
        drawn = kept;
        // The baseline's lines first, beneath the run's own.
        if (baseline != nullptr)
            for (const int e : drawn) {
                // Lines and styles are added in pairs, as the drawing matches them by index. The
                // colour is the element's number and not its position, so an element keeps its
                // colour in every panel even where others are hidden.
                panel.lines.push_back(&baseline->values(line + static_cast<size_t>(e)));
                panel.styles.push_back({e, 1});
            }
        for (const int e : drawn) {
            panel.lines.push_back(&series.values(line + static_cast<size_t>(e)));
            panel.styles.push_back({stretch->width == 1 ? 0 : e, 0});
            // Marked per element over all panels, so an element drawn in several gets one legend
            // entry.
            if (stretch->width > 1) in_legend[static_cast<size_t>(e)] = true;
        }
        // Moves on by the full width, whatever was drawn, since the recorder holds hidden elements
        // too.
        line += static_cast<size_t>(stretch->width);
        figure.panels.push_back(std::move(panel));
    }
    // front and back need at least one recorded time.
    if (!series.times().empty())
        figure.marks = step_change_times(s, series.times().front(), series.times().back());
    // A plot of scalars alone needs no legend.
    for (int e = 0; e < SIM_ELEMENTS; ++e)
        if (in_legend[static_cast<size_t>(e)]) {
            figure.legend.push_back("element " + element_name(s, e));
            figure.legend_styles.push_back({e, 0});
        }
    if (baseline != nullptr) {
        figure.legend.push_back("baseline");
        // Colour -2 is drawn grey, because the entry stands for baseline lines of every colour;
        // dash 1 is the one those lines have.
        figure.legend_styles.push_back({-2, 1});
    }
    return figure;
}

}  // namespace simhost
