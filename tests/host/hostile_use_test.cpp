// simrun under careless and hostile use, as a table: what stands in the
// folder and what is given, the exit status, the message, and what must
// stay untouched on disk (kind, contents, mode, inode of each named entry;
// no temporary file left anywhere). FIFOs and device nodes are made in the
// test's own folder, never the system's.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "support.hpp"
#include "studies/sweep.hpp"
#include "files/trajectory_file.hpp"
#include "run/library.hpp"

using namespace hosttest;
namespace fs = std::filesystem;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// What an entry of the folder is, to compare before and after.
struct entry_state {
    // st_mode as a whole: the kind of entry as well as its permissions, so a FIFO replaced by a
    // regular file shows here.
    mode_t mode = 0;
    // Shows a file that was replaced by another of the same name, even when contents and mode
    // agree.
    ino_t inode = 0;
    // The device that a node stands for (st_rdev), not the one that holds the folder.
    dev_t device = 0;
    std::string contents;  // of a regular file
    std::string link;      // of a symbolic link
    bool operator==(const entry_state &) const = default;
};

// Takes what identifies an entry on disk. A name that does not exist gives the zero state, so a
// file that must not appear can be compared in the same way as one that must not change.
entry_state state_of(const fs::path &path) {
    entry_state s;
    struct stat st;
    // lstat looks at a link itself. With stat, a link replaced by a copy of its target could pass
    // for unchanged.
    if (lstat(path.c_str(), &st) != 0) return s;
    s.mode = st.st_mode;
    s.inode = st.st_ino;
    s.device = st.st_rdev;
    // Contents are read for regular files alone: reading a FIFO would wait for a writer.
    if (S_ISREG(st.st_mode)) s.contents = read_file(path);
    if (S_ISLNK(st.st_mode)) s.link = fs::read_symlink(path).string();
    return s;
}

// Reads a FIFO on a thread of its own until its writer closes it.
class fifo_reader {
public:
    // Opening a FIFO for writing waits until somebody reads it, so the reader has to run beside
    // simrun. The thread starts in the constructor and leaves what it read in text_, which may be
    // looked at only after the join.
    explicit fifo_reader(fs::path path) : path_(std::move(path)), thread_([this] { text_ = read_file(path_); }) {}
    // Waits for the reader; a reader that no writer ever opened the FIFO
    // for is released by opening it once.
    std::string finish() {
        // The opening and closing gives a reader still waiting for a writer its end of file.
        // O_NONBLOCK keeps this call from waiting in turn: when the reader has already finished,
        // open fails at once and there is nothing to close.
        const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        thread_.join();
        return text_;
    }
    // Destroying a thread that can still be joined ends the whole process, so the destructor joins
    // it when a test leaves early without calling finish.
    ~fifo_reader() {
        if (thread_.joinable()) finish();
    }

private:
    fs::path path_;
    std::string text_;
    // Must stay the last member. Members are set up in the order of their declaration, and the
    // thread uses path_ and text_ as soon as it starts.
    std::thread thread_;
};

// A character device node like the system's null device, made in `dir`;
// false where this process may not make one (not root).
bool make_null_device(const fs::path &path) {
    if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return false;
    const int fd = open(path.c_str(), O_WRONLY);  // a folder mounted nodev refuses devices
    if (fd < 0) return false;
    close(fd);
    return true;
}

// One row with a value of its own, so that a results file written anew or cut short cannot be
// taken for the one that stood there before.
const std::string earlier = "time,V49[0]\n0,12345\n";
// Eight steps of the default dt 0.25 and the row at the start make the "9 rows" that the messages
// and expect_csv count on.
const std::string short_run = "[run]\nstop = 2\n";

// One row of the tables below. The order is: prepare the folder with `given`, note the state of
// the `untouched` entries, run simrun with `args` in that folder, compare, then call `then` if
// there is one.
struct hostile_case {
    const char *name;
    // Prepares the folder; returns false when the case cannot be made here.
    std::function<bool(const fs::path &)> given;
    std::vector<std::string> args;
    // In these tables 0 stands for a finished command, 2 for options or inputs that are refused,
    // and 1 for a library that cannot be loaded or memory that runs out.
    int status;
    // A part of standard error, found anywhere in it. An empty text matches whatever was written,
    // as for --version.
    std::string message;                 // in standard error
    std::vector<std::string> untouched;  // entries of the folder that must stay as they were
    // Further checks once simrun has ended.
    std::function<void(const fs::path &, const program_result &)> then = nullptr;
    // Zero means no limit.
    size_t memory_kib = 0;  // a limit on simrun's address space
};

// Returns true so that it can stand as a case's `given` by itself, or end one with a return.
bool results_file(const fs::path &dir) {
    write_file(dir / "results.csv", earlier);
    return true;
}

bool scenario_file(const fs::path &dir) {
    write_file(dir / "s.toml", short_run);
    return true;
}

// A failed ASSERT leaves just this helper, so the case that called it goes on to its further
// checks.
void expect_csv(const std::string &text, size_t rows, const char *name) {
    const csv_table t = parse_csv(text);
    ASSERT_FALSE(t.header.empty()) << name;
    EXPECT_EQ(t.header[0], "time") << name;
    EXPECT_EQ(t.rows.size(), rows) << name;
}

