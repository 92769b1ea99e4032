#include "broker/message_bus/federation.hpp"

#include <fmt/format.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "broker/hop_path.hpp"
#include "broker/message_bus/federation_frames.hpp"
#include "broker/message_bus/federation_subscriptions.hpp"
#include "broker/message_bus/sockets.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "common/uuid.hpp"
#include "zmq_helpers/socket.hpp"

// A draft option of libzmq 4.3, which the library carries regardless.
#ifndef ZMQ_METADATA
#define ZMQ_METADATA 95
#endif

namespace korvane::broker::message_bus::bridge {
namespace {

using zmq_helpers::view;

// Messages handled from one input before the others get a turn. A publisher
// that never pauses would otherwise keep the forwarder on its XSUB socket,
// with subscriptions and the shutdown flag waiting until it stops.
constexpr std::size_t kDrainBatch = 1024;
// Messages received before they are sent on together, and the payload
// bytes after which a batch goes early: what a batch holds stays bounded
// whatever the messages' size.
constexpr std::size_t kBatch = 256;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// A link SUB holds this broker's subscriptions at the peer, so the peer
// delivers on it every message that they cover, none of them for this
// broker. Read as it came, that traffic would cost both brokers as much
// again as the messages that matter. Once it has carried its first message,
// a link is read only this often, at most a receive mark's worth each time;
// in between, its pipe and TCP buffers fill and the peer's XPUB drops what
// does not fit, for this link alone and without waiting.
constexpr std::chrono::milliseconds kDiscardInterval = kForwarderPoll;
constexpr std::size_t kDiscardBatch = kMinLinkRcvHwm;

// Links whose peer is known are told apart by one bit each; those past the
// last bit are sent everything.
using LinkMask = std::uint64_t;
constexpr std::size_t kMaskedLinks = 64;

using Clock = std::chrono::steady_clock;

// How long a closing link PUB may go on sending before what it still holds
// is dropped. ZeroMQ (4.3.4) aborts the process when the connection of a
// socket closed with linger 0 fails while the connection is half-way
// through a message (the session can no longer read the rest of it to throw
// it away), and a busy link is mid-message most of the time: two federated
// brokers stopped together, or one stopped just after its peer went away,
// brought that about. With time to go on, the close sends or throws away
// whole messages; only a peer that takes nothing for this long is cut off as
// at linger 0.
constexpr int kLinkCloseLingerMs = 100;

// Every message a forwarder handles crosses its links' I/O thread: the
// copies for the peers go out, and some of what each peer publishes to its
// link SUB (the messages it delivers, which this broker discards) comes in.
// On the bus context's only I/O thread that traffic would be served in turn
// with the local publishers and subscribers, and the bus would slow down by
// as much as it sends to its peers. One I/O thread of their own, on a
// context set up like the bus's (IPv6 alike), keeps it apart.
errors::Result<zmq::context_t> make_link_context(zmq::context_t& bus_context) {
  const int ipv6 = zmq_ctx_get(bus_context.handle(), ZMQ_IPV6);
  try {
    zmq::context_t context(1);
    if (ipv6 > 0 && zmq_ctx_set(context.handle(), ZMQ_IPV6, ipv6) != 0) {
      return std::unexpected(zmq_failure("set federation context IPv6"));
    }
    return context;
  } catch (const zmq::error_t& e) {
    return std::unexpected(errors::Error::from_zmq(e.num()).context("create federation context"));
  }
}

errors::Result<PeerLink> connect_link(zmq::context_t& context, const MessagePeer& peer, const BusConfig& config) {
  auto pub = make_socket(context, zmq::socket_type::pub, "create federation PUB");
  if (!pub) return std::unexpected(std::move(pub.error()));
  if (auto r = set_int_option(*pub, ZMQ_LINGER, 0, "peer PUB linger"); !r) return std::unexpected(r.error());
  if (auto r = set_int_option(*pub, ZMQ_SNDHWM, std::max(config.snd_hwm, kMinLinkSndHwm), "peer PUB sndhwm"); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = set_int_option(*pub, ZMQ_IMMEDIATE, 1, "peer PUB immediate"); !r) return std::unexpected(r.error());
  // Refuses rather than drops at the mark, so that pass_on can catch the
  // link up on what its peer took and try once more.
  if (auto r = set_int_option(*pub, ZMQ_XPUB_NODROP, 1, "peer PUB no drop"); !r) return std::unexpected(r.error());
  if (zmq_connect(pub->handle(), peer.xsub_endpoint.c_str()) != 0) {
    return std::unexpected(zmq_failure(fmt::format("connect federation PUB -> {}", peer.xsub_endpoint)));
  }

  auto sub = make_socket(context, zmq::socket_type::sub, "create federation SUB");
  if (!sub) return std::unexpected(std::move(sub.error()));
  if (auto r = set_int_option(*sub, ZMQ_LINGER, 0, "peer SUB linger"); !r) return std::unexpected(r.error());
  if (auto r = set_int_option(*sub, ZMQ_RCVHWM, std::max(config.rcv_hwm, kMinLinkRcvHwm), "peer SUB rcvhwm"); !r) {
    return std::unexpected(r.error());
  }
  if (zmq_connect(sub->handle(), peer.xpub_endpoint.c_str()) != 0) {
    return std::unexpected(zmq_failure(fmt::format("connect federation SUB -> {}", peer.xpub_endpoint)));
  }
  return PeerLink{std::move(*pub), std::move(*sub)};
}

// Printed whatever the log level: operators look for it on the console.
void print_notice(std::string_view own_id, std::size_t peers) {
  fmt::print(stdout, "message_bus federation enabled\n  broker_id: {}\n  peers: {}\n", own_id, peers);
  std::fflush(stdout);
}


class Forwarder {
 public:
  Forwarder(zmq::socket_t xsub, zmq::socket_t xpub, std::vector<PeerLink> links, std::string own_id,
            std::shared_ptr<MessageMetrics> metrics)
      : xsub_(std::move(xsub)),
        xpub_(std::move(xpub)),
        links_(std::move(links)),
        own_id_(std::move(own_id)),
        own_hops_(own_id_.data(), own_id_.size()),
        metrics_(std::move(metrics)),
        peer_ids_(links_.size()),
        heard_(links_.size(), false) {}

