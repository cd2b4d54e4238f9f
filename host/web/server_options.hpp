// The settings of the explorer's server: where it listens, the limits of
// what it runs and holds, the deadlines of its connections, and its token.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "request.hpp"

namespace simhost::web {

struct server_options {
    std::string host = "127.0.0.1";
    int port = 8080;  // 0: any free port
    request_limits limits;
    // Runs at once; 0 takes default_max_runs(max_memory). A run that finds
    // them all busy waits up to queue_wait for one, then gets 429.
    int max_runs = 0;
    std::chrono::milliseconds queue_wait{2000};
    // Bytes that the tables of runs in progress and of answers being sent
    // may hold between them (8 bytes a value); a run that would pass it
    // waits as for a run, then gets 429.
    size_t max_memory = size_t{512} << 20;
    size_t max_body = 1 << 20;  // bytes of a request body; more get 413
    // A request's header must arrive whole within header_deadline of the
    // connection's first byte (or of the answer before it); its body at
    // min_rate bytes a second, after that; each 64 KiB of an answer must be
    // taken within answer_deadline, and the whole at min_rate on average
    // after the first answer_deadline. A connection that falls behind is
    // closed. At max_connections, the one that has waited longest for a
    // request's header is closed to make room.
    std::chrono::milliseconds header_deadline{5000};
    size_t min_rate = 64 << 10;
    std::chrono::milliseconds answer_deadline{10000};
    int max_connections = 256;
    // Required of every request when not empty: ?token=..., the header
    // "Authorization: Token ...", or the cookie that the page gets with it.
    std::string token;
};

}  // namespace simhost::web
