/*
 * Gives a run one output stream, backed by standard output or by a partial file, with an empty
 * target_ marking the first case. Callers write through stream() and then call commit().
 * Destruction without a successful commit deletes the partial file.
 */
#include "output_file.hpp"

#include <iostream>
#include <random>

#include "errors.hpp"

namespace simhost {

output_file::output_file() : stream_(&std::cout) {}

output_file::output_file(const std::filesystem::path &target) : target_(target), stream_(&file_) {
    std::error_code ec;
    if (std::filesystem::is_directory(target, ec))
        throw host_error("cannot write " + target.string() + ": it is a folder");
    std::random_device random;
    // A name already in use is skipped, so another run's partial file is not truncated. The loop
    // stops at the first file that opens.
    for (int attempt = 0; attempt < 16 && !file_.is_open(); ++attempt) {
        temporary_ = target;
        temporary_ += ".partial-" + std::to_string(random() & 0xFFFFFFu);
        if (std::filesystem::exists(temporary_, ec)) continue;
        file_.open(temporary_, std::ios::binary | std::ios::trunc);
    }
    if (!file_.is_open()) throw host_error("cannot write " + target.string() + ": cannot create a file in its folder");
}

output_file::~output_file() {
    if (committed_ || target_.empty()) return;
    file_.close();
    std::error_code ec;
    std::filesystem::remove(temporary_, ec);
}

void output_file::commit() {
    if (target_.empty()) {
        std::cout.flush();
        if (!std::cout) throw host_error("cannot write the results to standard output");
        committed_ = true;
        return;
    }
    file_.flush();
    // Closing can fail as well as flushing, so both are checked before the rename. A throw leaves
    // committed_ false, and the destructor then removes the partial file.
    const bool written = static_cast<bool>(file_);
    file_.close();
    if (!written || file_.fail()) throw host_error("cannot write " + target_.string() + " completely (is the disk full?)");
    std::error_code ec;
    std::filesystem::rename(temporary_, target_, ec);
    if (ec) throw host_error("cannot put " + target_.string() + " in place: " + ec.message());
    committed_ = true;
}

}  // namespace simhost
