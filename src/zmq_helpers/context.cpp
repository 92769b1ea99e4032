#include "zmq_helpers/context.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <fmt/format.h>

namespace korvane::zmq_helpers {
namespace {

rlim_t soft_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur;
}

// Whether the process may open one more descriptor right now.
bool descriptor_free() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != EMFILE;
  ::close(fd);
  return true;
}

}  // namespace

int socket_limit_for_descriptors() {
  // Read from a context that never starts: ZMQ_SOCKET_LIMIT is the largest
  // ZMQ_MAX_SOCKETS that libzmq accepts on this system.
  void* probe = zmq_ctx_new();
  const int largest = probe ? zmq_ctx_get(probe, ZMQ_SOCKET_LIMIT) : ZMQ_MAX_SOCKETS_DFLT;
  if (probe) zmq_ctx_term(probe);
  const rlim_t soft = soft_descriptor_limit();
  const rlim_t wanted = soft == RLIM_INFINITY ? static_cast<rlim_t>(INT_MAX) : soft;
  const rlim_t capped = std::min<rlim_t>(wanted, static_cast<rlim_t>(std::max(largest, ZMQ_MAX_SOCKETS_DFLT)));
  return std::max(static_cast<int>(capped), ZMQ_MAX_SOCKETS_DFLT);
}

std::shared_ptr<zmq::context_t> make_context() {
  auto context = std::make_shared<zmq::context_t>();
  // Before the first socket: a started context keeps the limit it had.
  zmq_ctx_set(context->handle(), ZMQ_MAX_SOCKETS, socket_limit_for_descriptors());
  return context;
}

std::optional<std::string> limit_reached(zmq::context_t& context, int failure) {
  if (!descriptor_free()) {
    return fmt::format("the process's descriptor limit (RLIMIT_NOFILE {})", soft_descriptor_limit());
  }
  if (failure != EMFILE) return std::nullopt;
  return fmt::format("the ZeroMQ context's socket limit (ZMQ_MAX_SOCKETS {})",
                     zmq_ctx_get(context.handle(), ZMQ_MAX_SOCKETS));
}

}  // namespace korvane::zmq_helpers
