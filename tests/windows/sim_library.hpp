// Loads the library the way a host does: dlopen/dlsym on Linux,
// LoadLibraryW/GetProcAddress on Windows. Used by the programs of this folder
// on both platforms, so that the same scenario runs through SIM.so and SIM.dll.
#pragma once

#include <cstdint>
#include <string>

#include "sim.h"

namespace simwin {

// The entry points, resolved by name.
using run_api = sim_entry_points;

class sim_library {
public:
    // Loads the library at `path` (UTF-8). On Windows a path without a folder
    // is searched for beside the program first. Throws std::runtime_error
    // naming the path and the loader's message when the library cannot be
    // loaded.
    explicit sim_library(const std::string &path);
    ~sim_library();
    sim_library(const sim_library &) = delete;
    sim_library &operator=(const sim_library &) = delete;

    // The address exported under `name`, or null.
    void *find(const char *name) const;
#ifdef _WIN32
    // The address exported under `ordinal`, or null.
    void *find(unsigned ordinal) const;
#endif
    // The thirteen entry points; throws std::runtime_error naming the first
    // one that is missing.
    run_api run_entry_points() const;

    const std::string &path() const { return path_; }

private:
    std::string path_;
    void *handle_ = nullptr;
};

}  // namespace simwin