  ~Forwarder() {
    for (auto& link : links_) {
      (void)set_int_option(link.pub_socket, ZMQ_LINGER, kLinkCloseLingerMs, "peer PUB close linger");
    }
  }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  errors::Result<void> run(const StopFlag& shutdown) {
    listen_to_unheard();
    auto discard_due = common::deadline_after(kDiscardInterval);
    bool backlog = false;
    while (!shutdown->load(std::memory_order_acquire)) {
      // An input cut short by its batch is looked at again without waiting.
      // Otherwise it waits until the links are due to be read, at the latest.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(discard_due - Clock::now());
      const std::chrono::milliseconds none(0);
      auto ready = zmq_helpers::poll(items_, backlog ? none : std::clamp(left, none, kForwarderPoll));
      if (!ready) return {};
      backlog = false;
      // Before the messages: the peer a link first hears from is known
      // before the messages that came with its first one are judged.
      if (hear_links()) listen_to_unheard();
      if (items_[0].revents & ZMQ_POLLIN) {
        auto more = drain_messages();
        if (!more) return std::unexpected(std::move(more.error()));
        backlog |= *more;
      }
      if (items_[1].revents & ZMQ_POLLIN) {
        auto more = drain_subscriptions();
        if (!more) return std::unexpected(std::move(more.error()));
        backlog |= *more;
      }
      const auto now = Clock::now();
      if (now >= discard_due) {
        for (std::size_t i = 0; i < links_.size(); ++i) discard(i);
        discard_due = common::saturating_add(now, kDiscardInterval);
        if (!unheard_.empty()) listen_to_unheard();
      }
    }
    return {};
  }

