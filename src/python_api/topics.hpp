// The handles of a node's topic endpoints and timers: TopicPublisher (any
// thread), SubscriptionHandle (the node's thread; holds its Node object) and
// TimerHandle (an id only).
#pragma once

#include <cstdint>
#include <string_view>

#include "python_api/util/errors.hpp"
#include "python_api/util/python.hpp"
#include "python_api/util/ref.hpp"
#include "runtime/node_endpoints.hpp"

namespace korvane::python_api::topics {

util::PyResult<PyObject*> create_publisher_class(PyObject* module);
util::PyResult<PyObject*> create_subscription_class(PyObject* module);
util::PyResult<PyObject*> create_timer_class(PyObject* module);

// How a publication completes: handed to a socket that never waits, or (a
// "ws" node) answered by the gateway, which publish waits for without the
// interpreter lock.
enum class Delivery { Immediate, Acknowledged };

util::PyResult<util::Ref> make_publisher(runtime::TopicPublisherRaw publisher, Delivery delivery);
// Holds a strong reference to `node`, the Node object that made it.
util::PyResult<util::Ref> make_subscription(PyObject* node, std::uint64_t id);
util::PyResult<util::Ref> make_timer(std::uint64_t id);
// A `handle=` argument: a TimerHandle's id, or TypeError.
util::PyResult<std::uint64_t> to_timer_id(std::string_view param, PyObject* value);

}  // namespace korvane::python_api::topics
