// The module's small functions: the default message-bus endpoints of a
// transport, and ros2_available.
#pragma once

#include "python_api/util/python.hpp"

namespace korvane::python_api::functions {

extern PyMethodDef kMessageXsubEndpoint;
extern PyMethodDef kMessageXpubEndpoint;
extern PyMethodDef kRos2Available;

}  // namespace korvane::python_api::functions
