// Socket set-up shared by the message bus thread and its federated
// forwarder: every failure carries the context of the step that failed,
// around the library's error.
#pragma once

#include <string_view>
#include <zmq.hpp>

#include "errors/error.hpp"

namespace korvane::broker::message_bus {

// The library's current error under `what`.
errors::Error zmq_failure(std::string_view what);

errors::Result<zmq::socket_t> make_socket(zmq::context_t& context, zmq::socket_type type, std::string_view what);

errors::Result<void> set_int_option(zmq::socket_t& socket, int option, int value, std::string_view what);

}  // namespace korvane::broker::message_bus
