// The console's event log as server-sent events for GET "/api/v1/events":
// first the events the log still holds, oldest first, then each new one as
// it is recorded, with a ":" comment after every `keep_alive` without one.
//
// One feed thread per console ("korv-console-sse") receives the log's
// broadcast and hands each event to every open stream without waiting; the
// HTTP server polls the streams from its own threads. A stream keeps at most
// 64 live events for a client that does not read; beyond that the oldest are
// lost, as with any listener of the log. The feed ends when the log goes
// away (the console's last holder released it), and its streams end with it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/event_log.hpp"
#include "ws_gateway/router.hpp"

namespace korvane::console::api {

inline constexpr std::chrono::milliseconds kEventKeepAlive{15000};

// One event on the wire: "event: log", "id: {id}" and "data: {json}" lines
// and an empty line. The JSON keeps a line break of the message escaped, so
// the data stays one line.
std::string event_from_dto(const LogEntryDto& entry);

class EventStream;

class EventFeed {
 public:
  // Subscribes to `log` and starts the feed thread; fails only when the
  // thread cannot be started.
  static std::shared_ptr<EventFeed> start(const EventLog& log);

  EventFeed(const EventFeed&) = delete;
  EventFeed& operator=(const EventFeed&) = delete;

  // A stream that is on the feed before it copies the backlog, so no event
  // recorded in between is lost, and none the backlog holds comes twice.
  std::shared_ptr<ws_gateway::BodyStream> open(const EventLog& log, std::chrono::milliseconds keep_alive);

  explicit EventFeed(EventReceiver live) : live_(std::move(live)) {}

 private:
  void run();
  void deliver(const LogEntryDto& entry);
  void end_all();

  EventReceiver live_;
  std::mutex mutex_;
  std::vector<std::weak_ptr<EventStream>> streams_;
  bool ended_ = false;
};

// The response of GET "/api/v1/events": status 200, "text/event-stream",
// "Cache-Control: no-cache", and the stream as its body.
ws_gateway::HttpResponse events(EventFeed& feed, const EventLog& log, std::chrono::milliseconds keep_alive);

}  // namespace korvane::console::api
