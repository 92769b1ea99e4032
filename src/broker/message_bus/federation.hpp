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
#pragma once

#include <chrono>
#include <memory>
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

// Takes over both bound sockets and closes them, after the links, when it
// returns. The links live on a context of their own, made like `context`, so
// that their traffic runs on an I/O thread other than the one that serves
// the local publishers and subscribers. Its id is `broker_id`, or a fresh
// random UUID when that is empty.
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
