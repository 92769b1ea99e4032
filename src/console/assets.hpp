// The web console's files, built into the program from web/ and served from
// memory: a table sorted by path (byte order), looked up by one binary
// search, exactly and case-sensitively.
//
// The static handler answers GET for every path no route takes: "/" and
// unknown paths get the main page "index.html" (status 200, so the page's
// own navigation can take over); "ws", "api/..." and
// "korvane_interfaces...." are never pages and get 404 "not found".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "ws_gateway/router.hpp"

namespace korvane::console {

struct ConsoleAsset {
  std::string_view path;  // relative, "/" separated, no leading "/"
  std::optional<std::uint64_t> modified;  // Unix seconds, when recorded
  std::optional<std::uint64_t> created;
  std::array<unsigned char, 32> sha256;
  std::string_view content;
};

// The generated table, sorted ascending by path.
std::span<const ConsoleAsset> console_assets();

// Content-Type by the path's extension; "application/octet-stream" when it
// has none or an unknown one.
std::string_view content_type(std::string_view path);

// The asset's response (backslashes read as "/"), or none.
std::optional<ws_gateway::HttpResponse> try_asset(std::string_view path);

// The fallback for unrouted GET requests; `path` is the request path as
// sent, without the query and not percent-decoded.
ws_gateway::HttpResponse static_handler(std::string_view path);

}  // namespace korvane::console
