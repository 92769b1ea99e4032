// SubDemux: every Subscribe stream of the gateway is fed from one
// message-bus SUB socket, owned by the thread "ws-zmq-sub-demux". The thread
// subscribes the socket once per distinct topic prefix and copies each bus
// message into the bounded queue of every stream whose prefix matches. It
// never waits for a stream: a full queue loses that message for that stream
// alone. A queue is bounded in items (the stream's depth) and in bytes, so
// that a deep stream that does not read cannot pin a busy topic's traffic.
// A stream leaves by dropping its Subscription, which tells the
// thread at once; a prefix leaves the table, and the socket's
// subscriptions, with its last stream. A message costs one lookup per
// distinct prefix length no longer than its topic, however many prefixes
// the table holds. The thread sleeps in a poll of the socket and of an
// event descriptor that every command signals.
// Inside a broker the socket is on the broker's context, over the in-process
// alias of its XPUB. Its receive mark is ZeroMQ's default on every
// transport: in-process it stands in for the kernel buffers that TCP has,
// and on TCP too it keeps a loaded machine from dropping a steady stream.
//
// A bus message of a single frame, which any publisher can send, is skipped
// (logged once per run of such messages); only a ZeroMQ failure ends the
// thread, with status 13 to every stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "common/async_channel.hpp"
#include "common/channel.hpp"
#include "ws_gateway/rpc_result.hpp"

namespace korvane::ws_gateway {

// The bytes of one bus message's payload, copied once out of its frame, in
// one allocation with their count, and shared by every stream's item.
class SharedBytes {
 public:
  SharedBytes() = default;
  static SharedBytes copy_of(std::string_view bytes);
  std::string_view view() const { return {data_.get(), size_}; }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<const char[]> data_;
  std::size_t size_ = 0;
};

struct BusMsg {
  // The message's whole topic, decoded; shared by every stream's item, and
  // by the messages that follow on the same topic.
  std::shared_ptr<const std::string> topic;
  SharedBytes payload;
};

using SubItem = std::variant<BusMsg, RpcStatus>;
using SubReceiver = common::AsyncReceiver<SubItem>;

// The bytes a stream's queue holds: the thread counts an item in before it
// queues it, the stream counts it out as it takes it. An empty queue takes
// one item of any size, so that no message is too large for every stream.
class QueuedBytes {
 public:
  explicit QueuedBytes(std::size_t limit) : limit_(limit) {}
  // False, counting nothing, when `bytes` more would pass the limit.
  bool reserve(std::size_t bytes);
  void release(std::size_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  std::atomic<std::size_t> held_{0};
  const std::size_t limit_;
};

// What an item of a message holds in a queue: itself, its topic and its
// payload.
inline std::size_t queued_bytes(std::size_t topic_size, std::size_t payload_size) {
  return sizeof(SubItem) + topic_size + payload_size;
}

struct Watcher {
  std::uint64_t id = 0;
  common::AsyncSender<SubItem> tx;
  std::shared_ptr<QueuedBytes> bytes;
};

struct PrefixHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct DemuxState {
  std::mutex mutex;
  std::unordered_map<std::string, std::vector<Watcher>, PrefixHash, std::equal_to<>> by_prefix;
  // How many prefixes of the table have each length: a topic is looked up
  // by its beginnings of these lengths alone.
  std::map<std::size_t, std::size_t> lengths;
};

// The way to the demultiplexer's thread: its commands, and the descriptor
// that wakes it for them.
class DemuxLink;

// A Subscribe stream's place on the demultiplexer: the queue its messages
// come in, and its entry in the table, which it leaves when it goes.
class Subscription {
 public:
  Subscription(SubReceiver items, std::shared_ptr<QueuedBytes> bytes, std::shared_ptr<DemuxLink> link,
               std::string prefix, std::uint64_t id);
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&&) = delete;
  ~Subscription();

  // As the queue's own; an item taken leaves the queue's bytes.
  common::RecvResult<SubItem> try_recv();
  bool arm(common::Waker& waker) { return items_.arm(waker); }

 private:
  SubReceiver items_;
  std::shared_ptr<QueuedBytes> bytes_;
  std::shared_ptr<DemuxLink> link_;
  std::string prefix_;
  std::uint64_t id_;
};

// A stream's queue capacity: 64 below 1, at most 1048576.
std::size_t subscribe_queue_capacity(std::int32_t qos_depth);

// What a stream's queue holds at most in bytes: far more than a stream that
// reads falls behind by, far less than the items cap of large messages.
inline constexpr std::size_t kSubscribeQueueBytes = std::size_t{64} << 20;

class SubDemux {
 public:
  // Without `context` the thread makes one of its own; an in-process
  // endpoint needs the context it is bound on. `queue_bytes` bounds each
  // stream's queue.
  SubDemux(std::string xpub_endpoint, std::shared_ptr<zmq::context_t> context,
           std::size_t queue_bytes = kSubscribeQueueBytes);

  // A new queue for the prefix; the watcher takes effect when the thread
  // takes the command, which the first call starts.
  RpcResult<Subscription> open_subscribe(std::string prefix, std::int32_t qos_depth);

  struct Add {
    std::string prefix;
    Watcher watcher;
  };
  struct Remove {
    std::string prefix;
    std::uint64_t id;
  };
  struct Shutdown {};
  using Control = std::variant<Add, Remove, Shutdown>;

  struct Inner {
    std::string endpoint;
    std::shared_ptr<zmq::context_t> context;
    std::size_t queue_bytes = kSubscribeQueueBytes;
    std::shared_ptr<DemuxState> state = std::make_shared<DemuxState>();
    std::atomic<std::uint64_t> next_id{1};
    std::mutex control_mutex;
    std::shared_ptr<DemuxLink> link;
    ~Inner();
  };

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace korvane::ws_gateway
