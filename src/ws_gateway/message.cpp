#include "ws_gateway/message.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include <zmq.hpp>

#include "common/async_channel.hpp"
#include "message_bus/publisher.hpp"
#include "ws_gateway/detached_thread.hpp"
#include "zmq_helpers/socket.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::ws_gateway {
namespace {

namespace asio = boost::asio;

// The one socket carries the publications of every WebSocket client of the
// gateway, each acknowledged once ZeroMQ took it; a mark sized for a single
// node's publisher would drop most of a burst of in-flight publishes already
// reported as sent. ZeroMQ's own default mark keeps the socket's dropping to
// real overload.
constexpr std::int32_t kMessageHwm = 1000;
// The most messages one wake-up publishes before it acknowledges them, and
// the most one I/O thread hands over at once.
constexpr std::size_t kBatch = 256;
// Turns of an I/O thread without a new publish after which its batch goes.
constexpr int kQuietTurns = 4;

// The payload leaves its string for ZeroMQ without a copy: the frame owns
// the string and frees it once the message is gone.
zmq::message_t payload_frame(std::string& payload) {
  auto owned = std::make_unique<std::string>(std::move(payload));
  zmq::message_t frame(
      owned->data(), owned->size(), [](void*, void* hint) { delete static_cast<std::string*>(hint); }, owned.get());
  owned.release();
  return frame;
}

// The answers of one batch, by the executor they resume on: one post per
// executor wakes all of its streams together, in publish order.
class AckGroups {
 public:
  void add(PubAck& ack, RpcResult<> result) {
    Group* group = nullptr;
    for (auto& candidate : groups_) {
      if (candidate.executor == ack.executor()) {
        group = &candidate;
        break;
      }
    }
    if (!group) group = &groups_.emplace_back(Group{ack.gate(), ack.executor(), {}});
    group->answers.emplace_back(ack.take(), std::move(result));
  }

  void post_all() {
    for (auto& group : groups_) {
      const std::size_t count = group.answers.size();
      group.gate->answer(group.executor, count, [answers = std::move(group.answers)]() mutable {
        for (auto& [resume, result] : answers) resume(std::move(result));
      });
    }
    groups_.clear();
  }

