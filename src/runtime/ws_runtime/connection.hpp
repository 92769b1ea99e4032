// The connection task of a "ws" node: the one owner of the node's WebSocket
// connection to the gateway and of the table of streams open on it.
//
// It connects, and after every failure or loss reconnects after a pause of
// 200 ms doubling up to 5 s (back to 200 ms once a connection opened). It
// turns commands into REQUEST and CANCEL frames, hands the gateway's frames
// to their streams, sends a PING on stream 0 every `ping_period` and gives
// the connection up when two PINGs in a row found the previous one
// unanswered. When a connection ends every open stream fails with
// "websocket closed"; nothing is replayed. The session hears "ws open",
// "ws connect failed" and "ws closed", told in that order through
// `session_events`: the connection-event callbacks run there, so that one
// may publish or call through the node whose connection this is.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "runtime/session.hpp"
#include "runtime/ws_runtime/records.hpp"

namespace boost::asio {
class io_context;
}

namespace korvane::runtime::ws_runtime {

struct ConnectionSettings {
  std::chrono::milliseconds ping_period{3000};
};

// Starts the task on `io` (detached) and returns at once. One thread runs
// `io`: the task's loops share it without a strand.
void spawn_connection_loop(boost::asio::io_context& io, std::string url, std::shared_ptr<CmdQueue> commands,
                           std::optional<SessionHandle> session, std::shared_ptr<SerialRunner> session_events,
                           ConnectionSettings settings);

}  // namespace korvane::runtime::ws_runtime
