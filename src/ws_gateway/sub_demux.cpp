#include "ws_gateway/sub_demux.hpp"

#include <fmt/format.h>

#include <zmq.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "message_bus/subscriber.hpp"
#include "ws_gateway/detached_thread.hpp"

namespace korvane::ws_gateway {
namespace {

constexpr std::string_view kTarget = "korvane::ws_gateway::sub_demux";
constexpr std::chrono::milliseconds kReceiveSlice{200};
constexpr std::int32_t kHwm = 8;
// In-process there are no kernel socket buffers behind the marks, which
// over TCP hold thousands of messages while the thread is not scheduled; the
// receive mark gives it that room back, at ZeroMQ's own default.
constexpr std::int32_t kInprocRcvHwm = 1000;
constexpr std::size_t kDefaultDepth = 64;
constexpr std::size_t kMaxDepth = 1048576;

using Control = SubDemux::Control;

bool prefix_matches(std::string_view prefix, std::string_view topic) { return topic.starts_with(prefix); }

void unsubscribe(message_bus::Subscriber& socket, const std::string& prefix) {
  if (auto done = socket.unsubscribe(prefix); !done) {
    KORVANE_WARN(kTarget, "sub demux unsubscribe {} failed: {}", common::debug_quote(prefix), done.error().to_string());
  }
}

// Removes the watchers for which `gone` holds and unsubscribes every prefix
// left without one. The caller holds the state's lock.
template <class Gone>
void remove_where(DemuxState& state, message_bus::Subscriber& socket, Gone gone) {
  for (auto it = state.by_prefix.begin(); it != state.by_prefix.end();) {
    std::erase_if(it->second, [&](const Watcher& w) { return gone(it->first, w); });
    if (!it->second.empty()) {
      ++it;
      continue;
    }
    unsubscribe(socket, it->first);
    it = state.by_prefix.erase(it);
  }
}

class DemuxLoop {
 public:
  DemuxLoop(std::shared_ptr<DemuxState> state, common::Receiver<Control> control, message_bus::Subscriber socket)
      : state_(std::move(state)), control_(std::move(control)), socket_(std::move(socket)) {}

  void run() {
    while (take_commands()) {
      auto message = socket_.receive(kReceiveSlice);
      if (message) {
        skipping_ = false;
        deliver(std::move(*message));
      } else if (message.error().kind() == errors::BusErrorKind::Timeout) {
        skipping_ = false;
        sweep_closed();
      } else if (message.error().kind() == errors::BusErrorKind::Protocol) {
        // A malformed message from one publisher; the others go on.
        if (!skipping_) KORVANE_WARN(kTarget, "sub demux skipped a bus message: {}", message.error().to_string());
        skipping_ = true;
      } else {
        fail_all(message.error());
        return;
      }
    }
  }

 private:
  // False when the thread is to end.
  bool take_commands() {
    for (;;) {
      auto command = control_.try_recv();
      if (!command) return command.error() == common::RecvError::Empty;
      if (std::holds_alternative<SubDemux::Shutdown>(*command)) return false;
      auto& add = std::get<SubDemux::Add>(*command);
      bool first = false;
      {
        std::lock_guard lock(state_->mutex);
        auto& watchers = state_->by_prefix[add.prefix];
        first = watchers.empty();
        watchers.push_back(std::move(add.watcher));
      }
      if (first) {
        if (auto done = socket_.subscribe(add.prefix); !done) {
          KORVANE_WARN(kTarget, "sub demux subscribe {} failed: {}", common::debug_quote(add.prefix),
                       done.error().to_string());
        }
      }
    }
  }

  void deliver(message_bus::Message message) {
    auto payload = std::make_shared<const std::string>(std::move(message.payload));
    std::vector<std::pair<std::string, std::uint64_t>> closed;
    {
      std::lock_guard lock(state_->mutex);
      for (auto& [prefix, watchers] : state_->by_prefix) {
        if (!prefix_matches(prefix, message.topic)) continue;
        for (auto& watcher : watchers) {
          auto sent = watcher.tx.try_send(BusMsg{message.topic, payload});
          if (!sent && sent.error().reason == common::SendFailure::Disconnected) closed.emplace_back(prefix, watcher.id);
        }
      }
    }
    if (closed.empty()) return;
    std::lock_guard lock(state_->mutex);
    remove_where(*state_, socket_, [&closed](const std::string& prefix, const Watcher& w) {
      for (const auto& [p, id] : closed) {
        if (id == w.id && p == prefix) return true;
      }
      return false;
    });
  }

