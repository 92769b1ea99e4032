// The inbound side of the client's streams: what a DATA or TRAILER frame
// from the gateway does to the stream it names, how a stream is failed, and
// how a TRAILER status turns back into the bus error raised behind the
// gateway. Run only by the connection task, which owns the stream table.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "errors/bus_error.hpp"
#include "runtime/ws_runtime/records.hpp"
#include "ws_rpc/frame.hpp"

namespace korvane::runtime::ws_runtime {

using StreamTable = std::unordered_map<std::uint32_t, StreamState>;

// DATA feeds its stream; TRAILER takes the stream out of the table and
// completes it. Frames for ids not in the table, and frame types a gateway
// does not send, are dropped.
void handle_inbound_frame(StreamTable& table, ws_rpc::Frame frame);

// Completes a stream already out of the table with `error`.
void fail_stream(StreamState stream, errors::BusError error);

// NoWorker, WorkerDied, NoGoal and Timeout where the status and text allow,
// else Protocol "rpc {status}: {message}". `status` is not 0.
errors::BusError status_error(std::uint32_t status, std::string_view message);

}  // namespace korvane::runtime::ws_runtime
