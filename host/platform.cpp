// POSIX and Windows implementations of dynamic_library.hpp.
#include "dynamic_library.hpp"

#include <cstdio>
#include <system_error>
#include <utility>

#include "errors.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace simhost {

namespace {
[[noreturn]] void cannot_load(const std::filesystem::path &path, const std::string &reason) {
    throw host_error("cannot load the library " + path.string() + ": " + reason);
}

#ifdef _WIN32
// Converts in two calls: the first has no output buffer and only measures the bytes, the second
// fills a string of that size. A failed measurement gives an empty string.
std::string utf8_of(const wchar_t *text, int length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string last_error_text() {
    // The code is read before any other system call can replace it.
    const DWORD code = GetLastError();
    wchar_t *buffer = nullptr;
    // With ALLOCATE_BUFFER the function allocates the text itself and stores its address through
    // the buffer argument, hence the cast of a pointer to a pointer and the LocalFree below.
    // IGNORE_INSERTS leaves marks such as %1 in the text, as no arguments are passed for them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::string text = length > 0 ? utf8_of(buffer, static_cast<int>(length)) : std::string();
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) text.pop_back();
    // Some system messages name their subject as an insert, "%1".
    for (size_t at; (at = text.find("%1")) != std::string::npos;) text.replace(at, 2, "the file");
    return text.empty() ? "error " + std::to_string(code) : text;
}
#endif
}  // namespace

dynamic_library::dynamic_library(const std::filesystem::path &path) {
    std::error_code ec;
    // The error_code overloads do not throw, so a path that cannot be examined also ends in
    // cannot_load.
    if (!std::filesystem::exists(path, ec)) cannot_load(path, "no such file");
    if (std::filesystem::is_directory(path, ec)) cannot_load(path, "it is a folder, not a library file");
    // A FIFO or a device would block the loader or feed it endless bytes.
    if (!std::filesystem::is_regular_file(path, ec)) cannot_load(path, "it is not a regular file");
#ifdef _WIN32
    // The wide-character path keeps any non-ASCII folder name intact.
    handle_ = reinterpret_cast<void *>(LoadLibraryW(path.wstring().c_str()));
    if (handle_ == nullptr) cannot_load(path, last_error_text());
#else
    // An absolute path, so that the loader takes this very file and does not
    // search its library folders for a bare name.
    handle_ = dlopen(std::filesystem::absolute(path, ec).c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves the library's undefined functions during the load, so a missing one is
    // reported here and not at its first call.
    if (handle_ == nullptr) {
        // Reading dlerror clears it, so its text is fetched once and kept.
        const char *reason = dlerror();
        cannot_load(path, reason != nullptr ? reason : "the dynamic loader refused it");
    }
#endif
}

dynamic_library::~dynamic_library() {
    // A moved-from object holds null and has nothing to unload.
    if (handle_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

dynamic_library::dynamic_library(dynamic_library &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

dynamic_library &dynamic_library::operator=(dynamic_library &&other) noexcept {
    // `old` takes the present handle and unloads it at the end of this block. Without the self
    // check, assigning an object to itself would unload its own library.
    if (this != &other) {
        dynamic_library old(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// Gives null when the name is not found. The address is usable only while this object keeps the
// library loaded.
void *dynamic_library::symbol(const char *name) const {
#ifdef _WIN32
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

std::filesystem::path executable_directory() {
#ifdef _WIN32
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        // A result as long as the buffer means that the path was cut off, so the buffer doubles
        // and the call is repeated. A shorter one is the path's length without its terminator.
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    // Where /proc/self/exe cannot be read, the result is an empty path.
    return ec ? std::filesystem::path() : self.parent_path();
#endif
}

bool stderr_is_terminal() {
#ifdef _WIN32
    return _isatty(_fileno(stderr)) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

}  // namespace simhost
