/*
 * Runs the simulator for the tests in two ways: inside the test process, through a shared library
 * object and an observer that records chosen slots, and as a separate program started through the
 * shell. The second way captures exit status and both output streams in files in the working
 * folder and deletes them before returning, so tests can check exactly which files the program
 * left. Temporary folders exist as long as their object, and small file and CSV helpers read the
 * results back.
 */
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <sys/wait.h>

namespace hosttest {

std::filesystem::path library_path() { return SIM_LIBRARY_PATH; }
std::filesystem::path simrun_path() { return SIMRUN_PATH; }
std::filesystem::path fixture_path(const std::string &name) { return std::filesystem::path(FIXTURE_DIR) / name; }

const simhost::sim_library &library() {
    // Loaded on the first call and kept until the process ends, so references to it stay valid
    // across tests.
    static const simhost::sim_library loaded(library_path());
    return loaded;
}

// The text is laid over the defaults, and the check comes last so that it sees the combined
// scenario. An empty text gives the checked defaults.
simhost::scenario scenario_with(const std::string &toml) {
    simhost::scenario s = simhost::default_scenario();
    if (!toml.empty()) simhost::overlay_text(s, toml, "test.toml");
    simhost::check_scenario(s);
    return s;
}

namespace {
// Keeps references only, so the slot list and the result must outlive it. Each call adds one time
// and one row, which keeps `time` and `values` the same length.
struct recorder : simhost::step_observer {
    const std::vector<int> &slots;
    recorded_run &out;
    recorder(const std::vector<int> &s, recorded_run &o) : slots(s), out(o) {}
    void at_step(const simhost::model_run &run, int64_t, double time) override {
        out.time.push_back(time);
        std::vector<double> row;
        for (const int slot : slots) row.push_back(run.vars()[slot]);
        out.values.push_back(std::move(row));
    }
};

// Inside single quotes the shell takes everything literally except the quote itself, which is
// closed, escaped and reopened: it's becomes 'it'\''s'.
std::string quoted(const std::string &arg) {
    std::string out = "'";
    for (const char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
}  // namespace

recorded_run record(const simhost::scenario &s, const std::vector<int> &slots) {
    recorded_run out;
    simhost::model_run run(library(), s);
    recorder r(slots, out);
    // The observer must be added before execute, or steps would go unrecorded.
    run.add_observer(r);
    run.execute();
    return out;
}

// `dir` should be absolute, because the shell resolves the redirections after it has changed into
// that folder.
program_result run_program(const std::vector<std::string> &command_line, const std::filesystem::path &dir,
                           size_t memory_kib) {
    // Standard input is an empty file of the test's own folder.
    const std::filesystem::path out = dir / ".simrun-stdout", err = dir / ".simrun-stderr", in = dir / ".simrun-stdin";
    std::ofstream(in).close();
    std::string command = "cd " + quoted(dir.string()) + " &&";
    // The limit is in KiB and applies only to the started shell and its child, not to the test
    // process; 0 means no limit.
    if (memory_kib != 0) command += " ulimit -v " + std::to_string(memory_kib) + " &&";
    for (const std::string &a : command_line) command += " " + quoted(a);
    command += " >" + quoted(out.string()) + " 2>" + quoted(err.string()) + " <" + quoted(in.string());
    const int raw = std::system(command.c_str());
    program_result r;
    // -1 marks a command that did not exit normally, which no real exit status can equal.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = read_file(out);
    r.err = read_file(err);
    std::filesystem::remove(out);
    std::filesystem::remove(err);
    std::filesystem::remove(in);
    return r;
}

program_result simrun(const std::vector<std::string> &args, const std::filesystem::path &dir, size_t memory_kib) {
    std::vector<std::string> command_line{SIMRUN_PATH};
    command_line.insert(command_line.end(), args.begin(), args.end());
    return run_program(command_line, dir, memory_kib);
}

// The folder must be empty at the start and is shared by all rows, so a file left by one row fails
// that row and the ones after it.
void expect_refused(const std::vector<refusal> &rows, const std::filesystem::path &dir) {
    for (const refusal &r : rows) {
        std::vector<std::string> args = r.args;
        args.insert(args.end(), {"--output", "out.csv"});
        const program_result result = simrun(args, dir);
        EXPECT_EQ(result.status, 2) << r.message;
        EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
        EXPECT_EQ(files_in(dir), std::vector<std::string>{}) << r.message;
    }
}

temp_folder::temp_folder() {
    std::random_device random;
    path = std::filesystem::temp_directory_path() / ("simrun-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path);
}

temp_folder::~temp_folder() {
    // The overload with an error code does not throw for file system errors, which in a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// A file that cannot be opened reads as an empty string. Binary mode keeps the bytes as they are.
std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::filesystem::path &path, const std::string &text) {
    // The temporary stream closes at the end of this statement, so the content is on hand for the
    // program started next.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> files_in(const std::filesystem::path &dir) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets callers compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

size_t csv_table::column(const std::string &name) const {
    const auto it = std::find(header.begin(), header.end(), name);
    // A missing name fails the test but still returns, with header.size(), which is not a valid
    // column.
    EXPECT_NE(it, header.end()) << "no column " << name;
    return static_cast<size_t>(it - header.begin());
}

csv_table parse_csv(const std::string &text) {
    csv_table t;
    std::istringstream in(text);
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream fs(line);
        // Splits at each comma with no regard for quotes, and a trailing empty field is dropped:
        // "1,2," gives two fields.
        for (std::string f; std::getline(fs, f, ',');) fields.push_back(f);
        if (first) {
            t.header = fields;
            first = false;
            continue;
        }
        std::vector<double> row;
        // strtod turns a field that is not a number into 0.
        for (const std::string &f : fields) row.push_back(std::strtod(f.c_str(), nullptr));
        t.rows.push_back(std::move(row));
    }
    return t;
}

}  // namespace hosttest
