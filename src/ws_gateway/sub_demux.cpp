#include "ws_gateway/sub_demux.hpp"

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

#include <cerrno>
#include <cstring>

#include <zmq.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "message_bus/subscriber.hpp"
#include "ws_gateway/detached_thread.hpp"

namespace korvane::ws_gateway {

// An eventfd counts the commands sent; the thread polls it beside its socket
// and reads it empty before it takes them.
class DemuxLink {
 public:
  DemuxLink(common::Sender<SubDemux::Control> tx, int fd) : tx_(std::move(tx)), fd_(fd) {}
  ~DemuxLink() { ::close(fd_); }
  DemuxLink(const DemuxLink&) = delete;
  DemuxLink& operator=(const DemuxLink&) = delete;

  // False once the thread has ended.
  bool send(SubDemux::Control command) {
    if (!tx_.send(std::move(command))) return false;
    const std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
    return true;
  }

  int fd() const { return fd_; }

 private:
  common::Sender<SubDemux::Control> tx_;
  int fd_;
};

namespace {

constexpr std::string_view kTarget = "korvane::ws_gateway::sub_demux";
constexpr std::int32_t kHwm = 8;
// In-process there are no kernel socket buffers behind the marks, which
// over TCP hold thousands of messages while the thread is not scheduled; the
// receive mark gives it that room back, at ZeroMQ's own default.
constexpr std::int32_t kInprocRcvHwm = 1000;
constexpr std::size_t kDefaultDepth = 64;
constexpr std::size_t kMaxDepth = 1048576;

using Control = SubDemux::Control;

class DemuxLoop {
 public:
  DemuxLoop(std::shared_ptr<DemuxState> state, common::Receiver<Control> control, std::shared_ptr<DemuxLink> link,
            message_bus::Subscriber socket)
      : state_(std::move(state)), control_(std::move(control)), link_(std::move(link)), socket_(std::move(socket)) {}

