// Service calls made from inside a callback, on the callback's own thread.
// The broker may hand such a request to a worker that cannot run until the
// callback returns: on an executor without a pool, any worker of the
// callback's own executor (its round waits for the callback); on a pool,
// any worker in the callback's own mutually exclusive group, and any worker
// of the pool's executor while no thread of the pool is free. Left there,
// the call would wait for itself. So while such a call waits it is listed
// here, the worker that receives it refuses it at once, and the call asks
// again: the broker takes its workers in turn, so another worker of the
// name, elsewhere, answers. A call that keeps coming back to workers it
// waits on (each of them refused it kRefusalsEach times) ends with an error
// that says so.
//
// Meanwhile a round that waits for the callback is kept going by the call
// itself (heartbeats, owed "READY"s, replies, and the requests of the
// called name), so the broker does not drop the executor's workers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "errors/bus_error.hpp"
#include "runtime/worker_pool.hpp"

namespace korvane::runtime {

// What the callback that runs on this thread holds until it returns.
struct CallbackHold {
  // The executor whose round waits for the callback (its wake-up), or null.
  const void* round = nullptr;
  // The mutually exclusive group the callback runs in on a pool, or 0.
  std::uint64_t group = 0;
  // The pool whose thread runs the callback (WorkerPool::identity), or null.
  const void* pool = nullptr;
  // Keeps that round going a step while the callback waits on the service
  // named; null without a round.
  const std::function<void(std::string_view)>* keep_round = nullptr;
};

// Marks the calling thread, while it lives, as running a callback that
// holds `hold`. Nests: the inner mark holds until it ends.
class CallbackHoldMark {
 public:
  explicit CallbackHoldMark(CallbackHold hold);
  ~CallbackHoldMark();
  CallbackHoldMark(const CallbackHoldMark&) = delete;
  CallbackHoldMark& operator=(const CallbackHoldMark&) = delete;

  // What the callback on this thread holds, if it holds anything: what the
  // marks say, and the thread of a pool.
  static std::optional<CallbackHold> current();

 private:
  CallbackHold previous_;
};

// Why a listed call was refused, as its error says.
enum class WaitsOn { Round, Group };

struct Refusal {
  std::uint64_t worker = 0;  // the watch key of the worker that refused
  WaitsOn waits_on = WaitsOn::Round;
};

// One attempt of a call that waits while holding `hold`, listed under a
// request id of its own while it lives.
class NestedAttempt {
 public:
  explicit NestedAttempt(CallbackHold hold);
  ~NestedAttempt();
  NestedAttempt(const NestedAttempt&) = delete;
  NestedAttempt& operator=(const NestedAttempt&) = delete;

  const std::string& request_id() const { return request_id_; }
  // Who refused it, once one did.
  std::optional<Refusal> refusal() const;

 private:
  std::string request_id_;
};

// The executor a worker belongs to, as a listed call's hold names it.
struct WorkerPlace {
  const void* round = nullptr;            // the executor's wake-up
  const WorkerPool* pool = nullptr;       // its pool, if it has one
  std::uint64_t group = 0;                // the worker's group
};

// Whether the request with `request_id`, received by the worker `worker` at
// `place`, is a listed call that this worker cannot serve before the call
// returns; if so it is marked refused.
bool refuse_nested_request(std::string_view request_id, const WorkerPlace& place, std::uint64_t worker);

// One attempt of a service call under the request id given, waiting at
// most `timeout` (none: without limit), and, when `go_on` is given, while
// it says so.
using CallAttempt = std::function<std::expected<std::string, errors::BusError>(
    const std::string& request_id, std::optional<std::chrono::nanoseconds> timeout,
    const std::function<bool()>& go_on)>;

// Times each worker that refuses a call refuses it before the call gives up.
inline constexpr int kRefusalsEach = 3;

// A call of `service` made inside a callback that holds `hold`: attempts
// until one is not refused, until each worker that refused it did so
// kRefusalsEach times, until `timeout` runs out ("service '{}' timed out
// after {}s"), or until `keep_waiting`, when given, says no (the attempt's
// cancel, or Cancelled between attempts).
std::expected<std::string, errors::BusError> call_inside_callback(const CallbackHold& hold, std::string_view service,
                                                                  std::optional<std::chrono::nanoseconds> timeout,
                                                                  const std::function<bool()>& keep_waiting,
                                                                  const CallAttempt& attempt);

}  // namespace korvane::runtime
