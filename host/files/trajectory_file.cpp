#include "files/trajectory_file.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "system/dynamic_library.hpp"
#include "system/errors.hpp"
#include "system/number_text.hpp"
#include "run/slot_map.hpp"

#ifdef SIMHOST_WITH_NETCDF
#include <netcdf.h>
#endif

namespace simhost {

namespace fs = std::filesystem;

#ifdef SIMHOST_WITH_NETCDF
namespace {

// The netCDF library, loaded when a netCDF file is first wanted, so that
// simrun starts without it and HDF5 and what they bring in (every other
// output needs none of it).
#define SIMHOST_NETCDF_FUNCTIONS(X)                                                                     \
    X(nc_create) X(nc_get_chunk_cache) X(nc_set_chunk_cache) X(nc_set_fill) X(nc_enddef) X(nc_set_var_chunk_cache) X(nc_close) X(nc_strerror)      \
        X(nc_def_var) X(nc_put_att_text) X(nc_put_att_int) X(nc_put_att_double) X(nc_put_att_longlong) \
            X(nc_put_att_ulonglong) X(nc_def_dim) X(nc_def_var_chunking) X(nc_put_var_double)         \
                X(nc_put_vara_longlong) X(nc_put_vara_double)

struct netcdf_api {
#define SIMHOST_NETCDF_POINTER(name) decltype(&::name) name = nullptr;
    SIMHOST_NETCDF_FUNCTIONS(SIMHOST_NETCDF_POINTER)
#undef SIMHOST_NETCDF_POINTER
    std::string problem;  // why it cannot be used; empty when it can
};

const netcdf_api &netcdf_loaded() {
    static const netcdf_api api = [] {
        netcdf_api a;
        try {
            // Loaded for the rest of the process and never unloaded: HDF5
            // closes itself at exit, and a library unloaded by then would
            // leave its thread-local storage (HDF5's error stacks) dangling
            // for whatever runs last, the leak checker of a sanitizer build
            // among them.
            static const dynamic_library &library = *new dynamic_library(SIMHOST_NETCDF_LIBRARY);
#define SIMHOST_NETCDF_RESOLVE(name)                                                              \
    a.name = reinterpret_cast<decltype(&::name)>(library.symbol(#name));                           \
    if (a.name == nullptr && a.problem.empty()) a.problem = SIMHOST_NETCDF_LIBRARY " has no " #name;
            SIMHOST_NETCDF_FUNCTIONS(SIMHOST_NETCDF_RESOLVE)
#undef SIMHOST_NETCDF_RESOLVE
        } catch (const host_error &e) {
            a.problem = e.what();
        }
        return a;
    }();
    return api;
}

// The library, or host_error saying why it cannot be had.
const netcdf_api &netcdf() {
    const netcdf_api &api = netcdf_loaded();
    if (!api.problem.empty()) throw host_error("cannot load the netCDF library: " + api.problem);
    return api;
}

}  // namespace
#endif

trajectory_format trajectory_format_of(const fs::path &path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // netCDF-4 files are HDF5 files: an HDF5 name gets one too.
    for (const char *netcdf : {".nc", ".nc4", ".h5", ".hdf5"})
        if (extension == netcdf) return trajectory_format::netcdf;
    return trajectory_format::csv;
}

bool netcdf_built() {
#ifdef SIMHOST_WITH_NETCDF
    return true;
#else
    return false;
#endif
}

bool netcdf_available() {
#ifdef SIMHOST_WITH_NETCDF
    return netcdf_loaded().problem.empty();
#else
    return false;
#endif
}

void check_trajectory_file(const named_file &file) {
    if (trajectory_format_of(file.path) != trajectory_format::netcdf) return;
    const std::string shown = file.option + " " + file.path.string();
#ifdef SIMHOST_WITH_NETCDF
    if (const std::string &problem = netcdf_loaded().problem; !problem.empty())
        throw input_error(shown + ": cannot load the netCDF library (" + problem + "), so a " +
                          file.path.extension().string() + " file cannot be written; name a .csv file");
#else
    throw input_error(shown + ": this build of simrun has no netCDF library, so it cannot write a " +
                      file.path.extension().string() + " file; name a .csv file");
#endif
    if (const std::string kind = streamed_target_kind(file.path); !kind.empty())
        throw input_error(shown + ": it is " + kind +
                          ", and a netCDF file is written by seeking in it; name a regular file");
}

void trajectory_sink::add_texts(size_t, size_t, const std::string *, size_t) {
    throw host_error("the trajectories file takes no text");
}

namespace {

// What both formats check of the cases added.
class case_counter {
public:
    case_counter(const trajectory_source &source)
        : total_(source.cases.size()), width_(output_rows(source.base.run) * source.columns.size()) {}

    void take(size_t first, size_t count, size_t stride) {
        if (first != next_ || count > total_ - next_ || stride < width_)
            throw host_error("the trajectories of cases " + std::to_string(first) + " to " +
                             std::to_string(first + count) + " do not follow case " + std::to_string(next_) +
                             " of " + std::to_string(total_) + " with " + counted(width_, "value") + " each");
        next_ += count;
    }
    size_t width() const { return width_; }
    void check_complete() const {
        if (next_ != total_)
            throw host_error("the trajectories hold " + std::to_string(next_) + " of " + counted(total_, "case"));
    }

private:
    size_t total_;
    size_t width_;
    size_t next_ = 0;
};

// ---- CSV: case,time,<columns>, a row per case and output time ----

// The rows of one case: its number, the time and the columns' values.
// The times are shared by every thread that formats cases.
struct csv_case_rows {
    std::shared_ptr<const std::vector<std::string>> times;  // each row's "case" part after the number: ",time"
    size_t width;
    void operator()(size_t number, const double *values, std::string &text) const {
        const std::string prefix = std::to_string(number);
        text.reserve(text.size() + times->size() * (prefix.size() + (width + 1) * 20));
        // Each row is made in a buffer of its own and appended whole: a
        // number at a time, the appends cost as much as the numbers' text.
        size_t longest_time = 0;
        for (const std::string &t : *times) longest_time = std::max(longest_time, t.size());
        std::vector<char> row(prefix.size() + longest_time + width * (1 + longest_number_text) + 1);
        char *const end = row.data() + row.size();
        for (size_t r = 0; r < times->size(); ++r) {
            char *at = std::copy(prefix.begin(), prefix.end(), row.data());
            at = std::copy((*times)[r].begin(), (*times)[r].end(), at);
            const double *v = values + r * width;
            for (size_t k = 0; k < width; ++k) {
                *at++ = ',';
                at = std::to_chars(at, end, v[k]).ptr;
            }
            *at++ = '\n';
            text.append(row.data(), at);
        }
    }
};

std::shared_ptr<const std::vector<std::string>> time_fields(const std::vector<double> &times) {
    auto fields = std::make_shared<std::vector<std::string>>();
    for (const double t : times) {
        std::string field(1, ',');
        append_number_text(field, t);
        fields->push_back(std::move(field));
    }
    return fields;
}

class csv_sink : public trajectory_sink {
public:
    csv_sink(const fs::path &path, const trajectory_source &source)
        : out_(path), counter_(source), rows_{time_fields(output_times(source.base.run)), source.columns.size()} {
        text_ = "case,time";
        for (const column &c : source.columns) text_ += "," + c.name;
        text_ += '\n';
        spill(out_.stream(), text_);
    }

    void add(size_t first, size_t count, const double *values, size_t stride) override {
        counter_.take(first, count, stride);
        for (size_t c = 0; c < count; ++c) {
            rows_(first + c, values + c * stride, text_);
            spill(out_.stream(), text_);
        }
        if (!out_.stream()) throw host_error("cannot write the trajectories");
    }

    case_text_fn case_text() const override { return rows_; }
    size_t case_text_bytes() const override {
        return rows_.times->size() * ((rows_.width + 2) * 20 + 2);
    }

    void add_texts(size_t first, size_t count, const std::string *texts, size_t stride) override {
        counter_.take(first, count, counter_.width());
        spill(out_.stream(), text_, true);
        for (size_t c = 0; c < count; ++c) {
            const std::string &t = texts[c * stride];
            out_.stream().write(t.data(), static_cast<std::streamsize>(t.size()));
        }
        if (!out_.stream()) throw host_error("cannot write the trajectories");
    }

    void finish() override {
        counter_.check_complete();
        spill(out_.stream(), text_, true);
        if (!out_.stream().flush()) throw host_error("cannot write the trajectories");
    }

    void commit() override {
        finish();
        out_.commit();
    }

    trajectory_format format() const override { return trajectory_format::csv; }

private:
    output_file out_;
    case_counter counter_;
    csv_case_rows rows_;
    std::string text_;
};

#ifdef SIMHOST_WITH_NETCDF

// ---- netCDF-4 ----
//
// The case dimension has the plan's length, and each column's variable is
// stored in chunks of whole trajectories of `chunk_cases_` cases (and at
// most a MiB). The sink gathers a chunk's cases and writes each variable's
// chunk whole: the library is called the same way however the cases came,
// so the file is the same bytes on any number of threads, and no chunk is
// read back to be completed. What is gathered is bounded by 32 MiB (or one
// case, when a case holds more).

constexpr size_t chunk_bytes = size_t{1} << 20;
constexpr size_t gathered_bytes = size_t{32} << 20;

// The chunk cache that the netCDF library gives the variables defined
// while the object lives: none (the library's default is set back after).
class chunk_cache_default {
public:
    explicit chunk_cache_default(const netcdf_api &api) : api_(api) {
        had_ = api_.nc_get_chunk_cache(&size_, &slots_, &preemption_) == NC_NOERR &&
               api_.nc_set_chunk_cache(0, 0, 1.0f) == NC_NOERR;
    }
    ~chunk_cache_default() {
        if (had_) api_.nc_set_chunk_cache(size_, slots_, preemption_);
    }
    chunk_cache_default(const chunk_cache_default &) = delete;
    chunk_cache_default &operator=(const chunk_cache_default &) = delete;

private:
    const netcdf_api &api_;
    size_t size_ = 0, slots_ = 0;
    float preemption_ = 0;
    bool had_ = false;
};

// An open netCDF file, closed with the object (a file that is not finished
// is then removed by its output_file).
struct netcdf_handle {
    const netcdf_api *api_;
    int id = -1;
    bool open = false;
    explicit netcdf_handle(const netcdf_api &api) : api_(&api) {}
    netcdf_handle(const netcdf_handle &) = delete;
    netcdf_handle &operator=(const netcdf_handle &) = delete;
    ~netcdf_handle() {
        if (open) api_->nc_close(id);
    }
};

class netcdf_sink : public trajectory_sink {
public:
    netcdf_sink(const fs::path &path, const trajectory_source &source)
        : api_(&netcdf()), out_(path, output_file::by_name{"a netCDF file"}), path_(path), counter_(source),
          total_(source.cases.size()), rows_(output_rows(source.base.run)), width_(source.columns.size()),
          chunk_cases_(source.chunk_cases > 0 ? std::min(source.chunk_cases, std::max<size_t>(1, total_))
                                              : chunk_cases()) {
        // The columns get no chunk cache from the start: the library's
        // default, taken by each variable as it is defined, is a table of
        // thousands of slots per column, made for each of them and kept.
        const chunk_cache_default no_cache(*api_);
        // The library makes the file anew where output_file made it empty:
        // opened over it, it would be truncated, which ext4 answers by
        // writing all of it back when it is closed, on the writing thread.
        // (Made exclusively, so that nothing can have taken the name in
        // between.)
        std::error_code gone;
        fs::remove(out_.temporary_path(), gone);
        check(api_->nc_create(out_.temporary_path().c_str(), NC_NETCDF4 | NC_NOCLOBBER, &file_.id), "create it");
        file_.open = true;
        id_ = file_.id;
        int old_fill = 0;
        check(api_->nc_set_fill(id_, NC_NOFILL, &old_fill), "set it up");
        define(source);
        check(api_->nc_enddef(id_), "define its layout");
        // Chunks are written whole, once: no chunk cache, which would hold
        // every column's chunks until the file closes. (Set on the datasets
        // that nc_enddef made; set before, it has no effect.)
        for (const int var : column_vars_) check(api_->nc_set_var_chunk_cache(id_, var, 0, 0, 1.0f), "set up its columns");
        write_coordinates(source);
        gathered_.resize(chunk_cases_ * rows_ * width_);
    }

    void add(size_t first, size_t count, const double *values, size_t stride) override {
        counter_.take(first, count, stride);
        for (size_t c = 0; c < count; ++c) {
            // Column by column, each case's times side by side; a few rows
            // at a time, so that the rows read stay in the nearest cache
            // while every column takes its values from them.
            constexpr size_t block = 32;
            const double *v = values + c * stride;
            for (size_t first_row = 0; first_row < rows_; first_row += block) {
                const size_t last_row = std::min(rows_, first_row + block);
                for (size_t k = 0; k < width_; ++k) {
                    double *into = gathered_.data() + (k * chunk_cases_ + held_) * rows_;
                    for (size_t row = first_row; row < last_row; ++row) into[row] = v[row * width_ + k];
                }
            }
            if (++held_ == chunk_cases_) write_gathered();
        }
    }

    void finish() override {
        if (!file_.open) return;
        counter_.check_complete();
        if (held_ > 0) write_gathered();
        file_.open = false;
        check(api_->nc_close(id_), "finish it");
    }

    void commit() override {
        finish();
        out_.commit();
    }

    trajectory_format format() const override { return trajectory_format::netcdf; }

private:
    void check(int status, const std::string &doing) const {
        if (status != NC_NOERR)
            throw host_error("cannot write the netCDF file " + path_.string() + " (" + doing + "): " +
                             api_->nc_strerror(status));
    }

    // A variable named `name`; a name that netCDF refuses, or that two
    // variables would share, is an input error.
    int variable(const std::string &name, nc_type type, const std::vector<int> &dims, const std::string &what) {
        int var = -1;
        const int status = api_->nc_def_var(id_, name.c_str(), type, static_cast<int>(dims.size()), dims.data(), &var);
        if (status == NC_ENAMEINUSE || status == NC_EBADNAME || status == NC_EMAXNAME)
            throw input_error("--trajectories " + path_.string() + ": " + what + " \"" + name + "\" " +
                              (status == NC_ENAMEINUSE ? "is the name of another variable of the file"
                                                       : "is no name that netCDF takes") +
                              "; label the block otherwise");
        check(status, "define " + what + " " + name);
        return var;
    }

    void text_attribute(int var, const char *name, const std::string &value) {
        check(api_->nc_put_att_text(id_, var, name, value.size(), value.data()), std::string("write its attribute ") + name);
    }
    void int_attribute(int var, const char *name, int value) {
        check(api_->nc_put_att_int(id_, var, name, NC_INT, 1, &value), std::string("write its attribute ") + name);
    }
    void double_attribute(int var, const char *name, double value) {
        check(api_->nc_put_att_double(id_, var, name, NC_DOUBLE, 1, &value), std::string("write its attribute ") + name);
    }

    // The block, element, label and unit of a slot's variable.
    void describe_slot(int var, const scenario &base, int block, int element) {
        int_attribute(var, "block", block);
        if (element >= 0) int_attribute(var, "element", element);
        if (const auto label = base.labels.find(block); label != base.labels.end())
            text_attribute(var, "label", label->second);
        if (const auto unit = base.units.find(block); unit != base.units.end()) text_attribute(var, "units", unit->second);
    }

    void define(const trajectory_source &source) {
        const scenario &base = source.base;
        // A plan of no cases has a case dimension of length 0, which netCDF
        // takes as unlimited.
        check(api_->nc_def_dim(id_, "case", total_, &case_dim_), "define its case dimension");
        check(api_->nc_def_dim(id_, "time", rows_, &time_dim_), "define its time dimension");
        case_var_ = variable("case", NC_INT64, {case_dim_}, "the case coordinate");
        text_attribute(case_var_, "long_name", "case number, as in the sweep's table");
        time_var_ = variable("time", NC_DOUBLE, {time_dim_}, "the time coordinate");
        text_attribute(time_var_, "long_name", "time");
        check(api_->nc_def_var_chunking(id_, time_var_, NC_CONTIGUOUS, nullptr), "lay out its time");
        std::string coordinates;
        for (size_t p = 0; p < source.parameters.size(); ++p) {
            const input_ref &ref = source.parameters[p];
            const std::string name = ref_name(ref);
            const int var = variable(name, NC_DOUBLE, {case_dim_}, "the input");
            describe_slot(var, base, ref.slot, ref.element);
            if (source.sampling != nullptr && p < source.sampling->distributions.size())
                text_attribute(var, "distribution", source.sampling->distributions[p]);
            parameter_vars_.push_back(var);
            coordinates += (coordinates.empty() ? "" : " ") + name;
        }
        // Written whole at once (a dimension of length 0 is unlimited and
        // keeps the library's chunks).
        if (total_ > 0) {
            check(api_->nc_def_var_chunking(id_, case_var_, NC_CONTIGUOUS, nullptr), "lay out its cases");
            for (const int var : parameter_vars_)
                check(api_->nc_def_var_chunking(id_, var, NC_CONTIGUOUS, nullptr), "lay out its inputs");
        }

        const size_t chunk_times = std::max<size_t>(1, std::min(rows_, chunk_bytes / sizeof(double)));
        const size_t chunk[2] = {chunk_cases_, chunk_times};
        for (const column &c : source.columns) {
            const int var = variable(c.name, NC_DOUBLE, {case_dim_, time_dim_}, "the column");
            check(api_->nc_def_var_chunking(id_, var, NC_CHUNKED, chunk), "lay out column " + c.name);
            text_attribute(var, "long_name", c.name);
            const slot_stretch *stretch = stretch_of(c.slot);
            const int block = stretch != nullptr ? stretch->first : c.slot;
            describe_slot(var, base, block, stretch != nullptr && stretch->width > 1 ? c.slot - block : -1);
            // The inputs of the cases as coordinates of every column.
            if (!coordinates.empty()) text_attribute(var, "coordinates", coordinates);
            column_vars_.push_back(var);
        }

        text_attribute(NC_GLOBAL, "title", base.title);
        double_attribute(NC_GLOBAL, "start", base.run.start);
        double_attribute(NC_GLOBAL, "stop", base.run.stop);
        double_attribute(NC_GLOBAL, "dt", base.run.dt);
        text_attribute(NC_GLOBAL, "method", method_name(base.run.method));
        const long long every = base.run.every;
        check(api_->nc_put_att_longlong(id_, NC_GLOBAL, "every", NC_INT64, 1, &every), "write its attribute every");
        if (source.sampling != nullptr) {
            const unsigned long long seed = source.sampling->seed;
            check(api_->nc_put_att_ulonglong(id_, NC_GLOBAL, "seed", NC_UINT64, 1, &seed), "write its attribute seed");
            text_attribute(NC_GLOBAL, "design", source.sampling->design);
        }
    }

    // Cases per chunk: whole trajectories up to a MiB, and what is gathered
    // for all columns within its bound.
    size_t chunk_cases() const {
        const size_t case_bytes = std::max<size_t>(1, rows_ * sizeof(double));
        const size_t all_bytes = case_bytes * std::max<size_t>(1, width_);
        const size_t cases = std::min(chunk_bytes / case_bytes, gathered_bytes / all_bytes);
        return std::clamp<size_t>(cases, 1, std::max<size_t>(1, total_));
    }

    void write_coordinates(const trajectory_source &source) {
        const std::vector<double> times = output_times(source.base.run);
        if (rows_ > 0) check(api_->nc_put_var_double(id_, time_var_, times.data()), "write its times");
        if (total_ == 0) return;
        std::vector<long long> numbers(total_);
        for (size_t c = 0; c < total_; ++c) numbers[c] = static_cast<long long>(c);
        const size_t start = 0;
        check(api_->nc_put_vara_longlong(id_, case_var_, &start, &total_, numbers.data()), "write its case numbers");
        std::vector<double> values(total_);
        for (size_t p = 0; p < parameter_vars_.size(); ++p) {
            for (size_t c = 0; c < total_; ++c) values[c] = source.cases[c][p];
            check(api_->nc_put_vara_double(id_, parameter_vars_[p], &start, &total_, values.data()), "write its inputs");
        }
    }

    void write_gathered() {
        const size_t start[2] = {written_, 0};
        const size_t count[2] = {held_, rows_};
        if (rows_ > 0)
            for (size_t k = 0; k < width_; ++k)
                check(api_->nc_put_vara_double(id_, column_vars_[k], start, count,
                                         gathered_.data() + k * chunk_cases_ * rows_),
                      "write the trajectories of cases " + std::to_string(written_) + " to " +
                          std::to_string(written_ + held_ - 1));
        written_ += held_;
        held_ = 0;
    }

    const netcdf_api *api_;
    output_file out_;
    fs::path path_;
    case_counter counter_;
    size_t total_, rows_, width_;
    size_t chunk_cases_;
    netcdf_handle file_{*api_};  // closed before out_ removes an unfinished file
    int id_ = -1;
    int case_dim_ = -1, time_dim_ = -1, case_var_ = -1, time_var_ = -1;
    std::vector<int> parameter_vars_, column_vars_;
    std::vector<double> gathered_;  // column after column, case after case, time after time
    size_t held_ = 0;               // cases gathered
    size_t written_ = 0;            // cases written
};

#endif

}  // namespace

std::unique_ptr<trajectory_sink> open_trajectory_file(const fs::path &path, const trajectory_source &source) {
    if (trajectory_format_of(path) == trajectory_format::csv) return std::make_unique<csv_sink>(path, source);
    check_trajectory_file({"--trajectories", path});
#ifdef SIMHOST_WITH_NETCDF
    return std::make_unique<netcdf_sink>(path, source);
#else
    throw input_error("--trajectories " + path.string() + ": this build has no netCDF library");
#endif
}

}  // namespace simhost
