// Python callables as runtime callbacks. Each adapter holds one strong
// reference to its callable (released under the lock, or deferred), takes
// the interpreter lock for each call and drops the call once the module's
// exit hook has begun.
//
// A callable that raises is reported as the interpreter reports an uncaught
// exception, and the runtime goes on, with one exception: SystemExit. Raised
// on a runtime thread it would end the process from there while others run,
// so it is kept aside instead, the executor that ran the callback is told to
// stop, and the next blocking call that returns on a Python thread raises it
// (raise_kept_exit). Connection-event callables fail silently.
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
// SystemExit aside and requests a stop on the slot's flag.
void report_failure(const StopSlot* stop);

// Raises a SystemExit kept aside by a callback; the caller holds the lock.
// Returns Raised when it did.
std::optional<Raised> raise_kept_exit();

runtime::TopicCallback topic_callback(Ref callable, std::shared_ptr<StopSlot> stop);
runtime::TimerCallback timer_callback(Ref callable, std::shared_ptr<StopSlot> stop);
runtime::ConnectionEventCallback connection_callback(Ref callable);

}  // namespace korvane::python_api::util::callbacks
