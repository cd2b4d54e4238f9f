// What the explorer's server answers, apart from the connection that
// carries it: JSON text of what it says (errors among it), the description
// of the library and the base scenario that GET /api/info gives, and a
// run's answer, its table made into JSON or CSV a piece at a time while it
// is sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "files/outputs.hpp"
#include "request.hpp"
#include "run/library.hpp"
#include "run/scenario.hpp"
#include "server_options.hpp"

namespace simhost::web {

// JSON text of anything the server says; bytes that are not UTF-8 (a path
// that a client sent) are replaced rather than refused.
std::string json_text(const nlohmann::json &doc);
// {"error": message, "field": field}.
std::string error_text(const std::string &message, const std::string &field = {});

// What GET /api/info answers: the library, the base scenario, the input
// and output blocks, the default columns and the server's limits.
nlohmann::json server_info(const sim_library &library, const scenario &base, const std::vector<int> &default_blocks,
                           const server_options &options);

// What a run answers: its table, and what the answer says around it.
struct run_answer {
    run_request request;
    std::vector<column> columns;
    std::string columns_json;
    int64_t steps = 0;
    std::vector<std::string> warnings;
    run_table table;
};
// The answer to `r` before its run: the steps, the warnings, the columns
// (and their JSON).
std::shared_ptr<run_answer> answer_of(run_request r);
// The bytes that the answer's table will hold.
size_t table_bytes(const run_answer &a);

// A run's answer, made a piece at a time while it is sent.
class body_source {
public:
    explicit body_source(std::shared_ptr<const run_answer> a) : a_(std::move(a)) {}
    virtual ~body_source() = default;
    // Appends the next piece (about 64 KiB); false when all is made.
    virtual bool next(std::string &out) = 0;

protected:
    std::shared_ptr<const run_answer> a_;
};
// The answer in the form that its request asks for: JSON, or the bytes of
// simrun's --output for the same run.
std::unique_ptr<body_source> body_of(std::shared_ptr<const run_answer> a);

}  // namespace simhost::web
