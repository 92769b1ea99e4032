// KorvaneBroker from Python: a whole broker started in this process from
// keyword options. The native start and stop run with the interpreter lock
// given up, so other Python threads (and peers that Python serves in this
// process) go on while buses bind, peers resolve and threads join.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <zmq.hpp>

#include "broker/handle/broker.hpp"
#include "broker/parse_config/config.hpp"
#include "errors/error.hpp"
#include "python_api/util/errors.hpp"

namespace korvane::python_api::broker {

using Handle = korvane::broker::handle::KorvaneBroker;

// A started broker, held by its Python object (or by run_broker) and by the
// module's exit hook, which stops it at interpreter exit when nothing else
// has. Whoever takes the handle first stops it.
class RunningBroker {
 public:
  explicit RunningBroker(Handle handle);
  RunningBroker(RunningBroker&&) noexcept;
  RunningBroker& operator=(RunningBroker&&) = delete;
  // A broker released while it runs stops through its own release, with the
  // lock given up; the caller holds the lock.
  ~RunningBroker();

  // Takes the handle and stops it with the lock given up; a broker already
  // stopped returns success. The caller holds the lock.
  errors::Result<void> stop();

  // Runs `read` on the handle under the slot's mutex; none once stopped.
  template <typename F>
  auto read(F&& read) const -> std::optional<decltype(read(std::declval<const Handle&>()))> {
    std::lock_guard lock(slot_->mutex);
    if (!slot_->handle) return std::nullopt;
    return read(*slot_->handle);
  }

 private:
  struct Slot {
    mutable std::mutex mutex;
    std::optional<Handle> handle;

    // The handle, for whoever asks first.
    std::optional<Handle> take();
  };

  std::shared_ptr<Slot> slot_;
  std::uint64_t exit_key_ = 0;
};

// The keyword options of KorvaneBroker.start after conversion; absent means
// not given.
struct StartOptions {
  std::optional<std::string> message_xsub_bind, message_xpub_bind;
  std::optional<std::int32_t> message_snd_hwm, message_rcv_hwm;
  std::optional<std::string> service_frontend_bind, service_backend_bind;
  std::optional<std::int32_t> service_snd_hwm, service_rcv_hwm;
  std::optional<std::uint64_t> service_heartbeat_interval_ms, service_heartbeat_timeout_ms;
  std::optional<std::uint64_t> service_pending_timeout_ms, service_max_pending;
  std::optional<std::string> action_frontend_bind, action_backend_bind;
  std::optional<std::int32_t> action_snd_hwm, action_rcv_hwm;
  std::optional<std::uint64_t> action_heartbeat_interval_ms, action_heartbeat_timeout_ms;
  std::optional<std::uint64_t> action_pending_timeout_ms;
  std::optional<std::int32_t> snd_hwm, rcv_hwm;
  std::optional<std::uint64_t> heartbeat_interval_ms, heartbeat_timeout_ms;
  bool tcp_only = false;
  std::optional<std::string> api_listen;
  std::optional<std::vector<std::string>> cors_origins;
  std::optional<std::string> console_listen;
  bool no_console = false, no_tank = false, no_docs = false;
  std::optional<std::string> broker_id;
  std::vector<std::string> message_peers, service_peers, action_peers;
  std::uint32_t domain_id = 0;
  bool no_discovery = false;
  std::optional<std::string> advertise_host;
  std::vector<std::string> peers;
};

// "tcp://" in front of a bind without a scheme.
std::string normalize_bind(std::string_view bind);

// The configuration the options lay over the defaults, in the documented
// order; `peers` are resolved here (up to 3 s each). No Python inside.
errors::Result<korvane::broker::parse_config::KorvaneConfig> build_config(const StartOptions& options);

// Builds the class on the module.
util::PyResult<PyObject*> create_class(PyObject* module);

}  // namespace korvane::python_api::broker
