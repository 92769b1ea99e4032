// The API port's route table: paths with their methods, an optional
// fallback, and the answers for what no route takes. GET routes also answer
// HEAD (with the body dropped by the server). A known path asked with another
// method gets 405 with an Allow header; an unknown one 404, or the fallback when one is installed
// (a fallback takes GET and HEAD; other methods on unknown paths get 405).
//
// A path is exact, or a pattern whose segments may capture: "{id}" takes one
// whole segment, a last "{*name}" the non-empty rest of the path, slashes
// included. Exact paths win over patterns, and patterns are tried in the
// order they were added. Captures arrive percent-decoded; one that does not
// decode to UTF-8 text is answered 400 before the handler runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::ws_gateway {

struct HttpRequest {
  std::string method;  // upper case as sent: "GET", "HEAD", "POST", ...
  std::string path;    // target without the query
  // The route's captures by name, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  std::string query;   // after "?", without it
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned version = 11;  // HTTP/1.1

  // Header value by case-insensitive name.
  std::optional<std::string_view> header(std::string_view name) const;
  // A capture by name; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
};

// A response body produced over time, such as server-sent events. The server
// writes it in chunks from the connection's own strand and never blocks on
// it: it polls, and when nothing is ready it sleeps until the stream's wake-up
// or the time the stream names, whichever comes first.
class BodyStream {
 public:
  using Clock = std::chrono::steady_clock;

  struct Poll {
    std::string data;          // to send now; may be empty
    bool ended = false;        // the body is complete after `data`
    Clock::time_point wake_at = Clock::time_point::max();  // poll again by then
  };

  virtual ~BodyStream() = default;

  // Installed once, before the first poll. The stream calls it, from any
  // thread and without waiting, whenever a poll would find something new.
  virtual void set_waker(std::function<void()> wake) = 0;
  virtual Poll poll(Clock::time_point now) = 0;
  // The server is done with the stream; no wake-up is called once it returns.
  virtual void close() = 0;
};

struct HttpResponse;

// A response that is known only later, such as one that waits for something
// to start. The server waits for it on the connection's own strand, as it
// waits for a body stream, so the wait holds no handler thread: it polls, and
// between polls sleeps until the wake-up or the deadline.
class PendingResponse {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~PendingResponse() = default;

  // Installed once, before the first poll; called from any thread, without
  // waiting, when a poll would find the response.
  virtual void set_waker(std::function<void()> wake) = 0;
  // The response once it is there. From the deadline on, and once the
  // server is stopping, it is there.
  virtual std::optional<HttpResponse> poll(Clock::time_point now, bool stopping) = 0;
  virtual Clock::time_point deadline() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this one instead of `body`: one built body that
  // many responses share, written from where it is, never copied.
  std::shared_ptr<const std::string> shared_body;
  // When set, the body is this stream (after `body`, usually empty), sent
  // chunked; the connection closes once it ends.
  std::shared_ptr<BodyStream> stream;
  // When set, the response is the one this gives, with the headers above
  // added to its own.
  std::shared_ptr<PendingResponse> pending;

  static HttpResponse json(std::string body);
  static HttpResponse json(std::shared_ptr<const std::string> body);
  static HttpResponse text(int status, std::string content_type, std::string body);
  static HttpResponse empty(int status);
  void set_header(std::string name, std::string value);
  // The body, shared or not.
  std::string_view body_text() const { return shared_body ? std::string_view(*shared_body) : std::string_view(body); }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
// Answers only when the answer is ready without waiting or computing much,
// else nothing.
using HttpAtOnceHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

class Router {
 public:
  // Adds a handler for `method` on `path`, exact or a pattern.
  void add(std::string path, std::string method, HttpHandler handler);
  void set_fallback(HttpHandler handler);
  // Lets GET and HEAD of the exact `path` be answered by `at_once` on the
  // connection's own thread whenever it has the answer ready; otherwise the
  // route's handler answers as usual.
  void add_at_once(std::string path, HttpAtOnceHandler at_once);
  // Lets `method` on `path`, a route of this table, be answered on the
  // connection's own thread: for handlers that never wait and compute
  // little, which then cost no hand-over to the handler pool and back.
  void run_inline(std::string path, std::string method);
  // Takes every route of `other`, and its fallback when it has one; a path
  // and method both tables have keep `other`'s handler.
  void merge(Router other);

  HttpResponse route(const HttpRequest& request) const;
  // The answer of the path's at-once handler, when it has one and it
  // answers, or of an inline route.
  std::optional<HttpResponse> route_at_once(const HttpRequest& request) const;

 private:
  using Methods = std::map<std::string, HttpHandler, std::less<>>;
  struct Pattern {
    std::string path;
    std::vector<std::string> segments;
    Methods methods;
  };
  // The pattern that takes `path`, with its raw captures.
  const Pattern* match(std::string_view path, std::vector<std::pair<std::string, std::string>>& captures) const;
  HttpResponse dispatch(const Methods& methods, std::string_view method, const HttpRequest& request) const;
  static HttpResponse not_allowed(const Methods& methods);

  std::map<std::string, Methods, std::less<>> routes_;
  std::vector<Pattern> patterns_;
  HttpHandler fallback_;
  std::map<std::string, HttpAtOnceHandler, std::less<>> at_once_;
  // Methods that run inline, by exact path or pattern.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> inline_;
};

}  // namespace korvane::ws_gateway
