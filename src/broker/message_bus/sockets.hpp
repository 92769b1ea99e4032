// Socket set-up shared by the message bus thread and its federated
// forwarder: every failure carries the context of the step that failed,
// around the library's error.
#pragma once

#include <string_view>
#include <zmq.hpp>

#include "broker/peer_send.hpp"
#include "errors/error.hpp"

namespace korvane::broker::message_bus {

// The send mark of the bus's XPUB socket: the room the broker keeps for
// each subscriber, the same as its ROUTERs keep for each reader. A thread
// that sends learns that a pipe was drained only when it processes its
// commands, and the I/O thread that drains it may be kept from running for
// a while on a busy machine: with the room of a few messages, a subscriber
// that keeps up would lose messages whenever either happens. One that does
// not read holds this much in the broker, never more, and costs nobody
// else anything: what does not fit is dropped for it alone.
constexpr int xpub_send_hwm(int configured) { return router_send_hwm(configured); }

// The receive mark of the bus's XSUB socket, the same room for each
// publisher. A pipe of a few messages between a publisher's connection and
// the forwarding thread costs a command from the thread to the I/O thread,
// and a wake-up of each, every few messages, which caps the bus far below
// what the forwarding thread can carry. A publisher the broker cannot keep
// up with is still held back by TCP, and loses nothing at the broker.
constexpr int xsub_receive_hwm(int configured) { return router_send_hwm(configured); }

// The library's current error under `what`.
errors::Error zmq_failure(std::string_view what);

errors::Result<zmq::socket_t> make_socket(zmq::context_t& context, zmq::socket_type type, std::string_view what);

errors::Result<void> set_int_option(zmq::socket_t& socket, int option, int value, std::string_view what);

}  // namespace korvane::broker::message_bus
