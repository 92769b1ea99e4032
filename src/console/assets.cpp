/*
 * Answers a GET path from the built-in table, falling back step by step. static_handler drops
 * leading slashes, turns reserved names away, then tries the path itself, the path as a directory
 * with "index.html" in it, and the main page. Each try goes through try_asset, which looks the
 * path up and labels the body with content_type. Nothing here keeps state between calls.
 */
#include "console/assets.hpp"

#include <algorithm>
#include <cctype>
#include <string>

namespace korvane::console {
namespace {

struct ContentType {
  std::string_view extension;
  std::string_view type;
};

constexpr ContentType kContentTypes[] = {
    {"html", "text/html"}, {"htm", "text/html"},       {"txt", "text/plain"},     {"js", "text/javascript"},
    {"mjs", "text/javascript"}, {"css", "text/css"}, {"json", "application/json"}, {"map", "application/json"},
    {"woff2", "font/woff2"}, {"woff", "font/woff"},   {"ttf", "font/ttf"},        {"svg", "image/svg+xml"},
    {"png", "image/png"},   {"ico", "image/x-icon"},  {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
    {"webp", "image/webp"}, {"wasm", "application/wasm"},
};

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// lower_bound gives the first path not less than the wanted one, which may be a neighbour or the
// end, so both are ruled out before the entry counts as found. This holds only while the table
// stays sorted in byte order.
const ConsoleAsset* find_asset(std::string_view path) {
  const std::span<const ConsoleAsset> table = console_assets();
  const auto found = std::lower_bound(table.begin(), table.end(), path,
                                      [](const ConsoleAsset& asset, std::string_view p) { return asset.path < p; });
  if (found == table.end() || found->path != path) return nullptr;
  return &*found;
}

ws_gateway::HttpResponse not_found(std::string body) {
  return ws_gateway::HttpResponse::text(404, "text/plain; charset=utf-8", std::move(body));
}

bool reserved(std::string_view path) {
  return path == "ws" || path.starts_with("api/") || path.starts_with("korvane_interfaces.");
}

}  // namespace

std::string_view content_type(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: ".env" gets the default type, while
  // "app.min.js" is looked up as "js". Cutting at the last slash first keeps a dot in a directory
  // name out of it.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  const std::string_view extension = name.substr(dot + 1);
  for (const ContentType& known : kContentTypes) {
    if (equal_ignoring_case(known.extension, extension)) return known.type;
  }
  return "application/octet-stream";
}

std::optional<ws_gateway::HttpResponse> try_asset(std::string_view path) {
  std::string wanted(path);
  std::replace(wanted.begin(), wanted.end(), '\\', '/');
  const ConsoleAsset* asset = find_asset(wanted);
  if (asset == nullptr) return std::nullopt;
  ws_gateway::HttpResponse response;
  response.set_header("Content-Type", std::string(content_type(wanted)));
  response.body.assign(asset->content);
  return response;
}

ws_gateway::HttpResponse static_handler(std::string_view path) {
  const bool trailing_slash = !path.empty() && path.back() == '/';
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (!path.empty()) {
    // Checked after the slashes are gone, so "//api/x" is caught like "/api/x", and before the
    // lookups, so an unknown API path gets a 404 instead of the main page with status 200.
    if (reserved(path)) return not_found("not found");
    if (auto asset = try_asset(path)) return std::move(*asset);
    const std::string index = std::string(path) + (trailing_slash ? "index.html" : "/index.html");
    if (auto asset = try_asset(index)) return std::move(*asset);
  }
  if (auto asset = try_asset("index.html")) return std::move(*asset);
  return not_found("console asset not found");
}

}  // namespace korvane::console
