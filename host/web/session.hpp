// The connections of the explorer's server, as the listening server sees
// them: opened on an accepted socket, asked since when they wait, closed.
#pragma once

#include <cstdint>

#include <boost/asio.hpp>

namespace simhost::web {

struct server_state;
// One connection (session.cpp): requests read with deadlines, answered in
// order.
class session;

// A connection on `socket`, held by the server (add) and reading its
// first request.
void open_session(server_state &server, boost::asio::ip::tcp::socket socket);
// Since when `s` waits for a request's header (the steady clock's count),
// or 0: the connection to close first when all are taken.
int64_t header_since(const session &s);
// Closes `s`, from any thread; what is under way ends.
void close_session(session &s);

}  // namespace simhost::web
