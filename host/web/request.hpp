// What a request of the explorer's API asks for: a scenario given as JSON,
// laid over the server's base scenario by the scenario files' own reader
// (run/scenario_reader, so that a bad value gets the same message),
// the blocks wanted as columns and the form of the answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "system/errors.hpp"
#include "run/scenario.hpp"

namespace simhost::web {

// A request that cannot be used: the message, and the place in the JSON
// document that it is about ("scenario.inputs.282", "columns[2]", or empty
// for the whole body), so that the page can show it next to its control.
struct request_error : input_error {
    request_error(const std::string &field, const std::string &message) : input_error(message), field(field) {}
    std::string field;
};

// What a server allows one request.
struct request_limits {
    int64_t max_steps = 1'000'000;     // grid steps of one run
    int64_t max_values = 4'000'000;    // rows times columns of one answer
};

enum class answer_form { json, csv };

struct run_request {
    scenario s;
    std::vector<int> blocks;  // the columns' blocks, in the order asked
    answer_form form = answer_form::json;
};

// Parses the body of POST /api/run or /api/scenario:
//   { "scenario": { "title": "...",
//                   "run": { "start": 0, "stop": 365, "dt": 0.25, "method": "euler", "every": 1 },
//                   "inputs": { "282": 0.4, "282[3]": 0.5, "97": [8 numbers],
//                               "476": { "time": [0, 100], "value": [10, 20], "interpolation": "step" } } },
//     "columns": [49, 33] or "49,33",
//     "format": "json" or "csv" }
// Every key is optional; the scenario is laid over `base`. Checks the whole
// scenario (check_scenario) and the limits. Throws request_error.
run_request parse_run_request(const std::string &body, const scenario &base, const std::vector<int> &default_blocks,
                              const request_limits &limits);

// The scenario part alone, laid over `s`; `field` names it in messages.
void overlay_json(scenario &s, const nlohmann::json &doc, const std::string &field);

}  // namespace simhost::web
