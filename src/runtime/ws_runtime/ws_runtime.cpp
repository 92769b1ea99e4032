#include <utility>
// Boost 1.74's Asio needs <utility> before its own headers.
#include "runtime/ws_runtime/ws_runtime.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "common/time.hpp"
#include "runtime/timers.hpp"
#include "runtime/topic_callbacks.hpp"
#include "runtime/ws_runtime/connection.hpp"
#include "runtime/ws_runtime/records.hpp"

namespace korvane::runtime::ws_runtime {
namespace {

namespace asio = boost::asio;
using errors::BusError;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::string_view kLogWsRuntime = "korvane::runtime::ws_runtime";
constexpr auto kFirstBackoff = std::chrono::milliseconds(200);
constexpr auto kMaxBackoff = std::chrono::milliseconds(5000);
constexpr std::int64_t kSpinSliceMs = 250;

// A topic's subscription task holds its topic's token; the topic's last
// destroy_subscription (or a later resubscribe) replaces it, so a task
// learns by identity, not by name, that it is no longer wanted.
struct TopicToken {};

// A key of the subscription table matches a message's topic when it is a
// byte prefix of it; the empty key matches only the empty topic.
bool key_matches(std::string_view key, std::string_view topic) {
  return key.empty() ? topic.empty() : topic.starts_with(key);
}

// Overlapping topics (/a and /a/b) have a stream each, and the gateway sends
// a message under /a/b on both. Which copy runs a callable is settled in
// `runs_on`: per callable, the stream that runs it for the messages under a
// topic. It is taken by the first of the callable's own streams to deliver
// such a message, and given up only when that stream has ended (its end
// notice, queued behind its last message, was seen) or the callable is gone;
// of several, the one of the longest topic runs it. So a callable runs once
// per message and misses none while one of its streams is open: a stream
// that is still opening, or was opened later, leaves it to the one already
// delivering, which keeps it even when the callable's subscription to that
// topic goes, for as long as the stream lasts.
struct Carrier {
  std::string topic;
  std::uint32_t stream = 0;
};

struct WsState {
  TopicCallbackMap subscriptions;
  std::unordered_map<std::string, std::shared_ptr<TopicToken>> subscribed_topics;
  std::unordered_map<std::string, std::int32_t> topic_depths;
  std::unordered_map<std::string, std::uint32_t> topic_streams;
  std::vector<Timer> timers;
  std::uint64_t next_timer_id = 1;
  std::uint64_t next_subscription_id = 1;
  // Streams that have delivered a message and have not ended.
  std::unordered_set<std::uint32_t> delivering;
  // Streams of topics no longer subscribed, until they end: they take no
  // callable, but go on running those they have.
  std::unordered_set<std::uint32_t> cancelled;
  std::unordered_map<const void*, std::vector<Carrier>> runs_on;

  // The stream whose copy of a message under `topic` runs `callable`, taking
  // `stream` (the copy's own, of topic `stream_topic`) when none has it yet
  // and the callable is subscribed there.
  std::optional<std::uint32_t> carrier_of(const void* callable, const std::string& topic, std::uint32_t stream,
                                          const std::string& stream_topic) {
    auto& carriers = runs_on[callable];
    const Carrier* best = nullptr;
    for (const auto& c : carriers) {
      if (key_matches(c.topic, topic) && delivering.contains(c.stream) && (!best || c.topic.size() > best->topic.size())) {
        best = &c;
      }
    }
    if (best) return best->stream;
    if (cancelled.contains(stream) || !key_matches(stream_topic, topic)) return std::nullopt;
    const auto own = subscriptions.find(stream_topic);
    if (own == subscriptions.end() ||
        std::none_of(own->second.begin(), own->second.end(),
                     [&](const SubscriptionCallback& c) { return c.callback.get() == callable; })) {
      return std::nullopt;
    }
    const auto same = std::find_if(carriers.begin(), carriers.end(), [&](const Carrier& c) { return c.topic == stream_topic; });
    if (same != carriers.end()) {
      same->stream = stream;
    } else {
      carriers.push_back(Carrier{stream_topic, stream});
    }
    return stream;
  }