 private:
  struct Group {
    std::shared_ptr<AckGate> gate;
    asio::any_io_executor executor;
    std::vector<std::pair<PubAck::Resume, RpcResult<>>> answers;
  };
  std::vector<Group> groups_;
};

// Holds each context's gate and closes it when the context is destroyed,
// before the context's own scheduler shuts down (services shut down newest
// first).
class AckGates : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit AckGates(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::shared_ptr<AckGate> gate(const asio::any_io_executor& executor) {
    std::lock_guard lock(mutex_);
    if (!gate_) gate_ = std::make_shared<AckGate>(executor);
    return gate_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    if (gate_) gate_->close();
  }

  std::mutex mutex_;
  std::shared_ptr<AckGate> gate_;
};

asio::execution_context::id AckGates::id;

std::mutex publish_hook_mutex;
std::function<void(bool)> publish_hook;
std::atomic<bool> publish_hooked{false};

void run_publish_hook(bool answered) {
  if (!publish_hooked.load(std::memory_order_acquire)) return;
  std::function<void(bool)> hook;
  {
    std::lock_guard lock(publish_hook_mutex);
    hook = publish_hook;
  }
  if (hook) hook(answered);
}

void pub_loop(std::string endpoint, common::Receiver<PubCmd> commands) {
  auto context = zmq_helpers::make_context();
  auto publisher = message_bus::Publisher::with_zmq_hwm(context, endpoint, kMessageHwm, kMessageHwm);
  context.reset();
  if (!publisher) {
    // Creation is never tried again; every publish hears why.
    const std::string reason = publisher.error().to_string();
    for (;;) {
      auto command = commands.recv();
      if (!command) return;
      if (auto* publishes = std::get_if<PubBatch>(&*command)) {
        AckGroups answers;
        for (auto& publish : *publishes) answers.add(publish.ack, std::unexpected(RpcStatus::unavailable(reason)));
        answers.post_all();
      }
    }
  }
  // Every wake-up takes what has queued since, publishes it in order and
  // only then acknowledges it: a busy thread sleeps and is woken once per
  // batch rather than once per message, and the streams it answers are
  // woken together, with one post to each of their threads.
  std::vector<PubPublish> batch;
  AckGroups answers;
  zmq_helpers::Frames frames;
  bool running = true;
  while (running) {
    auto command = commands.recv();
    while (command) {
      if (std::holds_alternative<PubShutdown>(*command)) {
        running = false;
        break;
      }
      for (auto& publish : std::get<PubBatch>(*command)) batch.push_back(std::move(publish));
      if (batch.size() >= kBatch) break;
      command = commands.try_recv();
    }
    if (!command && command.error() == common::RecvError::Disconnected) running = false;
    if (batch.empty()) continue;
    run_publish_hook(false);
    {
      auto socket = publisher->lock_socket();
      for (auto& publish : batch) {
        frames.clear();
        frames.emplace_back(publish.topic.data(), publish.topic.size());
        frames.push_back(payload_frame(publish.payload));
        auto sent = zmq_helpers::publish_or_drop(socket.socket, frames);
        RpcResult<> result;
        if (!sent) result = std::unexpected(RpcStatus::internal(sent.error().to_string()));
        answers.add(publish.ack, std::move(result));
      }
    }
    answers.post_all();
    batch.clear();
    run_publish_hook(true);
  }
}

}  // namespace

void set_publish_hook_for_tests(std::function<void(bool answered)> hook) {
  std::lock_guard lock(publish_hook_mutex);
  publish_hooked.store(static_cast<bool>(hook), std::memory_order_release);
  publish_hook = std::move(hook);
}

std::shared_ptr<AckGate> AckGate::of(const asio::any_io_executor& executor) {
  return asio::use_service<AckGates>(asio::query(executor, asio::execution::context)).gate(executor);
}

void AckGate::expect() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  if (expected_++ == 0) work_ = asio::prefer(executor_, asio::execution::outstanding_work.tracked);
}

void AckGate::answer(const asio::any_io_executor& executor, std::size_t answers,
                     std::move_only_function<void()> run) {
  {
    std::lock_guard lock(mutex_);
    if (open_) {
      asio::post(executor, std::move(run));
      expected_ -= std::min(answers, expected_);
      if (expected_ == 0) work_ = {};
      return;
    }
  }
  // The context has gone; what the answers carry goes here, off its thread.
  run = nullptr;
}

void AckGate::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  expected_ = 0;
  work_ = {};
  executor_ = {};
}

PubAck::PubAck(std::shared_ptr<AckGate> gate, asio::any_io_executor executor, Resume resume)
    : gate_(std::move(gate)), executor_(std::move(executor)), resume_(std::move(resume)) {
  gate_->expect();
}

PubAck::~PubAck() {
  if (!resume_) return;
  gate_->answer(executor_, 1, [resume = std::move(resume_)]() mutable {
    resume(std::unexpected(RpcStatus::internal("pub worker ack dropped")));
  });
}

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

void PubOutbox::add(std::string& topic, std::string& payload, asio::any_io_executor executor, PubAck::Resume resume) {
  const void* key = &asio::query(executor, asio::execution::context);
  {
    std::lock_guard lock(mutex_);
    auto [pending, first] = pending_.try_emplace(key);
    if (first) pending->second.gate = AckGate::of(executor);
    pending->second.batch.push_back(
        PubPublish{std::move(topic), std::move(payload), PubAck(pending->second.gate, executor, std::move(resume))});
    if (!first) return;
  }
  asio::post(executor, [self = shared_from_this(), key, executor] { turn(self, key, executor); });
}

