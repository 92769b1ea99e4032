/*
 * Carries one stream's request to its bus and the answers back as DATA, then closes the stream
 * with a TRAILER. run_rpc keeps the Stream in its own coroutine frame and dispatch lends it by
 * reference to the procedure for the header's kind. A procedure returns a value for an ok TRAILER,
 * or an RpcStatus whose code and message the TRAILER carries. The loops try their queues first and
 * sleep only once one waker is armed on both.
 */
#include "ws_gateway/stream_runner.hpp"

namespace korvane::ws_gateway {
namespace {

namespace asio = boost::asio;

// What one stream's procedure works with.
struct Stream {
  std::uint32_t id;
  std::uint64_t session;
  std::shared_ptr<WsGatewayState> state;
  OutboundSender outbound;
  CommandReceiver commands;
  // Made by the first wait that needs it: a Publish stream, which waits
  // for its acknowledgement alone and finds room for its TRAILER, never
  // makes one.
  std::shared_ptr<common::Waker> waker;

  asio::awaitable<void> make_waker() {
    if (!waker) waker = co_await common::Waker::for_this_coroutine();
  }

  // False when the session has ended and nothing more can be sent.
  asio::awaitable<bool> put(Outbound& item) {
    auto queued = outbound.try_send(std::move(item));
    if (queued) co_return true;
    if (queued.error().reason == common::SendFailure::Disconnected) co_return false;
    // A full queue hands the item back inside the error. It must be restored first, or async_send
    // below would queue a moved-from item.
    item = std::move(queued.error().value);
    co_await make_waker();
    co_return co_await outbound.async_send(item, *waker);
  }

  // A command, or the session's end, is waiting: both end a loop.
  bool commanded() {
    auto command = commands.try_recv();
    return command || command.error() == common::RecvError::Disconnected;
  }

