// SystemExit and KeyboardInterrupt raised by a callback. Raised on a runtime
// thread they would end that thread's call and nothing else (or, printed,
// end the process from there while other threads run), so the first one is
// kept aside and raised on the main thread, where it ends the program as it
// would at top level:
// - by the module's blocking call that returns there next (the callback's
//   executor was told to stop, so a spin there returns);
// - else, when the callback ran on another thread, through the
//   interpreter's own machinery: a pending call, which the main thread runs
//   as soon as it runs Python code, and the wake signal, whose handler
//   raises the kept exception. The signal is what ends a wait of the main
//   thread that no pending call interrupts (time.sleep, a lock): the
//   interpreter runs signal handlers when such a wait is interrupted.
//
// The wake signal is SIGRTMAX, taken at import when the import runs on the
// main thread and no handler is installed for it. Where it is not ours, the
// pending call alone delivers the exception.
#pragma once

#include <cstdint>
#include <optional>

#include "python_api/util/errors.hpp"

namespace korvane::python_api::util::kept_exit {

// At import: learns the main thread and installs the wake signal's handler.
PyResult<void> install();

// With the lock held and an exception set: keeps a SystemExit or a
// KeyboardInterrupt aside (clearing it) and returns true; any other
// exception stays set and false is returned. Kept aside is only the first,
// and one raised by a callback that began before the last kept exception
// was raised is dropped: it ran beside the one that ends the program, and
// would otherwise cut into the handling of it.
bool keep();

// How many kept exceptions were raised so far; read with the lock held, by
// a callback as it begins.
std::uint64_t raised_count();

// On the main thread (or on any thread when the main thread is not known),
// with the lock held: raises the kept exception and returns Raised.
std::optional<Raised> raise_here();

bool on_main_thread();

// In a forked child (inside fork(): neither waits nor calls into Python):
// the forking thread becomes the main thread and no exit is kept.
void forget_inherited();

}  // namespace korvane::python_api::util::kept_exit
