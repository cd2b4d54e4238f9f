/*
 * Wraps the platform's dynamic loader in an object that owns the library handle. The constructor
 * loads or throws, the lookups return null for an unknown export, and run_entry_points turns a
 * missing name into an exception. Addresses obtained here are usable only while the object lives,
 * since its destructor gives up the handle.
 */
#include "sim_library.hpp"

#include "entry_points.hpp"

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace simwin {

namespace {

#ifdef _WIN32
// Converts in two calls, the first only measuring. Malformed UTF-8 makes it return 0, and so does
// an empty string, hence the separate test for emptiness.
std::wstring widen(const std::string &utf8) {
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                      nullptr, 0);
    if (n <= 0 && !utf8.empty()) throw std::runtime_error("library path is not valid UTF-8: " + utf8);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

std::string system_message(DWORD code) {
    char text[512] = {};
    // Inserts are ignored because no arguments are passed for placeholders such as %1 in a system
    // message.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                   text, sizeof text, nullptr);
    std::string out = n > 0 ? std::string(text, n) : std::string("error");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out + " (code " + std::to_string(code) + ")";
}
#endif

}  // namespace

sim_library::sim_library(const std::string &path) : path_(path) {
#ifdef _WIN32
    handle_ = LoadLibraryW(widen(path).c_str());
    if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + system_message(GetLastError()));
#else
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the library's symbols from resolving references in libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + dlerror());
#endif
}

// Runs only after a successful load, because a constructor that throws leaves no object to
// destroy.
sim_library::~sim_library() {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void *sim_library::find(const char *name) const {
#ifdef _WIN32
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

#ifdef _WIN32
void *sim_library::find(unsigned ordinal) const {
    return reinterpret_cast<void *>(
        GetProcAddress(static_cast<HMODULE>(handle_), MAKEINTRESOURCEA(static_cast<WORD>(ordinal))));
}
#endif

run_api sim_library::run_entry_points() const {
    return simfacts::resolve_entry_points([this](const char *name) { return find(name); },
                                          [this](const char *name) {
                                              throw std::runtime_error(path_ + ": no entry point " + name);
                                          });
}

}  // namespace simwin
