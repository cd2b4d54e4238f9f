// The model library as simrun uses it: loaded through the dynamic loader,
// its thirteen entry points resolved by name, its identification checked.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "system/dynamic_library.hpp"
#include "sim.h"

namespace simhost {

// The folders where the build or an installed tree keeps the files that
// simrun loads, in the order they are looked in: beside the running
// program, then the installed library folder at its place relative to the
// program's folder.
std::vector<std::filesystem::path> program_file_folders();
// The file `name` in the first of those folders that has it, or beside the
// program when none does.
std::filesystem::path program_file_path(const char *name);

// The library beside the running simrun.
std::filesystem::path default_library_path();

// The host's own version (the project's, as the build gives it).
const char *host_version();

class sim_library {
public:
    // Loads the library, resolves every entry point and checks that
    // version_info gives SIM_VERSION and mdl_desc a text. Throws host_error
    // naming the path and what is wrong. With `trace`, the identification
    // calls are logged there.
    explicit sim_library(const std::filesystem::path &path, std::FILE *trace = nullptr);

    const sim_entry_points &entry() const { return entry_; }
    const std::filesystem::path &path() const { return path_; }
    const std::string &description() const { return description_; }
    int32_t version() const { return version_; }

private:
    std::filesystem::path path_;
    dynamic_library library_;
    sim_entry_points entry_{};
    std::string description_;
    int32_t version_ = 0;
};

// What `PROGRAM --version` prints, two lines: the host's version, then the
// library's path, interface version and description (`where` follows them,
// as ", on all 4 ranks").
std::string version_text(const std::string &program, const std::string &library, int32_t version,
                         const std::string &description, const std::string &where = "");
std::string version_text(const std::string &program, const sim_library &library);

}  // namespace simhost
