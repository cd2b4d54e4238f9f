// Who the explorer's server answers: the hosts that a request may name,
// the token that it must give off loopback, and that token's making.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server_options.hpp"

namespace simhost::web {

// The text in lower case (ASCII).
std::string lower(std::string text);

// Which hosts a request may name (its Host header): the server's address,
// bound at `port`, by any of its loopback names. With a token, any: the
// token keeps others out instead.
bool host_allowed(const std::string &host, const server_options &options, int port);

// The token that a request gives: ?token=... in its `query`, the header
// "Authorization: Token ...", or the page's cookie `cookie_name` among its
// `cookies`, in that order; none when it gives none. `in_query`: given in
// the query (the page's address), so that the page gets it as a cookie.
struct given_token {
    std::optional<std::string> token;
    bool in_query = false;
};
given_token token_of(std::string_view query, const std::string &authorization, const std::string &cookies,
                     const std::string &cookie_name);

// Whether two secrets are the same, compared in a time that does not
// depend on where they differ.
bool same_secret(const std::string &a, const std::string &b);

// A token of 64 hexadecimal digits from the system's random source.
std::string random_token();

}  // namespace simhost::web
