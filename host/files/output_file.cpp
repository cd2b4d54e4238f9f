#include "files/output_file.hpp"

#include <atomic>
#include <csignal>
#include <iostream>
#include <algorithm>
#include <charconv>
#include <string_view>

#include "system/errors.hpp"
#include "system/file_system.hpp"

namespace simhost {

namespace fs = std::filesystem;

namespace {

// ---- Temporary files that an interrupt removes ----
//
// A fixed table, so that the signal handler reads nothing but atomics and
// arrays: a slot is taken, its name written, and only then marked live.

constexpr int temporary_slots = 64;
constexpr size_t longest_temporary_name = 4096;

struct temporary_slot {
    std::atomic<bool> taken{false};
    std::atomic<bool> live{false};
    fs::path::value_type name[longest_temporary_name];
};

temporary_slot temporaries[temporary_slots];
std::atomic<const char *> interrupt_notice{nullptr};

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<const char *>::is_always_lock_free,
              "the signal handler reads these atomics");

int remember_temporary(const fs::path &path) {
    const fs::path::string_type &name = path.native();
    if (name.size() >= longest_temporary_name) return -1;
    for (int i = 0; i < temporary_slots; ++i) {
        bool free = false;
        if (!temporaries[i].taken.compare_exchange_strong(free, true)) continue;
        name.copy(temporaries[i].name, name.size());
        temporaries[i].name[name.size()] = 0;
        temporaries[i].live.store(true);
        return i;
    }
    return -1;  // more live outputs than the table holds: this one is not removed on an interrupt
}

void forget_temporary(int slot) {
    if (slot < 0) return;
    temporaries[slot].live.store(false);
    temporaries[slot].taken.store(false);
}

void on_interrupt(int signal) {
    for (temporary_slot &slot : temporaries)
        if (slot.live.load()) remove_in_signal_handler(slot.name);
    if (const char *notice = interrupt_notice.load()) tell_in_signal_handler(notice);
    // The signal's default action is back: this ends the process by it.
    std::raise(signal);
}

// ---- Temporary files that a killed process left ----

void notice_on_standard_error(const std::string &text) { std::cerr << "simrun: " << text << std::endl; }

std::atomic<void (*)(const std::string &)> output_notice{notice_on_standard_error};

// The id of the process that wrote the temporary file `name` of the target
// named `target` (target.partial-PID or target.partial-PID-N); 0 when
// `name` is no such file's.
unsigned long writer_of(std::string_view name, std::string_view target) {
    const std::string_view tag = ".partial-";
    if (!name.starts_with(target) || name.substr(target.size(), tag.size()) != tag) return 0;
    name.remove_prefix(target.size() + tag.size());
    unsigned long pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end == name.data()) return 0;
    const std::string_view rest(end, static_cast<size_t>(name.data() + name.size() - end));
    if (!rest.empty() && (rest.front() != '-' || rest.size() == 1 ||
                          !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })))
        return 0;
    return pid;
}

// Removes the temporary files of `destination` whose writers have ended
// (killed before they could remove them), telling of each.
void remove_leftovers(const fs::path &destination) {
    std::error_code ec;
    fs::path folder = destination.parent_path();
    if (folder.empty()) folder = ".";
    const std::string target = destination.filename().string();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const unsigned long pid = writer_of(name, target);
        if (pid == 0 || pid == this_process_id() || !process_has_ended(pid)) continue;
        std::error_code kind;
        if (!it->is_regular_file(kind) || it->is_symlink(kind)) continue;
        std::error_code removed;
        if (!fs::remove(it->path(), removed) || removed) continue;
        output_notice.load()("removed " + (folder / name).lexically_normal().string() + ", left by process " +
                             std::to_string(pid) + ", which has ended without finishing it");
    }
}

// ---- What stands at a target ----

// /dev/stdout, /dev/fd/N and /proc/...: names of descriptors that the
// process already holds, never a file to replace.
bool is_descriptor_alias(const fs::path &path) {
    std::error_code ec;
    const std::string name = fs::absolute(path, ec).lexically_normal().generic_string();
    return name.starts_with("/proc/") || name.starts_with("/dev/fd/") || name == "/dev/stdout" ||
           name == "/dev/stderr";
}

struct target_plan {
    output_file::mode how = output_file::mode::standard_output;
    fs::path destination;  // the end of the chain of links
    bool existed = false;
    fs::perms perms = fs::perms::unknown;
    std::string problem;  // why the target cannot be written; empty when it can
    std::string streamed;  // what a streamed target is ("a FIFO")
};

bool names_standard_output(const fs::path &target) { return target.empty() || target == "-"; }

