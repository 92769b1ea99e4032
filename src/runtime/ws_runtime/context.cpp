/*
 * Turns blocking calls into commands on the connection's queue and waits on one-shot slots for
 * what the connection task answers. A goal waits on the start slot until its REQUEST is written,
 * and its messages then go to the caller's results channel while a cancel handle carries the
 * stream id. A unary call leaves the start slot empty and waits on the reply alone. Both take the
 * stream id before pushing Start, so that a later Cancel can name the same stream.
 */
#include "runtime/ws_runtime/context.hpp"

#include "runtime/ws_runtime/records.hpp"

namespace korvane::runtime::ws_runtime {

using errors::BusError;

// The flag sits behind a shared pointer so that copies of a handle agree on whether the stream was
// cancelled.
WsCancelHandle::WsCancelHandle(std::shared_ptr<WsConnection> conn, std::uint32_t stream_id)
    : conn_(std::move(conn)), cancelled_(std::make_shared<std::atomic<bool>>(false)), stream_id_(stream_id) {}

void WsCancelHandle::abort() const {
  bool expected = false;
  // Of two copies aborting at once, one swaps false to true and pushes the Cancel; the other finds
  // true and returns.
  if (!cancelled_->compare_exchange_strong(expected, true)) return;
  (void)conn_->cmd_tx->push(ConnCmd{ConnCmd::Cancel{stream_id_}});
}

std::expected<void, BusError> WsClientContext::start_stream(StreamKind kind, ws_rpc::RequestHeader header,
                                                            std::string body, std::uint32_t stream_id) const {
  auto [reply_tx, reply_rx] = make_slot<StartResult>();
  ConnCmd cmd{ConnCmd::Start{stream_id, std::move(header), std::move(body), std::move(kind), std::move(reply_tx)}};
  if (!conn_->cmd_tx->push(std::move(cmd))) {
    return std::unexpected(BusError::protocol("websocket connection closed"));
  }
  auto answer = reply_rx.wait();
  // The slot was released without a value, as when the connection task ends with this Start still
  // queued.
  if (!answer) return std::unexpected(BusError::protocol("websocket request dropped"));
  return *answer;
}

// The caller waits once, on the reply: the connection task answers a Start
// it refuses there too, and marks it when the REQUEST is written, which is
// how a reply released without a value tells a dropped request from a
// stream that was cut off.
std::expected<std::string, BusError> WsClientContext::unary(ws_rpc::RequestHeader header, std::string body,
                                                            const std::function<bool()>& keep_waiting) const {
  const std::uint32_t id = conn_->take_stream_id();
  auto [reply_tx, reply_rx] = make_slot<UnaryResult>();
  StreamKind kind{StreamKind::Unary{std::move(reply_tx), std::nullopt}};
  ConnCmd cmd{ConnCmd::Start{id, std::move(header), std::move(body), std::move(kind), SlotSender<StartResult>()}};
  if (!conn_->cmd_tx->push(std::move(cmd))) {
    return std::unexpected(BusError::protocol("websocket connection closed"));
  }
  // A reply that comes for a stream given up goes to a slot nobody reads.
  if (keep_waiting) {
    // The predicate is first asked after a full slice: a reply within 50 ms never consults it, and
    // giving up can lag by about that long.
    while (!reply_rx.wait_for(kWaitSlice)) {
      if (keep_waiting()) continue;
      (void)conn_->cmd_tx->push(ConnCmd{ConnCmd::Cancel{id}});
      return std::unexpected(BusError::protocol("websocket unary cancelled"));
    }
  }
  // With a predicate the loop has already seen the slot settle, so this only collects the result;
  // without one, this is the whole wait.
  auto reply = reply_rx.wait();
  if (!reply) {
    return std::unexpected(BusError::protocol(reply_rx.marked() ? "websocket unary cancelled" : "websocket request dropped"));
  }
  return std::move(*reply);
}

std::expected<std::string, BusError> WsClientContext::call_service(
    const std::string& service, std::string_view request, std::optional<std::string> request_id,
    std::optional<std::chrono::nanoseconds> timeout, const std::function<bool()>& keep_waiting) const {
  // A missing request id is sent as an empty string.
  ws_rpc::Call header{service, ws_rpc::wire_timeout_ms(timeout), std::move(request_id).value_or("")};
  return unary(std::move(header), std::string(request), keep_waiting);
}

std::expected<WsCancelHandle, BusError> WsClientContext::start_goal(const std::string& action_name,
                                                                    const std::string& goal_id, std::string body,
                                                                    std::optional<std::chrono::nanoseconds> timeout,
                                                                    GoalFeedback feedback,
                                                                    GoalResults results) const {
  const std::uint32_t id = conn_->take_stream_id();
  // Without a feedback callback the stream carries no deliverer.
  auto deliverer = feedback ? conn_->deliverer : nullptr;
  StreamKind kind{StreamKind::Goal{action_name, goal_id, std::move(results), std::move(feedback), std::move(deliverer)}};
  ws_rpc::SendGoal header{action_name, goal_id, ws_rpc::wire_timeout_ms(timeout)};
  // Messages may reach the results channel before this returns, because the stream enters the
  // table before its REQUEST is written.
  if (auto started = start_stream(std::move(kind), std::move(header), std::move(body), id); !started) {
    return std::unexpected(started.error());
  }
  return WsCancelHandle(conn_, id);
}

}  // namespace korvane::runtime::ws_runtime
