// The spins and the wait that Python calls without a limit. On the main thread they run
// their rounds with a SignalWatch between them, so that Ctrl+C (or an exit
// kept by a callback on another thread) ends them within about a round;
// elsewhere they are the runtime's own spins. Both run without the lock.
#pragma once

#include <expected>

#include "errors/bus_error.hpp"
#include "python_api/util/signal_watch.hpp"
#include "runtime/executor.hpp"
#include "runtime/ws_runtime/ws_runtime.hpp"

namespace korvane::python_api::spin {

// As ExecutorHandle::spin; a watch that raised ends it with the flag idle.
std::expected<void, errors::BusError> executor(const runtime::ExecutorHandle& handle, util::SignalWatch& watch);

// As ExecutorHandle::wait. Watched, it joins once the run has ended: the
// runtime has no event for that end, so the flag is looked at along with
// the watch, every SignalWatch::kEvery.
std::expected<void, errors::BusError> wait(const runtime::ExecutorHandle& handle, util::SignalWatch& watch);

// As WsRuntime::spin, the watch looked at after every pass.
std::expected<void, errors::BusError> ws(runtime::ws_runtime::WsRuntime& runtime, util::SignalWatch& watch);

}  // namespace korvane::python_api::spin
