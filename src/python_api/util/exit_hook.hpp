// What the module started that must end before the interpreter finalises.
// install() registers the hook with atexit; at exit it refuses new callbacks
// into Python, runs every registered stop with the lock given up, waits a few
// seconds at most for callbacks already running (warning once on standard
// error about those that outlast it), and from then on keeps native threads out of
// the interpreter (see gil.hpp).
#pragma once

#include <cstdint>
#include <functional>

#include "python_api/util/errors.hpp"

namespace korvane::python_api::util::exit_hook {

// Runs without the interpreter lock and must not touch Python.
using Stop = std::function<void()>;

// The key for remove(); a stop runs at most once, at exit.
std::uint64_t add(Stop stop);
void remove(std::uint64_t key);

PyResult<void> install();

// In a forked child: the stops of the parent's objects are left unrun, and
// the registry, whose lock a parent thread may have held, is a new one.
void forget_inherited();

}  // namespace korvane::python_api::util::exit_hook