 private:
  // One message of a batch: its first three frames as received, the third
  // replaced by the hop frame it is passed on with, and the links whose
  // peer is on that hop path.
  struct Held {
    std::array<zmq::message_t, kFederatedFrames> frames;
    bool delivered = false;
    bool passed_on = false;
    LinkMask been_there = 0;
  };

  // Receives one whole message without waiting, keeping its first three
  // frames and counting the rest. None when nothing was received.
  std::optional<std::size_t> receive(Held& held) {
    std::size_t count = 0;
    for (;;) {
      zmq::message_t& into = count < held.frames.size() ? held.frames[count] : spill_;
      if (zmq_msg_recv(into.handle(), xsub_.handle(), ZMQ_DONTWAIT) < 0) return std::nullopt;
      ++count;
      if (!into.more()) return count;
    }
  }

  // Returns whether its share ran out before the socket did.
  errors::Result<bool> drain_messages() {
    for (std::size_t taken = 0; taken < kDrainBatch;) {
      const Batch batch = take_batch();
      taken += batch.size;
      if (auto r = forward_batch(batch.size); !r) return std::unexpected(std::move(r.error()));
      if (batch.dry) return false;
    }
    return true;
  }

  struct Batch {
    std::size_t size = 0;
    bool dry = false;  // the socket had no more
  };

  // What waits, up to a batch, judged message by message.
  Batch take_batch() {
    Batch batch;
    std::size_t bytes = 0;
    while (batch.size < batch_.size() && bytes < kBatchBytes) {
      Held& held = batch_[batch.size];
      const auto count = receive(held);
      if (!count) {
        batch.dry = true;
        break;
      }
      judge(held, *count);
      bytes += held.frames[kPayloadFrame].size();
      ++batch.size;
    }
    return batch;
  }

  void judge(Held& held, std::size_t count) {
    held.delivered = held.passed_on = false;
    if (count != kLocalFrames && count != kFederatedFrames) return;
    const TopicVerdict& verdict = judge_topic(view(held.frames[kTopicFrame]));
    zmq::message_t* hops = &own_hops_;
    held.been_there = own_been_there_;
    if (count == kFederatedFrames) {
      if (verdict.reserved) return;
      hops = judge_hops(view(held.frames[kHopFrame]));
      if (!hops) return;
      held.been_there = last_hops_been_there_;
    }
    if (metrics_) {
      metrics_->record(verdict.text(), held.frames[kTopicFrame].size() + held.frames[kPayloadFrame].size());
    }
    held.delivered = true;
    held.passed_on = verdict.passed_on && some_link_takes(held.been_there) &&
                     zmq_msg_copy(held.frames[kHopFrame].handle(), hops->handle()) == 0;
  }

  // Whether a link is left once those whose peer is on the hop path are
  // passed by: between two brokers, what came from the other goes nowhere.
  bool some_link_takes(LinkMask been_there) const {
    if (links_.size() > kMaskedLinks) return true;
    const LinkMask all = links_.size() == kMaskedLinks ? ~LinkMask{0} : (LinkMask{1} << links_.size()) - 1;
    return (been_there & all) != all;
  }

  // Every link takes its copies of the batch in one run, and the local
  // subscribers theirs in another. Sent message by message, in turn with
  // receiving and judging, each message found the I/O thread of the socket
  // caught up and asleep, and woke it with a system call of its own; a run
  // of sends costs one wake-up, however long it is.
  errors::Result<void> forward_batch(std::size_t size) {
    for (std::size_t i = 0; i < links_.size(); ++i) pass_on(i, size);
    auto delivered = deliver(size);
    for (std::size_t i = 0; i < size; ++i) release(batch_[i]);
    return delivered;
  }

