// MessageGatewayService: the gateway's side of topics. Publish streams hand
// their message to the one thread "ws-zmq-pub", which owns the gateway's
// message-bus publisher, and await its acknowledgement; Subscribe streams
// open a queue on the SubDemux. Both threads start with the first stream
// that needs them and end when the service goes away. The publisher always
// has a context of its own; inside a broker the demultiplexer's socket lives
// on the broker's ZeroMQ context and reaches the bus over its in-process XPUB
// alias.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <zmq.hpp>

#include "common/async_channel.hpp"
#include "common/channel.hpp"
#include "ws_gateway/rpc_result.hpp"
#include "ws_gateway/sub_demux.hpp"

namespace korvane::ws_gateway {

struct PubPublish {
  std::string topic;
  std::string payload;
  common::AsyncSender<RpcResult<>> ack;
};
struct PubShutdown {};
using PubCmd = std::variant<PubPublish, PubShutdown>;

// The message bus as the bridges reach it: its XPUB and XSUB endpoints, and
// the context the XPUB endpoint is bound on when it is an in-process one
// (else null).
struct MessageEndpoints {
  std::string xpub;
  std::string xsub;
  std::shared_ptr<zmq::context_t> context;
};

class PubWorker {
 public:
  explicit PubWorker(std::string xsub_endpoint) : endpoint_(std::move(xsub_endpoint)) {}
  // Sends the thread its shutdown; it publishes what was queued before.
  ~PubWorker();

  // A handle on the thread's channel; starts the thread the first time.
  RpcResult<common::Sender<PubCmd>> ensure_started();

 private:
  std::mutex mutex_;
  std::optional<common::Sender<PubCmd>> tx_;
  std::string endpoint_;
};

class MessageGatewayService {
 public:
  explicit MessageGatewayService(MessageEndpoints endpoints);

  // Completes once ZeroMQ took the message. `waker` is the calling
  // coroutine's.
  // `topic` and `payload` are moved from.
  boost::asio::awaitable<RpcResult<>> publish_message(std::string& topic, std::string& payload, common::Waker& waker);

  RpcResult<SubReceiver> open_subscribe(std::string prefix, std::int32_t qos_depth) {
    return demux_.open_subscribe(std::move(prefix), qos_depth);
  }

 private:
  std::shared_ptr<PubWorker> pub_;
  SubDemux demux_;
};

}  // namespace korvane::ws_gateway