// Three rules are held here. Whatever is no regular file is written in place, links and modes
// survive, and a name that is also an input of the same command is refused before the run. Inputs
// are recognised as files, not by the spelling of their names.
TEST(HostileUse, OutputsNeverReplaceWhatMustNotBeReplaced) {
    const hostile_case cases[] = {
        {"a FIFO is written in place",
         [](const fs::path &d) { return mkfifo((d / "pipe").c_str(), 0600) == 0 && scenario_file(d); },
         {"--scenario", "s.toml", "--output", "pipe", "--columns", "49"}, 0, "wrote 9 rows to pipe", {"pipe", "s.toml"}},
        {"a device node is written in place",
         [](const fs::path &d) { return make_null_device(d / "null") && scenario_file(d); },
         {"--scenario", "s.toml", "--output", "null"}, 0, "wrote 9 rows to null", {"null", "s.toml"}},
        {"a sweep into a device node",
         [](const fs::path &d) { return make_null_device(d / "null"); },
         {"sweep", "--vary", "282=1,2", "--columns", "49", "--output", "null"}, 0, "wrote 2 cases to null", {"null"}},
        {"a symbolic link is written through",
         [](const fs::path &d) {
             // The link points to results.csv by a relative name. The link alone is listed as
             // untouched, since the file behind it is to receive the new rows.
             results_file(d);
             fs::create_symlink("results.csv", d / "link.csv");
             return scenario_file(d);
         },
         {"--scenario", "s.toml", "--output", "link.csv"}, 0, "wrote 9 rows to link.csv", {"link.csv"},
         [](const fs::path &d, const program_result &) {
             // Reads the target by its own name: had the link been replaced by a file, the earlier
             // single row would still be here.
             expect_csv(read_file(d / "results.csv"), 9, "through the link");
         }},
        {"a link to a file not there yet",
         [](const fs::path &d) {
             // The link leads to a name that does not exist. simrun has to create new.csv behind
             // it and leave the link in place.
             fs::create_symlink("new.csv", d / "link.csv");
             return scenario_file(d);
         },
         {"--scenario", "s.toml", "--output", "link.csv"}, 0, "wrote 9 rows", {"link.csv"},
         [](const fs::path &d, const program_result &) { expect_csv(read_file(d / "new.csv"), 9, "new file"); }},
        {"a replaced file keeps its mode",
         [](const fs::path &d) {
             results_file(d);
             // Mode 0640, set outright so that it does not depend on the umask. It can be told
             // from a mode that a newly created file would commonly get, 0644.
             fs::permissions(d / "results.csv", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             return scenario_file(d);
         },
         {"--scenario", "s.toml", "--output", "results.csv"}, 0, "wrote 9 rows", {},
         [](const fs::path &d, const program_result &) {
             EXPECT_EQ(fs::status(d / "results.csv").permissions(),
                       fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
             expect_csv(read_file(d / "results.csv"), 9, "mode");
         }},
        {"a file with hard links keeps them",
         [](const fs::path &d) {
             // Both names belong to one inode. Moving a new file over results.csv would leave
             // other-name.csv with the earlier text, so the rows have to be written into the
             // existing file.
             results_file(d);
             fs::create_hard_link(d / "results.csv", d / "other-name.csv");
             return scenario_file(d);
         },
         {"--scenario", "s.toml", "--output", "results.csv"}, 0, "wrote 9 rows", {},
         [](const fs::path &d, const program_result &) {
             // equivalent is true when both names lead to the same file; the next check then reads
             // the new rows through the name that simrun was not given.
             EXPECT_TRUE(fs::equivalent(d / "results.csv", d / "other-name.csv"));
             expect_csv(read_file(d / "other-name.csv"), 9, "hard link");
         }},
        {"a read-only file is refused",
         [](const fs::path &d) {
             results_file(d);
             fs::permissions(d / "results.csv", fs::perms::owner_read | fs::perms::group_read);
             return true;
         },
         {"--output", "results.csv"}, 2, "cannot write results.csv (--output): it is read-only", {"results.csv"}},
        {"a read-only plot is refused before the run",
         [](const fs::path &d) {
             // The CSV could be written and the plot could not. results.csv is listed as
             // untouched, so the refusal of the plot must come before any output is replaced.
             results_file(d);
             write_file(d / "old.svg", "<svg/>");
             fs::permissions(d / "old.svg", fs::perms::owner_read);
             return true;
         },
         {"--output", "results.csv", "--plot", "old.svg"}, 2, "cannot write old.svg (--plot): it is read-only",
         {"results.csv", "old.svg"}},
        {"a folder is refused",
         [](const fs::path &d) { return fs::create_directory(d / "out.csv"); },
         {"--output", "out.csv"}, 2, "cannot write out.csv (--output): it is a folder", {"out.csv"}},
        {"a missing folder is refused before the run", results_file,
         {"--output", "results.csv", "--plot", "no/such/run.png"}, 2,
         "cannot write no/such/run.png (--plot): its folder no/such does not exist", {"results.csv"}},
        {"the scenario as the output", scenario_file,
         {"--scenario", "s.toml", "--output", "s.toml"}, 2,
         "--output s.toml is the same file as --scenario s.toml", {"s.toml"}},
        {"the scenario through a link as the plot",
         [](const fs::path &d) {
             // The two names differ and so do the entries in the folder; they are one file only
             // after the link is followed.
             scenario_file(d);
             fs::create_symlink("s.toml", d / "plot.svg");
             return true;
         },
         {"--scenario", "s.toml", "--plot", "plot.svg"}, 2, "--plot plot.svg is the same file as --scenario s.toml",
         {"s.toml", "plot.svg"}},
        {"the scenario through a hard link as the output",
         [](const fs::path &d) {
             // With a hard link there is nothing to follow. That both names are one file shows in
             // the device and inode alone.
             scenario_file(d);
             fs::create_hard_link(d / "s.toml", d / "out.csv");
             return true;
         },
         {"--scenario", "s.toml", "--output", "out.csv"}, 2, "--output out.csv is the same file as --scenario s.toml",
         {"s.toml", "out.csv"}},
        {"the scenario as the diagram",
         [](const fs::path &d) {
             // The scenario bears the ending .svg, because a diagram file with another ending is
             // refused for that reason and the case would not reach the comparison.
             write_file(d / "s.svg", "title = \"x\"\n[labels]\n49 = \"infected\"\n");
             return true;
         },
         {"diagram", "--scenario", "s.svg", "--output", "s.svg"}, 2,
         "--output s.svg is the same file as --scenario s.svg", {"s.svg"}},
        {"the scenario's series file as the diagram",
         [](const fs::path &d) {
             // The series file is not on the command line. It is known from the scenario, so the
             // comparison has to come after the scenario is read. Its ending .dot again gets it
             // past the check of the diagram's ending.
             write_file(d / "s.toml", "[series]\nfile = \"p.dot\"\n");
             write_file(d / "p.dot", "time,282\n0,0.4\n");
             return true;
         },
         {"diagram", "--scenario", "s.toml", "--output", "p.dot"}, 2, "is the same file as the [series] file",
         {"s.toml", "p.dot"}},
        {"the cases file as the sweep's output",
         [](const fs::path &d) {
             // The cases file is a valid plan of two cases, so nothing but the clash of the names
             // can stop this sweep.
             write_file(d / "cases.csv", "282\n1\n2\n");
             return true;
         },
         {"sweep", "--cases", "cases.csv", "--output", "cases.csv"}, 2,
         "--output cases.csv is the same file as --cases cases.csv", {"cases.csv"}},
        {"the library as the output",
         [](const fs::path &d) {
             // A copy of the library is given, so a failure of this case would overwrite the copy
             // and not the library that the other tests load. The output is spelled ./SIM.so to
             // differ from the input's spelling.
             fs::copy_file(library_path(), d / "SIM.so");
             return true;
         },
         {"--library", "SIM.so", "--output", "./SIM.so"}, 2, "--output ./SIM.so is the same file as --library SIM.so",
         {"SIM.so"}},
        {"the CSV and the plot the same file", results_file,
         {"--output", "results.svg", "--plot", "./results.svg"}, 2,
         "--output results.svg and --plot ./results.svg name the same file", {"results.csv"}},
        {"the CSV and the plot one file through a link",
         [](const fs::path &d) {
             // results.svg does not exist yet, so there is no inode to compare. The link has to be
             // resolved to the name it leads to for the two outputs to be found equal.
             results_file(d);
             fs::create_symlink("results.svg", d / "other.svg");
             return true;
         },
         {"--output", "results.svg", "--plot", "other.svg"}, 2,
         "--output results.svg and --plot other.svg name the same file", {"results.csv", "other.svg"}},
        {"a FIFO as the library is refused before loading",
         [](const fs::path &d) { return mkfifo((d / "lib.so").c_str(), 0600) == 0 && results_file(d); },
         {"--library", "lib.so", "--output", "results.csv"}, 1, "cannot load the library lib.so: it is not a regular file",
         {"lib.so", "results.csv"}},
    };
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        const temp_folder dir;
        // `given` is false where the process may not make the device node. The case is then
        // reported as skipped and the rest of the table goes on.
        if (!c.given(dir.path)) {
            std::printf("[ skipped  ] %s: cannot be made here (needs root)\n", c.name);
            continue;
        }
        std::map<std::string, entry_state> before;
        // The states are taken after the folder is prepared and before simrun starts, so a
        // difference later on is simrun's doing.
        for (const std::string &name : c.untouched) before[name] = state_of(dir / name);
        std::unique_ptr<fifo_reader> reader;
        // The reader must be waiting before simrun starts. Without it, simrun would wait for ever
        // when it opens the FIFO.
        if (fs::is_fifo(dir / "pipe")) reader = std::make_unique<fifo_reader>(dir / "pipe");
        const program_result r = simrun(c.args, dir.path);
        // finish comes before the checks, so the reader is released even when simrun refused the
        // FIFO and wrote nothing.
        const std::string piped = reader ? reader->finish() : "";
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        for (const std::string &name : c.untouched) EXPECT_TRUE(state_of(dir / name) == before[name]) << name;
        // Temporary files are named after the output with ".partial-" behind it; none may be left,
        // whether the run was refused or finished.
        for (const std::string &name : files_in(dir.path)) EXPECT_FALSE(has(name, ".partial")) << name;
        // The FIFO's own state says nothing of what passed through it, so the rows are checked
        // from what the reader took out.
        if (reader) expect_csv(piped, 9, "through the FIFO");
        if (c.then) c.then(dir.path, r);
    }
}

// The folder of a case: results.csv from an earlier run and the named
// files with their texts.
std::function<bool(const fs::path &)> folder_with(std::map<std::string, std::string> files = {}) {
    // The map is copied into the returned function, which is called after folder_with has ended.
    return [files](const fs::path &dir) {
        results_file(dir);
        for (const auto &[name, text] : files) write_file(dir / name, text);
        return true;
    };
}

// Runs each case in a new folder, as the table of outputs does, with further demands on what
// simrun prints. A case that cannot be prepared fails instead of being skipped.
void run_cases(const std::vector<hostile_case> &cases) {
    for (const hostile_case &c : cases) {
        SCOPED_TRACE(c.name);
        const temp_folder dir;
        // A failure here ends the whole table, since `given` has no permitted reason to fail in
        // these tests.
        ASSERT_TRUE(c.given(dir.path));
        std::map<std::string, entry_state> before;
        for (const std::string &name : c.untouched) before[name] = state_of(dir / name);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer reserves more address space than any such limit.
        if (c.memory_kib != 0) {
            std::printf("[ skipped  ] %s: a memory limit under AddressSanitizer\n", c.name);
            continue;
        }
#endif
        const program_result r = simrun(c.args, dir.path, c.memory_kib);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        // Text such as std::bad_alloc is what a library exception says of itself. Its absence
        // shows that errors are put into words before they reach the user.
        EXPECT_FALSE(has(r.err, "std::")) << r.err;
        // A command that fails keeps standard output empty, so a program reading from it does not
        // take an error or half a result for data.
        if (c.status != 0) EXPECT_EQ(r.out, "");
        for (const std::string &name : c.untouched) EXPECT_TRUE(state_of(dir / name) == before[name]) << name;
        for (const std::string &name : files_in(dir.path)) EXPECT_FALSE(has(name, ".partial")) << name;
        if (c.then) c.then(dir.path, r);
    }
}

// The folder of a case with the state of a run saved at its stop, 5.
std::function<bool(const fs::path &)> saved_state(const std::string &name) {
    return [name](const fs::path &dir) {
        results_file(dir);
        // The state comes from a real run, so its format does not have to be repeated here. The
        // run also writes a CSV, which is removed so that the folder holds just results.csv and
        // the state.
        const program_result r = simrun({"--stop", "5", "--save-state", name, "--output", "first.csv"}, dir);
        fs::remove(dir / "first.csv");
        // If saving the state fails, the case fails at its preparation and not with a misleading
        // message from the resumed run.
        return r.status == 0;
    };
}

// The usual list of untouched entries: the earlier results that a refused command must leave as
// they were.
const std::vector<std::string> results{"results.csv"};

// Rows follow from 365 / 0.25 = 1460 steps and the start, 1461 in all. With --every 010 read as
// ten, 1460 / 10 strides and the start give 147; read as octal it would be a stride of eight and
// more rows.
TEST(HostileUse, InputsThatCanOnlyGiveNonsenseAreRefusedWithTheirPlace) {
    const std::string out = "--output";
    // Places in messages are line and column, both counted from 1: in "97 = nan" the value begins
    // at column 6, and in the array for 113 the fourth value at column 17. It is reported as
    // 113[3] because elements count from 0. In a CSV file the column is that of the character too:
    // "0.4,nan" has its NaN at 5.
    run_cases({
        {"NaN by --set", folder_with(), {"--set", "282=nan", out, "results.csv"}, 2,
         "simrun: error: --set 282=nan: input 282 cannot be NaN", results},
        {"NaN in a scenario", folder_with({{"bad.toml", "[inputs]\n97 = nan\n"}}),
         {"--scenario", "bad.toml", out, "results.csv"}, 2, "bad.toml:2:6: input 97 cannot be NaN", results},
        {"NaN in a scenario's array", folder_with({{"bad.toml", "[inputs]\n113 = [1, 1, 1, -nan, 1, 1, 1, 1]\n"}}),
         {"--scenario", "bad.toml", out, "results.csv"}, 2, "bad.toml:2:17: input 113[3] cannot be NaN", results},
        {"NaN in a cases file", folder_with({{"cases.csv", "282,476\n0.3,5\n0.4,nan\n"}}),
         {"sweep", "--cases", "cases.csv", out, "results.csv"}, 2, "cases.csv:3:5: input 476 cannot be NaN", results},
        {"NaN in --vary", folder_with(), {"sweep", "--vary", "97=1,nan", out, "results.csv"}, 2,
         "--vary 97=1,nan: input 97 cannot be NaN", results},
        {"an infinity that means nothing", folder_with(), {"--set", "97=inf", out, "results.csv"}, 2,
         "--set 97=inf: input 97 cannot be +inf (an infinity means something only for inputs 258, 476,", results},
        {"-inf for an element", folder_with(), {"--set", "282[2]=-inf", out, "results.csv"}, 2,
         "input 282[2] cannot be -inf", results},
        {"-inf as a time constant", folder_with(), {"--set", "484=-inf", out, "results.csv"}, 2,
         "input 484 cannot be -inf", results},
        {"-inf as a pulse time: it never fires", folder_with(), {"--set", "476=-inf", out, "results.csv"}, 0,
         "the pulse time -inf (input 476, all elements) lies outside the run", {}},
        {"an infinite time constant holds level 57", folder_with(),
         {"--set", "500=inf", "--columns", "57", out, "results.csv"}, 0, "wrote 1461 rows", {},
         [](const fs::path &d, const program_result &) {
             // The time constant divides the change of the level, so an infinite one leaves a rate
             // of 0. The last row must equal the first exactly; the loop starts at 1 because
             // column 0 is the time.
             const csv_table t = parse_csv(read_file(d / "results.csv"));
             ASSERT_EQ(t.rows.size(), 1461u);
             for (size_t c = 1; c < t.header.size(); ++c) EXPECT_EQ(t.rows.back()[c], t.rows.front()[c]) << c;
         }},
        {"levels that turn NaN are told once", folder_with(), {"--set", "282=1e308", "--columns", "49", out, "results.csv"},
         0, "simrun: warning: level 33[0] became NaN at time 0.25 (step 1), the first level to turn NaN or infinite", {},
         [](const fs::path &, const program_result &r) {
             // The first and the last place of the text are the same only if it occurs once. That
             // it occurs at all is shown by the expected message.
             EXPECT_EQ(r.err.find("became NaN"), r.err.rfind("became NaN")) << r.err;
         }},
        {"a sweep counts its cases that turn NaN", folder_with(),
         {"sweep", "--vary", "282=0.3,1e308,1e300", "--columns", "49", out, "results.csv"}, 0,
         "2 cases of 3 had levels that turned NaN or infinite (the first, case 1: level 33[0] became NaN", {}},
        {"a sweep of finite cases says nothing of NaN", folder_with(),
         {"sweep", "--vary", "282=0.3,0.4", "--columns", "49", out, "results.csv"}, 0, "wrote 2 cases", {},
         [](const fs::path &, const program_result &r) { EXPECT_FALSE(has(r.err, "NaN")) << r.err; }},
        {"dt too small for the clock", folder_with({{"bad.toml", "[run]\nstart = 1e6\nstop = 1000000.000001\ndt = 1e-11\n"}}),
         {"--scenario", "bad.toml", out, "results.csv"}, 2,
         "bad.toml:4:6: [run] dt = 1e-11 is too small for the clock at time 1e+06", results},
        {"start + dt == start", folder_with(), {"--start", "1e20", "--stop", "1e20", "--dt", "1", out, "results.csv"}, 2,
         "--dt: [run] dt = 1 is too small for the clock at time 1e+20", results},
        // Below 2^20 the clock tells dt apart, above it not always.
        {"grid times that repeat late in the run",
         folder_with({{"bad.toml", "[run]\nstart = 1048575.9999\nstop = 1048576.0001\ndt = 1.5e-10\n"}}),
         {"--scenario", "bad.toml", out, "results.csv"}, 2,
         "bad.toml:4:6: [run] dt = 1.5e-10 is too small for the clock at time 1048576: start + k * dt gives the same "
         "time for steps 666666 and 666667", results},
        {"a start after the default's stop names the file", folder_with({{"bad.toml", "[run]\nstart = 400\n"}}),
         {"--scenario", "bad.toml", out, "results.csv"}, 2,
         "simrun: error: bad.toml:2:9: [run] start = 400 lies after stop = 365", results},
        {"--every is decimal", folder_with(), {"--every", "010", out, "results.csv"}, 0, "wrote 147 rows", {}},
        {"--every in hexadecimal", folder_with(), {"--every", "0x10", out, "results.csv"}, 2,
         "simrun: error: --every: '0x10' is not a whole number in decimal digits", results},
        {"--stop in hexadecimal", folder_with(), {"--stop", "0x10", out, "results.csv"}, 2,
         "simrun: error: --stop: '0x10' is not a decimal number", results},
        {"no threads", folder_with(), {"sweep", "--vary", "282=1,2", "--threads", "0", out, "results.csv"}, 2,
         "simrun: error: --threads: must be a whole number from 1 to ", results},
        {"fifty thousand threads", folder_with(), {"sweep", "--vary", "282=1,2", "--threads", "50000", out, "results.csv"},
         2, "simrun: error: --threads: must be a whole number from 1 to ", results},
        {"a COUNT beyond the limit", folder_with(), {"sweep", "--vary", "282=1:2:20000000", out, "results.csv"}, 2,
         "COUNT must be a whole number of values from 1 to 10000000, not 20000000", results},
        {"an unknown option", folder_with(), {"--bogus", out, "results.csv"}, 2,
         "simrun: error: The following argument was not expected: --bogus", results},
        {"one row", folder_with({{"one.toml", "[run]\nstop = 0\n"}}), {"--scenario", "one.toml", out, "results.csv"}, 0,
         "simrun: wrote 1 row to results.csv\n", {}},
        {"a save time off the grid names the nearest", folder_with(),
         {"--save-at", "0.3", "--save-state", "state.toml", "--dt", "0.1", "--stop", "1", out, "results.csv"}, 2,
         "--save-at: 0.3 is not a time of the run's grid (start + k * dt from 0 to 1 in steps of 0.1); the nearest "
         "is 0.30000000000000004", results,
         [](const fs::path &d, const program_result &) { EXPECT_FALSE(fs::exists(d / "state.toml")); }},
        {"a run resumed at the stop it was saved at", saved_state("state.toml"),
         {"--resume", "state.toml", out, "results.csv"}, 2,
         "simrun: error: --resume: the saved run ended at 5; give --stop T to go on", {"results.csv", "state.toml"}},
        {"a resumed run given its saved stop again writes that row", saved_state("state.toml"),
         {"--resume", "state.toml", "--stop", "5", out, "results.csv"}, 0, "wrote 1 row", {}},
        {"a measure given twice", folder_with(),
         {"sweep", "--vary", "282=1,2", "--measure", "peak:49[0]", "--measure", "peak:49[0]", out, "results.csv"}, 2,
         "--measure peak:49[0]: V49[0].peak is measured already (by --measure peak:49[0])", results},
        {"a measure of an element its block's measure has", folder_with(),
         {"sweep", "--vary", "282=1,2", "--measure", "final:49", "--measure", "final:49[3]", out, "results.csv"}, 2,
         "--measure final:49[3]: V49[3].final is measured already (by --measure final:49)", results},
        {"the percentile -0", folder_with(),
         {"sweep", "--vary", "282=1,2", "--bands", "49", "--percentiles", "-0,50", out, "results.csv"}, 2,
         "--percentiles: write the percentile -0 as 0", results},
        {"a comparison warns of a scenario that turns NaN", folder_with({{"base.toml", short_run},
                                                                         {"nan.toml", "[inputs]\n282 = 1e300\n"}}),
         {"compare", "base.toml", "nan.toml", "--stop", "20", out, "results.csv"}, 0,
         "simrun: warning: nan.toml: level 33[0] became NaN at time 11.5 (step 46)", {},
         [](const fs::path &, const program_result &r) { EXPECT_FALSE(has(r.err, "base.toml:")) << r.err; }},
        {"--version gives the host's and the library's versions", folder_with(), {"--version"}, 0, "", results,
         [](const fs::path &, const program_result &r) {
             // The version and description come from the macros this test was built with, while
             // simrun reports them for the library it loads. The check thus also fails when header
             // and library do not belong together. The description is joined to its quotes by the
             // compiler and must be a string literal.
             EXPECT_EQ(r.out, std::string("simrun ") + simhost::host_version() + "\nlibrary " +
                                  library_path().string() + ": interface version " + std::to_string(SIM_VERSION) +
                                  ", \"" SIM_DESCRIPTION "\"\n");
         }},
        {"--version of a library that is not there", folder_with(), {"--version", "--library", "no.so"}, 1,
         "simrun: error: cannot load the library no.so: no such file", results},
    });
}

// A column's name has to lead back to one block and one element. Labels are compared after the
// layers are put together: a later layer may rename a block, but two layers may not give two
// blocks one name, and the error then points to the later layer.
TEST(HostileUse, ColumnsAreNeverWrittenTwiceUnderOneName) {
    const std::string out = "--output";
    run_cases({
        {"two keys for one block", folder_with({{"l.toml", "[labels]\n49 = \"x\"\n049 = \"y\"\n"}}),
         {"--scenario", "l.toml", out, "results.csv"}, 2, "l.toml:2:1: [labels] keys 049 and 49 both name block 49",
         results},
        {"two blocks of one label", folder_with({{"l.toml", "[labels]\n49 = \"x\"\n33 = \"x\"\n"}}),
         {"--scenario", "l.toml", out, "results.csv"}, 2, "l.toml:2:6: [labels] 49 = \"x\" names block 33 too",
         results},
        {"two layers that give two blocks one label",
         folder_with({{"a.toml", "[labels]\n49 = \"x\"\n"}, {"b.toml", "[labels]\n33 = \"x\"\n"}}),
         {"--scenario", "a.toml", "--scenario", "b.toml", out, "results.csv"}, 2,
         "b.toml:2:6: [labels] 33 = \"x\" names block 49 too", results},
        {"a later layer relabels a block", folder_with({{"a.toml", "[labels]\n49 = \"x\"\n"}, {"b.toml", "[labels]\n49 = \"y\"\n"}}),
         {"--scenario", "a.toml", "--scenario", "b.toml", "--columns", "49", out, "results.csv"}, 0, "wrote 1461 rows", {},
         [](const fs::path &d, const program_result &) {
             // Header 0 is the time, so 1 is the first element of block 49, under the label of the
             // later layer.
             EXPECT_EQ(parse_csv(read_file(d / "results.csv")).header[1], "y[0]");
         }},
        {"a label named time", folder_with({{"l.toml", "[labels]\n49 = \"time\"\n"}}),
         {"--scenario", "l.toml", out, "results.csv"}, 2, "l.toml:2:6: [labels] 49 = \"time\" would read as another column", results},
        {"a label that reads like another block", folder_with({{"l.toml", "[labels]\n49 = \"V33\"\n"}}),
         {"--scenario", "l.toml", "--columns", "49,33", out, "results.csv"}, 2,
         "l.toml:2:6: [labels] 49 = \"V33\" would read as another column", results},
        {"a block chosen twice", folder_with(), {"--columns", "49,33,49", out, "results.csv"}, 2,
         "simrun: error: --columns: '49' chooses block 49, which '49' has chosen already", results},
        // 49[3] is always element 3: a name that reads as a position would
        // make it two elements.
        {"element names that read as other positions",
         folder_with({{"l.toml", "[labels]\nelements = [\"7\", \"6\", \"5\", \"4\", \"3\", \"2\", \"1\", \"0\"]\n"}}),
         {"--scenario", "l.toml", "--columns", "49[3]", out, "results.csv"}, 2,
         "l.toml:2:13: [labels] elements[0] '7' would read as an element's position (as in 49[3])", results},
        {"element names that are the next positions",
         folder_with({{"l.toml", "[labels]\nelements = [\"a\", \"1\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\"]\n"}}),
         {"--scenario", "l.toml", "--set", "282[1]=0.5", out, "results.csv"}, 2,
         "l.toml:2:18: [labels] elements[1] '1' would read as an element's position", results},
        {"element names with digits in them are names",
         folder_with({{"l.toml", "[labels]\nelements = [\"a0\", \"a1\", \"a2\", \"a3\", \"a4\", \"a5\", \"a6\", \"7a\"]\n"}}),
         {"--scenario", "l.toml", "--columns", "49[7a],49[3]", out, "results.csv"}, 0, "wrote 1461 rows", {},
         [](const fs::path &d, const program_result &) {
             // The header gives both elements by name, although one was chosen by name and the
             // other by position. "7a" begins with a digit but does not read as a number, so it is
             // accepted as a name.
             EXPECT_EQ(parse_csv(read_file(d / "results.csv")).header,
                       (std::vector<std::string>{"time", "V49[7a]", "V49[a3]"}));
         }},
    });
}

// U+FEFF in UTF-8, the form in which the mark stands at the start of a file.
const std::string bom = "\xef\xbb\xbf";

// Spreadsheets write a byte-order mark before a CSV file, some editors
// before a TOML file; a file whose lines end in CR alone is told as such.
TEST(HostileUse, FilesAsProgramsSaveThemAreReadAsTheyMean) {
    const std::string out = "--output";
    // The last observation is at time 20, which is why the calibrations below stop there.
    const std::string data = "time,V49[*]\n0,0\n10,5\n20,50\n";
    // The options that the calibration cases have in common. The cap on the runs keeps each of
    // them short; the cases ask whether the files are read, not how good the fit is.
    const std::vector<std::string> fit{"calibrate", "--fit", "282=0.1:0.9", "--stop", "20", "--max-runs", "60"};
    // Takes the first list by value and appends to that copy, so `fit` can be used again by the
    // next case.
    auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // One mark is skipped and no more: of two, the second is reported as a character at 1:1. A
    // file with nothing but a mark is an empty scenario. The state saved at 5 and resumed to 8
    // gives 12 steps and the row at the start, 13 rows.
    run_cases({
        {"a scenario with a byte-order mark", folder_with({{"s.toml", bom + "[run]\nstop = 2\n"}}),
         {"--scenario", "s.toml", out, "results.csv"}, 0, "wrote 9 rows", {}},
        {"a byte-order mark alone", folder_with({{"s.toml", bom}}), {"--scenario", "s.toml", "--stop", "2", out,
                                                                      "results.csv"}, 0, "wrote 9 rows", {}},
        {"two byte-order marks", folder_with({{"s.toml", bom + bom + "[run]\nstop = 2\n"}}),
         {"--scenario", "s.toml", out, "results.csv"}, 2, "s.toml:1:1: a character beyond ASCII", results},
        {"a series file with a byte-order mark",
         folder_with({{"s.toml", "[series]\nfile = \"p.csv\"\n[run]\nstop = 10\n"},
                      {"p.csv", bom + "time,282\n0,0.3\n5,0.5\n"}}),
         {"--scenario", "s.toml", out, "results.csv"}, 0, "wrote 41 rows", {}},
        {"a cases file with a byte-order mark", folder_with({{"cases.csv", bom + "282,97\n0.3,1\n0.4,2\n"}}),
         {"sweep", "--cases", "cases.csv", "--stop", "2", out, "results.csv"}, 0, "wrote 2 cases", {},
         [](const fs::path &d, const program_result &) {
             // If the mark were kept, it would stick to the name of the file's first column, which
             // would then not be the slot number 282.
             EXPECT_EQ(parse_csv(read_file(d / "results.csv")).header[1], "282");
         }},
        {"a data file with a byte-order mark", folder_with({{"d.csv", bom + data}}),
         with(fit, {"--data", "d.csv", out, "fit.toml"}), 0, "wrote the fitted scenario to fit.toml", {}},
        {"a weights file with a byte-order mark",
         folder_with({{"d.csv", data}, {"w.csv", bom + "time,V49[*]\n0,1\n10,1\n20,1\n"}}),
         with(fit, {"--data", "d.csv", "--objective", "weighted", "--weights", "w.csv", out, "fit.toml"}), 0,
         "wrote the fitted scenario to fit.toml", {}},
        {"a state file with a byte-order mark",
         [](const fs::path &d) {
             // saved_state returns a function, which is called here at once on the same folder.
             // The state is then written again under another name with the mark in front, so the
             // two files differ in nothing else.
             if (!saved_state("plain.toml")(d)) return false;
             write_file(d / "state.toml", bom + read_file(d / "plain.toml"));
             return true;
         },
         {"--resume", "state.toml", "--stop", "8", out, "results.csv"}, 0, "wrote 13 rows", {}},
        {"a cases file whose lines end in CR", folder_with({{"cases.csv", "282,97\r0.3,1\r0.4,2\r"}}),
         {"sweep", "--cases", "cases.csv", out, "results.csv"}, 2,
         "simrun: error: cases.csv:1: lines end in CR only; save the file with LF or CR LF line ends", results},
        {"a series file whose lines end in CR",
         folder_with({{"s.toml", "[series]\nfile = \"p.csv\"\n"}, {"p.csv", bom + "time,282\r0,0.3\r5,0.5\r"}}),
         {"--scenario", "s.toml", out, "results.csv"}, 2, "p.csv:1: lines end in CR only", results},
        {"a data file whose lines end in CR after a few LF lines",
         folder_with({{"d.csv", "time,V49[*]\n0,0\n10,5\r20,50\r"}}), with(fit, {"--data", "d.csv", out, "fit.toml"}),
         2, "d.csv:3: lines end in CR only", results},
        {"CR LF line ends are read", folder_with({{"cases.csv", "282,97\r\n0.3,1\r\n0.4,2\r\n"}}),
         {"sweep", "--cases", "cases.csv", "--stop", "2", out, "results.csv"}, 0, "wrote 2 cases", {}},
    });
}

// A run killed with SIGKILL leaves its temporary file NAME.partial-PID; a
// later run that writes NAME removes those whose process has ended, and
// says so, and leaves those of running processes and other names alone.
TEST(HostileUse, TemporaryFilesOfKilledRunsAreRemovedByTheNextRun) {
    // A child that ends at once supplies a process number that was in use and no longer is.
    const pid_t ended = fork();
    ASSERT_GE(ended, 0);
    // _exit leaves without running exit handlers or flushing buffers that the child has copied
    // from the test program.
    if (ended == 0) _exit(0);
    int status = 0;
    // The wait is needed: until its parent has collected it, an ended child still holds its
    // process number and would look like a running one.
    ASSERT_EQ(waitpid(ended, &status, 0), ended);
    const std::string gone = std::to_string(ended), running = std::to_string(getpid());
    struct row {
        std::string name;
        bool removed;
    };
    // A name counts when it is the output's name, ".partial-", the number of an ended process and,
    // if present, a dash and a further number. One more letter, another output's name or no number
    // at all leaves the file alone.
    const row rows[] = {
        {"results.csv.partial-" + gone, true},
        {"results.csv.partial-" + gone + "-3", true},
        {"results.csv.partial-" + running, false},   // this test's process runs
        {"results.csv.partial-" + gone + "x", false},  // no such file's name
        {"other.csv.partial-" + gone, false},
        {"results.csv.partial-", false},
    };
    const temp_folder dir;
    write_file(dir / "s.toml", short_run);
    for (const row &r : rows) write_file(dir / r.name, "left");
    // The name fits the pattern for removal, but it is a folder; it must still be there at the
    // end.
    fs::create_directory(dir / ("results.csv.partial-" + gone + "-4"));
    const program_result result = simrun({"--scenario", "s.toml", "--output", "results.csv"}, dir.path);
    ASSERT_EQ(result.status, 0) << result.err;
    for (const row &r : rows) {
        EXPECT_EQ(fs::exists(dir / r.name), !r.removed) << r.name;
        // Tested both ways: each removal is told and nothing else is. The text after the name
        // keeps the first row's name from matching the message for the second, which starts with
        // it.
        EXPECT_EQ(has(result.err, "simrun: removed " + r.name + ", left by process " + gone), r.removed)
            << r.name << "\n" << result.err;
    }
    EXPECT_TRUE(fs::is_directory(dir / ("results.csv.partial-" + gone + "-4")));
    // The new results themselves are complete, and the cleaning up did not touch the temporary
    // file of the run that did it.
    expect_csv(read_file(dir / "results.csv"), 9, "the new results");
}

std::string repeated(const std::string &part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
}

// A dotted key of the given number of parts, at least one: deep_key(3) is "a.b.b".
std::string deep_key(int parts) { return "a" + repeated(".b", parts - 1); }

// A lookup table of `points` points for every element.
std::string big_table(size_t points) {
    // x counts up from 0, as a lookup table's x must rise, and y repeats 0 to 6. For three points
    // the text is "x = [0,1,2]" and "y = [0,1,2]". 200000 points make about 1.7 MB, far below the
    // limit on an input file's size.
    std::string x = "[lookups]\nx = [", y = "\ny = [";
    for (size_t i = 0; i < points; ++i) {
        // Empty before the first number, so the list does not start with a comma.
        const std::string sep = i ? "," : "";
        x += sep + std::to_string(i);
        y += sep + std::to_string(i % 7);
    }
    return x + "]" + y + "]\n";
}

// These inputs have to be stopped before the TOML parser, or the memory they ask for, gets to
// them. Each refusal has a neighbour that is accepted, so the checks before the parser must tell
// keys from strings, comments and numbers.
TEST(HostileUse, WhatWouldCrashOrExhaustTheHostIsRefusedFirst) {
    const std::string out = "--output";
    // Quoted parts add up as well: "q" and 200 more make 201, above 128. The accepted scenario has
    // 300 parts inside a string and a comment and runs to 2.5, giving 11 rows. In the memory cases
    // the limits are in KiB: 400 << 10 is 400 MiB, less than the 535 MiB that the plan would take,
    // and 50 << 10 is 50 MiB.
    run_cases({
        {"a dotted key of 35000 parts", folder_with({{"deep.toml", deep_key(35000) + " = 1\n"}}),
         {"--scenario", "deep.toml", out, "results.csv"}, 2,
         "simrun: error: deep.toml:1:1: a dotted key of more than 128 parts", results},
        {"a table header of 35000 parts", folder_with({{"deep.toml", "[run]\nstop = 3\n[" + deep_key(35000) + "]\n"}}),
         {"--scenario", "deep.toml", out, "results.csv"}, 2, "deep.toml:3:2: a dotted key of more than 128 parts",
         results},
        {"quoted parts count too", folder_with({{"deep.toml", "x = 1\n\"q\"" + repeated(".'q'", 200) + " = 2\n"}}),
         {"--scenario", "deep.toml", out, "results.csv"}, 2, "deep.toml:2:1: a dotted key of more than 128 parts",
         results},
        {"dots in numbers, strings and comments are no key parts",
         folder_with({{"ok.toml", "title = \"" + deep_key(300) + "\" # " + deep_key(300) +
                                      "\n[run]\nstop = 2.5\n[lookups]\nx = [0.1, 0.2, 0.3]\ny = [1.5, 2.5, 3.5]\n"}}),
         {"--scenario", "ok.toml", out, "results.csv"}, 0, "wrote 11 rows", {}},
        // Characters that the TOML parser misreads outside strings.
        {"a character beyond ASCII as a value", folder_with({{"u.toml", "[run]\nstop = \xcf\x9f\n"}}),
         {"--scenario", "u.toml", out, "results.csv"}, 2,
         "u.toml:2:8: a character beyond ASCII outside a string or a comment", results},
        {"one read on from a bare value", folder_with({{"u.toml", "[inputs]\n282 = [1.a.\"\"\"b\xef\xbb\xbb\"\"\"]\n"}}),
         {"--scenario", "u.toml", out, "results.csv"}, 2, "u.toml:2:16: a character beyond ASCII in a value", results},
        {"one inside a number, past quotes and braces",
         folder_with({{"u.toml", "[run]\nstop = 1{\"\"\"\xc9\x9d\"\"\"}\n"}}),
         {"--scenario", "u.toml", out, "results.csv"}, 2, "u.toml:2:13: a character beyond ASCII in a value", results},
        {"one inside a date in an array", folder_with({{"u.toml", "[run]\nstop = [1979-05-27 07:32:0\xd1\x9d]\n"}}),
         {"--scenario", "u.toml", out, "results.csv"}, 2, "u.toml:2:27: a character beyond ASCII in a value", results},
        {"one after a line-ending backslash", folder_with({{"u.toml", "title = \"\"\"a \\\n  \xcf\x9f\"\"\"\n"}}),
         {"--scenario", "u.toml", out, "results.csv"}, 2, "u.toml:2:3: a backslash escapes a character beyond ASCII", results},
        {"UTF-8 in strings and comments is fine",
         folder_with({{"u.toml", "title = \"V\xc3\xa9rification\" # \xc3\xa9\n[labels]\n49 = \"Bev\xc3\xb6lkerung\"\n"}}),
         {"--scenario", "u.toml", "--columns", "49", out, "results.csv"}, 0, "wrote 1461 rows", {},
         [](const fs::path &d, const program_result &) {
             // The bytes of the label arrive in the header unchanged, with the element's position
             // behind them.
             EXPECT_EQ(parse_csv(read_file(d / "results.csv")).header[1], "Bev\xc3\xb6lkerung[0]");
         }},
        {"a scenario file past the size limit",
         [](const fs::path &d) {
             results_file(d);
             write_file(d / "huge.toml", "[run]\n");
             // 256 << 20 is 268435456 bytes, the limit itself; one more is the smallest size that
             // is refused, and the message quotes it as 268435457.
             fs::resize_file(d / "huge.toml", (uintmax_t{256} << 20) + 1);  // sparse: no disk is used
             return true;
         },
         {"--scenario", "huge.toml", out, "results.csv"}, 2,
         "cannot read the scenario file huge.toml: its 268435457 bytes are more than an input file may hold (256 MiB)",
         results},
        {"a cases file past the size limit",
         [](const fs::path &d) {
             results_file(d);
             write_file(d / "cases.csv", "282\n");
             // The same size for a CSV input: the limit holds for what simrun reads, not for
             // scenarios alone.
             fs::resize_file(d / "cases.csv", (uintmax_t{256} << 20) + 1);
             return true;
         },
         {"sweep", "--cases", "cases.csv", out, "results.csv"}, 2, "cannot read the cases file cases.csv: its", results},
        {"a plan too large for the memory", folder_with(),
         {"sweep", "--vary", "282=0:1:10000000", "--columns", "49", out, "results.csv"}, 2,
         "simrun: error: the plan of 10000000 cases would take about 535 MiB of memory, and this process can count on",
         results, nullptr, 400 << 10},
        {"memory that runs out is told in words", folder_with({{"big.toml", big_table(200000)}}),
         {"sweep", "--scenario", "big.toml", "--vary", "282=0:1:4", "--threads", "1", "--columns", "49", out,
          "results.csv"}, 1, "simrun: error: out of memory", results, nullptr, 50 << 10},
        {"a FIFO as the scenario",
         [](const fs::path &d) { return mkfifo((d / "s.toml").c_str(), 0600) == 0 && results_file(d); },
         {"--scenario", "s.toml", out, "results.csv"}, 2, "cannot read the scenario file s.toml: it is not a file",
         results},
    });
}

// A running simrun stopped by a signal removes its temporary file, leaves
// the earlier results as they were and dies by that signal.
TEST(HostileUse, AnInterruptedRunOrSweepLeavesTheEarlierResults) {
    struct row {
        int signal;
        std::vector<std::string> args;
        std::string writing;  // the temporary file whose presence shows that simrun writes
    };
    // The commands are long enough to be still at work when the signal comes: 1e8 / 0.25 is 4e8
    // steps for a run, and the sweeps have 100000 cases. The three signals are spread over a
    // single run, a run with a plot and the sweeps.
    const row rows[] = {
        {SIGINT, {"sweep", "--vary", "282=0.1:0.9:100000", "--threads", "2", "--output", "results.csv"},
         "results.csv.partial-"},
        {SIGTERM, {"--scenario", "long.toml", "--output", "results.csv"}, "results.csv.partial-"},
        {SIGHUP, {"--scenario", "long.toml", "--output", "results.csv", "--plot", "results.svg"},
         "results.csv.partial-"},
        // netCDF trajectories, written by the netCDF library into a
        // temporary file of their own.
        {SIGINT,
         {"sweep", "--vary", "282=0.1:0.9:100000", "--threads", "2", "--columns", "49", "--every", "50",
          "--trajectories", "results.nc", "--output", "results.csv"},
         "results.nc.partial-"},
    };
    for (const row &r : rows) {
        // Without the netCDF library simrun cannot write that file, so the row is passed over.
        if (r.writing.starts_with("results.nc") && !simhost::netcdf_available()) continue;
        SCOPED_TRACE(strsignal(r.signal));
        const temp_folder dir;
        write_file(dir / "results.csv", earlier);
        write_file(dir / "long.toml", "[run]\nstop = 1e8\ndt = 0.25\n");
        // The process is started by hand here because its number is needed while it runs; the
        // helper simrun returns a finished result.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.path.c_str()) != 0) _exit(127);
            // Both streams go into a file in the case's folder. It is read at the end and
            // therefore stands in the list of files expected there.
            const int quiet = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(quiet, 1);
            dup2(quiet, 2);
            const std::string program = simrun_path().string();
            // execv wants pointers that are not const and a null pointer at the end. The pointers
            // lead into `program` and the arguments of the row, which stay alive until the call.
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const std::string &a : r.args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only when execv fails. The child must leave here, or it would go on as a
            // second copy of the test program.
            _exit(127);
        }
        // Once its temporary file is there, simrun is writing.
        bool writing = false;
        // Looks up to 6000 times, 10 ms apart, so for about a minute at most.
        for (int i = 0; i < 6000 && !writing; ++i) {
            for (const std::string &name : files_in(dir.path)) writing = writing || has(name, r.writing);
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // An EXPECT, not an ASSERT: even if the file did not show up, the process has to be
        // stopped and waited for below.
        EXPECT_TRUE(writing);
        kill(pid, r.signal);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The process must have ended by the signal itself. An ordinary exit, with whatever
        // status, would hide from a calling shell or script that it was interrupted.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == r.signal) << status;
        EXPECT_EQ(read_file(dir / "results.csv"), earlier);
        // The whole list is compared, so a temporary file, a half-written plot or a netCDF file
        // left behind would each fail it.
        EXPECT_EQ(files_in(dir.path), (std::vector<std::string>{"long.toml", "results.csv", "stderr.txt"}));
        EXPECT_TRUE(has(read_file(dir / "stderr.txt"), "simrun: interrupted")) << read_file(dir / "stderr.txt");
    }
}

}  // namespace

