// The operating system's side of writing files safely (implemented in
// operating_system.cpp beside the loader): whether the caller may write a file,
// creating a file that did not exist, handing a replaced file's owner on,
// and removing a file from a signal handler.
#pragma once

#include <filesystem>

namespace simhost {

// True when this process may write the existing file `path` (the access
// check of the operating system, which grants root everything).
bool may_write(const std::filesystem::path &path);

// Creates `path` empty, failing when anything already stands there (no link
// is followed). Returns false when it could not be created.
bool create_new_file(const std::filesystem::path &path);

// Gives `to` the owner and group of `from` where the system lets this
// process do so; does nothing elsewhere.
void copy_owner(const std::filesystem::path &from, const std::filesystem::path &to);

// This process's id, and whether no process of id `pid` runs on this
// machine any more (false when one does, or when that cannot be told).
unsigned long this_process_id();
bool process_has_ended(unsigned long pid);

// Asks the system to start writing out what has been written to `path`
// (without waiting for it), where it can be asked; does nothing elsewhere.
// On ext4, a file renamed over another has all its unwritten data handed
// to the disk by the rename itself, on the renaming thread.
void start_writing_out(const std::filesystem::path &path);

// Removes the file named by the native string `name`; safe to call from a
// signal handler.
void remove_in_signal_handler(const std::filesystem::path::value_type *name);

// Writes `text` to standard error; safe to call from a signal handler.
void tell_in_signal_handler(const char *text);

// Calls `handler` on SIGINT, SIGTERM and SIGHUP (where the system has them),
// once per signal: the handler's own signal is back at its default action
// when the handler runs, and raising it there ends the process.
void on_interrupt_signals(void (*handler)(int));

}  // namespace simhost
