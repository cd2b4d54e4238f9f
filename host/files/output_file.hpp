// Every file that a front end writes (CSV, plots, sweep tables and whatever
// later commands produce) goes through output_file, which never replaces
// what must not be replaced:
//
//   what stands at the target         what output_file does
//   nothing                           writes a temporary file beside it and
//                                     renames it into place on commit
//   a regular file                    the same; the new file gets the old
//                                     one's mode (and owner, where allowed)
//   a regular file with hard links    writes the temporary file, and on
//                                     commit copies it into the file itself,
//                                     so that every link sees the results
//   a read-only file, a folder        refuses (nothing is written)
//   a symbolic link                   writes through it: the file it points
//                                     to gets the results, the link stays
//   a device, a FIFO, a socket, or    writes in place, streaming, with no
//   /dev/stdout and /dev/fd/N         temporary file and no rename
//   "-" or an empty path              standard output
//
// A file that a library writes by its name and seeks in (netCDF) is opened
// with output_file(target, by_name{...}): the same table, except that it
// never streams; standard output, a device, a FIFO or a socket is refused.
//
// A run that fails, or an output that is never committed, leaves an earlier
// file as it was (a streamed target has had what was written by then). Once
// remove_temporaries_on_interrupt() has been called, SIGINT, SIGTERM and
// SIGHUP remove the temporary files of all live output_files too.
//
// The temporary file is NAME.partial-PID (PID: this process's id). One that
// a killed process left (its process has ended) is removed when a later
// output_file writes NAME, and the notice (set_output_notice) says so.
//
// A command checks its outputs before it runs anything:
//
//   check_output_files({{"--output", out}, {"--plot", plot}},
//                      {{"--scenario", scenario_path}, {"--library", library_path}});
//
// and opens each output_file only when it is about to write.
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace simhost {

// A file that a command reads or writes, and the option that named it
// ("--output", "--scenario"); messages name both.
struct named_file {
    std::string option;
    std::filesystem::path path;
};

// Throws input_error, before anything runs, when
//  - an output is the same file as one of the inputs (through any symbolic
//    or hard link), naming both options;
//  - two outputs are the same file;
//  - an output cannot be written: it is a folder or a read-only file, or its
//    folder does not exist.
// Outputs and inputs with an empty path or "-" (standard output or input)
// are left out.
void check_output_files(const std::vector<named_file> &outputs, const std::vector<named_file> &inputs);

// What `target` is when output_file would stream to it or write standard
// output ("standard output", "a FIFO", "a character device", ...), for a
// file that cannot be written that way; empty when it gets a temporary
// file beside it (or cannot be written at all: check_output_files says why).
std::string streamed_target_kind(const std::filesystem::path &target);

// Installs, once per process (a front end's entry), handlers for SIGINT,
// SIGTERM and SIGHUP that remove the temporary file of every live
// output_file, write `notice` (a text that lives for the whole process) to
// standard error, and end the process by the same signal, so that the
// caller sees that it was interrupted (a shell shows 128 + the signal's
// number: 130, 143, 129).
void remove_temporaries_on_interrupt(const char *notice);

// Where output_file tells what it did beside writing (a leftover temporary
// file removed): a front end's entry sets it once, before any output; by
// default the notice goes to standard error.
void set_output_notice(void (*notice)(const std::string &text));

class output_file {
public:
    // How the results reach the target (the table above).
    enum class mode { standard_output, replace, copy_into, stream };

    // A file that a library writes by its name (temporary_path()) rather
    // than through stream(): `format` names it in messages ("a netCDF
    // file").
    struct by_name {
        std::string format;
    };

    // Standard output.
    output_file();
    // The file `target` ("-" or empty: standard output). Throws host_error
    // when the target cannot be written, naming it and why.
    explicit output_file(const std::filesystem::path &target);
    // The file `target` for a library that writes it by name and seeks in
    // it: the temporary file beside the target exists, empty, when this
    // returns. Throws host_error for a target that output_file would stream
    // to (standard output, a device, a FIFO, a socket), naming it.
    output_file(const std::filesystem::path &target, const by_name &library);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    // Not for a file opened by_name.
    std::ostream &stream() { return *stream_; }
    // Writes `text` to stream().
    void write(std::string_view text) { stream_->write(text.data(), static_cast<std::streamsize>(text.size())); }
    // Where a file opened by_name is written until commit.
    const std::filesystem::path &temporary_path() const { return temporary_; }
    bool is_standard_output() const { return mode_ == mode::standard_output; }
    mode how() const { return mode_; }

    // Hands what has been written to the temporary file so far to the
    // system to write out, without waiting, so that commit's rename finds
    // little left to write (a writer that waits for other threads calls it
    // now and then). Nothing for standard output, a streamed target or a
    // file opened by_name; a failure is told by commit.
    void write_behind();

    // Finishes the output and puts it in place; throws host_error when it
    // could not be written completely.
    void commit();

private:
    void open_temporary(bool open_stream);

    std::filesystem::path target_;
    std::filesystem::path destination_;  // the file that gets the results
    std::filesystem::path temporary_;
    mode mode_ = mode::standard_output;
    bool existed_ = false;
    std::filesystem::perms perms_ = std::filesystem::perms::unknown;
    int slot_ = -1;  // in the table of temporaries that an interrupt removes
    std::ofstream file_;
    std::ostream *stream_;
    bool committed_ = false;
    bool by_name_ = false;
};

}  // namespace simhost
