#include "ws_gateway/message.hpp"

#include <fmt/format.h>

#include <zmq.hpp>

#include "message_bus/publisher.hpp"
#include "ws_gateway/detached_thread.hpp"

namespace korvane::ws_gateway {
namespace {

constexpr std::int32_t kHwm = 8;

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
  for (;;) {
    auto command = commands.recv();
    if (!command || std::holds_alternative<PubShutdown>(*command)) return;
    auto& publish = std::get<PubPublish>(*command);
    auto sent = publisher->publish(publish.topic, publish.payload);
    RpcResult<> result;
    if (!sent) result = std::unexpected(RpcStatus::internal(sent.error().to_string()));
    (void)publish.ack.try_send(std::move(result));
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

MessageGatewayService::MessageGatewayService(std::string xpub_endpoint, std::string xsub_endpoint)
    : pub_(std::make_shared<PubWorker>(std::move(xsub_endpoint))), demux_(std::move(xpub_endpoint)) {}

boost::asio::awaitable<RpcResult<>> MessageGatewayService::publish_message(std::string& topic, std::string& payload,
                                                                             Waker& waker) {
  if (topic.empty()) co_return std::unexpected(RpcStatus::invalid_argument("topic is required"));
  auto worker = pub_->ensure_started();
  if (!worker) co_return std::unexpected(worker.error());
  auto [ack_tx, ack_rx] = make_async_channel<RpcResult<>>(1);
  if (!worker->send(PubPublish{std::move(topic), std::move(payload), std::move(ack_tx)})) {
    co_return std::unexpected(RpcStatus::internal("pub worker channel closed"));
  }
  auto ack = co_await ack_rx.async_recv(waker);
  if (!ack) co_return std::unexpected(RpcStatus::internal("pub worker ack dropped"));
  co_return std::move(*ack);
}

}  // namespace korvane::ws_gateway
