// SubDemux: every Subscribe stream of the gateway is fed from one
// message-bus SUB socket, owned by the thread "ws-zmq-sub-demux". The thread
// subscribes the socket once per distinct topic prefix and copies each bus
// message into the bounded queue of every stream whose prefix matches. It
// never waits for a stream: a full queue loses that message for that stream
// alone. A stream leaves by dropping its receiver; the thread notices at its
// next delivery to it or its next sweep (after 200 ms without a message).
// Inside a broker the socket is on the broker's context, over the in-process
// alias of its XPUB, with a receive mark that stands in for the kernel
// buffers that TCP has and in-process has not.
//
// A bus message of a single frame, which any publisher can send, is skipped
// (logged once per run of such messages); only a ZeroMQ failure ends the
// thread, with status 13 to every stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "common/async_channel.hpp"
#include "common/channel.hpp"
#include "ws_gateway/rpc_result.hpp"

namespace korvane::ws_gateway {

struct BusMsg {
  std::string topic;                            // the message's whole topic
  std::shared_ptr<const std::string> payload;   // shared by every stream's copy
};

using SubItem = std::variant<BusMsg, RpcStatus>;
using SubReceiver = common::AsyncReceiver<SubItem>;

struct Watcher {
  std::uint64_t id = 0;
  common::AsyncSender<SubItem> tx;
};

struct DemuxState {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<Watcher>> by_prefix;
};

// A stream's queue capacity: 64 below 1, at most 1048576.
std::size_t subscribe_queue_capacity(std::int32_t qos_depth);

class SubDemux {
 public:
  // Without `context` the thread makes one of its own; an in-process
  // endpoint needs the context it is bound on.
  SubDemux(std::string xpub_endpoint, std::shared_ptr<zmq::context_t> context);

  // A new queue for the prefix; the watcher takes effect when the thread
  // takes the command, which the first call starts.
  RpcResult<SubReceiver> open_subscribe(std::string prefix, std::int32_t qos_depth);

  struct Add {
    std::string prefix;
    Watcher watcher;
  };
  struct Shutdown {};
  using Control = std::variant<Add, Shutdown>;

  struct Inner {
    std::string endpoint;
    std::shared_ptr<zmq::context_t> context;
    std::shared_ptr<DemuxState> state = std::make_shared<DemuxState>();
    std::atomic<std::uint64_t> next_id{1};
    std::mutex control_mutex;
    std::optional<common::Sender<Control>> control;
    ~Inner();
  };

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace korvane::ws_gateway
