// Every case's trajectories of a sweep, in a file whose format its name
// chooses, written as the cases come in case order (never the whole sweep
// in memory) and the same bytes however the cases were run:
//
//   name ends in                 format
//   .nc .nc4 .h5 .hdf5 (any case)  netCDF-4 (an HDF5 file): dimensions case
//                                and time, a variable per column over
//                                (case, time), the cases' inputs over case
//   anything else, "-"           long CSV: case,time,<columns>, a row per
//                                case and output time
//
// Every front end that writes a sweep's trajectories (simrun sweep, the
// rank that gathers simrun-mpi's cases) opens them here:
//
//   check_trajectory_file({"--trajectories", path});      // before running
//   auto sink = open_trajectory_file(path, {base, plan.parameters, plan.cases, columns});
//   ... sink->add(first, count, values, stride) for each chunk of the
//       cases' trajectories, in case order ...
//   sink->finish();                                      // all written
//   sink->commit();                                      // in place
//
// A sink that is destroyed uncommitted leaves no file (and an earlier one as
// it was), as output_file does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "files/output_file.hpp"
#include "files/outputs.hpp"
#include "run/scenario.hpp"

namespace simhost {

enum class trajectory_format { csv, netcdf };

// The format that `path` names.
trajectory_format trajectory_format_of(const std::filesystem::path &path);
// False where this build has no netCDF library, or where it cannot be
// loaded (then a netCDF name is refused). Loads it on the first call.
bool netcdf_available();
// Whether this build writes netCDF files at all (the library is loaded only
// when one is written), for help texts, which must not load it.
bool netcdf_built();

// Throws input_error, before anything runs, for a netCDF file that this
// build cannot write, or whose target is no regular file (standard output,
// a FIFO, a device), naming the option. check_output_files makes the checks
// that every output gets.
void check_trajectory_file(const named_file &file);

// How the cases were drawn, for a Monte Carlo plan.
struct trajectory_sampling {
    uint64_t seed = 0;
    std::string design;                      // random, lhs, sobol
    std::vector<std::string> distributions;  // one per parameter of the plan: "normal(0.4,0.05)"
};

// What the trajectories are of. Every member must outlive the sink.
struct trajectory_source {
    const scenario &base;
    const std::vector<input_ref> &parameters;       // the inputs that the cases vary
    const std::vector<std::vector<double>> &cases;  // one value per parameter
    const std::vector<column> &columns;
    const trajectory_sampling *sampling = nullptr;
    // Cases per chunk of a netCDF file's columns; 0: as many whole
    // trajectories as fit in a MiB.
    size_t chunk_cases = 0;
};

class trajectory_sink {
public:
    virtual ~trajectory_sink() = default;
    // The trajectories of cases `first` to `first + count − 1`, which must
    // follow those added so far: case c's output_rows(base.run) rows of the
    // columns' values, row after row, start at
    // values + c × stride. Throws host_error when it cannot be written.
    virtual void add(size_t first, size_t count, const double *values, size_t stride) = 0;
    // For a format that is text (CSV): what appends case `number`'s text
    // (the text that add writes for it) to `text`, given the case's values
    // as add takes them, so that the threads that run the cases make it;
    // it may be called on several threads at once, for as long as the sink
    // lives. Empty for other formats.
    using case_text_fn = std::function<void(size_t number, const double *values, std::string &text)>;
    virtual case_text_fn case_text() const { return {}; }
    // About the most text that case_text makes of a case, in bytes.
    virtual size_t case_text_bytes() const { return 0; }
    // Cases `first` to `first + count − 1`, which must follow those added
    // so far, as case_text made them: case c's text is texts[c × stride].
    // Throws host_error when the format has no case_text or the file cannot
    // be written.
    virtual void add_texts(size_t first, size_t count, const std::string *texts, size_t stride);
    // Writes what is left, once every case of the plan has been added
    // (throws host_error otherwise, or when it cannot be written); the file
    // is not in place yet. Once is enough.
    virtual void finish() = 0;
    // Finishes and puts the file in place.
    virtual void commit() = 0;
    virtual trajectory_format format() const = 0;
};

// Opens the trajectories file `path` of the sweep `source` (for netCDF,
// its layout and the cases' inputs are written at once). Throws host_error
// when it cannot be written, input_error when check_trajectory_file would.
std::unique_ptr<trajectory_sink> open_trajectory_file(const std::filesystem::path &path,
                                                      const trajectory_source &source);

}  // namespace simhost