target_plan plan_for(const fs::path &target) {
    target_plan plan;
    if (names_standard_output(target)) return plan;
    plan.destination = target;
    std::error_code ec;
    for (int hop = 0;; ++hop) {
        if (is_descriptor_alias(plan.destination)) {
            plan.how = output_file::mode::stream;
            plan.streamed = "a descriptor of this process";
            return plan;
        }
        if (!fs::is_symlink(fs::symlink_status(plan.destination, ec))) break;
        const fs::path next = fs::read_symlink(plan.destination, ec);
        if (ec || hop == 40) {
            plan.problem = ec ? "its symbolic link cannot be read: " + ec.message() : "it is a loop of symbolic links";
            return plan;
        }
        plan.destination = next.is_absolute() ? next : plan.destination.parent_path() / next;
    }
    const fs::file_status status = fs::symlink_status(plan.destination, ec);
    switch (status.type()) {
        case fs::file_type::not_found: {
            plan.how = output_file::mode::replace;
            fs::path folder = plan.destination.parent_path();
            if (folder.empty()) folder = ".";
            const fs::file_status f = fs::status(folder, ec);
            if (!fs::exists(f)) plan.problem = "its folder " + folder.string() + " does not exist";
            else if (!fs::is_directory(f)) plan.problem = folder.string() + " is not a folder";
            return plan;
        }
        case fs::file_type::directory: plan.problem = "it is a folder"; return plan;
        case fs::file_type::regular: {
            plan.existed = true;
            plan.perms = status.permissions();
            constexpr fs::perms write_bits = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
            if ((plan.perms & write_bits) == fs::perms::none || !may_write(plan.destination))
                plan.problem = "it is read-only, and a read-only file is never replaced";
            plan.how = fs::hard_link_count(plan.destination, ec) > 1 ? output_file::mode::copy_into
                                                                      : output_file::mode::replace;
            return plan;
        }
        case fs::file_type::none:
        case fs::file_type::unknown:
            if (ec) {
                plan.problem = ec.message();
                return plan;
            }
            [[fallthrough]];
        default:
            // A device, a FIFO, a socket: written in place.
            plan.how = output_file::mode::stream;
            switch (status.type()) {
                case fs::file_type::fifo: plan.streamed = "a FIFO"; break;
                case fs::file_type::character: plan.streamed = "a character device"; break;
                case fs::file_type::block: plan.streamed = "a block device"; break;
                case fs::file_type::socket: plan.streamed = "a socket"; break;
                default: plan.streamed = "no regular file"; break;
            }
            return plan;
    }
}

// The file that `path` names once every link is followed, for comparing
// outputs that do not exist yet.
fs::path place_of(const fs::path &path) {
    std::error_code ec;
    const target_plan plan = plan_for(path);
    const fs::path end = plan.destination.empty() ? path : plan.destination;
    const fs::path place = fs::weakly_canonical(fs::absolute(end, ec), ec);
    return ec ? fs::absolute(end, ec).lexically_normal() : place;
}

bool same_file(const fs::path &a, const fs::path &b) {
    std::error_code ec;
    if (fs::equivalent(a, b, ec) && !ec) return true;  // both exist: the same file, through any link
    return place_of(a) == place_of(b);
}

std::string shown(const named_file &f) { return f.option + " " + f.path.string(); }

}  // namespace

void check_output_files(const std::vector<named_file> &outputs, const std::vector<named_file> &inputs) {
    for (size_t i = 0; i < outputs.size(); ++i) {
        const named_file &out = outputs[i];
        if (names_standard_output(out.path)) continue;
        for (const named_file &in : inputs)
            if (!names_standard_output(in.path) && same_file(out.path, in.path))
                throw input_error(shown(out) + " is the same file as " + shown(in) +
                                  ": an output may not replace one of the run's inputs");
        for (size_t j = 0; j < i; ++j)
            if (!names_standard_output(outputs[j].path) && same_file(out.path, outputs[j].path))
                throw input_error(shown(outputs[j]) + " and " + shown(out) + " name the same file");
        if (const target_plan plan = plan_for(out.path); !plan.problem.empty())
            throw input_error("cannot write " + out.path.string() + " (" + out.option + "): " + plan.problem);
    }
}

std::string streamed_target_kind(const fs::path &target) {
    const target_plan plan = plan_for(target);
    if (!plan.problem.empty()) return "";
    if (plan.how == output_file::mode::standard_output) return "standard output";
    return plan.how == output_file::mode::stream ? plan.streamed : "";
}

void remove_temporaries_on_interrupt(const char *notice) {
    interrupt_notice.store(notice);
    on_interrupt_signals(on_interrupt);
}

void set_output_notice(void (*notice)(const std::string &text)) {
    output_notice.store(notice != nullptr ? notice : notice_on_standard_error);
}

output_file::output_file() : stream_(&std::cout) {}