  void sweep_closed() {
    std::lock_guard lock(state_->mutex);
    remove_where(*state_, socket_, [](const std::string&, const Watcher& w) { return w.tx.closed(); });
  }

  void fail_all(const errors::BusError& error) {
    KORVANE_ERROR(kTarget, "sub demux receive error: {}", error.to_string());
    std::lock_guard lock(state_->mutex);
    for (auto& [prefix, watchers] : state_->by_prefix) {
      for (auto& watcher : watchers) (void)watcher.tx.try_send(RpcStatus::internal(error.to_string()));
    }
    state_->by_prefix.clear();
  }

  std::shared_ptr<DemuxState> state_;
  common::Receiver<Control> control_;
  message_bus::Subscriber socket_;
  bool skipping_ = false;
};

// The thread could not connect: every stream gets the reason, until the
// control channel closes.
void serve_failed(common::Receiver<Control>& control, const errors::BusError& error) {
  for (;;) {
    auto command = control.recv();
    if (!command) return;
    if (auto* add = std::get_if<SubDemux::Add>(&*command)) {
      (void)add->watcher.tx.try_send(RpcStatus::unavailable(error.to_string()));
    }
  }
}

void demux_loop(std::string endpoint, std::shared_ptr<zmq::context_t> context, std::shared_ptr<DemuxState> state,
                common::Receiver<Control> control) {
  const std::int32_t rcv_hwm = context ? kInprocRcvHwm : kHwm;
  if (!context) context = std::make_shared<zmq::context_t>();
  auto socket = message_bus::Subscriber::with_context_hwm(context, endpoint, kHwm, rcv_hwm);
  context.reset();
  if (!socket) {
    KORVANE_ERROR(kTarget, "sub demux failed to connect: {}", socket.error().to_string());
    serve_failed(control, socket.error());
    return;
  }
  DemuxLoop(std::move(state), std::move(control), std::move(*socket)).run();
}

}  // namespace

std::size_t subscribe_queue_capacity(std::int32_t qos_depth) {
  if (qos_depth < 1) return kDefaultDepth;
  return std::min<std::size_t>(static_cast<std::size_t>(qos_depth), kMaxDepth);
}

SubDemux::SubDemux(std::string xpub_endpoint, std::shared_ptr<zmq::context_t> context)
    : inner_(std::make_shared<Inner>()) {
  inner_->endpoint = std::move(xpub_endpoint);
  inner_->context = std::move(context);
}

SubDemux::Inner::~Inner() {
  std::lock_guard lock(control_mutex);
  if (control) (void)control->send(Shutdown{});
}

RpcResult<SubReceiver> SubDemux::open_subscribe(std::string prefix, std::int32_t qos_depth) {
  common::Sender<Control> control;
  {
    std::lock_guard lock(inner_->control_mutex);
    if (!inner_->control) {
      auto [tx, rx] = common::make_unbounded_channel<Control>();
      std::string failure = spawn_detached(
          "ws-zmq-sub-demux", [endpoint = inner_->endpoint, context = inner_->context, state = inner_->state,
                               rx = std::move(rx)]() mutable {
            demux_loop(std::move(endpoint), std::move(context), std::move(state), std::move(rx));
          });
      if (!failure.empty()) return std::unexpected(RpcStatus::internal(fmt::format("spawn sub demux: {}", failure)));
      inner_->control = std::move(tx);
    }
    control = *inner_->control;
  }
  auto [tx, rx] = common::make_async_channel<SubItem>(subscribe_queue_capacity(qos_depth));
  const std::uint64_t id = inner_->next_id.fetch_add(1);
  if (!control.send(Add{std::move(prefix), Watcher{id, std::move(tx)}})) {
    return std::unexpected(RpcStatus::internal("sub demux control channel closed"));
  }
  return std::move(rx);
}

}  // namespace korvane::ws_gateway