  // Without waiting: a full or unconnected link drops the message for that
  // peer alone. A link PUB learns that its peer has taken messages, and so
  // that its queue has room again, only when it processes its commands,
  // which sending does at most about once a millisecond; one that looks
  // full is caught up and tried once more (zmq_helpers::publish_or_drop).
  // Found full even then, it is not caught up again for the rest of the
  // batch, which would cost a system call per message it drops.
  // The copies share the buffers of the frames, which stay usable.
  void pass_on(std::size_t index, std::size_t size) {
    zmq::socket_t& link = links_[index].pub_socket;
    const LinkMask bit = link_bit(index);
    bool full = false;
    for (std::size_t i = 0; i < size; ++i) {
      Held& held = batch_[i];
      if (!held.passed_on || (held.been_there & bit) != 0) continue;
      bool copied = true;
      for (std::size_t f = 0; f < kFederatedFrames; ++f) {
        copied = copied && zmq_msg_copy(copies_[f].handle(), held.frames[f].handle()) == 0;
      }
      if (!copied) continue;
      if (full) {
        (void)send_if_room(link);
      } else {
        auto sent = zmq_helpers::publish_or_drop(link, copies_);
        full = sent && !*sent;
      }
    }
    // Refused copies would keep their buffers until the next batch.
    for (auto& copy : copies_) copy.rebuild();
  }

  bool send_if_room(zmq::socket_t& link) {
    if (zmq_msg_send(copies_[0].handle(), link.handle(), ZMQ_DONTWAIT | ZMQ_SNDMORE) < 0) return false;
    // The first frame found room: the pipes count whole messages.
    for (std::size_t f = 1; f < kFederatedFrames; ++f) {
      const int more = f + 1 < kFederatedFrames ? ZMQ_SNDMORE : 0;
      if (zmq_msg_send(copies_[f].handle(), link.handle(), ZMQ_DONTWAIT | more) < 0) return false;
    }
    return true;
  }

  // Topic and payload only: the hop path never reaches a subscriber.
  errors::Result<void> deliver(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      Held& held = batch_[i];
      if (!held.delivered) continue;
      if (zmq_msg_send(held.frames[kTopicFrame].handle(), xpub_.handle(), ZMQ_SNDMORE) < 0 ||
          zmq_msg_send(held.frames[kPayloadFrame].handle(), xpub_.handle(), 0) < 0) {
        return std::unexpected(zmq_failure("deliver to local XPUB"));
      }
    }
    return {};
  }

  // A message not delivered still holds its buffers, which a quiet bus
  // would keep alive until the next batch came.
  static void release(Held& held) {
    for (auto& frame : held.frames) {
      if (frame.size() > 0) frame.rebuild();
    }
  }

  // A publisher mostly sends one topic over and over, and a peer one hop
  // path: what the checks found for the last of each is kept, so that a run
  // of them costs one comparison per message instead of a UTF-8 check, the
  // reserved-topic test and a walk down the subscriptions.
  struct TopicVerdict {
    std::string topic;  // the topic frame, byte for byte
    bool valid = false;
    bool reserved = false;
    bool passed_on = false;
    bool known = false;

    std::string_view text() const { return valid ? std::string_view(topic) : std::string_view{}; }
  };

  const TopicVerdict& judge_topic(std::string_view frame) {
    if (last_topic_.known && frame == last_topic_.topic) return last_topic_;
    last_topic_.topic.assign(frame);
    last_topic_.valid = common::utf8_valid(frame);
    const std::string_view text = last_topic_.text();
    last_topic_.reserved = is_reserved_topic(text);
    last_topic_.passed_on = !last_topic_.reserved && subscriptions_.covers(text);
    last_topic_.known = true;
    return last_topic_;
  }

