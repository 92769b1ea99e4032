// The federated forwarder: with peers configured, the message bus thread
// runs it in place of the library's proxy, on the same two bound sockets.
//
// It delivers every message to the local subscribers itself, keeps the set of
// subscriptions its XPUB socket reports (made verbose for that), mirrors
// changes of that set to its peers, and passes messages on to every peer with
// a hop path that stops them from circling (federation_frames.hpp). Reserved
// topics never leave the broker. Each peer is reached through a link of two
// sockets: a PUB on the peer's XSUB, which carries messages there, and a SUB
// on the peer's XPUB, which carries this broker's subscriptions there (what
// arrives on it is read and discarded). So messages flow from one broker to
// another only when the sender names the receiver as a peer.
//
// A forwarder's XPUB names its broker in the handshake of every connection
// (the property kBrokerIdProperty), so the messages a link SUB discards tell
// which broker is at the other end of that link. A message whose hop path,
// as it would be passed on, holds that broker's id is not sent there: the
// peer would drop it. Between two brokers that name each other, every
// message would otherwise go back to where it came from.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <zmq.hpp>

#include "broker/broker_thread.hpp"
#include "broker/bus_config.hpp"
#include "broker/message_bus/metrics.hpp"
#include "errors/error.hpp"

namespace korvane::broker::message_bus {

// One link of a running forwarder. The PUB sets only its send mark and the
// SUB only its receive mark; the library's defaults hold for the others.
struct PeerLink {
  zmq::socket_t pub_socket;
  zmq::socket_t sub_socket;
};

// A link SUB receives at least this many messages before the peer drops.
inline constexpr int kMinLinkRcvHwm = 100;

// A link PUB holds at least this many messages for its peer (ZeroMQ's own
// default) before it drops: the room a burst needs while the link's I/O
// thread is not running. A peer that does not read still costs no more than
// its own copies, as sends never wait.
inline constexpr int kMinLinkSndHwm = 1000;

namespace bridge {

inline constexpr std::chrono::milliseconds kForwarderPoll{100};

// The handshake property by which a forwarder's XPUB names its broker.
inline constexpr std::string_view kBrokerIdProperty = "X-Broker-Id";

// The configuration's `broker_id`, or a fresh random UUID when that is empty.
std::string own_broker_id(const BusConfig& config);

// Sets the property on the not yet bound XPUB (the connections a socket
// accepts take the options it had when it was bound). An id the library
// cannot carry whole, or a library without the option, leaves the broker
// unnamed: its peers then send it everything, as they would without it.
void announce_broker_id(zmq::socket_t& xpub, std::string_view own_id);

// Takes over both bound sockets and closes them, after the links, when it
// returns. The links live on a context of their own, made like `context`, so
// that their traffic runs on an I/O thread other than the one that serves
// the local publishers and subscribers. Its id is own_broker_id(config).
// Start-up failures return their error (links already made are closed); the
// notice on standard output is printed once every link is made. Afterwards
// it forwards until the shutdown flag is seen, at most one poll time-out
// late, and returns success; a failed local delivery, subscription forward
// or link mirror ends it with that error. Sends to peers never wait: a slow
// or absent peer loses messages but never holds up anyone else.
errors::Result<void> run_federated(zmq::context_t& context, zmq::socket_t xsub, zmq::socket_t xpub,
                                   const BusConfig& config, const StopFlag& shutdown,
                                   std::shared_ptr<MessageMetrics> metrics);

}  // namespace bridge
}  // namespace korvane::broker::message_bus
