/*
 * Offers the message bus's publisher and subscriber to Python as plain classes that need no node.
 * Both constructors read the optional endpoint, get the started context, let the bus connect and
 * wrap the outcome with construct_with. Methods convert their arguments before they take the
 * object, and exclusive use stands in for the lock that the subscriber itself lacks. Only receive
 * gives up Python's lock, since it alone may wait long; without a time-out it waits in slices on
 * the main thread so that signal handlers get their turn.
 */
#include "python_api/bare.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <zmq.hpp>

#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "python_api/servers.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/signal_watch.hpp"
#include "python_api/util/types.hpp"
#include "runtime/high_water_mark.hpp"
#include "zmq_helpers/context.hpp"

namespace korvane::python_api::bare {
namespace {

using util::PyResult;
using util::Use;

// Both sides use the message bus's default marks, but for the publisher's
// send mark, which has a node publisher's floor: the pipe to the broker is
// drained by an I/O thread that a busy machine may hold back for a while.
constexpr std::int32_t kHighWaterMark = 8;
// The larger of the two wins: a floor of 4 would leave the mark at 8, a floor of 20 would raise it
// to 20.
constexpr std::int32_t kPublisherSendHwm = std::max(kHighWaterMark, runtime::kMinPublisherSendHwm);

// Raises on invalid UTF-8, which a received topic does not contain, because the subscriber has
// already replaced bad sequences.
PyObject* to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The result has two layers: an error means that a Python exception is set, while an empty
// optional means that no endpoint was given and leaves the default to the bus. The signature is
// not static because the name in it differs from caller to caller.
PyResult<std::optional<std::string>> endpoint_arg(const char* qualname, PyObject* args, PyObject* kwargs) {
  const util::Signature signature{qualname, {"endpoint"}, 1, 0};
  auto bound = util::bind(signature, args, kwargs);
  if (!bound) return std::unexpected(bound.error());
  if (util::absent((*bound)[0])) return std::optional<std::string>();
  auto endpoint = util::to_str("endpoint", (*bound)[0]);
  if (!endpoint) return std::unexpected(endpoint.error());
  return std::optional(std::move(*endpoint));
}

// Connecting pauses 50 ms for the connection to complete; like the other
// steps of construction it keeps the lock.
template <typename Made>
PyObject* construct_with(PyTypeObject* type, zmq::context_t& context, Made made) {
  // By now the connection attempt is over, as it ran while the caller built the argument made. The
  // context is needed only for this error.
  if (!made) return (util::bus_err(zmq_helpers::with_limit_named(made.error(), context)), nullptr);
  // The bus type inside made selects the wrapper class, so one template serves both constructors.
  // The bus object is moved into the Python object, which owns its socket from then on.
  auto object = util::Class<typename Made::value_type>::make_as(type, std::move(*made));
  return object ? object->release() : nullptr;
}

// ---- Publisher ------------------------------------------------------------------

using PublisherClass = util::Class<message_bus::Publisher>;

PyObject* construct_publisher(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto endpoint = endpoint_arg("Publisher", args, kwargs);
  if (!endpoint) return nullptr;
  // This local share keeps the context alive until construct_with is done, even when no publisher
  // was made and the error still has to be worded with it.
  auto context = zmq_helpers::started_context();
  if (!context) return (util::bus_err(context.error()), nullptr);
  return construct_with(type, **context,
                        message_bus::Publisher::with_zmq_hwm(*context, std::move(*endpoint), kPublisherSendHwm,
                                                             kHighWaterMark));
}

// Both arguments are converted before the publisher is taken, so a wrong topic or payload raises
// with nothing sent.
PyObject* publish(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Publisher.publish", {"topic", "payload"}, 2, 2};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto topic = util::to_str("topic", (*bound)[0]);
  if (!topic) return nullptr;
  auto payload = servers::to_payload("payload", (*bound)[1]);
  if (!payload) return nullptr;
  auto publisher = PublisherClass::use(self, Use::Exclusive);
  if (!publisher) return nullptr;
  // A send never waits: the lock stays held.
  auto sent = (*publisher)->publish(*topic, *payload);
  return sent ? util::none() : (util::bus_err(sent.error()), nullptr);
}

// Reading the endpoint changes nothing, so shared use is enough; publish, which uses the socket,
// asks for exclusive use.
PyObject* publisher_endpoint(PyObject* self) {
  auto publisher = PublisherClass::use(self, Use::Shared);
  if (!publisher) return nullptr;
  return to_py((*publisher)->endpoint());
}

PyMethodDef kPublisherMethods[] = {
    {"publish", util::keywords_method<&publish>(), METH_VARARGS | METH_KEYWORDS,
     "publish($self, topic, payload)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kPublisherProperties[] = {
    {"endpoint", &util::getter<&publisher_endpoint>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike the action classes, this one has a constructor, so Python code makes the objects itself
// by calling the class.
const util::ClassSpec kPublisherSpec{
    "korvane._native.Publisher",
    "Publisher(endpoint=None)\n--\n\n",
    true,
    kPublisherMethods,
    kPublisherProperties,
    &util::constructor<&construct_publisher>,
};

// ---- Subscriber -----------------------------------------------------------------

using SubscriberClass = util::Class<message_bus::Subscriber>;

// The two equal arguments are the send mark and then the receive mark; the publisher's raised
// floor does not apply here.
PyObject* construct_subscriber(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto endpoint = endpoint_arg("Subscriber", args, kwargs);
  if (!endpoint) return nullptr;
  auto context = zmq_helpers::started_context();
  if (!context) return (util::bus_err(context.error()), nullptr);
  return construct_with(type, **context,
                        message_bus::Subscriber::with_context_hwm(*context, std::move(*endpoint), kHighWaterMark,
                                                                  kHighWaterMark));
}

// Each instantiation has its own static signature, so errors name the method that was called.
// Topics work as prefixes: after subscribe("arm"), messages on "arm/left" and on "armor" both
// arrive, and unsubscribe takes the same text.
template <bool Subscribe>
PyObject* change_subscription(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{Subscribe ? "Subscriber.subscribe" : "Subscriber.unsubscribe", {"topic"},
                                          1, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto topic = util::to_str("topic", (*bound)[0]);
  if (!topic) return nullptr;
  auto subscriber = SubscriberClass::use(self, Use::Exclusive);
  if (!subscriber) return nullptr;
  auto changed = Subscribe ? (*subscriber)->subscribe(*topic) : (*subscriber)->unsubscribe(*topic);
  return changed ? util::none() : (util::bus_err(changed.error()), nullptr);
}

// Without a limit on the main thread, in slices, so that a signal handler
// that raises ends the wait (with an empty message then).
std::expected<message_bus::Message, errors::BusError> receive_watched(message_bus::Subscriber& subscriber,
                                                                      std::optional<std::chrono::nanoseconds> timeout,
                                                                      util::SignalWatch& watch) {
  // A caller's own limit is passed on unsliced, and so is an unlimited wait when the watch is not
  // watching.
  if (timeout || !watch.watching()) return subscriber.receive(timeout);
  for (;;) {
    auto message = subscriber.receive(util::SignalWatch::kSlice);
    // Only a time-out leads to another slice, which works because running out leaves the socket
    // usable. Any other error ends the wait at once. A message that comes during the third slice
    // is returned after two such time-outs.
    if (message || message.error().kind() != errors::BusErrorKind::Timeout) return message;
    if (!watch.go_on()) return message_bus::Message{};
  }
}

PyObject* receive(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Subscriber.receive", {"timeout"}, 1, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto timeout = servers::to_timeout((*bound)[0]);
  if (!timeout) return nullptr;
  // Exclusive use lasts through the whole wait, although Python's lock is released. Other threads
  // can run Python meanwhile, but the socket stays with one thread at a time, as the subscriber
  // requires.
  auto subscriber = SubscriberClass::use(self, Use::Exclusive);
  if (!subscriber) return nullptr;
  util::SignalWatch watch;
  auto message = util::gil::without_lock([&] { return receive_watched(**subscriber, *timeout, watch); });
  // Must come before message is looked at: after a signal handler raised, message holds an empty
  // topic and payload that would pass for a received one.
  if (watch.raised()) return nullptr;
  if (!message) return (util::bus_err(message.error()), nullptr);
  util::Ref topic = util::Ref::steal(to_py(message->topic));
  if (!topic) return nullptr;
  util::Ref payload = util::Ref::steal(
      PyBytes_FromStringAndSize(message->payload.data(), static_cast<Py_ssize_t>(message->payload.size())));
  if (!payload) return nullptr;
  // PyTuple_Pack takes its own references, so topic and payload still release theirs. The topic is
  // a str, the payload the bytes as sent.
  return PyTuple_Pack(2, topic.get(), payload.get());
}

PyObject* subscriber_endpoint(PyObject* self) {
  auto subscriber = SubscriberClass::use(self, Use::Shared);
  if (!subscriber) return nullptr;
  return to_py((*subscriber)->endpoint());
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kSubscriberMethods[] = {
    {"subscribe", util::keywords_method<&change_subscription<true>>(), kKeywords, "subscribe($self, topic)\n--\n\n"},
    {"unsubscribe", util::keywords_method<&change_subscription<false>>(), kKeywords,
     "unsubscribe($self, topic)\n--\n\n"},
    {"receive", util::keywords_method<&receive>(), kKeywords,
     "receive($self, timeout=None)\n--\n\nReturn `(topic, payload)`. `timeout` is seconds; `None` blocks forever."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kSubscriberProperties[] = {
    {"endpoint", &util::getter<&subscriber_endpoint>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const util::ClassSpec kSubscriberSpec{
    "korvane._native.Subscriber",
    "Subscriber(endpoint=None)\n--\n\n",
    true,
    kSubscriberMethods,
    kSubscriberProperties,
    &util::constructor<&construct_subscriber>,
};

}  // namespace

PyResult<PyObject*> create_publisher_class(PyObject* module) {
  return PublisherClass::create(module, kPublisherSpec, "Publisher");
}

PyResult<PyObject*> create_subscriber_class(PyObject* module) {
  return SubscriberClass::create(module, kSubscriberSpec, "Subscriber");
}

}  // namespace korvane::python_api::bare
