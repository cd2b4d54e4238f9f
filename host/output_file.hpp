// A results file that appears only when it is complete: the output goes to
// a temporary file beside the target, which replaces the target on commit.
// A run that fails, or is never committed, leaves an earlier file untouched.
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>

namespace simhost {

class output_file {
public:
    // Standard output.
    output_file();
    // The file `target`; throws host_error when its temporary file cannot
    // be made.
    explicit output_file(const std::filesystem::path &target);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;

    std::ostream &stream() { return *stream_; }
    bool is_standard_output() const { return target_.empty(); }
    const std::filesystem::path &target() const { return target_; }

    // Finishes the output and puts it in place; throws host_error when it
    // could not be written completely.
    void commit();

private:
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::ofstream file_;
    std::ostream *stream_;
    bool committed_ = false;
};

}  // namespace simhost
