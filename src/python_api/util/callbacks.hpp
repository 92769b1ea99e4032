// Python callables as runtime callbacks. Each adapter holds one strong
// reference to its callable (released under the lock, or deferred), takes
// the interpreter lock for each call and drops the call once the module's
// exit hook has begun.
//
// A callable that raises is reported as the interpreter reports an uncaught
// exception, and the runtime goes on, with two exceptions: SystemExit and
// KeyboardInterrupt are kept aside (kept_exit.hpp), the executor that ran
// the callback is told to stop, and the main thread raises it: its next
// blocking call that returns (raise_kept_exit), or wherever it is.
// Connection-event callables fail silently.
#pragma once

#include <atomic>
#include <memory>

#include "python_api/util/errors.hpp"
#include "python_api/util/ref.hpp"
#include "runtime/handlers.hpp"
#include "runtime/run_flag.hpp"
#include "runtime/session.hpp"

namespace korvane::python_api::util::callbacks {

// The running flag of the executor that runs a callback, filled once the
// registration is made; read and written only under the interpreter lock.
struct StopSlot {
  std::shared_ptr<runtime::RunFlag> running;
};

// Called with the lock held and an exception set: reports it, or keeps a
// SystemExit or KeyboardInterrupt aside and requests a stop on the slot's
// flag.
void report_failure(const StopSlot* stop);

// On the main thread, raises what a callback kept aside; the caller holds
// the lock. Returns Raised when it did.
std::optional<Raised> raise_kept_exit();

runtime::TopicCallback topic_callback(Ref callable, std::shared_ptr<StopSlot> stop);
runtime::TimerCallback timer_callback(Ref callable, std::shared_ptr<StopSlot> stop);
runtime::ConnectionEventCallback connection_callback(Ref callable);

}  // namespace korvane::python_api::util::callbacks
