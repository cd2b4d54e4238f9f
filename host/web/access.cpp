/*
 * Picks a token out of a request, compares secrets, makes new tokens and checks the host a request
 * names. Nothing here keeps state between calls; each result depends on the arguments alone,
 * except random_token's. The configured token decides how host_allowed works: only when it is
 * empty are host names compared.
 */
#include "access.hpp"

#include <algorithm>
#include <cctype>
#include <random>

namespace simhost::web {

namespace {

// The value of `name` in a query string ("a=1&token=x") or cookie header
// ("a=1; token=x"), split at `separator`; nullopt when it is not there.
std::optional<std::string> pair_value(std::string_view text, std::string_view name, char separator) {
    while (!text.empty()) {
        const size_t end = std::min(text.find(separator), text.size());
        std::string_view item = text.substr(0, end);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        // The '=' must follow the name directly, so "token2=x" is no match for "token"; the value
        // is returned as written, without percent-decoding.
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
            return std::string(item.substr(name.size() + 1));
        // After the last item, end + 1 would exceed the text's size, so it is capped.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return std::nullopt;
}

}  // namespace

std::string lower(std::string text) {
    // tolower is undefined for negative char values, hence the unsigned cast.
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool host_allowed(const std::string &host, const server_options &options, int port) {
    if (!options.token.empty()) return true;
    const std::string at = ":" + std::to_string(port);
    const std::string h = lower(host);
    // An IPv6 address gets brackets: "::1" at port 8080 is compared as "[::1]:8080".
    const std::string &bound = options.host;
    return h == "127.0.0.1" + at || h == "localhost" + at || h == "[::1]" + at ||
           h == lower(bound.find(':') != std::string::npos ? "[" + bound + "]" : bound) + at;
}

given_token token_of(std::string_view query, const std::string &authorization, const std::string &cookies,
                     const std::string &cookie_name) {
    given_token given{pair_value(query, "token", '&'), false};
    // Set before the fallbacks; an empty "token=" also counts as given and stops them.
    given.in_query = given.token.has_value();
    if (!given.token && authorization.rfind("Token ", 0) == 0) given.token = authorization.substr(6);
    if (!given.token) given.token = pair_value(cookies, cookie_name, ';');
    return given;
}

bool same_secret(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

std::string random_token() {
    std::random_device device;  // the system's random source
    std::string token;
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        const unsigned word = device();
        // Lowest four bits first: 0x1234abcd appends "dcba4321".
        for (int k = 0; k < 8; ++k) token += digits[(word >> (4 * k)) & 0xf];
    }
    return token;
}

}  // namespace simhost::web