  // The hop frame to pass a federated message on with, or none when the
  // message has been here before.
  zmq::message_t* judge_hops(std::string_view frame) {
    if (!last_hops_known_ || frame != last_hops_came_) {
      last_hops_came_.assign(frame);
      std::string_view came = frame;
      if (!common::utf8_valid(came)) came = {};
      last_hops_been_here_ = hop_contains(came, own_id_);
      const std::string hops = last_hops_been_here_ ? std::string() : extend_hops(came, own_id_);
      last_hops_passed_.rebuild(hops.data(), hops.size());
      last_hops_been_there_ = peers_on(hops);
      last_hops_known_ = true;
    }
    return last_hops_been_here_ ? nullptr : &last_hops_passed_;
  }

  static LinkMask link_bit(std::size_t index) { return index < kMaskedLinks ? LinkMask{1} << index : 0; }

  // The links whose peer would drop a message passed on with `hops`.
  LinkMask peers_on(std::string_view hops) const {
    LinkMask on = 0;
    for (std::size_t i = 0; i < peer_ids_.size(); ++i) {
      if (hop_contains(hops, peer_ids_[i])) on |= link_bit(i);
    }
    return on;
  }

  // What the latest message from a link's peer names it: its id, or none
  // when it names nothing.
  void learn_peer(std::size_t index, const zmq::message_t& message) {
    const char* named = zmq_msg_gets(message.handle(), kBrokerIdProperty.data());
    const std::string_view id = named ? std::string_view(named) : std::string_view{};
    if (id == peer_ids_[index]) return;
    peer_ids_[index].assign(id);
    own_been_there_ = peers_on(own_id_);
    last_hops_known_ = false;
  }

  errors::Result<bool> drain_subscriptions() {
    for (std::size_t n = 0; n < kDrainBatch; ++n) {
      auto event = zmq_helpers::recv_multipart(xpub_, ZMQ_DONTWAIT);
      if (!event) return false;
      if (auto r = handle_subscription(*event); !r) return std::unexpected(std::move(r.error()));
    }
    return true;
  }

  // The event goes on to the XSUB socket unchanged, so local publishers and
  // the links of peers connected here learn it; a change of the set is also
  // mirrored on every link, unless the topic is reserved. A subscription
  // that comes back through a peer's mirroring finds the set unchanged and
  // goes no further.
  errors::Result<void> handle_subscription(zmq_helpers::Frames& event) {
    if (event.empty() || event.front().size() == 0) return {};
    const std::string_view first = view(event.front());
    const char kind = first.front();
    if (kind != 0 && kind != 1) return {};
    const std::string topic = common::utf8_lossy(first.substr(1));
    const bool changed = kind == 1 ? subscriptions_.add(topic) : subscriptions_.remove(topic);
    if (changed) last_topic_.known = false;
    if (!zmq_helpers::send_multipart(xsub_, event)) return std::unexpected(zmq_failure("forward subscription to XSUB"));
    if (!changed || is_reserved_topic(topic)) return {};
    const int option = kind == 1 ? ZMQ_SUBSCRIBE : ZMQ_UNSUBSCRIBE;
    for (auto& link : links_) {
      if (zmq_setsockopt(link.sub_socket.handle(), option, topic.data(), topic.size()) != 0) {
        return std::unexpected(zmq_failure(kind == 1 ? fmt::format("peer SUB subscribe {}", topic)
                                                     : fmt::format("peer SUB unsubscribe {}", topic)));
      }
    }
    return {};
  }

  // What a peer publishes on its XPUB is not for this broker, but the first
  // of it says who the peer is.
  void discard(std::size_t index) {
    zmq::socket_t& socket = links_[index].sub_socket;
    for (std::size_t n = 0; n < kDiscardBatch; ++n) {
      do {
        if (zmq_msg_recv(spill_.handle(), socket.handle(), ZMQ_DONTWAIT) < 0) return;
        if (n == 0) {
          learn_peer(index, spill_);
          heard_[index] = true;
        }
      } while (spill_.more());
    }
  }

