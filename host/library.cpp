/*
 * Opens a SIM model library and refuses one that simrun cannot work with. The constructor resolves
 * every entry point first, then compares the interface version, and only then asks for the
 * description, so no other entry is called under a different version. Each of these steps throws
 * host_error on failure.
 */
#include "library.hpp"

#include <cstring>

#include "errors.hpp"

namespace simhost {

std::filesystem::path default_library_path() {
    return executable_directory() / default_library_name;
}

namespace {
// Fn is deduced from the slot, so the cast takes the type of the entry it fills.
template <typename Fn>
void resolve(const dynamic_library &library, const std::filesystem::path &path, const char *name, Fn &slot) {
    void *address = library.symbol(name);
    if (address == nullptr)
        throw host_error("the library " + path.string() + " lacks the entry point " + name +
                         " (it is not a SIM model library, or an incomplete one)");
    slot = reinterpret_cast<Fn>(address);
}
}  // namespace

sim_library::sim_library(const std::filesystem::path &path, std::FILE *trace)
    : path_(path), library_(path) {
// One name serves as both the symbol looked up and the field of entry_, so the two cannot drift
// apart.
#define SIM_RESOLVE_(name, result, params, ordinal) resolve(library_, path_, #name, entry_.name);
    SIM_ENTRY_POINTS(SIM_RESOLVE_)
#undef SIM_RESOLVE_

    if (trace != nullptr) std::fprintf(trace, "simrun: call version_info\n");
    version_ = entry_.version_info();
    if (version_ != SIM_VERSION)
        throw host_error("the library " + path_.string() + " has interface version " + std::to_string(version_) +
                         "; simrun needs version " + std::to_string(SIM_VERSION));
    if (trace != nullptr) std::fprintf(trace, "simrun: call mdl_desc\n");
    const char *text = entry_.mdl_desc();
    if (text == nullptr) throw host_error("the library " + path_.string() + " gives no description text (mdl_desc)");
    // The description is short; a text without an end within 4 KiB is not one.
    const size_t length = strnlen(text, 4096);
    // strnlen returns 4096 when it meets no terminator, so the longest text accepted has 4095
    // characters.
    if (length == 4096) throw host_error("the library " + path_.string() + " gives a description text without an end");
    description_.assign(text, length);
}

}  // namespace simhost
