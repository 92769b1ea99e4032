/*
 * Picks the handler for a request by path and method. An exact path wins over patterns, patterns
 * are tried in the order they were added, then comes the fallback and last a 404. HEAD is looked
 * up as GET throughout. route_at_once answers only what add_at_once or run_inline marked and
 * returns nothing for the rest. The tables have no lock, so they must be filled before several
 * threads route through them.
 */
#include "ws_gateway/router.hpp"

#include <strings.h>

#include "common/text.hpp"

namespace korvane::ws_gateway {
namespace {

// The length is tested first because split_path can yield an empty segment, on which front() is
// undefined.
bool is_capture(std::string_view segment) { return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}'; }
bool is_rest_capture(std::string_view segment) { return is_capture(segment) && segment[1] == '*'; }
std::string capture_name(std::string_view segment) {
  // "{id}" drops one character at each end; "{*path}" starts at 2 and keeps 7 - 3 = 4 characters,
  // "path". The segment must already be known to be a capture.
  return std::string(segment.substr(is_rest_capture(segment) ? 2 : 1, segment.size() - (is_rest_capture(segment) ? 3 : 2)));
}

// Splits after the leading "/": "/a/b" gives "a", "b"; "/" gives one empty
// segment.
std::vector<std::string_view> split_path(std::string_view path) {
  // The parts are views into the caller's text, which must outlive them. "/a/" gives "a" and an
  // empty part, so a trailing slash makes a different path.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // With the loop's own step this passes all three characters, so nothing is decoded twice:
        // "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// 405, naming what the path does take: its methods, HEAD with GET, and
// OPTIONS, which the CORS layer answers on every path.
HttpResponse method_not_allowed(const std::vector<std::string_view>& methods) {
  std::string allow;
  const auto add = [&](std::string_view method) {
    if (!allow.empty()) allow += ", ";
    allow += method;
  };
  for (std::string_view method : methods) {
    add(method);
    // Handlers for GET and POST give "GET, HEAD, POST, OPTIONS".
    if (method == "GET") add("HEAD");
  }
  add("OPTIONS");
  HttpResponse response = HttpResponse::empty(405);
  response.set_header("Allow", std::move(allow));
  return response;
}

HttpResponse undecodable_capture() {
  return HttpResponse::text(400, "text/plain; charset=utf-8", "Invalid URL: path segment is not valid UTF-8");
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Sizes are compared first, so strncasecmp stays within both texts and a mere prefix does not
    // match. The first of repeated headers wins.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

HttpResponse HttpResponse::json(std::string body) {
  HttpResponse response;
  response.set_header("Content-Type", "application/json");
  response.body = std::move(body);
  return response;
}

HttpResponse HttpResponse::json(std::shared_ptr<const std::string> body) {
  HttpResponse response;
  response.set_header("Content-Type", "application/json");
  // Only the pointer moves, so one document can serve many responses without its text being
  // copied.
  response.shared_body = std::move(body);
  return response;
}

HttpResponse HttpResponse::text(int status, std::string content_type, std::string body) {
  HttpResponse response;
  response.status = status;
  response.set_header("Content-Type", std::move(content_type));
  response.body = std::move(body);
  return response;
}

std::string_view HttpRequest::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return value;
  }
  // An absent name looks like an empty value here, unlike in header(). Captures are never empty,
  // because match refuses empty ones.
  return {};
}

HttpResponse HttpResponse::empty(int status) {
  HttpResponse response;
  response.status = status;
  return response;
}

void HttpResponse::set_header(std::string name, std::string value) {
  // Appends and does not replace: setting the same name twice leaves both entries.
  headers.emplace_back(std::move(name), std::move(value));
}

void Router::add(std::string path, std::string method, HttpHandler handler) {
  if (path.find('{') == std::string::npos) {
    // Adding the same path and method again replaces the earlier handler.
    routes_[std::move(path)][std::move(method)] = std::move(handler);
    return;
  }
  for (Pattern& pattern : patterns_) {
    // Patterns are told apart by their text. "/a/{x}" and "/a/{y}" stay two entries, and the one
    // added first takes every path that fits both, answering 405 for methods it lacks.
    if (pattern.path == path) {
      pattern.methods[std::move(method)] = std::move(handler);
      return;
    }
  }
  Pattern pattern{path, {}, {}};
  for (std::string_view segment : split_path(path)) pattern.segments.emplace_back(segment);
  pattern.methods[std::move(method)] = std::move(handler);
  patterns_.push_back(std::move(pattern));
}

const Router::Pattern* Router::match(std::string_view path,
                                     std::vector<std::pair<std::string, std::string>>& captures) const {
  if (path.empty() || path.front() != '/') return nullptr;
  const std::vector<std::string_view> parts = split_path(path);
  for (const Pattern& pattern : patterns_) {
    // Drops what an earlier pattern captured before it failed.
    captures.clear();
    bool matched = true;
    std::size_t i = 0;
    for (; i < pattern.segments.size() && matched; ++i) {
      const std::string& segment = pattern.segments[i];
      if (is_rest_capture(segment)) {
        // The rest of the path from this segment on, as sent.
        if (i >= parts.size()) {
          matched = false;
          break;
        }
        // Relies on the parts pointing into `path`: for "/files/a/b" and "/files/{*path}" the part
        // starts at offset 7, leaving 10 - 7 = 3 characters, "a/b".
        const std::string_view rest(parts[i].data(), path.data() + path.size() - parts[i].data());
        matched = !rest.empty();
        if (matched) captures.emplace_back(capture_name(segment), std::string(rest));
        // The rest takes every remaining part, so the count test after the loop must pass. Pattern
        // segments behind a rest capture are not looked at.
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        matched = false;
      } else if (is_capture(segment)) {
        // "/a/" does not fit "/a/{id}".
        matched = !parts[i].empty();
        if (matched) captures.emplace_back(capture_name(segment), std::string(parts[i]));
      } else {
        matched = segment == parts[i];
      }
    }
    // Also needs every part used up: "/a/b/c" against "/a/{id}" stops at 2 of 3 parts and fails.
    if (matched && i == parts.size()) return &pattern;
  }
  captures.clear();
  return nullptr;
}

HttpResponse Router::dispatch(const Methods& methods, std::string_view method, const HttpRequest& request) const {
  if (auto handler = methods.find(method); handler != methods.end()) return handler->second(request);
  return not_allowed(methods);
}

HttpResponse Router::not_allowed(const Methods& methods) {
  std::vector<std::string_view> names;
  for (const auto& [name, handler] : methods) names.push_back(name);
  return method_not_allowed(names);
}

void Router::set_fallback(HttpHandler handler) { fallback_ = std::move(handler); }

// Adds no ordinary route. When `at_once` returns nothing, the request needs one from add() or the
// fallback to be answered.
void Router::add_at_once(std::string path, HttpAtOnceHandler at_once) { at_once_[std::move(path)] = std::move(at_once); }

// `path` is the text given to add(), braces included for a pattern. Marking "GET" covers HEAD too.
void Router::run_inline(std::string path, std::string method) { inline_[std::move(path)].insert(std::move(method)); }

void Router::merge(Router other) {
  for (auto& [path, methods] : other.routes_) {
    // On a clash the handler from `other` wins.
    for (auto& [method, handler] : methods) routes_[path][method] = std::move(handler);
  }
  for (Pattern& pattern : other.patterns_) {
    // Goes through add() so that a pattern with the same text gains the methods, while a new one
    // is tried after those already here.
    for (auto& [method, handler] : pattern.methods) add(pattern.path, method, std::move(handler));
  }
  if (other.fallback_) fallback_ = std::move(other.fallback_);
  for (auto& [path, at_once] : other.at_once_) at_once_[path] = std::move(at_once);
  for (auto& [path, methods] : other.inline_) inline_[path].merge(methods);
}

HttpResponse Router::route(const HttpRequest& request) const {
  // Only this local view changes; the handler still sees "HEAD" in the request.
  const std::string_view method = request.method == "HEAD" ? std::string_view("GET") : request.method;
  // A known exact path ends the search even when the method is missing: the answer is 405, and no
  // pattern is tried.
  if (auto found = routes_.find(request.path); found != routes_.end()) return dispatch(found->second, method, request);
  std::vector<std::pair<std::string, std::string>> captures;
  if (const Pattern* pattern = match(request.path, captures)) {
    // Tested before the captures are decoded, so a wrong method gives 405 even if a capture would
    // give 400.
    if (!pattern->methods.contains(method)) return not_allowed(pattern->methods);
    HttpRequest captured = request;
    captured.params.clear();
    for (auto& [name, raw] : captures) {
      // Decoding comes after the split, so "a%2Fb" fills one capture as "a/b" and does not become
      // two segments.
      std::string value = percent_decode(raw);
      // "%FF" decodes to a lone byte 0xff, which is not valid UTF-8.
      if (!common::utf8_valid(value)) return undecodable_capture();
      captured.params.emplace_back(std::move(name), std::move(value));
    }
    return dispatch(pattern->methods, method, captured);
  }
  // The fallback serves GET and HEAD alone; other methods get 405 on every unmatched path.
  if (fallback_) return method == "GET" ? fallback_(request) : method_not_allowed({"GET"});
  return HttpResponse::empty(404);
}

std::optional<HttpResponse> Router::route_at_once(const HttpRequest& request) const {
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (const auto found = at_once_.find(request.path); get && found != at_once_.end()) {
    // The handler may decline by returning nothing; the request can still run inline below.
    if (auto answer = found->second(request)) return answer;
  }
  if (inline_.empty()) return std::nullopt;
  const std::string_view method = get ? std::string_view("GET") : request.method;
  const auto runs_inline = [&](std::string_view path) {
    const auto found = inline_.find(path);
    return found != inline_.end() && found->second.contains(method);
  };
  if (runs_inline(request.path)) return route(request);
  std::vector<std::pair<std::string, std::string>> captures;
  // Inline marks for patterns are kept under the pattern's text, so the path is matched first to
  // find it. These captures are dropped, as route() matches again and decodes its own.
  if (const Pattern* pattern = match(request.path, captures); pattern && runs_inline(pattern->path)) {
    return route(request);
  }
  return std::nullopt;
}

}  // namespace korvane::ws_gateway
