// The operating system's side of the host, for POSIX and for Windows:
// dynamic_library.hpp (loading a library, the running executable's folder,
// whether standard error is a terminal) and file_system.hpp.
#include "system/dynamic_library.hpp"
#include "system/file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <utility>

#include "system/errors.hpp"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace simhost {

namespace {
[[noreturn]] void cannot_load(const std::filesystem::path &path, const std::string &reason) {
    throw host_error("cannot load the library " + path.string() + ": " + reason);
}

#ifdef _WIN32
std::string utf8_of(const wchar_t *text, int length) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string last_error_text() {
    const DWORD code = GetLastError();
    wchar_t *buffer = nullptr;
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
    if (handle_ == nullptr) {
        const char *reason = dlerror();
        cannot_load(path, reason != nullptr ? reason : "the dynamic loader refused it");
    }
#endif
}

dynamic_library::~dynamic_library() {
    if (handle_ == nullptr) return;
#ifdef _WIN32
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

dynamic_library::dynamic_library(dynamic_library &&other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

dynamic_library &dynamic_library::operator=(dynamic_library &&other) noexcept {
    if (this != &other) {
        dynamic_library old(std::move(*this));
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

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
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer).parent_path();
        }
        buffer.resize(buffer.size() * 2);
    }
#else
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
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

uint64_t available_memory() {
#ifdef _WIN32
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status) == 0) return UINT64_MAX;
    return std::min<uint64_t>(status.ullAvailPhys + status.ullAvailPageFile / 2, status.ullAvailVirtual);
#else
    uint64_t available = UINT64_MAX;
    // What the kernel can give without swapping much, and the process's own
    // limits on its address space and data.
    if (std::FILE *meminfo = std::fopen("/proc/meminfo", "r")) {
        char line[256];
        unsigned long long kib = 0;
        while (std::fgets(line, sizeof line, meminfo) != nullptr)
            if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) available = uint64_t{kib} * 1024;
        std::fclose(meminfo);
    }
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            available = std::min<uint64_t>(available, limit.rlim_cur);
    }
    return available;
#endif
}

bool may_write(const std::filesystem::path &path) {
#ifdef _WIN32
    return _waccess(path.c_str(), 2) == 0;
#else
    return access(path.c_str(), W_OK) == 0;
#endif
}

bool create_new_file(const std::filesystem::path &path) {
#ifdef _WIN32
    const int fd = _wopen(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) return false;
    _close(fd);
#else
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return false;
    close(fd);
#endif
    return true;
}

void copy_owner([[maybe_unused]] const std::filesystem::path &from, [[maybe_unused]] const std::filesystem::path &to) {
#ifndef _WIN32
    struct stat st;
    if (stat(from.c_str(), &st) != 0) return;
    // Refused unless this process may give the file away (root); the group
    // alone may still be handed on.
    if (chown(to.c_str(), st.st_uid, st.st_gid) != 0 && chown(to.c_str(), static_cast<uid_t>(-1), st.st_gid) != 0) {
        // The file keeps the owner that made it.
    }
#endif
}

unsigned long this_process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool process_has_ended(unsigned long pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return GetLastError() == ERROR_INVALID_PARAMETER;
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    if (pid == 0 || pid > static_cast<unsigned long>(INT32_MAX)) return false;
    // Signal 0 tests for the process without touching it; EPERM means it
    // runs under another user.
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
#endif
}

void start_writing_out([[maybe_unused]] const std::filesystem::path &path) {
#ifdef __linux__
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Failing, it leaves the writing to the rename: nothing to tell.
    if (sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) {
    }
    close(fd);
#endif
}

void remove_in_signal_handler(const std::filesystem::path::value_type *name) {
#ifdef _WIN32
    _wunlink(name);
#else
    unlink(name);
#endif
}

void tell_in_signal_handler(const char *text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
#ifdef _WIN32
    _write(2, text, static_cast<unsigned>(length));
#else
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, text, length);
        if (n <= 0) break;
        text += n;
        length -= static_cast<size_t>(n);
    }
#endif
}

void on_interrupt_signals(void (*handler)(int)) {
#ifdef _WIN32
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
#else
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Back at the default action and not blocked inside the handler, so that
    // the handler ends the process by raising its signal again.
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
#endif
}

}  // namespace simhost
