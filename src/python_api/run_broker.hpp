// run_broker(): the command-line broker. Reads its options from Python's
// sys.argv, runs a broker until SIGINT or SIGTERM (or KeyboardInterrupt),
// then stops it. Its lines go to file descriptor 1 directly, not through
// sys.stdout.
#pragma once

#include "python_api/util/python.hpp"

namespace korvane::python_api::run_broker {

extern PyMethodDef kFunction;

}  // namespace korvane::python_api::run_broker
