// POSIX and Windows implementations of file_system.hpp.
#include "file_system.hpp"

#include <csignal>
#include <cstddef>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace simhost {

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
