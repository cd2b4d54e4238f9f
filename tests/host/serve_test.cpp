// simrun serve as a client sees it: a server started on a free loopback
// port, its runs against simrun's CSV for the same scenario, the answers to
// bad and hostile requests, and a clean stop on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <fstream>

#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "system/errors.hpp"
#include "run/slot_map.hpp"
#include "support.hpp"

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn below, so
// that the server inherits the environment of the test.
extern char **environ;

using namespace hosttest;
using json = nlohmann::json;

namespace {

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// `simrun serve --port 0 ARGS...` in a folder of its own, stopped (and
// waited for) when the object goes.
class server_process {
public:
    explicit server_process(const std::vector<std::string> &args, const std::filesystem::path &dir) : dir_(dir) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv_text{simrun_path().string(), "serve", "--port", "0"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input: an empty file of the test's own folder.
        const std::filesystem::path no_input = dir / "server.in";
        std::ofstream(no_input).close();
        posix_spawn_file_actions_addopen(&actions, 0, no_input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "server.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (failed != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start simrun serve");
        }
        // The first line on standard output names the address.
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c = 0;
        while (line.find('\n') == std::string::npos && poll(&p, 1, 60'000) > 0 && read(out[0], &c, 1) == 1) line += c;
        close(out[0]);
        announced_ = line;
        // "open http://HOST:PORT/" or ".../?token=TOKEN "
        const size_t at = line.find("http://");
        const size_t colon = at == std::string::npos ? at : line.find(':', at + std::strlen("http://"));
        if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
        if (const size_t t = line.find("?token="); t != std::string::npos)
            token_ = line.substr(t + 7, line.find(' ', t) - t - 7);
    }
    ~server_process() {
        if (pid_ > 0) stop(SIGTERM);
    }
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    int port() const { return port_; }
    const std::string &token() const { return token_; }
    // The server's resident memory, from its /proc status file.
    size_t resident_kib() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
        return 0;
    }
    // Sends `signal` without waiting.
    void signal(int signal) const { kill(pid_, signal); }
    const std::string &announced() const { return announced_; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(120, 0);
        return c;
    }
    // Sends `signal` and waits; returns the exit status (-1 when it was
    // killed by the signal).
    int stop(int signal) {
        kill(pid_, signal);
        return wait_exit();
    }
    // Waits for the server to end (killing it after a generous minute);
    // returns the exit status, -1 when a signal ended it.
    int wait_exit() {
        int raw = 0;
        for (int i = 0; i < 6000 && waitpid(pid_, &raw, WNOHANG) == 0; ++i) usleep(10'000);
        if (waitpid(pid_, &raw, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &raw, 0);
            raw = -1;
        }
        pid_ = -1;
        return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::string err() const { return read_file(dir_ / "server.err"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string announced_;
    std::string token_;
};

// A server over a base scenario file, shared by the tests of one fixture.
class Serve : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new temp_folder;
        write_file(*dir_ / "base.toml", base_toml);
        server_ = new server_process({"--scenario", (*dir_ / "base.toml").string()}, dir_->path);
        ASSERT_GT(server_->port(), 0) << server_->announced() << server_->err();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete dir_;
    }
    static httplib::Client client() { return server_->client(); }
    static httplib::Result post(const std::string &path, const std::string &body) {
        httplib::Client c = client();
        return c.Post(path.c_str(), body, "application/json");
    }
    static constexpr const char *base_toml = "[run]\nstop = 120\n[inputs]\n97 = 1.25\n[labels]\n282 = \"contact rate\"\n";
    static temp_folder *dir_;
    static server_process *server_;
};
temp_folder *Serve::dir_ = nullptr;
server_process *Serve::server_ = nullptr;

// A request and the scenario file that says the same over the same base.
struct same_run {
    const char *name;
    json request;
    std::string toml;
    std::string columns;  // --columns, or empty for the server's default
};

TEST_F(Serve, ARunIsSimrunsCsvBitForBit) {
    const same_run cases[] = {
        {"the base as it is", json::object(), "", "81,33,49,25,65"},
        {"inputs, run settings and columns",
         {{"scenario",
           {{"run", {{"stop", 40}, {"dt", 0.125}, {"method", "rk4"}, {"every", 3}}},
            {"inputs", {{"282", 0.41}, {"282[3]", 0.05}, {"363", {2e6, 1e6, 1e6, 1e6, 1e6, 1e6, 1e6, 3e5}}}}}},
          {"columns", {49, 33, 193}}},
         "[run]\nstop = 40\ndt = 0.125\nmethod = \"rk4\"\nevery = 3\n[inputs]\n282 = 0.41\n\"282[3]\" = 0.05\n"
         "363 = [2e6, 1e6, 1e6, 1e6, 1e6, 1e6, 1e6, 3e5]\n",
         "49,33,193"},
        {"a step policy over time",
         {{"scenario", {{"inputs", {{"282", {{"time", {0, 30}}, {"value", {0.3, 0.6}}, {"interpolation", "step"}}}}}}},
          {"columns", "49, 81"}},
         "[inputs]\n282 = { time = [0, 30], value = [0.3, 0.6], interpolation = \"step\" }\n", "49,81"},
    };
    const temp_folder dir;
    write_file(dir / "base.toml", base_toml);
    for (const same_run &c : cases) {
        SCOPED_TRACE(c.name);
        json request = c.request;
        request["format"] = "csv";
        const auto csv = post("/api/run", request.dump());
        ASSERT_TRUE(csv);
        ASSERT_EQ(csv->status, 200) << csv->body;
        EXPECT_EQ(csv->get_header_value("Content-Type"), "text/csv");
        write_file(dir / "case.toml", c.toml);
        const auto r = simrun({"--scenario", "base.toml", "--scenario", "case.toml", "--columns", c.columns,
                               "--output", "run.csv"},
                              dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(csv->body, read_file(dir / "run.csv"));

        // The JSON answer holds the same doubles, a list per column.
        const auto answer = post("/api/run", c.request.dump());
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        const json doc = json::parse(answer->body);
        // Made in pieces, the answer is the JSON library's text of itself.
        EXPECT_EQ(doc.dump(), answer->body);
        const csv_table table = parse_csv(csv->body);
        ASSERT_EQ(doc["columns"].size() + 1, table.header.size());
        ASSERT_EQ(doc["time"].size(), table.rows.size());
        for (size_t col = 0; col < doc["columns"].size(); ++col) {
            EXPECT_EQ(doc["columns"][col]["name"], table.header[col + 1]);
            for (size_t row = 0; row < table.rows.size(); ++row)
                ASSERT_EQ(std::bit_cast<uint64_t>(doc["values"][col][row].get<double>()),
                          std::bit_cast<uint64_t>(table.rows[row][col + 1]))
                    << table.header[col + 1] << " row " << row;
        }
        for (size_t row = 0; row < table.rows.size(); ++row)
            ASSERT_EQ(doc["time"][row].get<double>(), table.rows[row][0]);
    }
}

// Answers go out as they are, whatever compression the client accepts (a
// browser asks for brotli, which would take far longer than the run).
TEST_F(Serve, AnswersAreNotCompressed) {
    httplib::Client c = client();
    const auto plain = c.Post("/api/run", R"({"format": "csv"})", "application/json");
    const auto asked = c.Post("/api/run", {{"Accept-Encoding", "br, gzip, deflate"}}, R"({"format": "csv"})",
                              "application/json");
    ASSERT_TRUE(plain);
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->status, 200);
    // The bodies alone may not tell, since httplib can decompress an answer before handing it out;
    // the header shows what was sent.
    EXPECT_EQ(asked->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(asked->body, plain->body);
    // A body of this size rules out that it was left uncompressed merely for being short.
    EXPECT_GT(asked->body.size(), 100000u);
}

// The scenario file that /api/scenario writes runs in simrun to the same
// CSV as the request itself.
TEST_F(Serve, TheScenarioFileRunsTheSameInSimrun) {
    // The series for 97 mixes both forms of a value: at time 0 elements 0 to 3 get 1 and elements
    // 4 to 7 get 2, and at time 30 the single number 0.8 applies to the whole block.
    const json request = {{"scenario",
                           {{"title", "a policy"},
                            {"run", {{"stop", 75}, {"dt", 0.5}}},
                            {"inputs",
                             {{"282", {0.2, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.7}},
                              {"379", 0.25},
                              {"97", {{"time", {0, 30}}, {"value", {json::array({1, 1, 1, 1, 2, 2, 2, 2}), 0.8}}}}}}}},
                          {"columns", {33}}};
    const auto toml = post("/api/scenario", request.dump());
    ASSERT_TRUE(toml);
    ASSERT_EQ(toml->status, 200) << toml->body;
    EXPECT_TRUE(has(toml->body, "title = \"a policy\"")) << toml->body;
    const temp_folder dir;
    write_file(dir / "explorer.toml", toml->body);
    // simrun gets this file alone, without base.toml, so the text has to carry whatever makes the
    // run differ from the built-in default. The columns are given separately on the command line.
    // Without --output the CSV comes on standard output.
    const auto r = simrun({"--scenario", "explorer.toml", "--columns", "33"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    json as_csv = request;
    as_csv["format"] = "csv";
    const auto csv = post("/api/run", as_csv.dump());
    ASSERT_TRUE(csv);
    EXPECT_EQ(csv->body, r.out);
}

// Answers carry the warnings that simrun gives for the same run, in the
// JSON and, for CSV, in a header (the body stays simrun's bytes).
struct warned_run {
    const char *name;
    json request;
    std::vector<std::string> args;  // simrun's options for the same run
    std::string warning;            // a part of the one warning expected
};

TEST_F(Serve, AnswersCarryTheWarningsOfTheCommand) {
    const warned_run cases[] = {
        {"a level that becomes infinite", {{"scenario", {{"inputs", {{"508", 0}}}}}, {"columns", {33}}},
         {"--set", "508=0", "--columns", "33"}, "level 33[0] became inf at time 10.25"},
        {"a stop off the time grid", {{"scenario", {{"run", {{"stop", 10.1}}}}}, {"columns", {49}}},
         {"--stop", "10.1", "--columns", "49"}, "the run ends at 10"},
        {"no warning", {{"columns", {49}}}, {"--columns", "49"}, ""},
    };
    const temp_folder dir;
    write_file(dir / "base.toml", base_toml);
    for (const warned_run &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"--scenario", "base.toml", "--output", "run.csv"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = simrun(args, dir.path);
        ASSERT_EQ(r.status, 0) << r.err;
        json expected = json::array();
        std::istringstream lines(r.err);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("simrun: warning: ")) expected.push_back(line.substr(std::strlen("simrun: warning: ")));
        ASSERT_EQ(expected.empty(), c.warning.empty()) << r.err;
        if (!c.warning.empty()) EXPECT_TRUE(has(expected.dump(), c.warning)) << expected.dump();

        const auto answer = post("/api/run", c.request.dump());
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        EXPECT_EQ(json::parse(answer->body)["warnings"], expected);
        json as_csv = c.request;
        as_csv["format"] = "csv";
        const auto csv = post("/api/run", as_csv.dump());
        ASSERT_TRUE(csv);
        ASSERT_EQ(csv->status, 200) << csv->body;
        EXPECT_EQ(json::parse(csv->get_header_value("X-Simrun-Warnings")), expected);
        EXPECT_EQ(csv->body, read_file(dir / "run.csv"));
    }
}

// A bad request in JSON and the scenario file that holds the same fault:
// the message after the place is the file's message.
struct same_fault {
    const char *name;
    json scenario;
    std::string toml;
    std::string field;
};

TEST_F(Serve, BadScenariosGetTheMessagesOfScenarioFiles) {
    const same_fault cases[] = {
        {"a level", {{"inputs", {{"49", 1}}}}, "[inputs]\n49 = 1\n", "scenario.inputs.49"},
        {"an auxiliary", {{"inputs", {{"193", 1}}}}, "[inputs]\n193 = 1\n", "scenario.inputs.193"},
        {"inside a block", {{"inputs", {{"283", 1}}}}, "[inputs]\n283 = 1\n", "scenario.inputs.283"},
        {"no slot", {{"inputs", {{"9999", 1}}}}, "[inputs]\n9999 = 1\n", "scenario.inputs.9999"},
        {"a text value", {{"inputs", {{"97", "one"}}}}, "[inputs]\n97 = \"one\"\n", "scenario.inputs.97"},
        {"three values", {{"inputs", {{"97", {1, 2, 3}}}}}, "[inputs]\n97 = [1, 2, 3]\n", "scenario.inputs.97"},
        {"an array for a scalar", {{"inputs", {{"508", {1, 2}}}}}, "[inputs]\n508 = [1, 2]\n", "scenario.inputs.508"},
        {"unknown run key", {{"run", {{"stp", 3}}}}, "[run]\nstp = 3\n", "scenario.run.stp"},
        {"negative dt", {{"run", {{"dt", -1}}}}, "[run]\ndt = -1\n", "scenario.run.dt"},
        {"unknown method", {{"run", {{"method", "midpoint"}}}}, "[run]\nmethod = \"midpoint\"\n", "scenario.run.method"},
        {"every zero", {{"run", {{"every", 0}}}}, "[run]\nevery = 0\n", "scenario.run.every"},
        {"every a fraction", {{"run", {{"every", 1.5}}}}, "[run]\nevery = 1.5\n", "scenario.run.every"},
        {"stop before start", {{"run", {{"start", 10}, {"stop", 5}}}}, "[run]\nstart = 10\nstop = 5\n", "scenario.run.stop"},
        {"series without values", {{"inputs", {{"282", {{"time", {0, 1}}}}}}}, "[inputs]\n282 = { time = [0, 1] }\n",
         "scenario.inputs.282"},
        {"series of unequal length", {{"inputs", {{"282", {{"time", {0, 1}}, {"value", {1}}}}}}},
         "[inputs]\n282 = { time = [0, 1], value = [1] }\n", "scenario.inputs.282.value"},
        {"unknown interpolation", {{"inputs", {{"282", {{"time", {0}}, {"value", {1}}, {"interpolation", "cubic"}}}}}},
         "[inputs]\n282 = { time = [0], value = [1], interpolation = \"cubic\" }\n", "scenario.inputs.282.interpolation"},
        {"series times that do not increase", {{"inputs", {{"282", {{"time", {0, 5, 3}}, {"value", {1, 2, 3}}}}}}},
         "[inputs]\n282 = { time = [0, 5, 3], value = [1, 2, 3] }\n", "scenario.inputs.282.time[2]"},
        {"a series row of three for a block",
         {{"inputs", {{"97", {{"time", {0}}, {"value", json::array({json::array({1, 2, 3})})}}}}}},
         "[inputs]\n97 = { time = [0], value = [[1, 2, 3]] }\n", "scenario.inputs.97.value[0]"},
    };
    for (const same_fault &c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = post("/api/run", json{{"scenario", c.scenario}}.dump());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        const json doc = json::parse(r->body);
        EXPECT_EQ(doc["field"], c.field);
        std::string file_message;
        try {
            simhost::scenario s = simhost::default_scenario();
            simhost::overlay_text(s, c.toml, "bad.toml");
            simhost::check_scenario(s);
        } catch (const simhost::input_error &e) {
            file_message = e.what();
        }
        ASSERT_FALSE(file_message.empty());
        // "bad.toml:2:1: MESSAGE" and "FIELD: MESSAGE" (or the origin's
        // message of a setting that only the whole scenario refuses).
        const std::string tail = file_message.substr(file_message.find(": ") + 2);
        const std::string got = doc["error"];
        EXPECT_EQ(got.substr(got.find(": ") + 2), tail) << got << "\n" << file_message;
        EXPECT_EQ(got.substr(0, got.find(": ")), c.field) << got;
    }
}

struct bad_request {
    const char *name;
    std::string body;
    int status;
    std::string field;  // the place the answer names
    std::string message;
};

std::vector<bad_request> bad_requests() {
    return {
        {"not JSON", "{\"scenario\": ", 400, "", "the request is not JSON"},
        {"not an object", "[1, 2]", 400, "", "the request must be a JSON object, not an array"},
        {"unknown key", R"({"scenarios": {}})", 400, "scenarios", "unknown key 'scenarios' in the request"},
        {"scenario not a table", R"({"scenario": 3})", 400, "scenario", "scenario: the scenario must be a table, not an integer"},
        {"a column inside a block", R"({"columns": [50]})", 400, "columns[0]", "columns[0]: slot 50 is element 1 of level block 49"},
        {"the clock as a column", R"({"columns": "49,0"})", 400, "columns", "columns: slot 0 is the clock"},
        {"a column that is text", R"({"columns": ["49"]})", 400, "columns[0]", "columns[0]: must be a block number, not a string"},
        {"no columns", R"({"columns": []})", 400, "columns", "columns: names no block"},
        {"a column chosen twice", R"({"columns": [49, 49]})", 400, "columns", "columns: block 49 is chosen twice"},
        {"a column chosen twice in text", R"({"columns": "49,49"})", 400, "columns", "columns: block 49 is chosen twice"},
        {"unknown format", R"({"format": "xml"})", 400, "format", "the format 'xml' is not known"},
        {"a billion steps", R"({"scenario": {"run": {"stop": 1e9, "dt": 0.001}}})", 400, "scenario.run.dt",
         "more than a billion steps"},
        {"too many steps", R"({"scenario": {"run": {"stop": 1e6, "dt": 0.25}}})", 400, "scenario.run",
         "this server runs at most 1000000 steps per run"},
        {"too many values", R"({"scenario": {"run": {"stop": 200000, "dt": 0.25}}, "columns": "1,9,17,25,33,41,49,57"})",
         400, "scenario.run", "values per run"},
        {"text that is not UTF-8", "{\"scenario\": {\"title\": \"a\xff\xfe\"}}", 400, "scenario.title",
         "scenario.title: text that is not UTF-8"},
        {"a number beyond the doubles", R"({"scenario": {"inputs": {"508": 1e400}}})", 400, "scenario.inputs.508",
         "scenario.inputs.508: '1e400' lies beyond the doubles"},
        {"a whole number beyond the doubles", R"({"scenario": {"run": {"stop": 1)" + std::string(400, '0') + "}}}", 400,
         "scenario.run.stop", "lies beyond the doubles"},
        {"a key given twice", R"({"scenario": {"inputs": {"97": 1, "97": 2}}})", 400, "scenario.inputs",
         "scenario.inputs: the key '97' is given twice"},
        {"a request key given twice", R"({"columns": [49], "columns": [33]})", 400, "",
         "the request: the key 'columns' is given twice"},
        {"an element given twice", R"({"columns": [49, 33, 49]})", 400, "columns", "block 49 is chosen twice"},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), 400, "", "the request must be a JSON object"},
        {"oversized body", "{\"title\": \"" + std::string(2 << 20, 'x') + "\"}", 413, "", "larger than this server accepts"},
    };
}

TEST_F(Serve, BadRequestsGetA4xxWithTheirMessage) {
    for (const bad_request &c : bad_requests()) {
        SCOPED_TRACE(c.name);
        const auto r = post("/api/run", c.body);
        ASSERT_TRUE(r) << httplib::to_string(r.error());
        EXPECT_EQ(r->status, c.status);
        const json doc = json::parse(r->body);
        EXPECT_TRUE(has(doc["error"], c.message)) << doc["error"];
        EXPECT_EQ(doc["field"], c.field) << doc["error"];
    }
    httplib::Client c = client();
    const auto wrong_path = c.Get("/api/runs");
    ASSERT_TRUE(wrong_path);
    EXPECT_EQ(wrong_path->status, 404);
    EXPECT_TRUE(has(wrong_path->body, "no such page or API: GET /api/runs"));
    const auto get_run = c.Get("/api/run");
    ASSERT_TRUE(get_run);
    EXPECT_GE(get_run->status, 400);
    EXPECT_LT(get_run->status, 500);
}

TEST_F(Serve, AThousandBadRequestsLeaveItAnswering) {
    const std::vector<bad_request> cases = bad_requests();
    // This answer is the yardstick for the one after the loop. If a refused request left something
    // behind in the base scenario, the two bodies would differ.
    const auto before = post("/api/run", R"({"format": "csv", "columns": [49]})");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);
    httplib::Client c = client();
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
        // The index goes round the list: with 14 cases, 1000 requests send each of them at least
        // 71 times, all through the same client.
        const bad_request &bad = cases[static_cast<size_t>(i) % cases.size()];
        const auto r = c.Post("/api/run", bad.body, "application/json");
        ASSERT_TRUE(r) << "request " << i << " (" << bad.name << "): " << httplib::to_string(r.error());
        ASSERT_EQ(r->status, bad.status) << "request " << i << " (" << bad.name << ")";
        ++refused;
    }
    EXPECT_EQ(refused, 1000);
    const auto after = post("/api/run", R"({"format": "csv", "columns": [49]})");
    ASSERT_TRUE(after);
    ASSERT_EQ(after->status, 200);
    EXPECT_EQ(after->body, before->body);
}

TEST_F(Serve, InfoDescribesTheBaseScenarioAndTheBlocks) {
    httplib::Client c = client();
    const auto r = c.Get("/api/info");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const json info = json::parse(r->body);
    EXPECT_EQ(info["scenario"]["run"]["stop"], 120.0);
    EXPECT_EQ(info["library"]["version"], 62051);
    const simhost::scenario base = scenario_with(base_toml);
    size_t inputs = 0;
    for (const json &input : info["inputs"]) {
        const int block = input["block"];
        for (int e = 0; e < input["width"].get<int>(); ++e) {
            const auto slot = static_cast<size_t>(block + e);
            if (base.given.test(slot)) EXPECT_EQ(input["values"][e].get<double>(), base.inputs[slot]) << block;
            else EXPECT_TRUE(input["values"][e].is_null()) << block;
        }
        ++inputs;
    }
    EXPECT_EQ(info["inputs"][0]["values"][0], 1.25);  // block 97 from base.toml
    // Each block with what the model does with it; each input with its kind
    // (which groups the page's sliders) and its label where the base gives one.
    std::map<int, json> by_block;
    for (const json &b : info["inputs"]) by_block[b["block"].get<int>()] = b;
    for (const json &b : info["outputs"]) by_block[b["block"].get<int>()] = b;
    const struct {
        int block;
        const char *kind, *use;
    } blocks[] = {
        {282, "factor", "factor of the flow 193 from level 81 to level 33"},
        {436, "switch", "switch: 129 is 121 when zero, else 137"},
        {476, "pulse_time", "pulse times: 339 = 1 / V508 when the clock equals it"},
        {49, nullptr, "gets the flow 274 from level 33; the flows 121 and 387 leave it"},
    };
    for (const auto &b : blocks) {
        EXPECT_EQ(by_block[b.block]["use"], b.use) << b.block;
        if (b.kind != nullptr) EXPECT_EQ(by_block[b.block]["kind"], b.kind) << b.block;
    }
    EXPECT_EQ(by_block[282]["label"], "contact rate");
    EXPECT_FALSE(by_block[97].contains("label"));
    size_t expected_inputs = 0, expected_outputs = 0;
    for (const simhost::slot_stretch &s : simhost::slot_stretches()) {
        expected_inputs += s.role == simhost::slot_role::input;
        expected_outputs += s.role == simhost::slot_role::level || s.role == simhost::slot_role::auxiliary;
    }
    EXPECT_EQ(inputs, expected_inputs);
    EXPECT_EQ(info["outputs"].size(), expected_outputs);
    EXPECT_EQ(info["default_columns"], json({81, 33, 49, 25, 65}));
}

TEST_F(Serve, ThePageAndItsChartingLibraryAreServedFromTheProgram) {
    httplib::Client c = client();
    const auto page = c.Get("/");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_TRUE(page->get_header_value("Content-Type").starts_with("text/html"));
    EXPECT_TRUE(has(page->body, "<script src=\"vendor/uPlot.iife.min.js\"></script>"));
    // The page names its script by a relative path, which from "/" leads to one of these. The size
    // check catches a path that is answered with status 200 but nothing in it.
    for (const char *path : {"/app.js", "/style.css", "/vendor/uPlot.iife.min.js", "/vendor/uPlot.min.css"}) {
        const auto r = c.Get(path);
        ASSERT_TRUE(r) << path;
        EXPECT_EQ(r->status, 200) << path;
        EXPECT_GT(r->body.size(), 10u) << path;
    }
}

// Runs beyond --max-runs at once are answered 429; every answer is one of
// the two, and every run that went through is whole.
TEST(ServeLimits, RunsBeyondTheLimitAreRefusedAndTheOthersAreWhole) {
    const temp_folder dir;
    server_process server({"--max-runs", "1"}, dir.path);
    ASSERT_GT(server.port(), 0) << server.err();
    const std::string body = R"({"format": "csv", "scenario": {"run": {"stop": 20000}}, "columns": [49]})";
    std::vector<std::future<std::pair<int, std::string>>> answers;
    for (int i = 0; i < 6; ++i)
        answers.push_back(std::async(std::launch::async, [&] {
            httplib::Client c = server.client();
            const auto r = c.Post("/api/run", body, "application/json");
            return r ? std::pair{r->status, r->body} : std::pair{-1, std::string()};
        }));
    std::string whole;
    for (auto &a : answers) {
        const auto [status, text] = a.get();
        ASSERT_TRUE(status == 200 || status == 429) << status << " " << text.substr(0, 200);
        if (status == 429) EXPECT_TRUE(has(text, "the server is running 1 run already")) << text;
        if (status != 200) continue;
        if (whole.empty()) whole = text;
        EXPECT_EQ(text, whole);
    }
    const auto r = simrun({"--stop", "20000", "--columns", "49"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    if (!whole.empty()) EXPECT_EQ(whole, r.out);
}

TEST(ServeLifetime, ItListensOnLoopbackAndStopsCleanlyOnSigintAndSigterm) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const temp_folder dir;
        server_process server({}, dir.path);
        ASSERT_GT(server.port(), 0) << server.announced() << server.err();
        EXPECT_TRUE(has(server.announced(), "simrun serve: open http://127.0.0.1:")) << server.announced();
        httplib::Client c = server.client();
        const auto r = c.Get("/api/info");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        // stop() gives 0 only if the process ended by itself with that status; death by the signal
        // would give -1. It also waits for the end, so the log read next is complete.
        EXPECT_EQ(server.stop(signal), 0);
        EXPECT_TRUE(has(server.err(), signal == SIGINT ? "stopped the server (SIGINT)" : "stopped the server (SIGTERM)"))
            << server.err();
        // A new client has to open a new connection, which must fail now that nothing listens on
        // the port.
        httplib::Client after("127.0.0.1", server.port());
        EXPECT_FALSE(after.Get("/api/info"));
    }
}

TEST(ServeLifetime, ABadBaseScenarioOrPortIsRefusedBeforeServing) {
    const temp_folder dir;
    write_file(dir / "bad.toml", "[inputs]\n49 = 1\n");
    // simrun() is used here and not server_process, because the refusal must end the program with
    // a status of its own. The file is faulty in its content, so it has to be read before serving
    // begins.
    const auto bad_file = simrun({"serve", "--port", "0", "--scenario", "bad.toml"}, dir.path);
    EXPECT_EQ(bad_file.status, 2);
    EXPECT_TRUE(has(bad_file.err, "bad.toml:2:1: [inputs] slot 49 is a level block, not an input")) << bad_file.err;
    // Ports are 16-bit numbers that end at 65535, so 70000 must be refused and not cut down to a
    // valid port.
    const auto bad_port = simrun({"serve", "--port", "70000"}, dir.path);
    EXPECT_EQ(bad_port.status, 2);
    EXPECT_TRUE(has(bad_port.err, "--port 70000 is no port")) << bad_port.err;
}

// A connection of the test's own to 127.0.0.1, for what no client library
// sends: hostile headers, slow senders and slow readers.
class raw_connection {
public:
    explicit raw_connection(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            if (fd_ >= 0) close(fd_);
            fd_ = -1;
        }
    }
    ~raw_connection() {
        if (fd_ >= 0) close(fd_);
    }
    raw_connection(const raw_connection &) = delete;
    raw_connection &operator=(const raw_connection &) = delete;
    bool connected() const { return fd_ >= 0; }
    bool send_text(const std::string &text) {
        return fd_ >= 0 && ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Up to `most` bytes, waiting at most `wait`; empty when nothing came.
    std::string read_some(size_t most, std::chrono::milliseconds wait) {
        pollfd p{fd_, POLLIN, 0};
        if (fd_ < 0 || poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
        std::string out(most, '\0');
        const ssize_t n = recv(fd_, out.data(), most, 0);
        if (n <= 0) closed_ = true;
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // What comes until the server closes the connection, within `wait`.
    std::string read_to_end(std::chrono::milliseconds wait) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + wait;
        while (!closed_ && std::chrono::steady_clock::now() < end)
            out += read_some(1 << 16, std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        return out;
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

int status_of(const std::string &answer) {
    return answer.starts_with("HTTP/1.") && answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
}

std::string header_of(const std::string &answer, const std::string &name) {
    const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    const size_t from = at + 4 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// A request as bytes; HOST stands for 127.0.0.1:PORT of the server.
struct hostile_request {
    const char *name;
    std::string text;
    int status;
    std::string allow;    // the Allow header expected (405)
    std::string message;  // a part of the error expected
};

std::string with_host(std::string text, int port) {
    const std::string host = "127.0.0.1:" + std::to_string(port);
    for (size_t at; (at = text.find("HOST")) != std::string::npos;) text.replace(at, 4, host);
    return text;
}

TEST_F(Serve, RequestsFromElsewhereAndMalformedOnesAreRefused) {
    const std::string json_post = "POST /api/run HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/json\r\n";
    const hostile_request cases[] = {
        {"its own address", "GET /api/info HTTP/1.1\r\nHost: HOST\r\n\r\n", 200, "", ""},
        {"localhost", "GET /api/info HTTP/1.1\r\nHost: localhost:" + std::to_string(server_->port()) + "\r\n\r\n", 200, "", ""},
        {"its own page's origin", "GET /api/info HTTP/1.1\r\nHost: HOST\r\nOrigin: http://HOST\r\n\r\n", 200, "", ""},
        {"a foreign host", "GET /api/info HTTP/1.1\r\nHost: attacker.example\r\n\r\n", 403, "", "not for 'attacker.example'"},
        {"a foreign host with this port",
         "GET / HTTP/1.1\r\nHost: attacker.example:" + std::to_string(server_->port()) + "\r\n\r\n", 403, "", "not for"},
        {"no host", "GET /api/info HTTP/1.1\r\n\r\n", 400, "", "must name one host"},
        {"two hosts", "GET /api/info HTTP/1.1\r\nHost: HOST\r\nHost: HOST\r\n\r\n", 400, "", "must name one host"},
        {"a foreign origin", json_post + "Origin: http://attacker.example\r\nContent-Length: 2\r\n\r\n{}", 403, "",
         "not a page of 'http://attacker.example'"},
        {"a foreign origin reading info", "GET /api/info HTTP/1.1\r\nHost: HOST\r\nOrigin: http://attacker.example\r\n\r\n",
         403, "", "its own page only"},
        {"a text/plain POST",
         "POST /api/run HTTP/1.1\r\nHost: HOST\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\n{}", 415, "",
         "not 'text/plain'"},
        {"a form POST",
         "POST /api/run HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 2\r\n\r\n{}",
         415, "", "Content-Type: application/json"},
        {"a POST without a type", "POST /api/scenario HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\n\r\n{}", 415, "",
         "takes a JSON body"},
        {"JSON with a charset", "POST /api/run HTTP/1.1\r\nHost: HOST\r\nContent-Type: application/json; charset=utf-8\r\n"
                                "Content-Length: 16\r\n\r\n{\"columns\":[49]}", 200, "", ""},
        {"two equal lengths", json_post + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", 400, "",
         "Content-Length is given more than once"},
        {"two lengths", json_post + "Content-Length: 2\r\nContent-Length: 30\r\n\r\n{}", 400, "", "Content-Length"},
        {"a length and chunks", json_post + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400, "", "Transfer-Encoding comes with Content-Length"},
        {"chunks and a length", json_post + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         400, "", "not well-formed HTTP"},
        {"a chunked body", json_post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 200, "", ""},
        {"a body that waits to be asked for", json_post + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}", 100, "", ""},
        {"GET of the run", "GET /api/run HTTP/1.1\r\nHost: HOST\r\n\r\n", 405, "POST", "GET /api/run is not served"},
        {"DELETE with a body", "DELETE /api/run HTTP/1.1\r\nHost: HOST\r\nContent-Length: 2\r\n\r\n{}", 405, "POST",
         "DELETE /api/run is not served"},
        {"PUT of the page", "PUT / HTTP/1.1\r\nHost: HOST\r\nContent-Length: 3\r\n\r\nabc", 405, "GET", "takes GET"},
        {"POST of info", json_post.substr(0, 0) + "POST /api/info HTTP/1.1\r\nHost: HOST\r\nContent-Length: 0\r\n\r\n", 405,
         "GET", ""},
        {"a method of its own", "BREW /api/run HTTP/1.1\r\nHost: HOST\r\n\r\n", 405, "POST", "BREW"},
        {"an unknown path", "GET /secret/passwd HTTP/1.1\r\nHost: HOST\r\n\r\n", 404, "", "no such page or API"},
        {"a header too large", "GET /api/info HTTP/1.1\r\nHost: HOST\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
         431, "", "header is larger"},
        {"not HTTP", "hello\r\n\r\n", 400, "", "not well-formed HTTP"},
    };
    for (const hostile_request &c : cases) {
        SCOPED_TRACE(c.name);
        raw_connection conn(server_->port());
        ASSERT_TRUE(conn.connected());
        ASSERT_TRUE(conn.send_text(with_host(c.text, server_->port())));
        // One answer is all: the test asks the server to close after it.
        std::string answer = conn.read_some(1 << 16, std::chrono::seconds(10));
        for (int i = 0; i < 100 && answer.find("\r\n\r\n") == std::string::npos && !conn.closed(); ++i)
            answer += conn.read_some(1 << 16, std::chrono::seconds(10));
        ASSERT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
        EXPECT_EQ(header_of(answer, "Allow"), c.allow);
        EXPECT_TRUE(has(answer, c.message)) << answer.substr(0, 300);
    }
}

// A port has one server, whoever holds it, and however (sharing it is
// what SO_REUSEPORT would allow): the second one ends with status 1.
TEST(ServeLifetime, ATakenPortEndsTheSecondServer) {
    const temp_folder dir;
    server_process first({}, dir.path);
    ASSERT_GT(first.port(), 0) << first.err();
    // A socket of the test's own that allows sharing, listening on a port.
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    setsockopt(holder, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_EQ(listen(holder, 4), 0);
    socklen_t size = sizeof at;
    getsockname(holder, reinterpret_cast<sockaddr *>(&at), &size);
    const struct {
        const char *name;
        int port;
    } holders[] = {{"another simrun serve", first.port()}, {"a socket that allows sharing", ntohs(at.sin_port)}};
    write_file(dir / "other.toml", "[run]\nstop = 10\n");
    for (const auto &h : holders) {
        SCOPED_TRACE(h.name);
        const auto second =
            simrun({"serve", "--port", std::to_string(h.port), "--scenario", "other.toml"}, dir.path);
        EXPECT_EQ(second.status, 1);
        EXPECT_TRUE(has(second.err, "port " + std::to_string(h.port) + " is taken")) << second.err;
    }
    close(holder);
    // The first server still answers, with its own scenario.
    httplib::Client c = first.client();
    const auto info = c.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(json::parse(info->body)["scenario"]["run"]["stop"], 365.0);
}

// Off loopback the server answers only requests that carry its token (in
// the printed address, then in the page's cookie, or in a header).
TEST(ServeToken, OffLoopbackEveryRequestNeedsTheToken) {
    const temp_folder dir;
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "--token" : "a random token");
        std::vector<std::string> args{"--host", "0.0.0.0"};
        if (given) args.insert(args.end(), {"--token", "s3cret-t0ken"});
        server_process server(args, dir.path);
        ASSERT_GT(server.port(), 0) << server.announced() << server.err();
        const std::string token = server.token();
        if (given) EXPECT_EQ(token, "s3cret-t0ken") << server.announced();
        else EXPECT_GE(token.size(), 32u) << server.announced();
        const std::string cookie = "simrun-token-" + std::to_string(server.port()) + "=" + token;
        const struct {
            const char *name;
            std::string target;
            std::string headers;
            int status;
        } cases[] = {
            {"no token", "/api/info", "", 403},
            {"no token for the page", "/", "", 403},
            {"a wrong token", "/api/info?token=" + token + "x", "", 403},
            {"the token in the address", "/?token=" + token, "", 200},
            {"the page's cookie", "/api/info", "Cookie: a=b; " + cookie + "\r\n", 200},
            {"a wrong cookie", "/api/info", "Cookie: " + cookie + "x\r\n", 403},
            {"the header", "/api/info", "Authorization: Token " + token + "\r\n", 200},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            raw_connection conn(server.port());  // 127.0.0.1 only
            ASSERT_TRUE(conn.send_text("GET " + c.target + " HTTP/1.1\r\nHost: 192.0.2.7:" + std::to_string(server.port()) +
                                       "\r\nConnection: close\r\n" + c.headers + "\r\n"));
            const std::string answer = conn.read_to_end(std::chrono::seconds(10));
            EXPECT_EQ(status_of(answer), c.status) << answer.substr(0, 300);
            if (c.status == 403) EXPECT_TRUE(has(answer, "needs its token")) << answer.substr(0, 300);
            if (c.target.starts_with("/?token="))
                EXPECT_TRUE(has(header_of(answer, "Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict"))
                    << answer.substr(0, 300);
        }
    }
}

// Connections that send their request slowly take no worker from others:
// the page's requests are answered while they trickle, even when they are
// more than the server's 256 connections, and each of them is closed once
// its deadline has passed.
TEST(ServeSlowClients, SlowConnectionsLeaveTheOthersAnswered) {
    const temp_folder dir;
    server_process server({}, dir.path);
    ASSERT_GT(server.port(), 0) << server.err();
    std::vector<std::unique_ptr<raw_connection>> slow;
    for (int i = 0; i < 300; ++i) {
        slow.push_back(std::make_unique<raw_connection>(server.port()));
        ASSERT_TRUE(slow.back()->send_text("GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    }
    // And a body that declares a megabyte and comes a byte at a time.
    slow.push_back(std::make_unique<raw_connection>(server.port()));
    ASSERT_TRUE(slow.back()->send_text("POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                       "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    // Header lines every half second for eight seconds, and /api/info
    // asked in between, each within two seconds.
    for (int round = 0; round < 16; ++round) {
        for (auto &c : slow) c->send_text(round % 2 ? "X-Slow: 1\r\n" : " ");
        httplib::Client c("127.0.0.1", server.port());
        c.set_read_timeout(2, 0);
        c.set_connection_timeout(2, 0);
        const auto t0 = std::chrono::steady_clock::now();
        const auto info = c.Get("/api/info");
        ASSERT_TRUE(info) << "round " << round << ": " << httplib::to_string(info.error());
        EXPECT_EQ(info->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // The header deadline (5 s) has passed for each: closed, unanswered;
    // the body's deadline (5 s and a second for each 64 KiB) soon after.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    for (size_t i = 0; i < slow.size(); ++i) {
        const std::string rest = slow[i]->read_to_end(std::chrono::seconds(20));
        EXPECT_TRUE(slow[i]->closed()) << "connection " << i;
        EXPECT_EQ(status_of(rest), -1) << rest.substr(0, 200);
    }
}

// Readers that take a large answer slowly hold no more than the server's
// memory bound, and are dropped when they fall below the least rate; the
// memory comes back once they are gone, and the page stays answered.
TEST(ServeSlowReaders, LargeAnswersToSlowReadersStayWithinTheMemoryBound) {
    const temp_folder dir;
    server_process server({"--max-memory", "256"}, dir.path);
    ASSERT_GT(server.port(), 0) << server.err();
    const size_t before = server.resident_kib();
    ASSERT_GT(before, 0u);
    // 399,998 rows of the time and eight columns: 3.6 million values, near
    // the most an answer may hold (29 MB as doubles, some 70 MB as text).
    const std::string body = R"({"scenario": {"run": {"stop": 99999}}, "columns": [49]})";
    const std::string request = "POST /api/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body;
    std::vector<std::unique_ptr<raw_connection>> readers;
    for (int i = 0; i < 20; ++i) {
        readers.push_back(std::make_unique<raw_connection>(server.port()));
        ASSERT_TRUE(readers.back()->send_text(request));
    }
    size_t most = 0;
    int refused = 0;
    std::vector<std::string> heads(readers.size());
    // Fifty bytes a second from each, for fourteen seconds: past the
    // answer deadline (10 s) of a piece that the kernel's buffers do not
    // take.
    for (int tick = 0; tick < 28; ++tick) {
        for (size_t i = 0; i < readers.size(); ++i)
            if (heads[i].size() < 64 << 10) heads[i] += readers[i]->read_some(25, std::chrono::milliseconds(1));
        most = std::max(most, server.resident_kib());
        if (tick % 4 == 0) {
            httplib::Client c("127.0.0.1", server.port());
            c.set_read_timeout(2, 0);
            const auto info = c.Get("/api/info");
            ASSERT_TRUE(info) << "tick " << tick;
            EXPECT_EQ(info->status, 200);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (const std::string &h : heads) refused += status_of(h) == 429;
    // The answers' tables (8 bytes a value) within the bound, and a
    // margin for the rest of the server.
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer's allocator and quarantine change the resident
    // memory: the bound is measured in the plain build.)
    EXPECT_LT(most, before + (256u << 10) + (64u << 10)) << "from " << before << " KiB";
#endif
    EXPECT_GT(most, before + (32u << 10)) << "no answer was held at all";
    EXPECT_GT(refused, 0) << "the bound let every answer in at once";
    // Every slow reader has been dropped by now: the memory is back while
    // their connections are still open.
    size_t now = server.resident_kib();
    for (int i = 0; i < 100 && now > before + (48u << 10); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = server.resident_kib();
    }
#ifndef __SANITIZE_ADDRESS__
    // (AddressSanitizer keeps freed memory in its quarantine: the return is
    // measured in the plain build.)
    EXPECT_LT(now, before + (48u << 10)) << "from " << before << " KiB, at most " << most << " KiB";
#endif
    readers.clear();
    httplib::Client c = server.client();
    const auto after = c.Post("/api/run", R"({"columns": [49]})", "application/json");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
}

// A run of 400 million steps (minutes) on a server started with
// --max-steps 400000000, under way when this returns; its answer's status
// (-1 when its connection was closed).
std::future<int> start_long_run(const server_process &server) {
    auto answer = std::async(std::launch::async, [&server] {
        httplib::Client c = server.client();
        const auto r = c.Post("/api/run", R"({"scenario": {"run": {"stop": 1e8, "every": 1000}}, "columns": [49]})",
                              "application/json");
        return r ? r->status : -1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return answer;
}

// Ctrl-C ends the runs in progress at their next grid point: the server
// stops at once, not when the run would have ended; a second signal ends
// it without waiting for anything (or, when the first has stopped it by
// then, changes nothing: it never ends the program with a signal).
TEST(ServeLifetime, SigintStopsALongRunAtItsNextGridPoint) {
    const temp_folder dir;
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "two signals" : "one signal");
        server_process server({"--max-steps", "400000000"}, dir.path);
        ASSERT_GT(server.port(), 0) << server.err();
        auto answer = start_long_run(server);
        const auto t0 = std::chrono::steady_clock::now();
        server.signal(SIGINT);
        if (twice) server.signal(SIGTERM);
        const int status = server.wait_exit();
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(took, std::chrono::seconds(5));
        if (twice && status != 0) {
            // The second came before the server had stopped.
            EXPECT_EQ(status, 128 + SIGTERM);
            EXPECT_TRUE(has(server.err(), "stopped at once (a second SIGTERM)")) << server.err();
        } else {
            EXPECT_EQ(status, 0);
            EXPECT_TRUE(has(server.err(), "stopped the server (SIGINT)")) << server.err();
        }
        // The run was under way: ended (503) or its connection closed.
        const int answered = answer.get();
        EXPECT_TRUE(answered == 503 || answered == -1) << answered;
    }
}

// While every run is busy, a request waits its turn briefly (2 s) and is
// then refused; beyond the queue's places (8 a run) it is refused at once.
TEST(ServeLimits, RequestsWaitBrieflyForARunThenGet429) {
    const temp_folder dir;
    server_process server({"--max-runs", "1", "--max-steps", "400000000"}, dir.path);
    ASSERT_GT(server.port(), 0) << server.err();
    // A run of minutes holds the one run.
    auto long_run = start_long_run(server);
    std::vector<std::future<std::pair<int, double>>> waiting;
    for (int i = 0; i < 10; ++i)
        waiting.push_back(std::async(std::launch::async, [&] {
            httplib::Client c = server.client();
            const auto t0 = std::chrono::steady_clock::now();
            const auto r = c.Post("/api/run", "{}", "application/json");
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
            EXPECT_TRUE(r && has(r->body, "the server is running 1 run already")) << (r ? r->body.substr(0, 200) : "");
            return std::pair{r ? r->status : -1, took.count()};
        }));
    int waited = 0;
    for (auto &w : waiting) {
        const auto [status, seconds] = w.get();
        EXPECT_EQ(status, 429);
        waited += seconds >= 1.5;
    }
    EXPECT_EQ(waited, 8);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    const int answered = long_run.get();
    EXPECT_TRUE(answered == 503 || answered == -1) << answered;
}

// At the default --max-runs (one per core) and with a brief queue, eight
// clients asking at once are all answered.
TEST(ServeLimits, EightClientsAtOnceAreAllAnsweredAtTheDefaults) {
    const temp_folder dir;
    server_process server({}, dir.path);
    ASSERT_GT(server.port(), 0) << server.err();
    std::vector<std::future<std::vector<int>>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::async(std::launch::async, [&] {
            std::vector<int> statuses;
            httplib::Client c = server.client();
            for (int k = 0; k < 20; ++k) {
                const auto r = c.Post("/api/run", "{}", "application/json");
                statuses.push_back(r ? r->status : -1);
            }
            return statuses;
        }));
    for (auto &c : clients)
        for (const int status : c.get()) EXPECT_EQ(status, 200);
}

}  // namespace
