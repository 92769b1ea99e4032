// The records shared by the parts of the WebSocket client runtime: the kinds
// of client stream, the commands to the connection task and the queue that
// carries them, the message handed to the polling thread, and the shared
// connection record behind every WsClientContext.
//
// A StreamKind is built by whoever opens the stream, moved into a
// ConnCmd::Start, then into the connection task's stream table, and is
// completed exactly once when the stream ends. Releasing one without
// completing it releases its senders, which their receivers see as an end
// without a value.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "common/channel.hpp"
#include "common/slot.hpp"
#include "common/wake_queue.hpp"
#include "errors/bus_error.hpp"
#include "runtime/action_client.hpp"
#include "runtime/goal_handle.hpp"
#include "ws_rpc/frame.hpp"
#include "ws_rpc/stream_id.hpp"

namespace korvane::runtime::ws_runtime {

using common::make_slot;
using common::SlotReceiver;
using common::SlotSender;

using StartResult = std::expected<void, errors::BusError>;
using UnaryResult = std::expected<std::string, errors::BusError>;

// One message of a Subscribe stream, or, with `ended` set, the notice that
// the stream is over, which follows its last message. `stream_topic` is the
// topic the stream was opened for: the gateway matches by byte prefix, so
// `topic` may be longer, and a message under /a/b reaches the streams of /a
// and /a/b alike.
struct TopicEvent {
  std::string topic;
  std::string payload;
  std::string stream_topic;
  std::uint32_t stream_id = 0;
  bool ended = false;
};

// Held by a topic stream: when the stream is released, however it ended (or
// if it never started), its end notice goes onto the event queue behind
// every message the stream delivered.
class TopicStreamEnd {
 public:
  TopicStreamEnd(common::Sender<TopicEvent> events, std::string topic, std::uint32_t stream_id)
      : events_(std::move(events)), topic_(std::move(topic)), stream_id_(stream_id) {}
  TopicStreamEnd(TopicStreamEnd&& other) noexcept
      : events_(std::move(other.events_)), topic_(std::move(other.topic_)), stream_id_(other.stream_id_) {
    other.events_.reset();
  }
  TopicStreamEnd& operator=(TopicStreamEnd&& other) noexcept {
    if (this != &other) {
      notify();
      events_ = std::move(other.events_);
      other.events_.reset();
      topic_ = std::move(other.topic_);
      stream_id_ = other.stream_id_;
    }
    return *this;
  }
  ~TopicStreamEnd() { notify(); }

 private:
  void notify() {
    if (!events_) return;
    (void)events_->send(TopicEvent{{}, {}, std::move(topic_), stream_id_, true});
    events_.reset();
  }

  std::optional<common::Sender<TopicEvent>> events_;
  std::string topic_;
  std::uint32_t stream_id_;
};

// Runs jobs one at a time, in the order posted, on a thread of its own: a
// callback that publishes or calls through the same node waits for the
// connection task, which therefore must not run it.
class SerialRunner {
 public:
  // `thread_name` at most 15 bytes.
  explicit SerialRunner(std::string thread_name) : thread_name_(std::move(thread_name)) {}
  SerialRunner(const SerialRunner&) = delete;
  SerialRunner& operator=(const SerialRunner&) = delete;
  // The jobs posted before still run; then the thread ends. Joins it unless
  // called on it (then it is left to finish).
  ~SerialRunner();

  // Never blocks; the thread starts with the first job.
  void post(std::function<void()> job);

 private:
  std::string thread_name_;
  std::mutex mutex_;
  std::optional<common::Sender<std::function<void()>>> jobs_;
  std::thread thread_;
};

// The goal deliveries of streams with a feedback callback. A goal's
// callback runs only while someone waits for the goal and its node lives:
// what the gateway sent before either ended is passed over, so that neither
// a released goal nor the node's release waits for callbacks still queued.
class GoalDeliverer : public SerialRunner {
 public:
  GoalDeliverer() : SerialRunner("korvane-ws-goal") {}

  // The node is released or shut down: no feedback callback runs any more.
  void stop_callbacks() { stopped_->store(true, std::memory_order_release); }
  std::shared_ptr<const std::atomic<bool>> stopped() const { return stopped_; }

 private:
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

struct StreamKind {
  struct Topic {
    std::string topic;
    common::Sender<TopicEvent> events;
    SlotSender<std::monostate> done;
    std::optional<TopicStreamEnd> end;
  };
  struct Unary {
    SlotSender<UnaryResult> reply;
    std::optional<std::string> reply_data;
  };
  struct Goal {
    std::string action_name;
    std::string goal_id;
    common::Sender<GoalEvent> results;
    FeedbackCallback feedback;
    std::shared_ptr<GoalDeliverer> deliverer;  // set with `feedback`
  };
  std::variant<Topic, Unary, Goal> kind;
};

struct StreamState {
  StreamKind kind;
};

struct ConnCmd {
  struct Start {
    std::uint32_t stream_id = 0;
    ws_rpc::RequestHeader header;
    std::string body;
    StreamKind kind;
    // Empty for a Unary stream, whose opener waits on its reply alone.
    SlotSender<StartResult> start_reply;

    // Said of a Unary stream as it enters the stream table: from then on a
    // reply released without a value means the stream was cut off.
    void mark_entered();
    // The stream does not start; its kind is released.
    void refuse(errors::BusError error);
  };
  struct Cancel {
    std::uint32_t stream_id = 0;
  };
  struct Shutdown {};
  std::variant<Start, Cancel, Shutdown> cmd;
};

// The unbounded command channel to the connection task: pushes never block,
// and the task is woken only when it found the queue empty since.
using CmdQueue = common::WakeQueue<ConnCmd>;

// Shared by the runtime, every WsClientContext and WsCancelHandle and every
// subscription task. The runtime's tasks are started through `spawn`.
struct WsConnection {
  std::shared_ptr<CmdQueue> cmd_tx;
  std::atomic<std::uint32_t> next_stream_id{ws_rpc::kFirstClientStreamId};
  std::shared_ptr<GoalDeliverer> deliverer = std::make_shared<GoalDeliverer>();

  explicit WsConnection(std::shared_ptr<CmdQueue> queue) : cmd_tx(std::move(queue)) {}
  ~WsConnection() { cmd_tx->close_senders(); }

  // Odd ids 1, 3, 5, ...; the counter wraps and stays odd, never 0.
  std::uint32_t take_stream_id() { return next_stream_id.fetch_add(ws_rpc::kClientStreamIdStep); }
};

}  // namespace korvane::runtime::ws_runtime
