// MessageGatewayService: the gateway's side of topics. Publish streams hand
// their message to the one thread "ws-zmq-pub", which owns the gateway's
// message-bus publisher, and await its acknowledgement; Subscribe streams
// open a queue on the SubDemux. Both threads start with the first stream
// that needs them and end when the service goes away. The publisher always
// has a context of its own and reaches the bus over TCP: in-process, the
// bursts it hands the broker outrun the broker's own delivery marks, which
// then drop most of them. Inside a broker the demultiplexer's socket lives
// on the broker's ZeroMQ context and reaches the bus over its in-process
// XPUB alias.
#pragma once

#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "common/channel.hpp"
#include "ws_gateway/rpc_result.hpp"
#include "ws_gateway/sub_demux.hpp"

namespace korvane::ws_gateway {

// Where the publish thread answers the streams of one I/O context. It counts
// the answers still to come as work of that context, so that the context
// keeps running until they are in, and it closes when the context is
// destroyed (a stop whose grace ran out while the publish thread still held
// a batch): from then on an answer is dropped on the publish thread instead
// of being posted to a context that has gone. What an answer carries must
// therefore be safe to destroy on any thread.
class AckGate {
 public:
  // The gate of the context that `executor` belongs to.
  static std::shared_ptr<AckGate> of(const boost::asio::any_io_executor& executor);

  explicit AckGate(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // One more answer to come.
  void expect();
  // Posts `run` to `executor`, an executor of the gate's context, which
  // settles `answers` of those expected; drops it once the gate is closed.
  void answer(const boost::asio::any_io_executor& executor, std::size_t answers,
              std::move_only_function<void()> run);
  void close();

 private:
  std::mutex mutex_;
  boost::asio::any_io_executor executor_;
  // Tracked: the context's work while answers are expected.
  boost::asio::any_io_executor work_;
  std::size_t expected_ = 0;
  bool open_ = true;
};

// The one-shot answer to one publish: the awaiting stream's resumption, run
// on that stream's executor through its context's gate. One dropped
// unanswered answers "pub worker ack dropped".
class PubAck {
 public:
  using Resume = std::move_only_function<void(RpcResult<>)>;

  PubAck(std::shared_ptr<AckGate> gate, boost::asio::any_io_executor executor, Resume resume);
  PubAck(PubAck&& other) noexcept
      : gate_(std::move(other.gate_)),
        executor_(std::move(other.executor_)),
        resume_(std::exchange(other.resume_, nullptr)) {}
  // The ack replaced goes with `other`, which answers it.
  PubAck& operator=(PubAck other) noexcept {
    std::swap(gate_, other.gate_);
    std::swap(executor_, other.executor_);
    std::swap(resume_, other.resume_);
    return *this;
  }
  ~PubAck();

  const std::shared_ptr<AckGate>& gate() const { return gate_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  // The resumption, taken out; the ack is answered once the caller hands it
  // to the gate.
  Resume take() { return std::exchange(resume_, nullptr); }

 private:
  std::shared_ptr<AckGate> gate_;
  boost::asio::any_io_executor executor_;
  Resume resume_;
};

// For tests: called on the publish thread with false before it publishes a
// batch and with true once it has answered it, so that a test can hold the
// thread back with a batch in hand. Empty by default.
void set_publish_hook_for_tests(std::function<void(bool answered)> hook);

struct PubPublish {
  std::string topic;
  std::string payload;
  PubAck ack;
};
// The publishes that the streams of one I/O thread queued together, in
// order; the thread takes them with one wake-up.
using PubBatch = std::vector<PubPublish>;
struct PubShutdown {};
using PubCmd = std::variant<PubBatch, PubShutdown>;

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

// The publishes of the streams of one I/O thread on their way to the
// thread "ws-zmq-pub". Streams started from one read of the socket arrive
// a few turns of their thread apart, so a batch closes only once the thread
// has gone a few turns without adding to it (or it is full, or a session
// that queued a read's publishes itself flushes it): one wake-up of the
// publish thread carries the whole burst, and the acknowledgements come
// back together.
class PubOutbox : public std::enable_shared_from_this<PubOutbox> {
 public:
  explicit PubOutbox(std::shared_ptr<PubWorker> worker) : worker_(std::move(worker)) {}

  // Queues the message with `resume` as its answer; when the publish
  // thread cannot be started or has ended, the answer is the reason.
  void add(std::string& topic, std::string& payload, boost::asio::any_io_executor executor, PubAck::Resume resume);
  // Hands over at once what the streams of `executor`'s thread have queued,
  // for a caller that knows the burst is over: a read whose publishes were
  // all queued need not wait the quiet turns out.
  void flush(const boost::asio::any_io_executor& executor);

 private:
  struct Pending {
    std::shared_ptr<AckGate> gate;
    PubBatch batch;
    std::size_t seen = 0;
    int quiet_turns = 0;
  };
  // One turn of the thread whose context is `key`: the batch grows, waits
  // or goes.
  static void turn(std::shared_ptr<PubOutbox> self, const void* key, boost::asio::any_io_executor executor);
  void hand_over(PubBatch batch);

  std::shared_ptr<PubWorker> worker_;
  std::mutex mutex_;
  std::unordered_map<const void*, Pending> pending_;
};

class MessageGatewayService {
 public:
  explicit MessageGatewayService(MessageEndpoints endpoints);

  // Completes once ZeroMQ took the message. `topic` and `payload` are moved
  // from.
  boost::asio::awaitable<RpcResult<>> publish_message(std::string& topic, std::string& payload);

  // The same publish for a caller that is not a coroutine: `done` runs on
  // `executor` with the answer. A refusal that comes before the message is
  // queued is returned instead, and `done` is dropped unrun.
  std::optional<RpcStatus> queue_publish(std::string& topic, std::string& payload,
                                         boost::asio::any_io_executor executor, PubAck::Resume done);

  // The publishes queued from `executor`'s thread go to the publish thread
  // now rather than after a few quiet turns of that thread.
  void flush_publishes(const boost::asio::any_io_executor& executor) { outbox_->flush(executor); }

  RpcResult<Subscription> open_subscribe(std::string prefix, std::int32_t qos_depth) {
    return demux_.open_subscribe(std::move(prefix), qos_depth);
  }

 private:
  // Why a publish on `topic` cannot be queued, if it cannot; starts the
  // publish thread otherwise.
  std::optional<RpcStatus> refuse_publish(const std::string& topic);

  std::shared_ptr<PubWorker> pub_;
  std::shared_ptr<PubOutbox> outbox_;
  SubDemux demux_;
};

}  // namespace korvane::ws_gateway