void PubOutbox::flush(const asio::any_io_executor& executor) {
  const void* key = &asio::query(executor, asio::execution::context);
  PubBatch ready;
  {
    std::lock_guard lock(mutex_);
    auto found = pending_.find(key);
    if (found == pending_.end() || found->second.batch.empty()) return;
    ready = std::exchange(found->second.batch, {});
    found->second.seen = 0;
  }
  hand_over(std::move(ready));
}

void PubOutbox::turn(std::shared_ptr<PubOutbox> self, const void* key, asio::any_io_executor executor) {
  PubBatch ready;
  bool gathering = true;
  {
    std::lock_guard lock(self->mutex_);
    auto found = self->pending_.find(key);
    Pending& pending = found->second;
    const bool grew = pending.batch.size() != pending.seen;
    pending.seen = pending.batch.size();
    pending.quiet_turns = grew ? 0 : pending.quiet_turns + 1;
    if (pending.batch.size() >= kBatch || pending.quiet_turns > kQuietTurns) {
      ready = std::move(pending.batch);
      self->pending_.erase(found);
      gathering = false;
    }
  }
  if (gathering) {
    asio::post(executor, [self = std::move(self), key, executor] { turn(self, key, executor); });
    return;
  }
  // Empty when a flush took the batch and nothing came after it.
  if (!ready.empty()) self->hand_over(std::move(ready));
}

void PubOutbox::hand_over(PubBatch batch) {
  auto worker = worker_->ensure_started();
  if (worker) {
    auto sent = worker->send(std::move(batch));
    if (sent) return;
    batch = std::get<PubBatch>(std::move(sent.error().value));
  }
  AckGroups answers;
  for (auto& publish : batch) {
    answers.add(publish.ack, std::unexpected(worker ? RpcStatus::internal("pub worker channel closed") : worker.error()));
  }
  answers.post_all();
}

MessageGatewayService::MessageGatewayService(MessageEndpoints endpoints)
    : pub_(std::make_shared<PubWorker>(std::move(endpoints.xsub))),
      outbox_(std::make_shared<PubOutbox>(pub_)),
      demux_(std::move(endpoints.xpub), std::move(endpoints.context)) {}

std::optional<RpcStatus> MessageGatewayService::refuse_publish(const std::string& topic) {
  if (topic.empty()) return RpcStatus::invalid_argument("topic is required");
  if (auto started = pub_->ensure_started(); !started) return std::move(started.error());
  return std::nullopt;
}

std::optional<RpcStatus> MessageGatewayService::queue_publish(std::string& topic, std::string& payload,
                                                             asio::any_io_executor executor, PubAck::Resume done) {
  if (auto refusal = refuse_publish(topic)) return refusal;
  outbox_->add(topic, payload, std::move(executor), std::move(done));
  return std::nullopt;
}

asio::awaitable<RpcResult<>> MessageGatewayService::publish_message(std::string& topic, std::string& payload) {
  if (auto refusal = refuse_publish(topic)) co_return std::unexpected(std::move(*refusal));
  auto executor = co_await asio::this_coro::executor;
  auto waker = co_await common::Waker::for_this_coroutine();
  // The answer holds the stream only weakly: dropped on the publish thread
  // once the stream's context has gone, it destroys nothing of the stream.
  auto answer = std::make_shared<std::optional<RpcResult<>>>();
  outbox_->add(topic, payload, executor,
               [slot = std::weak_ptr(answer), woken = std::weak_ptr(waker)](RpcResult<> result) {
                 auto held = slot.lock();
                 auto to_wake = woken.lock();
                 if (!held || !to_wake) return;
                 *held = std::move(result);
                 to_wake->wake();
               });
  while (!*answer) co_await waker->wait();
  co_return std::move(**answer);
}

}  // namespace korvane::ws_gateway
