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
#include "zmq_helpers/context.hpp"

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

constexpr std::string_view kLogSubDemux = "korvane::ws_gateway::sub_demux";
constexpr std::int32_t kDemuxHwm = 8;
// The receive mark of the gateway's one subscriber, on every transport
// (ZeroMQ's own default). It carries every stream's traffic, and each time
// it has read half its mark its I/O thread must be scheduled again before
// more comes in: at 8 a loaded machine keeps the broker's room for the
// gateway full and the broker drops a steady stream. A stream that does not
// read holds nothing here: its own queue overflows, not this socket.
constexpr std::int32_t kRcvHwm = 1000;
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
      switch (receive()) {
        case Received::Message:
          skipping_ = false;
          deliver();
          break;
        case Received::Nothing:
          skipping_ = false;
          if (auto waited = wait(); !waited) {
            fail_all(waited.error());
            return;
          }
          break;
        case Received::Malformed:
          // A malformed message from one publisher; the others go on.
          if (!skipping_) {
            const auto error =
                errors::BusError::protocol(fmt::format("expected multipart [topic][payload], got {} frames", frames_));
            KORVANE_WARN(kLogSubDemux, "sub demux skipped a bus message: {}", error.to_string());
          }
          skipping_ = true;
          break;
        case Received::Failed:
          fail_all(errors::BusError::zmq(zmq_errno()));
          return;
      }
    }
  }

 private:
  enum class Received { Message, Nothing, Malformed, Failed };

  // One whole message, without waiting: its topic and payload stay in
  // `topic_` and `payload_`, and frames after them are read and dropped.
  // Asking the socket directly, rather than polling it first, costs a
  // message no system call; a poll is made only once it has none.
  Received receive() {
    std::size_t count = 0;
    for (;;) {
      zmq::message_t& into = count == 0 ? topic_ : count == 1 ? payload_ : spill_;
      if (zmq_msg_recv(into.handle(), socket_.socket().handle(), ZMQ_DONTWAIT) < 0) {
        if (zmq_errno() == EINTR) continue;
        return count == 0 && zmq_errno() == EAGAIN ? Received::Nothing : Received::Failed;
      }
      ++count;
      if (!into.more()) break;
    }
    frames_ = count;
    return count >= 2 ? Received::Message : Received::Malformed;
  }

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
      KORVANE_WARN(kLogSubDemux, "sub demux subscribe {} failed: {}", common::debug_quote(add.prefix),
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
      KORVANE_WARN(kLogSubDemux, "sub demux unsubscribe {} failed: {}", common::debug_quote(prefix),
                   done.error().to_string());
    }
    auto length = state_->lengths.find(prefix.size());
    if (--length->second == 0) state_->lengths.erase(length);
    state_->by_prefix.erase(entry);
  }

  void deliver() {
    const auto payload = SharedBytes::copy_of({static_cast<const char*>(payload_.data()), payload_.size()});
    const std::shared_ptr<const std::string>& shared_topic = topic_text();
    const std::string_view topic = *shared_topic;
    const std::size_t bytes = queued_bytes(topic.size(), payload.size());
    // Released at once: kept until the next message, they would hold its
    // buffers for as long as the bus stays quiet.
    payload_.rebuild();
    topic_.rebuild();
    std::lock_guard lock(state_->mutex);
    for (const auto& [length, count] : state_->lengths) {
      if (length > topic.size()) break;
      auto entry = state_->by_prefix.find(topic.substr(0, length));
      if (entry == state_->by_prefix.end()) continue;
      for (auto& watcher : entry->second) {
        // Full in bytes: lost for this watcher, as when full in items.
        if (!watcher.bytes->reserve(bytes)) continue;
        auto sent = watcher.tx.try_send(BusMsg{shared_topic, payload});
        if (sent) continue;
        watcher.bytes->release(bytes);
        if (sent.error().reason == common::SendFailure::Disconnected) closed_.emplace_back(length, watcher.id);
      }
    }
    // A watcher whose stream went before its Subscription told the thread:
    // its queue is closed.
    for (const auto& [length, id] : closed_) leave(topic.substr(0, length), id);
    closed_.clear();
  }

  // A publisher mostly sends one topic over and over: its decoded form is
  // kept, and shared by the items, while the topic frame stays the same.
  const std::shared_ptr<const std::string>& topic_text() {
    const std::string_view frame(static_cast<const char*>(topic_.data()), topic_.size());
    if (!topic_decoded_ || frame != last_topic_) {
      last_topic_.assign(frame);
      topic_decoded_ = std::make_shared<const std::string>(common::utf8_lossy(frame));
    }
    return topic_decoded_;
  }

  void fail_all(const errors::BusError& error) {
    KORVANE_ERROR(kLogSubDemux, "sub demux receive error: {}", error.to_string());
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
  // The frames of the message being delivered, reused for every message.
  zmq::message_t topic_;
  zmq::message_t payload_;
  zmq::message_t spill_;
  std::size_t frames_ = 0;
  // The last topic frame as received, and decoded.
  std::string last_topic_;
  std::shared_ptr<const std::string> topic_decoded_;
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
  if (!context) context = zmq_helpers::make_context();
  auto socket = message_bus::Subscriber::with_context_hwm(context, endpoint, kDemuxHwm, kRcvHwm);
  context.reset();
  if (!socket) {
    KORVANE_ERROR(kLogSubDemux, "sub demux failed to connect: {}", socket.error().to_string());
    // The failed thread ends with the last sending end, so it must not keep
    // one of its own.
    link.reset();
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

SharedBytes SharedBytes::copy_of(std::string_view bytes) {
  SharedBytes out;
  auto data = std::make_shared_for_overwrite<char[]>(bytes.size());
  std::memcpy(data.get(), bytes.data(), bytes.size());
  out.data_ = std::move(data);
  out.size_ = bytes.size();
  return out;
}

bool QueuedBytes::reserve(std::size_t bytes) {
  const std::size_t held = held_.fetch_add(bytes, std::memory_order_relaxed);
  if (held == 0 || held + bytes <= limit_) return true;
  release(bytes);
  return false;
}

Subscription::Subscription(SubReceiver items, std::shared_ptr<QueuedBytes> bytes, std::shared_ptr<DemuxLink> link,
                           std::string prefix, std::uint64_t id)
    : items_(std::move(items)),
      bytes_(std::move(bytes)),
      link_(std::move(link)),
      prefix_(std::move(prefix)),
      id_(id) {}

common::RecvResult<SubItem> Subscription::try_recv() {
  auto item = items_.try_recv();
  if (item) {
    if (const auto* message = std::get_if<BusMsg>(&*item)) {
      bytes_->release(queued_bytes(message->topic->size(), message->payload.size()));
    }
  }
  return item;
}

Subscription::~Subscription() {
  if (link_) (void)link_->send(SubDemux::Remove{std::move(prefix_), id_});
}

SubDemux::SubDemux(std::string xpub_endpoint, std::shared_ptr<zmq::context_t> context, std::size_t queue_bytes)
    : inner_(std::make_shared<Inner>()) {
  inner_->endpoint = std::move(xpub_endpoint);
  inner_->context = std::move(context);
  inner_->queue_bytes = queue_bytes;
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
  auto bytes = std::make_shared<QueuedBytes>(inner_->queue_bytes);
  const std::uint64_t id = inner_->next_id.fetch_add(1);
  if (!link->send(Add{prefix, Watcher{id, std::move(tx), bytes}})) {
    return std::unexpected(RpcStatus::internal("sub demux control channel closed"));
  }
  return Subscription(std::move(rx), std::move(bytes), std::move(link), std::move(prefix), id);
}

}  // namespace korvane::ws_gateway