  // True once the session has let go of the stream; otherwise the waker is
  // armed for it. A CANCEL means nothing to the streams that ask this, so
  // it is taken and dropped.
  bool session_gone() {
    for (;;) {
      auto command = commands.try_recv();
      if (command) continue;
      if (command.error() == common::RecvError::Disconnected) return true;
      // A refused arm sends the loop back to try_recv, so that something queued since the last
      // look is not slept through. The waker must exist by now, as it is dereferenced here.
      if (commands.arm(*waker)) return false;
    }
  }
};

asio::awaitable<RpcResult<>> run_subscribe(Stream& stream, Subscribe& header) {
  co_await stream.make_waker();
  auto subscription = stream.state->message.open_subscribe(std::move(header.topic), header.qos_depth);
  if (!subscription) co_return std::unexpected(subscription.error());
  for (;;) {
    if (stream.commanded()) co_return RpcResult<>{};
    auto item = subscription->try_recv();
    if (!item && item.error() == common::RecvError::Empty) {
      // Both queues are armed on the same waker, so either can end the wait. If either refuses,
      // the loop looks again without sleeping.
      if (stream.commands.arm(*stream.waker) && subscription->arm(*stream.waker)) co_await stream.waker->wait();
      continue;
    }
    // A subscription queue that closed without a status ends the stream as ok; a status taken from
    // it ends the stream with that error.
    if (!item) co_return RpcResult<>{};
    if (auto* status = std::get_if<RpcStatus>(&*item)) co_return std::unexpected(std::move(*status));
    auto& message = std::get<BusMsg>(*item);
    // Checked while the message is still whole, since bus_data moves it away. A message that does
    // not fit ends the whole stream with an internal error; it is not skipped.
    if (auto fits = check_subscribe_data(*message.topic, message.payload.size()); !fits) {
      co_return std::unexpected(RpcStatus::internal(fits.error().to_string()));
    }
    Outbound data = Outbound::bus_data(stream.id, std::move(message));
    // While the outbound queue is full the loop rests here and takes nothing from the
    // subscription, whose own queue then fills and loses further messages.
    if (!co_await stream.put(data)) co_return RpcResult<>{};
  }
}

asio::awaitable<RpcResult<>> run_publish(Stream& stream, Publish& header, std::string& body) {
  co_return co_await stream.state->message.publish_message(header.topic, body);
}

asio::awaitable<RpcResult<>> run_call(Stream& stream, Call& header, std::string& body) {
  co_await stream.make_waker();
  // Nothing of the call can reach a closed session, so the call ends with it.
  const GivenUp given_up = [&stream] { return stream.session_gone(); };
  // The call borrows the header's strings, the body, the waker and given_up. All of them live in
  // this frame or in run_rpc's, which outlast the await.
  auto reply = co_await stream.state->service->call_service(header.service_name, header.request_id, body,
                                                            header.timeout_ms, stream.session, *stream.waker, given_up);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  Outbound data = Outbound::frame(frame::Data{stream.id, std::move(*reply)});
  (void)co_await stream.put(data);
  co_return RpcResult<>{};
}

asio::awaitable<RpcResult<>> run_send_goal(Stream& stream, SendGoal& header, std::string& body) {
  co_await stream.make_waker();
  auto session = stream.state->action.open_send_goal(
      GoalRequest{std::move(header.action_name), std::move(header.goal_id), std::move(body), header.timeout_ms},
      stream.session);
  if (!session) co_return std::unexpected(session.error());
  for (;;) {
    auto command = stream.commands.try_recv();
    if (command) {
      // A cancel is only passed on. The loop keeps reading events, so the goal's remaining events
      // and its result still reach the client.
      session->request_cancel();
      continue;
    }
    if (command.error() == common::RecvError::Disconnected) co_return RpcResult<>{};
    auto event = session->events().try_recv();
    if (!event && event.error() == common::RecvError::Empty) {
      if (stream.commands.arm(*stream.waker) && session->events().arm(*stream.waker)) co_await stream.waker->wait();
      continue;
    }
    if (!event) co_return RpcResult<>{};
    if (auto* status = std::get_if<RpcStatus>(&*event)) co_return std::unexpected(std::move(*status));
    auto& wire = std::get<ActionWireEvent>(*event);
    // Kind 3 is the result and the last event sent: after its DATA the procedure returns ok.
    // Events of another kind go out the same way and the loop continues.
    const bool result = wire.kind == 3;
    Outbound data = Outbound::encoded(encode_action_data(stream.id, wire.kind, wire.body));
    if (!co_await stream.put(data)) {
      co_return RpcResult<>{};
    }
    if (result) co_return RpcResult<>{};
  }
}

asio::awaitable<RpcResult<>> dispatch(Stream& stream, RequestHeader& header, std::string& body) {
  if (auto* h = std::get_if<Subscribe>(&header)) co_return co_await run_subscribe(stream, *h);
  if (auto* h = std::get_if<Publish>(&header)) co_return co_await run_publish(stream, *h, body);
  if (auto* h = std::get_if<Call>(&header)) co_return co_await run_call(stream, *h, body);
  // What is left must be a SendGoal, as std::get throws on another alternative. A new kind of
  // request needs its own line above.
  co_return co_await run_send_goal(stream, std::get<SendGoal>(header), body);
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them, however long the stream
// runs after the caller's own copies are gone.
asio::awaitable<void> run_rpc(std::uint32_t stream_id, std::uint64_t session, RequestHeader header, std::string body,
                              std::shared_ptr<WsGatewayState> state, OutboundSender outbound,
                              CommandReceiver commands) {
  Stream stream{stream_id, session, std::move(state), std::move(outbound), std::move(commands), nullptr};
  auto result = co_await dispatch(stream, header, body);
  frame::Trailer trailer{stream_id, status_code::kOk, {}};
  if (!result) {
    trailer.status = result.error().code;
    trailer.message = std::move(result.error().message);
  }
  // Queued by the same coroutine after its last DATA, so it cannot overtake one. A Publish comes
  // here without a waker, and put makes one if the queue is full.
  Outbound last = Outbound::frame(std::move(trailer));
  (void)co_await stream.put(last);
}

}  // namespace korvane::ws_gateway
