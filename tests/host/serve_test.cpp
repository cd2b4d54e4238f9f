// simrun serve as a client sees it: a server started on a free loopback
// port, its runs against simrun's CSV for the same scenario, the answers to
// bad and hostile requests, and a clean stop on SIGINT and SIGTERM.
#include <gtest/gtest.h>

#include <fstream>

#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstring>
#include <future>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>

#include "system/errors.hpp"
#include "run/slot_map.hpp"
#include "support.hpp"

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
        const size_t at = line.find("http://127.0.0.1:");
        if (at != std::string::npos) port_ = std::atoi(line.c_str() + at + std::strlen("http://127.0.0.1:"));
    }
    ~server_process() {
        if (pid_ > 0) stop(SIGTERM);
    }
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    int port() const { return port_; }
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
        int raw = 0;
        waitpid(pid_, &raw, 0);
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }
    std::string err() const { return read_file(dir_ / "server.err"); }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::string announced_;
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
    EXPECT_EQ(asked->get_header_value("Content-Encoding"), "");
    EXPECT_EQ(asked->body, plain->body);
    EXPECT_GT(asked->body.size(), 100000u);
}

// The scenario file that /api/scenario writes runs in simrun to the same
// CSV as the request itself.
TEST_F(Serve, TheScenarioFileRunsTheSameInSimrun) {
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
         "[inputs]\n282 = { time = [0], value = [1], interpolation = \"cubic\" }\n", "scenario.inputs.282"},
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
    const auto before = post("/api/run", R"({"format": "csv", "columns": [49]})");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->status, 200);
    httplib::Client c = client();
    int refused = 0;
    for (int i = 0; i < 1000; ++i) {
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
        EXPECT_EQ(server.stop(signal), 0);
        EXPECT_TRUE(has(server.err(), signal == SIGINT ? "stopped the server (SIGINT)" : "stopped the server (SIGTERM)"))
            << server.err();
        httplib::Client after("127.0.0.1", server.port());
        EXPECT_FALSE(after.Get("/api/info"));
    }
}

TEST(ServeLifetime, ABadBaseScenarioOrPortIsRefusedBeforeServing) {
    const temp_folder dir;
    write_file(dir / "bad.toml", "[inputs]\n49 = 1\n");
    const auto bad_file = simrun({"serve", "--port", "0", "--scenario", "bad.toml"}, dir.path);
    EXPECT_EQ(bad_file.status, 2);
    EXPECT_TRUE(has(bad_file.err, "bad.toml:2:1: [inputs] slot 49 is a level block, not an input")) << bad_file.err;
    const auto bad_port = simrun({"serve", "--port", "70000"}, dir.path);
    EXPECT_EQ(bad_port.status, 2);
    EXPECT_TRUE(has(bad_port.err, "--port 70000 is no port")) << bad_port.err;
}

}  // namespace
