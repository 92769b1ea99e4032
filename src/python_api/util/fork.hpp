// A forked child has one thread, the one that called fork(): whatever the
// parent's other threads held at that moment (a runtime mutex, the lock of a
// queue, a socket half-way through a call) stays held in the child for good,
// and the threads that would have let go are not there. So the module counts
// forks: an object remembers the generation it was made in, and one made in
// an earlier generation is refused in the child and leaked when released
// there, never torn down (that would join threads and take locks of the
// parent). The module's own process-wide records (exit stops, deferred
// releases, callbacks in flight) start afresh in the child for the same
// reason.
#pragma once

#include <cstdint>
#include <string_view>

#include "python_api/util/errors.hpp"

namespace korvane::python_api::util::fork {

// 0 in the process that imported the module; one more in each forked child.
std::uint64_t generation();

// Raises RuntimeError "{class} was made before os.fork() and cannot be used
// in the forked child; make a new one there".
Raised inherited_use(std::string_view class_name);

// Registers the child's handler with pthread_atfork, once per process.
void install();

}  // namespace korvane::python_api::util::fork