  // Until a link has carried its first message, the peer it reaches is
  // unknown, and every message that has come from that peer would go back to
  // it, for the peer to drop: that link is read as soon as it carries
  // something instead of only when links are due. Later ones go back to
  // waiting their turn.
  void listen_to_unheard() {
    items_.resize(2);
    unheard_.clear();
    for (std::size_t i = 0; i < links_.size(); ++i) {
      if (heard_[i]) continue;
      items_.push_back({links_[i].sub_socket.handle(), 0, ZMQ_POLLIN, 0});
      unheard_.push_back(i);
    }
  }

  // Returns whether a link was heard for the first time.
  bool hear_links() {
    bool heard = false;
    for (std::size_t k = 0; k < unheard_.size(); ++k) {
      if ((items_[2 + k].revents & ZMQ_POLLIN) == 0) continue;
      discard(unheard_[k]);
      heard |= heard_[unheard_[k]];
    }
    return heard;
  }

  // Declared so that the links close first, then the XPUB, then the XSUB.
  zmq::socket_t xsub_;
  zmq::socket_t xpub_;
  std::vector<PeerLink> links_;
  std::string own_id_;
  // The hop frame of every local message passed on.
  zmq::message_t own_hops_;
  std::shared_ptr<MessageMetrics> metrics_;
  // The id of each link's peer, as it names itself; empty while unknown.
  std::vector<std::string> peer_ids_;
  // Whether each link has carried a message yet.
  std::vector<bool> heard_;
  // The XSUB, the XPUB and the link SUBs of unheard_, in that order.
  std::vector<zmq_pollitem_t> items_{{xsub_.handle(), 0, ZMQ_POLLIN, 0}, {xpub_.handle(), 0, ZMQ_POLLIN, 0}};
  std::vector<std::size_t> unheard_;
  // The links whose peer is this broker's own id (a misconfigured pair).
  LinkMask own_been_there_ = 0;
  SubscriptionSet subscriptions_;
  // Reused for every batch, so forwarding allocates only for a topic or a
  // hop path other than the last.
  std::vector<Held> batch_ = std::vector<Held>(kBatch);
  std::array<zmq::message_t, kFederatedFrames> copies_;
  zmq::message_t spill_;
  TopicVerdict last_topic_;
  std::string last_hops_came_;
  bool last_hops_known_ = false;
  bool last_hops_been_here_ = false;
  zmq::message_t last_hops_passed_;
  LinkMask last_hops_been_there_ = 0;
};

}  // namespace

std::string own_broker_id(const BusConfig& config) {
  return config.broker_id.empty() ? common::uuid_v4_hyphenated() : config.broker_id;
}

void announce_broker_id(zmq::socket_t& xpub, std::string_view own_id) {
  if (own_id.find('\0') != std::string_view::npos) return;
  const std::string property = fmt::format("{}:{}", kBrokerIdProperty, own_id);
  (void)zmq_setsockopt(xpub.handle(), ZMQ_METADATA, property.data(), property.size());
}

errors::Result<void> run_federated(zmq::context_t& context, zmq::socket_t xsub, zmq::socket_t xpub,
                                   const BusConfig& config, const StopFlag& shutdown,
                                   std::shared_ptr<MessageMetrics> metrics) {
  std::string own_id = own_broker_id(config);
  if (auto r = set_int_option(xpub, ZMQ_XPUB_VERBOSE, 1, "enable XPUB verbose subscriptions"); !r) return r;
  // Declared before the links and the forwarder, so it ends after them.
  auto link_context = make_link_context(context);
  if (!link_context) return std::unexpected(std::move(link_context.error()));
  std::vector<PeerLink> links;
  links.reserve(config.peers.size());
  for (const auto& peer : config.peers) {
    auto link = connect_link(*link_context, peer, config);
    if (!link) return std::unexpected(std::move(link.error()));
    links.push_back(std::move(*link));
  }
  print_notice(own_id, links.size());
  Forwarder forwarder(std::move(xsub), std::move(xpub), std::move(links), std::move(own_id), std::move(metrics));
  return forwarder.run(shutdown);
}

}  // namespace korvane::broker::message_bus::bridge
