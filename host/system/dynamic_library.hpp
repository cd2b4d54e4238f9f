// Loading a dynamic library and resolving its symbols, finding the folder of
// the running executable, and asking whether standard error is a terminal.
// These and the file calls of file_system.hpp are where the host touches the
// operating system (operating_system.cpp); every other file of the host is portable
// C++.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace simhost {

// File name of the model library that the build puts beside simrun.
#ifdef _WIN32
inline constexpr const char *default_library_name = "SIM.dll";
#else
inline constexpr const char *default_library_name = "SIM.so";
#endif

// A loaded dynamic library; unloaded when the object goes away.
class dynamic_library {
public:
    // Loads the library at `path` (UTF-8). Throws host_error naming the path
    // and the loader's own reason when it cannot be loaded.
    explicit dynamic_library(const std::filesystem::path &path);
    ~dynamic_library();
    dynamic_library(dynamic_library &&other) noexcept;
    dynamic_library &operator=(dynamic_library &&other) noexcept;
    dynamic_library(const dynamic_library &) = delete;
    dynamic_library &operator=(const dynamic_library &) = delete;

    // Address of the exported symbol `name`, or null when there is none.
    void *symbol(const char *name) const;

private:
    void *handle_ = nullptr;
};

// Folder that holds the running executable (empty when it cannot be told).
std::filesystem::path executable_directory();

// True when standard error is an interactive terminal.
bool stderr_is_terminal();

// Bytes of memory that this process can still count on: what the system has
// available, within the process's own limits (UINT64_MAX when unknown).
uint64_t available_memory();

}  // namespace simhost