  void stream_ended(std::uint32_t stream) {
    delivering.erase(stream);
    cancelled.erase(stream);
    for (auto it = runs_on.begin(); it != runs_on.end();) {
      std::erase_if(it->second, [&](const Carrier& c) { return c.stream == stream; });
      it = it->second.empty() ? runs_on.erase(it) : std::next(it);
    }
  }

  bool holds(const void* callable) const {
    return std::any_of(subscriptions.begin(), subscriptions.end(), [&](const auto& entry) {
      return std::any_of(entry.second.begin(), entry.second.end(),
                         [&](const SubscriptionCallback& c) { return c.callback.get() == callable; });
    });
  }
};

struct SharedState {
  std::mutex mutex;
  WsState state;
};

// Waits on a slot from a task of the runtime without holding a worker.
template <class T>
asio::awaitable<std::optional<T>> async_take(SlotReceiver<T>& slot, const Strand& strand) {
  auto timer = std::make_shared<asio::steady_timer>(strand, Clock::time_point::max());
  for (;;) {
    std::optional<T> out;
    if (slot.ready(out)) co_return out;
    std::weak_ptr<asio::steady_timer> weak = timer;
    const bool installed = slot.on_ready([strand, weak] {
      asio::post(strand, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
    if (!installed) continue;
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> sleep_for(const Strand& strand, std::chrono::milliseconds pause) {
  asio::steady_timer timer(strand, common::saturating_add(Clock::now(), pause));
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

std::string normalise_ws_url(std::string_view given) {
  while (!given.empty() && given.back() == '/') given.remove_suffix(1);
  if (given.size() < 5) return fmt::format("ws://{}/ws", given);
  if (given.starts_with("ws://") || given.starts_with("wss://")) {
    return given.ends_with("/ws") ? std::string(given) : fmt::format("{}/ws", given);
  }
  if (given.starts_with("https://")) return fmt::format("wss://{}/ws", given.substr(8));
  if (given.starts_with("http://")) return fmt::format("ws://{}/ws", given.substr(7));
  return fmt::format("ws://{}/ws", given);
}

struct WsRuntime::Impl {
  std::string url;
  // Where the connection task's openings and closings reach the session,
  // and so the connection-event callbacks. Declared before the io contexts:
  // it is released after them, when the connection task, which holds it
  // too, is gone and every stream a callback may be waiting on has ended.
  std::shared_ptr<SerialRunner> session_events = std::make_shared<SerialRunner>("korvane-ws-conn");
  asio::io_context io;
  // The connection task's own: on a pool its reads, writes and wake-ups
  // would each hand the task to whichever thread is free, a thread wake-up
  // per step; on one thread they run where the socket's events arrive.
  asio::io_context connection_io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> connection_work;
  std::vector<std::thread> threads;

  void stop_threads();
  std::shared_ptr<WsConnection> conn;
  std::shared_ptr<RunFlag> spinning = std::make_shared<RunFlag>();
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  common::Sender<TopicEvent> topic_tx;
  common::Receiver<TopicEvent> topic_rx;
  std::shared_ptr<SharedState> state = std::make_shared<SharedState>();
  // Held while callbacks run, so that those of one runtime run one at a
  // time whichever thread polls; recursive for a callback that polls.
  std::recursive_mutex dispatch;

  void spawn_subscription(std::string topic, std::shared_ptr<TopicToken> token);
  // False for a stream's end notice, which runs nothing.
  bool dispatch_topic(TopicEvent& event);
  void run_jobs(std::vector<std::pair<CallbackGroup, Job>>& jobs);
};

namespace {

struct SubscriptionTask {
  std::string topic;
  std::shared_ptr<TopicToken> token;
  std::shared_ptr<SharedState> state;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<WsConnection> conn;
  common::Sender<TopicEvent> events;
  Strand strand;

  bool wanted() {
    std::lock_guard lock(state->mutex);
    const auto found = state->state.subscribed_topics.find(topic);
    return found != state->state.subscribed_topics.end() && found->second == token;
  }

  // The stream id is recorded and the Start queued under the state lock, so
  // that a destroy_subscription either finds this stream and cancels it
  // after its Start, or has already ended the task's wish to open it.
  std::optional<std::pair<SlotReceiver<StartResult>, SlotReceiver<std::monostate>>> open() {
    std::lock_guard lock(state->mutex);
    auto& s = state->state;
    const auto found = s.subscribed_topics.find(topic);
    if (found == s.subscribed_topics.end() || found->second != token) return std::nullopt;
    const std::uint32_t id = conn->take_stream_id();
    s.topic_streams[topic] = id;
    const auto depth = s.topic_depths.find(topic);
    auto [start_tx, start_rx] = make_slot<StartResult>();
    auto [done_tx, done_rx] = make_slot<std::monostate>();
    ConnCmd cmd{ConnCmd::Start{id, ws_rpc::Subscribe{topic, depth == s.topic_depths.end() ? 0 : depth->second},
                               std::string(), StreamKind{StreamKind::Topic{topic, events, std::move(done_tx), TopicStreamEnd(events, topic, id)}},
                               std::move(start_tx)}};
    if (!conn->cmd_tx->push(std::move(cmd))) return std::nullopt;
    return std::pair{std::move(start_rx), std::move(done_rx)};
  }

  asio::awaitable<void> run() {
    auto backoff = kFirstBackoff;
    for (;;) {
      if (!alive->load(std::memory_order_acquire)) co_return;
      auto opened = open();
      if (!opened) co_return;
      auto started = co_await async_take(opened->first, strand);
      if (!started) co_return;
      if (!*started) {
        KORVANE_WARN(kLogWsRuntime, "ws subscribe '{}' start failed: {}", topic, started->error().to_string());
      } else {
        backoff = kFirstBackoff;
        (void)co_await async_take(opened->second, strand);
      }
      if (!alive->load(std::memory_order_acquire) || !wanted()) co_return;
      co_await sleep_for(strand, backoff);
      backoff = std::min(backoff * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackoff));
    }
  }
};

}  // namespace

void WsRuntime::Impl::spawn_subscription(std::string topic, std::shared_ptr<TopicToken> token) {
  auto strand = asio::make_strand(io);
  auto task = std::make_shared<SubscriptionTask>(
      SubscriptionTask{std::move(topic), std::move(token), state, alive, conn, topic_tx, strand});
  asio::co_spawn(strand, [task]() -> asio::awaitable<void> { co_await task->run(); }, asio::detached);
}

void WsRuntime::Impl::run_jobs(std::vector<std::pair<CallbackGroup, Job>>& jobs) {
  if (jobs.empty()) return;
  std::lock_guard lock(dispatch);
  for (auto& [group, job] : jobs) group.run(std::nullopt, std::move(job));
}

// The callbacks a message runs are those of its exact topic, then those of
// every shorter non-empty topic that is a byte prefix of it, each callable
// once; of the copies of one message on overlapping streams, each callable
// runs on that of its carrier (see WsState).
bool WsRuntime::Impl::dispatch_topic(TopicEvent& event) {
  std::vector<std::pair<CallbackGroup, Job>> jobs;
  {
    std::lock_guard lock(state->mutex);
    auto& s = state->state;
    if (event.ended) {
      s.stream_ended(event.stream_id);
      return false;
    }
    s.delivering.insert(event.stream_id);
    const std::string& topic = event.topic;
    std::vector<const TopicCallbackMap::value_type*> keys;
    if (const auto exact = s.subscriptions.find(topic); exact != s.subscriptions.end()) keys.push_back(&*exact);
    for (const auto& entry : s.subscriptions) {
      if (!entry.first.empty() && entry.first.size() < topic.size() && topic.starts_with(entry.first)) {
        keys.push_back(&entry);
      }
    }
    std::shared_ptr<const std::string> payload;
    std::unordered_set<const void*> seen;
    for (const auto* key : keys) {
      for (const auto& entry : key->second) {
        if (entry.match == TopicMatch::Exact && topic != key->first) continue;
        const void* callable = entry.callback.get();
        if (!seen.insert(callable).second) continue;
        if (s.carrier_of(callable, topic, event.stream_id, event.stream_topic) != event.stream_id) continue;
        if (!payload) payload = std::make_shared<const std::string>(std::move(event.payload));
        jobs.emplace_back(entry.group, [callback = entry.callback, payload] { (*callback)(*payload); });
      }
    }
  }
  run_jobs(jobs);
  return true;
}

WsRuntime::WsRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<WsRuntime>, BusError> WsRuntime::create(std::string_view url,
                                                                     std::optional<SessionHandle> session,
                                                                     WsRuntimeSettings settings) {
  auto impl = std::make_unique<Impl>();
  impl->url = normalise_ws_url(url);
  auto queue = std::make_shared<CmdQueue>();
  impl->conn = std::make_shared<WsConnection>(queue);
  auto [tx, rx] = common::make_unbounded_channel<TopicEvent>();
  impl->topic_tx = std::move(tx);
  impl->topic_rx = std::move(rx);
  impl->work.emplace(impl->io.get_executor());
  impl->connection_work.emplace(impl->connection_io.get_executor());
  const std::size_t count =
      settings.threads != 0 ? settings.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
  try {
    for (std::size_t i = 0; i <= count; ++i) {
      impl->threads.emplace_back([io = i == 0 ? &impl->connection_io : &impl->io] {
        common::set_current_thread_name("korvane-ws");
        io->run();
      });
    }
  } catch (const std::system_error& e) {
    impl->stop_threads();
    return std::unexpected(BusError::protocol(fmt::format("ws client runtime: {}", e.what())));
  }
  spawn_connection_loop(impl->connection_io, impl->url, queue, std::move(session), impl->session_events,
                        ConnectionSettings{settings.ping_period});
  return std::unique_ptr<WsRuntime>(new WsRuntime(std::move(impl)));
}

void WsRuntime::Impl::stop_threads() {
  work.reset();
  connection_work.reset();
  io.stop();
  connection_io.stop();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

WsRuntime::~WsRuntime() {
  shutdown();
  impl_->stop_threads();
}

const std::string& WsRuntime::url() const { return impl_->url; }
WsClientContext WsRuntime::context() const { return WsClientContext(impl_->conn); }
const std::shared_ptr<RunFlag>& WsRuntime::spinning() const { return impl_->spinning; }

std::expected<std::uint64_t, BusError> WsRuntime::subscribe(const std::string& topic, TopicCallback callback,
                                                            CallbackGroup group, std::optional<std::int32_t> depth,
                                                            TopicMatch match) {
  std::lock_guard lock(impl_->state->mutex);
  auto& s = impl_->state->state;
  const std::uint64_t id = s.next_subscription_id++;
  s.subscriptions[topic].push_back(SubscriptionCallback{std::move(callback), std::move(group), id, match});
  if (!s.subscribed_topics.contains(topic)) {
    auto token = std::make_shared<TopicToken>();
    s.subscribed_topics.emplace(topic, token);
    s.topic_depths[topic] = depth && *depth >= 0 ? *depth : 0;
    impl_->spawn_subscription(topic, std::move(token));
  }
  return id;
}

std::expected<void, BusError> WsRuntime::destroy_subscription(std::uint64_t id) {
  // The callback is released after the lock: releasing it may run code.
  std::optional<SubscriptionCallback> removed;
  {
    std::lock_guard lock(impl_->state->mutex);
    auto& s = impl_->state->state;
    auto topic_it = s.subscriptions.end();
    for (auto it = s.subscriptions.begin(); it != s.subscriptions.end() && topic_it == s.subscriptions.end(); ++it) {
      auto& callbacks = it->second;
      const auto found = std::find_if(callbacks.begin(), callbacks.end(),
                                      [&](const SubscriptionCallback& c) { return c.id == id; });
      if (found == callbacks.end()) continue;
      removed.emplace(std::move(*found));
      callbacks.erase(found);
      topic_it = it;
    }
    if (topic_it == s.subscriptions.end()) {
      return std::unexpected(BusError::protocol(fmt::format("unknown subscription id {}", id)));
    }
    if (topic_it->second.empty()) {
      const std::string topic = topic_it->first;
      s.subscriptions.erase(topic_it);
      s.subscribed_topics.erase(topic);
      s.topic_depths.erase(topic);
      if (const auto stream = s.topic_streams.find(topic); stream != s.topic_streams.end()) {
        (void)impl_->conn->cmd_tx->push(ConnCmd{ConnCmd::Cancel{stream->second}});
        // Only a stream seen delivering is sure to send its end notice later.
        if (s.delivering.contains(stream->second)) s.cancelled.insert(stream->second);
        s.topic_streams.erase(stream);
      }
    }
    if (!s.holds(removed->callback.get())) s.runs_on.erase(removed->callback.get());
  }
  return {};
}

std::expected<std::uint64_t, BusError> WsRuntime::create_timer(std::chrono::nanoseconds period,
                                                               TimerCallback callback, CallbackGroup group) {
  std::lock_guard lock(impl_->state->mutex);
  auto& s = impl_->state->state;
  const std::uint64_t id = s.next_timer_id++;
  s.timers.push_back(Timer{period, common::saturating_add(Clock::now(), period), std::move(group), std::move(callback),
                           id, false});
  return id;
}

std::expected<void, BusError> WsRuntime::cancel_timer(std::uint64_t id) {
  std::lock_guard lock(impl_->state->mutex);
  auto& s = impl_->state->state;
  // As on an executor, a cancelled timer goes with its callback, and
  // cancelling it again finds an id this runtime issued.
  if (std::erase_if(s.timers, [&](const Timer& t) { return t.id == id; }) > 0) return {};
  if (id > 0 && id < s.next_timer_id) return {};
  return std::unexpected(BusError::protocol(fmt::format("unknown timer id {}", id)));
}

std::expected<bool, BusError> WsRuntime::poll_once(std::int64_t timeout_ms) {
  bool worked = false;
  {
    std::vector<std::pair<CallbackGroup, Job>> jobs;
    {
      std::lock_guard lock(impl_->state->mutex);
      worked = tick_timers(impl_->state->state.timers, Clock::now(),
                           [&](const CallbackGroup& group, Job job) { jobs.emplace_back(group, std::move(job)); });
    }
    impl_->run_jobs(jobs);
  }
  const auto deadline = common::saturating_add(Clock::now(), std::chrono::milliseconds(std::max<std::int64_t>(0, timeout_ms)));
  for (;;) {
    auto event = impl_->topic_rx.try_recv();
    if (!event && event.error() == common::RecvError::Empty) {
      if (Clock::now() >= deadline) return worked;
      event = impl_->topic_rx.recv_until(deadline);
      if (!event && event.error() == common::RecvError::Timeout) return worked;
    }
    if (!event) return std::unexpected(BusError::protocol("ws subscription channel disconnected"));
    if (impl_->dispatch_topic(*event)) worked = true;
  }
}

std::expected<void, BusError> WsRuntime::spin(const std::function<bool()>& go_on) {
  RunFlag& spinning = *impl_->spinning;
  if (!spinning.begin()) return {};
  while (spinning.is_running()) {
    std::int64_t wait = kSpinSliceMs;
    {
      std::lock_guard lock(impl_->state->mutex);
      if (auto next = ms_until_next_timer(impl_->state->state.timers, Clock::now())) wait = std::min(wait, *next);
    }
    if (auto polled = poll_once(wait); !polled) {
      spinning.take_stop();
      return std::unexpected(polled.error());
    }
    if (go_on && !go_on()) spinning.request_stop();
  }
  spinning.take_stop();
  return {};
}

void WsRuntime::shutdown() {
  impl_->alive->store(false, std::memory_order_release);
  impl_->conn->deliverer->stop_callbacks();
  impl_->spinning->request_stop();
  (void)impl_->conn->cmd_tx->push(ConnCmd{ConnCmd::Shutdown{}});
}

}  // namespace korvane::runtime::ws_runtime
