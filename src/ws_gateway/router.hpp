// The API port's route table: exact paths with their methods, an optional
// fallback, and the answers for what no route takes. GET routes also answer
// HEAD (with the body dropped by the server). A known path asked with another
// method gets 405; an unknown one 404, or the fallback when one is installed
// (a fallback takes GET and HEAD; other methods on unknown paths get 405).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::ws_gateway {

struct HttpRequest {
  std::string method;  // upper case as sent: "GET", "HEAD", "POST", ...
  std::string path;    // target without the query
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned version = 11;  // HTTP/1.1

  // Header value by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static HttpResponse json(std::string body);
  static HttpResponse empty(int status);
  void set_header(std::string name, std::string value);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class Router {
 public:
  // Adds a handler for `method` on the exact `path`.
  void add(std::string path, std::string method, HttpHandler handler);
  void set_fallback(HttpHandler handler);

  // True when some route (or the fallback) takes this path at all.
  bool knows_path(std::string_view path) const;

  HttpResponse route(const HttpRequest& request) const;

 private:
  std::map<std::string, std::map<std::string, HttpHandler, std::less<>>, std::less<>> routes_;
  HttpHandler fallback_;
};

}  // namespace korvane::ws_gateway
