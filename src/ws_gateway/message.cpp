#include "ws_gateway/message.hpp"

#include <fmt/format.h>

#include <vector>
#include <zmq.hpp>

#include "message_bus/publisher.hpp"
#include "ws_gateway/detached_thread.hpp"

namespace korvane::ws_gateway {
namespace {

// The one socket carries the publications of every WebSocket client of the
// gateway, each acknowledged once ZeroMQ took it; a mark sized for a single
// node's publisher made the socket drop most of a burst of in-flight
// publishes that had all been reported as sent. ZeroMQ's own default mark
// keeps the socket's dropping to real overload.
constexpr std::int32_t kHwm = 1000;
// The most messages one wake-up publishes before it acknowledges them.
constexpr std::size_t kBatch = 256;

void pub_loop(std::string endpoint, common::Receiver<PubCmd> commands) {
  auto context = std::make_shared<zmq::context_t>();
  auto publisher = message_bus::Publisher::with_zmq_hwm(context, endpoint, kHwm, kHwm);
  context.reset();
  if (!publisher) {
    // Creation is never tried again; every publish hears why.
    const std::string reason = publisher.error().to_string();
    for (;;) {
      auto command = commands.recv();
      if (!command) return;
      if (auto* publish = std::get_if<PubPublish>(&*command)) {
        (void)publish->ack.try_send(std::unexpected(RpcStatus::unavailable(reason)));
      }
    }
  }
  // Every wake-up takes what has queued since, publishes it in order and
  // only then acknowledges it: a busy thread sleeps and is woken once per
  // batch rather than once per message, and the streams it answers are
  // woken together.
  std::vector<PubPublish> batch;
  std::vector<RpcResult<>> results;
  bool running = true;
  while (running) {
    auto command = commands.recv();
    while (command) {
      if (std::holds_alternative<PubShutdown>(*command)) {
        running = false;
        break;
      }
      batch.push_back(std::get<PubPublish>(std::move(*command)));
      if (batch.size() == kBatch) break;
      command = commands.try_recv();
    }
    if (!command && command.error() == common::RecvError::Disconnected) running = false;
    for (auto& publish : batch) {
      auto sent = publisher->publish(publish.topic, publish.payload);
      results.emplace_back();
      if (!sent) results.back() = std::unexpected(RpcStatus::internal(sent.error().to_string()));
    }
    for (std::size_t i = 0; i < batch.size(); ++i) (void)batch[i].ack.try_send(std::move(results[i]));
    batch.clear();
    results.clear();
  }
}

}  // namespace

PubWorker::~PubWorker() {
  std::lock_guard lock(mutex_);
  if (tx_) (void)tx_->send(PubShutdown{});
}

RpcResult<common::Sender<PubCmd>> PubWorker::ensure_started() {
  std::lock_guard lock(mutex_);
  if (tx_) return *tx_;
  auto [tx, rx] = common::make_unbounded_channel<PubCmd>();
  std::string failure = spawn_detached("ws-zmq-pub", [endpoint = endpoint_, rx = std::move(rx)]() mutable {
    pub_loop(std::move(endpoint), std::move(rx));
  });
  if (!failure.empty()) return std::unexpected(RpcStatus::internal(fmt::format("spawn pub worker: {}", failure)));
  tx_ = std::move(tx);
  return *tx_;
}

MessageGatewayService::MessageGatewayService(MessageEndpoints endpoints)
    : pub_(std::make_shared<PubWorker>(std::move(endpoints.xsub))),
      demux_(std::move(endpoints.xpub), std::move(endpoints.context)) {}

boost::asio::awaitable<RpcResult<>> MessageGatewayService::publish_message(std::string& topic, std::string& payload,
                                                                             common::Waker& waker) {
  if (topic.empty()) co_return std::unexpected(RpcStatus::invalid_argument("topic is required"));
  auto worker = pub_->ensure_started();
  if (!worker) co_return std::unexpected(worker.error());
  auto [ack_tx, ack_rx] = common::make_async_channel<RpcResult<>>(1);
  if (!worker->send(PubPublish{std::move(topic), std::move(payload), std::move(ack_tx)})) {
    co_return std::unexpected(RpcStatus::internal("pub worker channel closed"));
  }
  auto ack = co_await ack_rx.async_recv(waker);
  if (!ack) co_return std::unexpected(RpcStatus::internal("pub worker ack dropped"));
  co_return std::move(*ack);
}

}  // namespace korvane::ws_gateway
