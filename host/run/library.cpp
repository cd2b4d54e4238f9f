/*
 * Works out where the program's run-time files lie and opens the model library from there or from
 * a given path. The sim_library constructor does all its checking in one order: load, resolve the
 * entry points, compare the version, then copy the description. A check that fails throws
 * host_error, so no half-checked object reaches a caller.
 */
#include "run/library.hpp"

#include <cstring>

#include "entry_points.hpp"
#include "system/errors.hpp"

namespace simhost {

const char *host_version() { return SIMHOST_VERSION; }

std::string version_text(const std::string &program, const std::string &library, int32_t version,
                         const std::string &description, const std::string &where) {
    return program + " " + host_version() + "\nlibrary " + library + ": interface version " +
           std::to_string(version) + ", \"" + description + "\"" + where + "\n";
}

std::string version_text(const std::string &program, const sim_library &library) {
    return version_text(program, library.path().string(), library.version(), library.description());
}

std::vector<std::filesystem::path> program_file_folders() {
    // A build keeps the files beside simrun; an installed tree keeps simrun
    // in bin/ and the files in the library folder, at the same relative
    // place wherever the tree is moved.
    const std::filesystem::path here = executable_directory();
    std::vector<std::filesystem::path> folders{here};
#ifdef SIMHOST_INSTALLED_LIBRARY_DIR
    // lexically_normal folds ".." as text without looking at the disk: "/opt/sim/bin" with
    // "../lib" gives "/opt/sim/lib".
    folders.push_back((here / SIMHOST_INSTALLED_LIBRARY_DIR).lexically_normal());
#endif
    return folders;
}

std::filesystem::path program_file_path(const char *name) {
    const std::vector<std::filesystem::path> folders = program_file_folders();
    // With an error code, exists does not throw: a folder that cannot be examined counts as
    // lacking the file and the search goes on.
    std::error_code ec;
    for (const std::filesystem::path &folder : folders)
        if (std::filesystem::exists(folder / name, ec)) return folder / name;
    return folders.front() / name;
}

std::filesystem::path default_library_path() { return program_file_path(default_library_name); }

sim_library::sim_library(const std::filesystem::path &path, std::FILE *trace)
    : path_(path), library_(path) {
    // Both callbacks use path_ and library_, which are ready here because they are declared before
    // the other members; keep that order.
    entry_ = simfacts::resolve_entry_points([this](const char *name) { return library_.symbol(name); },
                                            [this](const char *name) {
                                                throw host_error("the library " + path_.string() +
                                                                 " lacks the entry point " + name +
                                                                 " (it is not a SIM model library, or an incomplete one)");
                                            });

    if (trace != nullptr) std::fprintf(trace, "simrun: call version_info\n");
    version_ = entry_.version_info();
    // Compared before mdl_desc is called, and for equality: a newer interface is refused like an
    // older one.
    if (version_ != SIM_VERSION)
        throw host_error("the library " + path_.string() + " has interface version " + std::to_string(version_) +
                         "; simrun needs version " + std::to_string(SIM_VERSION));
    if (trace != nullptr) std::fprintf(trace, "simrun: call mdl_desc\n");
    const char *text = entry_.mdl_desc();
    if (text == nullptr) throw host_error("the library " + path_.string() + " gives no description text (mdl_desc)");
    // The description is short; a text without an end within 4 KiB is not one.
    const size_t length = strnlen(text, 4096);
    // strnlen gives 4096 only when no terminator was met, so the longest text taken has 4095
    // characters.
    if (length == 4096) throw host_error("the library " + path_.string() + " gives a description text without an end");
    description_.assign(text, length);
}

}  // namespace simhost
