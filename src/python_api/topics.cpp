#include "python_api/topics.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "python_api/node.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/types.hpp"

namespace korvane::python_api::topics {
namespace {

using util::PyResult;
using util::Ref;
using util::Use;

// ---- TopicPublisher -----------------------------------------------------------

// Its release unregisters the endpoint and waits for the answer (up to 2 s).
struct PyTopicPublisher {
  std::optional<runtime::TopicPublisherRaw> raw;
  Delivery delivery;

  PyTopicPublisher(runtime::TopicPublisherRaw publisher, Delivery how) : raw(std::move(publisher)), delivery(how) {}
  PyTopicPublisher(PyTopicPublisher&& other) noexcept
      : raw(std::exchange(other.raw, std::nullopt)), delivery(other.delivery) {}
  ~PyTopicPublisher() {
    if (!raw) return;
    if (util::gil::holds_lock()) {
      util::gil::without_lock([this] { raw.reset(); });
    } else {
      raw.reset();
    }
  }
};

using PublisherClass = util::Class<PyTopicPublisher>;

// From this size on a published payload goes to ZeroMQ in place, the frame
// holding a reference to its bytes: below it, a copy costs less than the
// frame's own allocation and the release that ZeroMQ's I/O thread hands back
// to a thread holding the interpreter lock.
constexpr Py_ssize_t kSharedPayloadMin = 8 * 1024;

// ZeroMQ is done with a shared payload: on its I/O thread, the reference is
// released by the next thread that takes the interpreter lock.
void release_payload(void* /*data*/, void* bytes) { Ref::steal(static_cast<PyObject*>(bytes)); }

// The payload in a frame of its own: a large one shares the immutable bytes.
zmq::message_t payload_frame(PyObject* payload, const char* data, Py_ssize_t size) {
  if (size < kSharedPayloadMin) return zmq::message_t(data, static_cast<std::size_t>(size));
  zmq::message_t frame(const_cast<char*>(data), static_cast<std::size_t>(size), &release_payload, payload);
  // Counted only once the frame holds it: a frame that could not be made
  // never calls its release.
  Py_INCREF(payload);
  return frame;
}

PyObject* publish(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"TopicPublisher.publish", {"payload"}, 1, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  PyObject* payload = (*bound)[0];
  if (!PyBytes_Check(payload)) {
    util::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyBytes'", util::type_name(payload)));
    return (util::argument_error("payload"), nullptr);
  }
  auto publisher = PublisherClass::use(self, Use::Shared);
  if (!publisher) return nullptr;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(payload, &data, &size) < 0) return nullptr;
  const runtime::TopicPublisherRaw& raw = *(*publisher)->raw;
  // A ZeroMQ send never waits, so the lock stays held there. The payload
  // stays valid without it: the caller's reference keeps the bytes alive.
  auto sent = (*publisher)->delivery == Delivery::Acknowledged
                  ? util::gil::without_lock([&] { return raw.publish(std::string_view(data, static_cast<std::size_t>(size))); })
                  : raw.publish(payload_frame(payload, data, size));
  if (!sent) return (util::bus_err(sent.error()), nullptr);
  return util::none();
}

PyObject* publisher_topic(PyObject* self) {
  auto publisher = PublisherClass::use(self, Use::Shared);
  if (!publisher) return nullptr;
  const std::string& topic = (*publisher)->raw->topic();
  return PyUnicode_FromStringAndSize(topic.data(), static_cast<Py_ssize_t>(topic.size()));
}

PyMethodDef kPublisherMethods[] = {
    {"publish", util::keywords_method<&publish>(), METH_VARARGS | METH_KEYWORDS, "publish($self, payload)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kPublisherProperties[] = {
    {"topic", &util::getter<&publisher_topic>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const util::ClassSpec kPublisherSpec{
    "korvane._native.TopicPublisher", "", false, kPublisherMethods, kPublisherProperties, nullptr,
};

// ---- SubscriptionHandle ----------------------------------------------------------

struct PySubscriptionHandle {
  std::optional<std::uint64_t> id;
  Ref node;
};

using SubscriptionClass = util::Class<PySubscriptionHandle>;

// Empties the handle first: from here on it counts as destroyed.
PyResult<void> destroy_subscription(PyObject* self) {
  auto handle = SubscriptionClass::use(self, Use::Exclusive);
  if (!handle) return std::unexpected(handle.error());
  std::optional<std::uint64_t> id = std::exchange((*handle)->id, std::nullopt);
  Ref node_ref = std::move((*handle)->node);
  if (!id) return {};
  auto node = node::Class::use(node_ref.get(), Use::Exclusive);
  if (!node) return std::unexpected(node.error());
  auto destroyed = util::gil::without_lock([&] { return (**node)->destroy_subscription(*id); });
  if (!destroyed) return std::unexpected(util::bus_err(destroyed.error()));
  return {};
}

PyObject* destroy(PyObject* self) { return destroy_subscription(self) ? util::none() : nullptr; }

PyObject* del(PyObject* self) {
  if (!destroy_subscription(self)) PyErr_Clear();
  return util::none();
}

PyObject* subscription_id(PyObject* self) {
  auto handle = SubscriptionClass::use(self, Use::Shared);
  if (!handle) return nullptr;
  if (!(*handle)->id) return util::none();
  return PyLong_FromUnsignedLongLong(*(*handle)->id);
}

PyMethodDef kSubscriptionMethods[] = {
    {"destroy", util::noargs_method<&destroy>(), METH_NOARGS, "destroy($self)\n--\n\n"},
    {"__del__", util::noargs_method<&del>(), METH_NOARGS, "__del__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSubscriptionProperties[] = {
    {"id", &util::getter<&subscription_id>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const util::ClassSpec kSubscriptionSpec{
    "korvane._native.SubscriptionHandle",
    "Subscription handle with explicit [`destroy`](Self::destroy); best-effort on `__del__`.",
    true,
    kSubscriptionMethods,
    kSubscriptionProperties,
    nullptr,
};

// ---- TimerHandle ------------------------------------------------------------------

struct PyTimerHandle {
  std::uint64_t id = 0;
};

using TimerClass = util::Class<PyTimerHandle>;

const util::ClassSpec kTimerSpec{"korvane._native.TimerHandle", "", false, nullptr, nullptr, nullptr};

}  // namespace

PyResult<PyObject*> create_publisher_class(PyObject* module) {
  return PublisherClass::create(module, kPublisherSpec, "TopicPublisher");
}
PyResult<PyObject*> create_subscription_class(PyObject* module) {
  return SubscriptionClass::create(module, kSubscriptionSpec, "SubscriptionHandle");
}
PyResult<PyObject*> create_timer_class(PyObject* module) { return TimerClass::create(module, kTimerSpec, "TimerHandle"); }

PyResult<Ref> make_publisher(runtime::TopicPublisherRaw publisher, Delivery delivery) {
  return PublisherClass::make(PyTopicPublisher(std::move(publisher), delivery));
}

PyResult<Ref> make_subscription(PyObject* node, std::uint64_t id) {
  return SubscriptionClass::make(PySubscriptionHandle{id, Ref::borrow(node)});
}

PyResult<Ref> make_timer(std::uint64_t id) { return TimerClass::make(PyTimerHandle{id}); }

PyResult<std::uint64_t> to_timer_id(std::string_view param, PyObject* value) {
  if (!TimerClass::is_instance(value)) {
    util::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'TimerHandle'", util::type_name(value)));
    return std::unexpected(util::argument_error(param));
  }
  auto handle = TimerClass::use(value, Use::Shared);
  if (!handle) return std::unexpected(handle.error());
  return (*handle)->id;
}

}  // namespace korvane::python_api::topics
