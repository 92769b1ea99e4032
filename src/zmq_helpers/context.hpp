// ZeroMQ contexts whose socket limit is the process's own. libzmq caps a
// context at 1023 sockets unless told otherwise, far below what a process
// may open; every socket holds at least one descriptor, so the descriptor
// limit (RLIMIT_NOFILE) is the one that should count. And when a socket
// cannot be made for want of room, which of the two limits was reached.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <zmq.hpp>

#include "errors/bus_error.hpp"

namespace korvane::zmq_helpers {

// The socket limit given to the contexts below: the soft descriptor limit
// at the call, within libzmq's own bounds (no fewer than its default of
// 1023, no more than the largest it accepts).
int socket_limit_for_descriptors();

// A new context of `io_threads` I/O threads whose socket limit is
// socket_limit_for_descriptors().
std::shared_ptr<zmq::context_t> make_context(int io_threads = 1);

// make_context() with its I/O threads started, so that no later socket has
// to start them: libzmq starts them with a context's first socket and aborts
// the process when the descriptors their pollers need are not there. Refused,
// with the descriptor limit named, when a few descriptors cannot be opened
// first, or when the context itself cannot be made.
std::expected<std::shared_ptr<zmq::context_t>, errors::BusError> started_context();

// After a ZeroMQ call failed with EMFILE, or a connection could not be
// made: which limit is reached, as "the process's descriptor limit
// (RLIMIT_NOFILE 1024)" or "the ZeroMQ context's socket limit
// (ZMQ_MAX_SOCKETS 1023)"; none when the process can still open a
// descriptor and the failure was not EMFILE. EMFILE from a context whose
// cap is at least the descriptor limit names the descriptor limit, even
// when a descriptor was freed since.
std::optional<std::string> limit_reached(zmq::context_t& context, int failure);

// `error` with the limit it ran into named, when a limit explains it (a
// socket or connection that the process's descriptor limit or the
// context's socket limit left no room for): a Protocol error "zmq error:
// Too many open files: the ZeroMQ context's socket limit (ZMQ_MAX_SOCKETS
// 1023) is reached". Any other error comes back as it was.
errors::BusError with_limit_named(errors::BusError error, zmq::context_t& context);

}  // namespace korvane::zmq_helpers