namespace {

// Sweep threads read one copy of the base's lookup tables and input series;
// a varied input replaces its series for that case alone. Each case gives
// what a run of its own scenario gives.
TEST(HostileUse, SweepThreadsShareTheTablesAndSeriesAndEachCaseIsItsOwnRun) {
    // The series covers the eight elements of block 282, slots 282 to 289, and the table replaces
    // the one of element 3 alone. Threads that mixed up elements or cases would therefore give
    // other numbers.
    const simhost::scenario base = scenario_with(
        "[run]\nstop = 40\n[inputs]\n282 = { time = [0, 20], value = [0.3, 0.6] }\n"
        "[lookups.3]\nx = [0, 0.5, 1]\ny = [1, 0.2, 0]\n");
    // Two values of 282[2] by two of 97 make four cases, more than the three threads, so at least
    // one thread runs two of them one after the other.
    const simhost::sweep_plan plan = simhost::plan_from_ranges({"282[2]=0.2,0.9", "97=1,2"});
    simhost::sweep_settings settings;
    settings.columns = simhost::expand_columns(base, {49});
    settings.threads = 3;
    const std::vector<double> summaries = simhost::sweep_summaries(library(), base, plan, settings);
    // Three summaries for each of the eight columns of block 49, so 4 x 3 x 8 = 96 numbers.
    ASSERT_EQ(summaries.size(), plan.cases.size() * 3 * 8);
    for (size_t i = 0; i < plan.cases.size(); ++i) {
        const simhost::scenario s = simhost::case_scenario(base, plan, i);
        // Slot 284 is element 2 of block 282. A fixed value for it takes the place of its series
        // in this case, while 285 beside it keeps its own.
        EXPECT_EQ(s.series.count(284), 0u);  // the varied element has no series
        EXPECT_EQ(s.series.count(285), 1u);
        std::vector<int> slots;
        for (int e = 0; e < 8; ++e) slots.push_back(49 + e);
        // The case is run by itself, outside the sweep, as the measure of what the sweep should
        // give.
        const recorded_run run = record(s, slots);
        // The summaries lie by case, then element, then kind, and the first of each three is the
        // final value. For case 1, element 2 the index is (8 + 2) * 3 = 30. Equality is exact:
        // sharing between threads may not change even the last digit.
        for (int e = 0; e < 8; ++e)
            EXPECT_EQ(summaries[(i * 8 + static_cast<size_t>(e)) * 3], run.values.back()[static_cast<size_t>(e)])
                << "case " << i << " element " << e;
    }
}

}  // namespace