output_file::output_file(const fs::path &target) : target_(target), stream_(&file_) {
    const target_plan plan = plan_for(target);
    if (!plan.problem.empty()) throw host_error("cannot write " + target.string() + ": " + plan.problem);
    mode_ = plan.how;
    destination_ = plan.destination;
    existed_ = plan.existed;
    perms_ = plan.perms;
    switch (mode_) {
        case mode::standard_output: stream_ = &std::cout; return;
        case mode::stream:
            // Through the name as given, so that the system resolves
            // /dev/stdout and its kin; appending neither truncates what a
            // shell opened for appending nor matters to a device or FIFO.
            file_.open(target, std::ios::binary | std::ios::app);
            if (!file_.is_open()) throw host_error("cannot write " + target.string() + ": it cannot be opened");
            return;
        case mode::replace:
        case mode::copy_into: open_temporary(true); return;
    }
}

output_file::output_file(const fs::path &target, const by_name &library) : target_(target), stream_(&file_) {
    const target_plan plan = plan_for(target);
    if (!plan.problem.empty()) throw host_error("cannot write " + target.string() + ": " + plan.problem);
    if (plan.how == mode::standard_output || plan.how == mode::stream)
        throw host_error("cannot write " + (target.empty() ? std::string("-") : target.string()) + " as " +
                         library.format + ": it is " +
                         (plan.how == mode::standard_output ? std::string("standard output") : plan.streamed) +
                         ", and " + library.format + " is written by seeking in it; name a regular file");
    mode_ = plan.how;
    destination_ = plan.destination;
    existed_ = plan.existed;
    perms_ = plan.perms;
    by_name_ = true;
    open_temporary(false);
}

void output_file::open_temporary(bool open_stream) {
    remove_leftovers(destination_);
    const std::string own = ".partial-" + std::to_string(this_process_id());
    for (int attempt = 0; attempt < 16 && temporary_.empty(); ++attempt) {
        // A second output of this process to the same file (another
        // thread's) takes the next free name.
        fs::path name = destination_;
        name += attempt == 0 ? own : own + "-" + std::to_string(attempt);
        // Remembered before it exists, so that an interrupt at any moment
        // after its creation removes it.
        slot_ = remember_temporary(name);
        if (!create_new_file(name)) {
            forget_temporary(slot_);
            slot_ = -1;
            continue;
        }
        temporary_ = name;
        if (open_stream) {
            // Opened as it was made, empty, without truncating it: ext4
            // takes a truncation to nothing as a file being rewritten in
            // place and starts writing all of it back when it is closed,
            // on the thread that closes it. (Truncated all the same where
            // the file may not be read, under an unusual umask.)
            file_.open(temporary_, std::ios::binary | std::ios::in | std::ios::out);
            if (!file_.is_open()) file_.open(temporary_, std::ios::binary | std::ios::trunc);
            if (!file_.is_open()) {
                std::error_code ec;
                fs::remove(temporary_, ec);
                forget_temporary(slot_);
                slot_ = -1;
                temporary_.clear();
            }
        }
    }
    if (temporary_.empty())
        throw host_error("cannot write " + target_.string() + ": cannot create a file in its folder " +
                         destination_.parent_path().string());
}

output_file::~output_file() {
    if (committed_ || temporary_.empty()) return;
    file_.close();
    std::error_code ec;
    fs::remove(temporary_, ec);
    forget_temporary(slot_);
}

void output_file::write_behind() {
    if (by_name_ || committed_ || temporary_.empty() || !file_.is_open() || !file_.flush()) return;
    start_writing_out(temporary_);
}

void output_file::commit() {
    if (committed_) return;
    if (mode_ == mode::standard_output) {
        std::cout.flush();
        if (!std::cout) throw host_error("cannot write the results to standard output");
        committed_ = true;
        return;
    }
    const bool written = by_name_ || static_cast<bool>(file_.flush());
    if (!by_name_) file_.close();
    if (!written || file_.fail()) throw host_error("cannot write " + target_.string() + " completely (is the disk full?)");
    std::error_code ec;
    if (mode_ == mode::replace) {
        if (existed_) {
            fs::permissions(temporary_, perms_, ec);
            copy_owner(destination_, temporary_);
        }
        fs::rename(temporary_, destination_, ec);
        if (ec) throw host_error("cannot put " + target_.string() + " in place: " + ec.message());
    } else if (mode_ == mode::copy_into) {
        // The file itself is rewritten, so that its other names see the
        // results too; its contents are whole before the first byte goes in.
        std::ifstream from(temporary_, std::ios::binary);
        std::ofstream into(destination_, std::ios::binary | std::ios::trunc);
        if (!from || !into) throw host_error("cannot write " + target_.string() + ": it cannot be opened");
        if (from.peek() != std::ifstream::traits_type::eof()) into << from.rdbuf();
        into.flush();
        if (!into) throw host_error("cannot write " + target_.string() + " completely (is the disk full?)");
        from.close();
        fs::remove(temporary_, ec);
    }
    forget_temporary(slot_);
    committed_ = true;
}

}  // namespace simhost
