// The page's files, embedded in the program at build time (host/web/page/
// and the charting library from the npm lock file), so that the explorer
// works without a network.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace simhost::web {

struct web_asset {
    const char *path;          // as requested: "/", "/app.js", ...
    const char *content_type;
    const unsigned char *data;
    size_t size;
    std::string_view text() const { return {reinterpret_cast<const char *>(data), size}; }
};

std::span<const web_asset> web_assets();

}  // namespace simhost::web