  void run() {
    while (take_commands()) {
      auto message = socket_.receive(std::chrono::nanoseconds(0));
      if (message) {
        skipping_ = false;
        deliver(std::move(*message));
      } else if (message.error().kind() == errors::BusErrorKind::Timeout) {
        skipping_ = false;
        if (auto waited = wait(); !waited) {
          fail_all(waited.error());
          return;
        }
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
  // Until a message or a command is there.
  std::expected<void, errors::BusError> wait() {
    zmq_pollitem_t items[2] = {{socket_.socket().handle(), 0, ZMQ_POLLIN, 0}, {nullptr, link_->fd(), ZMQ_POLLIN, 0}};
    for (;;) {
      if (zmq_poll(items, 2, -1) >= 0) break;
      if (zmq_errno() != EINTR) return std::unexpected(errors::BusError::zmq(zmq_errno()));
    }
    if (items[1].revents & ZMQ_POLLIN) {
      std::uint64_t count = 0;
      (void)!::read(link_->fd(), &count, sizeof count);
    }
    return {};
  }

  // False when the thread is to end.
  bool take_commands() {
    for (;;) {
      auto command = control_.try_recv();
      if (!command) return command.error() == common::RecvError::Empty;
      if (std::holds_alternative<SubDemux::Shutdown>(*command)) return false;
      if (auto* remove = std::get_if<SubDemux::Remove>(&*command)) {
        std::lock_guard lock(state_->mutex);
        leave(remove->prefix, remove->id);
        continue;
      }
      add(std::get<SubDemux::Add>(*command));
    }
  }

  void add(SubDemux::Add& add) {
    bool first = false;
    {
      std::lock_guard lock(state_->mutex);
      auto [entry, added] = state_->by_prefix.try_emplace(add.prefix);
      if (added) ++state_->lengths[add.prefix.size()];
      first = entry->second.empty();
      entry->second.push_back(std::move(add.watcher));
    }
    if (!first) return;
    if (auto done = socket_.subscribe(add.prefix); !done) {
      KORVANE_WARN(kTarget, "sub demux subscribe {} failed: {}", common::debug_quote(add.prefix),
                   done.error().to_string());
    }
  }

  // Takes the watcher out of the table, and the prefix with its last
  // watcher. The caller holds the state's lock.
  void leave(std::string_view prefix, std::uint64_t id) {
    auto entry = state_->by_prefix.find(prefix);
    if (entry == state_->by_prefix.end()) return;
    std::erase_if(entry->second, [id](const Watcher& w) { return w.id == id; });
    if (!entry->second.empty()) return;
    if (auto done = socket_.unsubscribe(prefix); !done) {
      KORVANE_WARN(kTarget, "sub demux unsubscribe {} failed: {}", common::debug_quote(prefix),
                   done.error().to_string());
    }
    auto length = state_->lengths.find(prefix.size());
    if (--length->second == 0) state_->lengths.erase(length);
    state_->by_prefix.erase(entry);
  }

  void deliver(message_bus::Message message) {
    auto payload = std::make_shared<const std::string>(std::move(message.payload));
    const std::string_view topic = message.topic;
    std::lock_guard lock(state_->mutex);
    for (const auto& [length, count] : state_->lengths) {
      if (length > topic.size()) break;
      auto entry = state_->by_prefix.find(topic.substr(0, length));
      if (entry == state_->by_prefix.end()) continue;
      for (auto& watcher : entry->second) {
        auto sent = watcher.tx.try_send(BusMsg{message.topic, payload});
        if (!sent && sent.error().reason == common::SendFailure::Disconnected) {
          closed_.emplace_back(length, watcher.id);
        }
      }
    }
    // A watcher whose stream went before its Subscription told the thread:
    // its queue is closed.
    for (const auto& [length, id] : closed_) leave(topic.substr(0, length), id);
    closed_.clear();
  }

  void fail_all(const errors::BusError& error) {
    KORVANE_ERROR(kTarget, "sub demux receive error: {}", error.to_string());
    std::lock_guard lock(state_->mutex);
    for (auto& [prefix, watchers] : state_->by_prefix) {
      for (auto& watcher : watchers) (void)watcher.tx.try_send(RpcStatus::internal(error.to_string()));
    }
    state_->by_prefix.clear();
    state_->lengths.clear();
  }

  std::shared_ptr<DemuxState> state_;
  common::Receiver<Control> control_;
  std::shared_ptr<DemuxLink> link_;
  message_bus::Subscriber socket_;
  std::vector<std::pair<std::size_t, std::uint64_t>> closed_;  // prefix length, watcher id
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
                common::Receiver<Control> control, std::shared_ptr<DemuxLink> link) {
  const std::int32_t rcv_hwm = context ? kInprocRcvHwm : kHwm;
  if (!context) context = std::make_shared<zmq::context_t>();
  auto socket = message_bus::Subscriber::with_context_hwm(context, endpoint, kHwm, rcv_hwm);
  context.reset();
  if (!socket) {
    KORVANE_ERROR(kTarget, "sub demux failed to connect: {}", socket.error().to_string());
    serve_failed(control, socket.error());
    return;
  }
  DemuxLoop(std::move(state), std::move(control), std::move(link), std::move(*socket)).run();
}

}  // namespace

std::size_t subscribe_queue_capacity(std::int32_t qos_depth) {
  if (qos_depth < 1) return kDefaultDepth;
  return std::min<std::size_t>(static_cast<std::size_t>(qos_depth), kMaxDepth);
}

Subscription::Subscription(SubReceiver items, std::shared_ptr<DemuxLink> link, std::string prefix, std::uint64_t id)
    : items_(std::move(items)), link_(std::move(link)), prefix_(std::move(prefix)), id_(id) {}

Subscription::~Subscription() {
  if (link_) (void)link_->send(SubDemux::Remove{std::move(prefix_), id_});
}

SubDemux::SubDemux(std::string xpub_endpoint, std::shared_ptr<zmq::context_t> context)
    : inner_(std::make_shared<Inner>()) {
  inner_->endpoint = std::move(xpub_endpoint);
  inner_->context = std::move(context);
}

SubDemux::Inner::~Inner() {
  std::lock_guard lock(control_mutex);
  if (link) (void)link->send(Shutdown{});
}

RpcResult<Subscription> SubDemux::open_subscribe(std::string prefix, std::int32_t qos_depth) {
  std::shared_ptr<DemuxLink> link;
  {
    std::lock_guard lock(inner_->control_mutex);
    if (!inner_->link) {
      const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) {
        return std::unexpected(RpcStatus::internal(fmt::format("spawn sub demux: {}", std::strerror(errno))));
      }
      auto [tx, rx] = common::make_unbounded_channel<Control>();
      auto made = std::make_shared<DemuxLink>(std::move(tx), fd);
      std::string failure = spawn_detached(
          "ws-zmq-sub-demux", [endpoint = inner_->endpoint, context = inner_->context, state = inner_->state,
                               rx = std::move(rx), made]() mutable {
            demux_loop(std::move(endpoint), std::move(context), std::move(state), std::move(rx), std::move(made));
          });
      if (!failure.empty()) return std::unexpected(RpcStatus::internal(fmt::format("spawn sub demux: {}", failure)));
      inner_->link = std::move(made);
    }
    link = inner_->link;
  }
  auto [tx, rx] = common::make_async_channel<SubItem>(subscribe_queue_capacity(qos_depth));
  const std::uint64_t id = inner_->next_id.fetch_add(1);
  if (!link->send(Add{prefix, Watcher{id, std::move(tx)}})) {
    return std::unexpected(RpcStatus::internal("sub demux control channel closed"));
  }
  return Subscription(std::move(rx), std::move(link), std::move(prefix), id);
}

}  // namespace korvane::ws_gateway
