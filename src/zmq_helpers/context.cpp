#include "zmq_helpers/context.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

namespace korvane::zmq_helpers {
namespace {

// What a context's start takes: the reaper's and the I/O thread's mailbox
// and poller, and the first socket's mailbox, with room to spare.
constexpr int kStartDescriptors = 8;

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

// Whether the descriptors a context's start takes can be open at once.
bool start_descriptors_free() {
  std::array<int, kStartDescriptors> opened{};
  int made = 0;
  while (made < kStartDescriptors) {
    opened[made] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (opened[made] < 0) break;
    ++made;
  }
  for (int i = 0; i < made; ++i) ::close(opened[i]);
  return made == kStartDescriptors;
}

std::string descriptor_limit() {
  return fmt::format("the process's descriptor limit (RLIMIT_NOFILE {})", soft_descriptor_limit());
}

// Why a context could not be made or started. EMFILE there has one cause:
// the context has no socket yet, so its own socket limit is not reached.
errors::BusError start_failure(int failure) {
  auto error = errors::BusError::zmq(failure);
  if (failure != EMFILE) return error;
  return errors::BusError::protocol(fmt::format("{}: {} is reached", error.to_string(), descriptor_limit()));
}

// A context's threads start with its first socket and keep running once it
// is closed.
//
// The first socket stays open for the context's life. Closed at once, the
// reaper would close its mailbox some time after the start returned, so a
// caller counting its free descriptors right after the start would count
// one too few; closed when the context ends, it is reaped while the context
// waits for its sockets.
struct Started {
  std::shared_ptr<zmq::context_t> context;
  // Declared after the context, so closed before it ends.
  zmq::socket_t first;
};

std::expected<std::shared_ptr<zmq::context_t>, errors::BusError> start_threads(std::shared_ptr<zmq::context_t> context) {
  // Another thread may take descriptors between the check and the start;
  // the spare room covers the usual case, not a process racing its limit.
  if (!start_descriptors_free()) return std::unexpected(start_failure(EMFILE));
  try {
    zmq::socket_t first(*context, zmq::socket_type::pair);
    auto started = std::make_shared<Started>(Started{std::move(context), std::move(first)});
    zmq::context_t* handle = started->context.get();
    return std::shared_ptr<zmq::context_t>(std::move(started), handle);
  } catch (const zmq::error_t& e) {
    return std::unexpected(start_failure(e.num()));
  }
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

std::shared_ptr<zmq::context_t> make_context(int io_threads) {
  auto context = std::make_shared<zmq::context_t>(io_threads);
  // Before the first socket: a started context keeps the limit it had.
  zmq_ctx_set(context->handle(), ZMQ_MAX_SOCKETS, socket_limit_for_descriptors());
  return context;
}

std::expected<std::shared_ptr<zmq::context_t>, errors::BusError> started_context() {
  std::shared_ptr<zmq::context_t> context;
  try {
    context = make_context();
  } catch (const zmq::error_t& e) {
    return std::unexpected(start_failure(e.num()));
  }
  return start_threads(std::move(context));
}

std::optional<std::string> limit_reached(zmq::context_t& context, int failure) {
  if (!descriptor_free()) return descriptor_limit();
  if (failure != EMFILE) return std::nullopt;
  // A descriptor may be free again by now: an I/O thread closes what it
  // held a little after the failing call. Every socket holds a descriptor,
  // so a context whose cap is at least the descriptor limit cannot have
  // reached its cap first.
  const int cap = zmq_ctx_get(context.handle(), ZMQ_MAX_SOCKETS);
  const rlim_t soft = soft_descriptor_limit();
  if (cap >= 0 && soft != RLIM_INFINITY && static_cast<rlim_t>(cap) >= soft) return descriptor_limit();
  return fmt::format("the ZeroMQ context's socket limit (ZMQ_MAX_SOCKETS {})", cap);
}

errors::BusError with_limit_named(errors::BusError error, zmq::context_t& context) {
  if (error.kind() != errors::BusErrorKind::Zmq) return error;
  auto limit = limit_reached(context, error.zmq_errno());
  if (!limit) return error;
  return errors::BusError::protocol(fmt::format("{}: {} is reached", error.to_string(), *limit));
}

}  // namespace korvane::zmq_helpers
