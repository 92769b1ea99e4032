// The console's event log as server-sent events for GET "/api/v1/events":
// first the events the log still holds, oldest first, then each new one as
// it is recorded, with a ":" comment after every `keep_alive` without one.
//
// A stream is a listener of the log: it subscribes before it takes the
// backlog, so no event recorded in between is lost and none is sent twice.
// It writes at most about kEventStreamPiece at a time and polls again once
// that is sent, so a client that does not read holds the server to one
// piece; the events of the backlog are shared with the log and let go as
// they are written.
// The HTTP server polls it from the connection's strand; the log's wake-up
// tells the server when to. A client more than 64 events behind loses the
// oldest of them, as any listener of the log does. The stream ends when the
// log goes away (the console's last holder released it).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "console/event_log.hpp"
#include "ws_gateway/router.hpp"

namespace korvane::console::api {

inline constexpr std::chrono::milliseconds kEventKeepAlive{15000};
// A poll adds no event once its data has reached this size.
inline constexpr std::size_t kEventStreamPiece = 64 * 1024;

// One event on the wire: "event: log", "id: {id}" and "data: {json}" lines
// and an empty line. The JSON keeps a line break of the message escaped, so
// the data stays one line.
std::string event_from_dto(const LogEntryDto& entry);

// The response of GET "/api/v1/events": status 200, "text/event-stream",
// "Cache-Control: no-cache", and the stream as its body.
ws_gateway::HttpResponse events(const EventLog& log, std::chrono::milliseconds keep_alive);

}  // namespace korvane::console::api
