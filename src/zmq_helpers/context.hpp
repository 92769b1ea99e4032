// ZeroMQ contexts whose socket limit is the process's own. libzmq caps a
// context at 1023 sockets unless told otherwise, far below what a process
// may open; every socket holds at least one descriptor, so the descriptor
// limit (RLIMIT_NOFILE) is the one that should count. And when a socket
// cannot be made for want of room, which of the two limits was reached.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <zmq.hpp>

namespace korvane::zmq_helpers {

// The socket limit given to the contexts below: the soft descriptor limit
// at the call, within libzmq's own bounds (no fewer than its default of
// 1023, no more than the largest it accepts).
int socket_limit_for_descriptors();

// A new context whose socket limit is socket_limit_for_descriptors().
std::shared_ptr<zmq::context_t> make_context();

// After a ZeroMQ call failed with EMFILE, or a connection could not be
// made: which limit is reached, as "the process's descriptor limit
// (RLIMIT_NOFILE 1024)" or "the ZeroMQ context's socket limit
// (ZMQ_MAX_SOCKETS 1023)"; none when the process can still open a
// descriptor and the failure was not EMFILE.
std::optional<std::string> limit_reached(zmq::context_t& context, int failure);

}  // namespace korvane::zmq_helpers
