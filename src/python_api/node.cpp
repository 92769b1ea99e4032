/*
 * Implements the Python Node class over a runtime::Node: class methods that build nodes for the
 * different transports, calls that spin or wait, and factories for publishers, subscriptions,
 * timers and groups. A typical method binds and converts its arguments, takes the node through
 * Class::use, and makes the runtime call with the interpreter lock given up. The ways to build a
 * node meet in create(), which makes the runtime node and wraps it. Runtime errors travel as
 * BusError and become Python exceptions only once the lock is held again. Callbacks share a
 * StopSlot with the method that registers them, filled after registration.
 */
#include "python_api/node.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "common/text.hpp"
#include "discovery/http.hpp"
#include "message_bus/subscriber.hpp"
#include "python_api/actions.hpp"
#include "python_api/context.hpp"
#include "python_api/executor.hpp"
#include "python_api/parameters.hpp"
#include "python_api/services.hpp"
#include "python_api/spin.hpp"
#include "python_api/topics.hpp"
#include "python_api/util/callbacks.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/signal_watch.hpp"
#include "runtime/announcement.hpp"

namespace korvane::python_api::node {
namespace {

using errors::BusError;
using util::PyResult;
using util::Raised;
using util::Ref;
using util::Use;

constexpr const char* kDefaultIpcDir = "/tmp/korvane";
constexpr const char* kDefaultInprocPrefix = "korvane";
constexpr const char* kDefaultApiUrl = "http://127.0.0.1:15570";
constexpr std::chrono::seconds kDefaultDiscoverTimeout{3};
// Caps only the connecting part of receive_one. With a timeout of 10 s at most 3 s go to waiting
// for the broker, and the message gets what is left.
constexpr std::chrono::seconds kConnectWait{3};

// The length is passed along, so the text needs no terminating zero. Text that is not valid UTF-8
// gives null with a Python error set.
PyObject* to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Always returns null, so that a method can set the exception and leave in one statement. It needs
// the interpreter lock, so it is called after without_lock has returned, not inside it.
PyObject* fail(const BusError& error) {
  util::bus_err(error);
  return nullptr;
}

// A blocking call has returned: a SystemExit that a callback kept aside
// meanwhile is raised here, on the caller's thread.
bool exit_raised() { return util::callbacks::raise_kept_exit().has_value(); }

// Keeps "not given" apart from an empty string: an absent argument gives an empty optional, while
// "" gives an optional that holds "". Callers that use value_or therefore replace only the absent
// one.
PyResult<std::optional<std::string>> optional_str(std::string_view param, PyObject* value) {
  if (util::absent(value)) return std::optional<std::string>();
  auto text = util::to_str(param, value);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The parameter name in the error text is fixed, so this serves only arguments called `timeout`.
// An absent one is not an error but an empty optional.
PyResult<std::optional<util::Seconds>> optional_seconds(PyObject* value) {
  if (util::absent(value)) return std::optional<util::Seconds>();
  auto seconds = util::to_seconds("timeout", value);
  if (!seconds) return std::unexpected(seconds.error());
  return std::optional(*seconds);
}

// Separate from the parsing because the deadline check works on Seconds and has to come before the
// conversion. An empty optional stays empty and goes on to mean that no time-out was given.
std::optional<std::chrono::nanoseconds> to_timeout(std::optional<util::Seconds> seconds) {
  if (!seconds) return std::nullopt;
  return util::to_nanoseconds(*seconds);
}

// Parses and converts in one step without looking at the deadline; spin_once uses it. Methods that
// must refuse a deadline the clock cannot place take deadline_timeout, or do the two steps
// themselves.
PyResult<std::optional<std::chrono::nanoseconds>> optional_timeout(PyObject* value) {
  auto seconds = optional_seconds(value);
  if (!seconds) return std::unexpected(seconds.error());
  return to_timeout(*seconds);
}

// ---- construction -----------------------------------------------------------

PyResult<Ref> create(PyTypeObject* type, std::string name, runtime::NodeOptions options,
                     std::shared_ptr<zmq::context_t> context = nullptr) {
  // The lambda touches C++ values only, as it runs without the interpreter lock. A null `context`,
  // the default, selects with_options; otherwise the node is built on the shared context.
  auto made = util::gil::without_lock([&] {
    return context ? runtime::Node::with_context_options(std::move(context), std::move(name), std::move(options))
                   : runtime::Node::with_options(std::move(name), std::move(options));
  });
  // The exception is set here, after without_lock has taken the lock back, since Python's error
  // state may not be touched without it.
  if (!made) return std::unexpected(util::bus_err(made.error()));
  return wrap(type, std::move(*made));
}

// Hands the reference over to the interpreter. A failed result already has its Python error set,
// so a bare null is enough.
PyObject* finish(PyResult<Ref> made) { return made ? made->release() : nullptr; }

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature = constructor_signature("Node");
  auto given = node_args(kSignature, args, kwargs);
  if (!given) return nullptr;
  return finish(create(type, std::move(given->name), std::move(given->options)));
}

// Class methods: `cls` is the class they were called on.
PyTypeObject* as_type(PyObject* cls) { return reinterpret_cast<PyTypeObject*>(cls); }

PyObject* tcp(PyObject* cls, PyObject* args, PyObject* kwargs) {
  // The two numbers are how many parameters may be given by position and how many are required.
  // With 2 and 1, `host` may be left out; the same pair over the five names of Node.discover makes
  // its last three keyword-only.
  static const util::Signature kSignature{"Node.tcp", {"name", "host"}, 2, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto name = util::to_str("name", (*bound)[0]);
  if (!name) return nullptr;
  auto host = util::with_default<std::string>(util::to_str, "host", (*bound)[1], "localhost");
  if (!host) return nullptr;
  return finish(create(as_type(cls), std::move(*name), runtime::NodeOptions::empty_endpoints(std::move(*host))));
}

// One body for Node.ipc and Node.inproc. The flag changes the method name, the parameter name, the
// default and the options factory; the parameter name has to be the same in the signature and in
// the conversion, or the error text would name the wrong argument.
template <bool Ipc>
PyObject* local(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{Ipc ? "Node.ipc" : "Node.inproc", {"name", Ipc ? "path" : "prefix"}, 2, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto name = util::to_str("name", (*bound)[0]);
  if (!name) return nullptr;
  auto where = optional_str(Ipc ? "path" : "prefix", (*bound)[1]);
  if (!where) return nullptr;
  // The default stands in only for an absent argument. An empty string counts as given and is
  // passed on as it is.
  auto options = Ipc ? runtime::NodeOptions::ipc_at(where->value_or(kDefaultIpcDir))
                     : runtime::NodeOptions::inproc_at(where->value_or(kDefaultInprocPrefix));
  return finish(create(as_type(cls), std::move(*name), std::move(options)));
}

// Takes no URL: the node goes to kDefaultApiUrl. ws_at is the variant for another gateway, and
// there the URL is required.
PyObject* ws(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.ws", {"name"}, 1, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto name = util::to_str("name", (*bound)[0]);
  if (!name) return nullptr;
  return finish(create(as_type(cls), std::move(*name), runtime::NodeOptions::ws_at(std::string(kDefaultApiUrl))));
}

PyObject* ws_at(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.ws_at", {"name", "url"}, 2, 2};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto name = util::to_str("name", (*bound)[0]);
  if (!name) return nullptr;
  auto url = util::to_str("url", (*bound)[1]);
  if (!url) return nullptr;
  return finish(create(as_type(cls), std::move(*name), runtime::NodeOptions::ws_at(std::move(*url))));
}

enum class WithContext { Tcp, TcpAt, Inproc };

// One body for the three class methods that share a Context. They differ in the signature and in
// how the third argument, if there is one, turns into options.
template <WithContext Kind>
PyObject* with_context(PyObject* cls, PyObject* args, PyObject* kwargs) {
  // Each instantiation has its own static, so the lambda runs once per Kind, on the first call of
  // that method.
  static const util::Signature kSignature = [] {
    switch (Kind) {
      case WithContext::Tcp:
        return util::Signature{"Node.with_context", {"context", "name"}, 2, 2};
      case WithContext::TcpAt:
        return util::Signature{"Node.with_context_at", {"context", "name", "host"}, 3, 2};
      case WithContext::Inproc:
        // Leaves the switch for the return below it, which gives the lambda a result on every
        // path.
        break;
    }
    return util::Signature{"Node.inproc_with_context", {"context", "name", "prefix"}, 3, 2};
  }();
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto context = context::to_context("context", (*bound)[0]);
  if (!context) return nullptr;
  auto name = util::to_str("name", (*bound)[1]);
  if (!name) return nullptr;
  // These options stand as they are for Tcp, whose signature has no third slot to read. The `if
  // constexpr` branches replace them for the other two kinds, so (*bound)[2] is touched only where
  // it exists.
  runtime::NodeOptions options = runtime::NodeOptions::empty_endpoints("localhost");
  if constexpr (Kind == WithContext::TcpAt) {
    auto host = util::with_default<std::string>(util::to_str, "host", (*bound)[2], "localhost");
    if (!host) return nullptr;
    options = runtime::NodeOptions::empty_endpoints(std::move(*host));
  } else if constexpr (Kind == WithContext::Inproc) {
    auto prefix = optional_str("prefix", (*bound)[2]);
    if (!prefix) return nullptr;
    options = runtime::NodeOptions::inproc_at(prefix->value_or(kDefaultInprocPrefix));
  }
  return finish(create(as_type(cls), std::move(*name), std::move(options), std::move(*context)));
}

// The options discovery starts from. "ipc" and "ws" leave their endpoints
// unset, so that the broker's announcement fills them (its IPC directory,
// its API URL) and the node reaches the broker it discovered.
std::expected<runtime::NodeOptions, BusError> discover_base(const std::string& transport) {
  // The names are compared exactly, so "TCP" is as unknown as a misspelling. Since discover calls
  // this before its HTTP request, a wrong transport is reported at once and not after the
  // discovery time-out.
  if (transport == "tcp") return runtime::NodeOptions::empty_endpoints("localhost");
  if (transport == "ipc") return runtime::NodeOptions{.host = "localhost", .transport = "ipc"};
  if (transport == "inproc") return runtime::NodeOptions::inproc_at(kDefaultInprocPrefix);
  if (transport == "ws") return runtime::NodeOptions{.host = "127.0.0.1", .transport = "ws"};
  return std::unexpected(BusError::protocol(fmt::format("unknown transport {}", common::debug_quote(transport))));
}

// Works in three stages: the arguments and base options are checked with the lock held, the
// announcement is fetched and applied without it, and the node is then created from the result. A
// failure in one stage leaves the later ones undone.
PyObject* discover(PyObject* cls, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{
      "Node.discover", {"name", "transport", "api_url", "broker_id", "timeout"}, 2, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto name = util::to_str("name", (*bound)[0]);
  if (!name) return nullptr;
  auto transport = util::with_default<std::string>(util::to_str, "transport", (*bound)[1], "tcp");
  if (!transport) return nullptr;
  auto api_url = optional_str("api_url", (*bound)[2]);
  if (!api_url) return nullptr;
  auto broker_id = optional_str("broker_id", (*bound)[3]);
  if (!broker_id) return nullptr;
  std::chrono::nanoseconds timeout = kDefaultDiscoverTimeout;
  // A null slot is an omitted argument, which keeps the 3 s default.
  if ((*bound)[4] != nullptr) {
    const double number = PyFloat_AsDouble((*bound)[4]);
    // PyFloat_AsDouble returns -1.0 both for a failure and for a real -1.0, and only
    // PyErr_Occurred tells them apart. A real -1.0 goes on and, not being positive, keeps the
    // default.
    if (number == -1.0 && PyErr_Occurred()) return (util::argument_error("timeout"), nullptr);
    // Zero, negative numbers and NaN fail this comparison and leave the 3 s default in force; they
    // do not mean "do not wait". A value such as 0.5 goes through to_seconds, which may still
    // refuse it.
    if (number > 0) {
      auto seconds = util::to_seconds("timeout", (*bound)[4]);
      if (!seconds) return nullptr;
      timeout = util::to_nanoseconds(*seconds);
    }
  }
  auto base = discover_base(*transport);
  if (!base) return fail(base.error());

  discovery::DiscoverOpts opts;
  // An empty api_url counts as not given, unlike the path of Node.ipc. An empty broker_id is
  // treated the same way and leaves opts.broker_id unset.
  opts.api_url = api_url->has_value() && !(*api_url)->empty() ? **api_url : std::string(kDefaultApiUrl);
  if (broker_id->has_value() && !(*broker_id)->empty()) opts.broker_id = **broker_id;
  opts.timeout = timeout;
  // Waiting for the announcement can take the whole time-out, so other Python threads get the lock
  // meanwhile. `opts` and `*base` are moved from in here and must not be read afterwards.
  auto options = util::gil::without_lock([&]() -> std::expected<runtime::NodeOptions, BusError> {
    auto announcement = discovery::http::wait(std::move(opts));
    if (!announcement) return std::unexpected(announcement.error());
    return runtime::apply_announcement(*announcement, std::move(*base));
  });
  if (!options) return fail(options.error());
  return finish(create(as_type(cls), std::move(*name), std::move(*options)));
}

// ---- connection ---------------------------------------------------------------

PyObject* name(PyObject* self) {
  // `node` is a checked result around the guard that holds the object. The runtime::Node is
  // therefore reached as ***node, or as (**node)-> for a member.
  auto node = Class::use(self, Use::Shared);
  if (!node) return nullptr;
  return to_py((**node)->name());
}

PyObject* connection_state(PyObject* self) {
  auto node = Class::use(self, Use::Shared);
  if (!node) return nullptr;
  return to_py(runtime::display_word((**node)->connection_state()));
}

// A wait or period whose deadline the monotonic clock cannot place is
// refused; one that only steady_clock cannot place saturates.
bool deadline_refused(util::Seconds after) {
  if (util::deadline_representable(after, std::chrono::steady_clock::now().time_since_epoch())) return false;
  util::internal_fault("overflow when adding duration to instant");
  return true;
}

// A time-out as optional_timeout converts it, refused when its deadline has no place.
PyResult<std::optional<std::chrono::nanoseconds>> deadline_timeout(PyObject* value) {
  auto seconds = optional_seconds(value);
  if (!seconds) return std::unexpected(seconds.error());
  // Only a given time-out is tested. An absent one sets no deadline, so there is nothing to place
  // on the clock.
  if (*seconds && deadline_refused(**seconds)) return std::unexpected(util::Raised{});
  return to_timeout(*seconds);
}

PyObject* wait_for_broker(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.wait_for_broker", {"timeout"}, 1, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto timeout = deadline_timeout((*bound)[0]);
  if (!timeout) return nullptr;
  auto node = Class::use(self, Use::Shared);
  if (!node) return nullptr;
  // The lock has to be free during the wait: connection callbacks run on the session thread and
  // need it. Holding it here could stall that thread while this one waits for the connection it is
  // making.
  const bool connected = util::gil::without_lock([&] { return (**node)->wait_for_broker(*timeout); });
  return PyBool_FromLong(connected ? 1 : 0);
}

// The callback is wrapped while the interpreter lock is held, because taking a reference changes a
// Python object. It later runs on the session thread, not on the thread that registered it.
PyObject* add_on_connection_event(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.add_on_connection_event", {"callback"}, 1, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto node = Class::use(self, Use::Shared);
  if (!node) return nullptr;
  (**node)->add_on_connection_event(util::callbacks::connection_callback(Ref::borrow((*bound)[0])));
  return util::none();
}

// ---- spinning -------------------------------------------------------------------

// Runs a blocking node operation with the lock given up; a kept SystemExit
// wins over its result.
template <typename F>
auto blocking(F&& f) {
  // The kept exit is not looked at here. spin, spin_once, wait_for_message and the stop and wait
  // forms of background call exit_raised() themselves once this has returned and the lock is held
  // again.
  auto result = util::gil::without_lock(std::forward<F>(f));
  return result;
}

PyObject* spin(PyObject* self) {
  // The node stays in use until the method returns, so the whole spin runs under this one
  // exclusive use.
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // Created before the lock is given up and passed by reference into the loop, so that after the
  // loop watch.raised() tells whether the watch ended it with a Python exception.
  util::SignalWatch watch;
  auto spun = blocking([&]() -> std::expected<void, BusError> {
    runtime::Node& spun_node = ***node;
    // A "ws" node is driven by its WebSocket runtime and the others by their executor. Either one
    // is obtained first, and a failure to get it is returned as a BusError for the code below to
    // raise.
    if (spun_node.is_ws()) {
      auto ws = spun_node.ensure_ws();
      if (!ws) return std::unexpected(ws.error());
      return spin::ws(**ws, watch);
    }
    auto executor = spun_node.ensure_executor();
    if (!executor) return std::unexpected(executor.error());
    return spin::executor(*executor, watch);
  });
  // An exception from the watch comes first, then a kept SystemExit, and only then the runtime's
  // own error. In the first two cases the Python error is already set, and fail() would replace
  // it. If the watch has raised, exit_raised() is not called, so the two do not overwrite each
  // other.
  if (watch.raised() || exit_raised()) return nullptr;
  return spun ? util::none() : fail(spun.error());
}

PyObject* spin_once(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.spin_once", {"timeout"}, 1, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  // None is passed on as an empty optional, which leaves the length of the poll to the runtime's
  // default.
  auto timeout = optional_timeout((*bound)[0]);
  if (!timeout) return nullptr;
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  auto worked = blocking([&] { return (**node)->spin_once(*timeout); });
  // A callback run by this poll may have ended in SystemExit. Raising it comes before the poll's
  // own result, or the call would return True or False and the exit would stay pending.
  if (exit_raised()) return nullptr;
  if (!worked) return fail(worked.error());
  return PyBool_FromLong(*worked ? 1 : 0);
}

enum class Background { Start, Stop, Wait };

// One body for start, stop and wait. What is known at compile time, so each method is an
// instantiation of its own with the branches for its case.
template <Background What>
PyObject* background(PyObject* self) {
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  util::SignalWatch watch;
  auto done = blocking([&]() -> std::expected<void, BusError> {
    // A "ws" node has no executor: it refuses start, has nothing to wait
    // for, and its stop shuts its WebSocket runtime down.
    if ((**node)->is_ws()) {
      if (What == Background::Start) return std::unexpected(runtime::ws_refusal("start (use spin / spin_once)"));
      // Only stop has work to do here. A wait on a "ws" node falls through to the plain success
      // below and returns at once.
      if (What == Background::Stop) (**node)->shutdown_ws_runtime();
      return {};
    }
    // Start, stop and wait each ask for the executor, so stopping or waiting on a node that was
    // never started also goes through ensure_executor and can fail with its error.
    auto executor = (**node)->ensure_executor();
    if (!executor) return std::unexpected(executor.error());
    switch (What) {
      case Background::Start:
        return executor->start();
      case Background::Stop:
        return executor->stop();
      // Leaves the switch for the wait below, the one operation here that is given the watch,
      // since it can block for as long as the executor runs.
      case Background::Wait:
        break;
    }
    return spin::wait(*executor, watch);
  });
  // Start does not collect a kept SystemExit. It only sets the background thread going, and an
  // exit kept aside from a callback stays there for a later stop or wait to raise.
  if (watch.raised() || (What != Background::Start && exit_raised())) return nullptr;
  return done ? util::none() : fail(done.error());
}

PyObject* shutdown(PyObject* self) {
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // Shutting down may have to wait for threads that are inside a Python callback, and these can
  // finish only if they get the interpreter lock.
  auto done = blocking([&] { return (**node)->shutdown(); });
  return done ? util::none() : fail(done.error());
}

// The handle receives a share of the run flag and not the node. It can thus outlive the node, and
// using it need not go through Class::use, which spin holds for its whole run.
PyObject* shutdown_handle(PyObject* self) {
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  auto running = blocking([&] { return (**node)->shutdown_handle(); });
  if (!running) return fail(running.error());
  auto made = executor::make_shutdown_handle(std::move(*running));
  return made ? made->release() : nullptr;
}

// The first message on exactly `topic`, within a deadline that bounds the
// whole call, the wait for the broker included.
std::expected<std::optional<std::string>, BusError> receive_one(runtime::Node& node, const std::string& topic,
                                                                std::optional<std::chrono::nanoseconds> timeout,
                                                                const std::function<bool()>& keep_waiting) {
  using Clock = std::chrono::steady_clock;
  // Taken before the wait for the broker, so that the time spent there is charged to the caller's
  // time-out.
  const auto start = Clock::now();
  const auto remaining = [&]() -> std::optional<std::chrono::nanoseconds> {
    if (!timeout) return std::nullopt;
    // With a time-out of 5 s and 2 s spent on connecting, 3 s remain. If more time has passed than
    // was allowed, the result is zero and not negative, so the runtime is never handed a negative
    // wait.
    return std::max(std::chrono::nanoseconds::zero(), *timeout - (Clock::now() - start));
  };
  // The broker is waited for only when the call has a time-out, the node is not connected, and no
  // message_xpub endpoint was set. Without a time-out the call goes straight to the message wait,
  // which then has no limit. A set endpoint says where to subscribe, so the session need not be
  // up.
  if (timeout && node.connection_state() != runtime::ConnectionState::connected &&
      !node.options().message_xpub) {
    (void)node.wait_for_broker(std::min<std::chrono::nanoseconds>(*timeout, kConnectWait));
    // The result of the wait is dropped, and the state and the options are read again instead. A
    // node that is still unconnected gives an error and not None, even if the time-out itself was
    // used up: with 1 s given, the wait takes at most 1 s and then ends here.
    if (node.connection_state() != runtime::ConnectionState::connected && !node.options().message_xpub) {
      return std::unexpected(BusError::protocol(fmt::format(
          "node not connected to broker (state={}); call wait_for_broker() or start a broker process",
          node.connection_state())));
    }
  }
  // The subscription is a byte prefix; only the topic itself counts.
  return node.wait_for_message(topic, remaining(), runtime::TopicMatch::Exact, keep_waiting);
}

PyObject* wait_for_message(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.wait_for_message", {"topic", "timeout"}, 2, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto topic = util::to_str("topic", (*bound)[0]);
  if (!topic) return nullptr;
  // Kept as Seconds for now, because whether the deadline must be checked depends on the node's
  // transport, which is known only once the node is in use.
  auto seconds = optional_seconds((*bound)[1]);
  if (!seconds) return nullptr;
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // A "ws" node waits in rounds up to a deadline, which must exist.
  if ((**node)->is_ws() && *seconds && deadline_refused(**seconds)) return nullptr;
  const auto timeout = to_timeout(*seconds);
  util::SignalWatch watch;
  // The runtime calls this during its wait to ask whether to go on, which is how the watch can end
  // the wait early. It is told whether the wait has a time-out.
  const auto keep_waiting = watch.keep_waiting(timeout.has_value());
  auto received = blocking([&] { return receive_one(***node, *topic, timeout, keep_waiting); });
  // Same order as in spin: an exception that is already set wins, and a message received in the
  // same moment is not returned.
  if (watch.raised() || exit_raised()) return nullptr;
  if (!received) return fail(received.error());
  // No message in time gives None, whereas an empty message gives b"". Python callers have to test
  // for None and not for a false value.
  if (!*received) return util::none();
  return PyBytes_FromStringAndSize((*received)->data(), static_cast<Py_ssize_t>((*received)->size()));
}

// ---- topics and timers --------------------------------------------------------------

// The flag a callback's SystemExit clears: the node's executor's.
void fill_stop(runtime::Node& node, util::callbacks::StopSlot& slot) {
  // A failure is not reported, as the subscription or timer is already registered by now; the slot
  // then stays as it was. The flag is stored after the lock is back, not inside the lambda.
  auto running = util::gil::without_lock([&] { return node.shutdown_handle(); });
  if (running) slot.running = std::move(*running);
}

PyObject* create_publisher(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.create_publisher", {"topic", "qos_depth"}, 2, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto topic = util::to_str("topic", (*bound)[0]);
  if (!topic) return nullptr;
  // Stays unset unless a positive depth is given, so qos_depth=0 or -5 acts like None. A depth of
  // 10 becomes the pair {10, 10}, the same limit for both marks.
  std::optional<runtime::HighWaterMark> hwm;
  if (!util::absent((*bound)[1])) {
    auto depth = util::to_i32("qos_depth", (*bound)[1]);
    if (!depth) return nullptr;
    if (*depth > 0) hwm = runtime::HighWaterMark{*depth, *depth};
  }
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  auto publisher = util::gil::without_lock([&] { return (**node)->create_publisher_raw_with_hwm(*topic, hwm); });
  if (!publisher) return fail(publisher.error());
  // The handle is told how its messages are delivered: through a "ws" node they are acknowledged,
  // through the others they are sent at once. The choice is made once, when the publisher is
  // created.
  const auto delivery = (**node)->is_ws() ? topics::Delivery::Acknowledged : topics::Delivery::Immediate;
  auto made = topics::make_publisher(std::move(*publisher), delivery);
  return made ? made->release() : nullptr;
}

PyObject* create_subscription(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{
      "Node.create_subscription", {"topic", "callback", "callback_group", "qos_depth"}, 4, 2};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto topic = util::to_str("topic", (*bound)[0]);
  if (!topic) return nullptr;
  auto group = executor::to_group("callback_group", (*bound)[2]);
  if (!group) return nullptr;
  // Unlike in create_publisher, a zero or negative depth is not filtered out here but reaches the
  // runtime as given.
  std::optional<std::int32_t> depth;
  if (!util::absent((*bound)[3])) {
    auto given = util::to_i32("qos_depth", (*bound)[3]);
    if (!given) return nullptr;
    depth = *given;
  }
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // The callback needs the run flag, but the flag is fetched only after registration has
  // succeeded. The shared slot bridges the gap: the callback takes it empty, and fill_stop
  // completes it below.
  auto stop = std::make_shared<util::callbacks::StopSlot>();
  auto callback = util::callbacks::topic_callback(Ref::borrow((*bound)[1]), stop);
  // The callback and the group are moved into the runtime and are empty afterwards. The topic is
  // only read.
  auto id = util::gil::without_lock([&] {
    return (**node)->create_subscription_raw_inner(*topic, depth, std::move(callback), std::move(*group));
  });
  if (!id) return fail(id.error());
  fill_stop(***node, *stop);
  // The handle is given the Python node object as well as the id, whereas a timer's handle gets
  // its id alone.
  auto made = topics::make_subscription(self, *id);
  return made ? made->release() : nullptr;
}

PyObject* create_timer(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.create_timer", {"period", "callback", "callback_group"}, 3, 2};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto period = util::to_seconds("period", (*bound)[0]);
  if (!period) return nullptr;
  auto group = executor::to_group("callback_group", (*bound)[2]);
  if (!group) return nullptr;
  // Refused before the conversion and before the node is touched, so a period that is too long
  // registers nothing.
  if (deadline_refused(*period)) return nullptr;
  const std::chrono::nanoseconds duration = util::to_nanoseconds(*period);
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // Works as in create_subscription: the slot goes into the callback empty and is filled once the
  // timer exists.
  auto stop = std::make_shared<util::callbacks::StopSlot>();
  auto callback = util::callbacks::timer_callback(Ref::borrow((*bound)[1]), stop);
  auto id = util::gil::without_lock(
      [&] { return (**node)->create_timer(duration, std::move(callback), std::move(*group)); });
  if (!id) return fail(id.error());
  fill_stop(***node, *stop);
  // The id alone is enough, since a timer is cancelled through its node, by cancel_timer, and not
  // by the handle.
  auto made = topics::make_timer(*id);
  return made ? made->release() : nullptr;
}

PyObject* cancel_timer(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.cancel_timer", {"handle"}, 1, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  // Only the id is taken from the handle. It says nothing about which node made the timer, so the
  // caller has to use the node that created it.
  auto id = topics::to_timer_id("handle", (*bound)[0]);
  if (!id) return nullptr;
  auto node = Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  auto cancelled = util::gil::without_lock([&] { return (**node)->cancel_timer(*id); });
  return cancelled ? util::none() : fail(cancelled.error());
}

PyObject* create_callback_group(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.create_callback_group", {"kind"}, 1, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto kind = executor::to_group_kind("kind", (*bound)[0]);
  if (!kind) return nullptr;
  // The group is built from its kind alone and is not registered with the node. Taking the node
  // here only makes the call fail when the object cannot be used.
  auto node = Class::use(self, Use::Shared);
  if (!node) return nullptr;
  auto made = executor::make_group(runtime::CallbackGroup(*kind));
  return made ? made->release() : nullptr;
}

// ---- the class ------------------------------------------------------------------------

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;
// METH_CLASS makes Python pass the class as the first argument. Node.tcp called on a subclass
// therefore builds an instance of that subclass, through as_type and create().
constexpr int kClassKeywords = kKeywords | METH_CLASS;

// In each text the part before "--" is what Python shows as the signature. It is written by hand,
// so a changed default or parameter has to be changed here as well as in the function.
// create_wall_timer points at create_timer itself, so its argument errors name Node.create_timer.
// The null entry ends the table and must stay last.
PyMethodDef kMethods[] = {
    {"tcp", util::keywords_method<&tcp>(), kClassKeywords,
     "tcp($cls, name, host=\"localhost\")\n--\n\nTCP to the local broker (`localhost` + default ports)."},
    {"ipc", util::keywords_method<&local<true>>(), kClassKeywords,
     "ipc($cls, name, path=None)\n--\n\nIPC under `/tmp/korvane` (or a custom directory)."},
    {"inproc", util::keywords_method<&local<false>>(), kClassKeywords,
     "inproc($cls, name, prefix=None)\n--\n\nSame-process inproc (default prefix `korvane`, or a custom prefix).\n\n"
     "Without a shared [`Context`], inproc cannot see an embedded broker in this process."},
    {"inproc_with_context", util::keywords_method<&with_context<WithContext::Inproc>>(), kClassKeywords,
     "inproc_with_context($cls, context, name, prefix=None)\n--\n\n"
     "Same-process inproc sharing `context` with an embedded broker."},
    {"ws", util::keywords_method<&ws>(), kClassKeywords,
     "ws($cls, name)\n--\n\nWebSocket RPC client node talking to the local broker gateway (`http://127.0.0.1:15570`)."},
    {"ws_at", util::keywords_method<&ws_at>(), kClassKeywords,
     "ws_at($cls, name, url)\n--\n\nWebSocket RPC client node talking to `url` (e.g. `http://127.0.0.1:15570`)."},
    {"with_context_at", util::keywords_method<&with_context<WithContext::TcpAt>>(), kClassKeywords,
     "with_context_at($cls, context, name, host=\"localhost\")\n--\n\nLike [`with_context`] with explicit host (TCP)."},
    {"with_context", util::keywords_method<&with_context<WithContext::Tcp>>(), kClassKeywords,
     "with_context($cls, context, name)\n--\n\n"
     "Preferred entry: shares `context` (with an embedded broker, say) and connects to the local broker over TCP."},
    {"discover", util::keywords_method<&discover>(), kClassKeywords,
     "discover($cls, name, transport=\"tcp\", *, api_url=None, broker_id=None, timeout=3.0)\n--\n\n"
     "Discover a broker via HTTP `GET /api/v1/discover`, then connect with `transport`.\n\n"
     "Transport is still chosen by the caller (`tcp` / `ipc` / `inproc` / `ws`).\n"
     "Discovery only fills host / paths / gateway URL."},
    {"wait_for_broker", util::keywords_method<&wait_for_broker>(), kKeywords,
     "wait_for_broker($self, timeout=None)\n--\n\nBlock until the node is connected to the broker. `timeout` is "
     "seconds;\n`None` waits until connected or shutdown. Returns `False` on timeout."},
    {"add_on_connection_event", util::keywords_method<&add_on_connection_event>(), kKeywords,
     "add_on_connection_event($self, callback)\n--\n\n`callback(old: str, new: str, reason: str)` on the session "
     "thread."},
    {"spin", util::noargs_method<&spin>(), METH_NOARGS, "spin($self)\n--\n\n"},
    {"spin_once", util::keywords_method<&spin_once>(), kKeywords,
     "spin_once($self, timeout=None)\n--\n\nPoll once. `timeout` is seconds; `None` uses the executor default."},
    {"start", util::noargs_method<&background<Background::Start>>(), METH_NOARGS,
     "start($self)\n--\n\nDrive the executor on a background thread (ZMQ nodes)."},
    {"stop", util::noargs_method<&background<Background::Stop>>(), METH_NOARGS, "stop($self)\n--\n\n"},
    {"wait", util::noargs_method<&background<Background::Wait>>(), METH_NOARGS, "wait($self)\n--\n\n"},
    {"shutdown", util::noargs_method<&shutdown>(), METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"shutdown_handle", util::noargs_method<&shutdown_handle>(), METH_NOARGS, "shutdown_handle($self)\n--\n\n"},
    {"wait_for_message", util::keywords_method<&wait_for_message>(), kKeywords,
     "wait_for_message($self, topic, timeout=None)\n--\n\nWait for one message on `topic`. Returns payload bytes or "
     "`None` on timeout."},
    {"create_publisher", util::keywords_method<&create_publisher>(), kKeywords,
     "create_publisher($self, topic, qos_depth=None)\n--\n\n"},
    {"create_subscription", util::keywords_method<&create_subscription>(), kKeywords,
     "create_subscription($self, topic, callback, callback_group=None, qos_depth=None)\n--\n\n"
     "Register a subscription callback `callback(payload: bytes)`."},
    {"create_timer", util::keywords_method<&create_timer>(), kKeywords,
     "create_timer($self, period, callback, callback_group=None)\n--\n\n"
     "Periodic timer; `callback()` takes no arguments. `period` is seconds."},
    {"create_wall_timer", util::keywords_method<&create_timer>(), kKeywords,
     "create_wall_timer($self, period, callback, callback_group=None)\n--\n\nAlias of `create_timer`."},
    {"cancel_timer", util::keywords_method<&cancel_timer>(), kKeywords, "cancel_timer($self, handle)\n--\n\n"},
    {"create_callback_group", util::keywords_method<&create_callback_group>(), kKeywords,
     "create_callback_group($self, kind)\n--\n\n"},
    {"create_service", util::keywords_method<&services::create_service>(), kKeywords,
     "create_service($self, service_name, handler, callback_group=None, qos_depth=None)\n--\n\n"
     "Register a service server.\n\n`handler(body: bytes) -> bytes`"},
    {"create_client", util::keywords_method<&services::create_client>(), kKeywords,
     "create_client($self, service_name, qos_depth=None)\n--\n\nCreate a client bound to `service_name`."},
    {"create_action_server", util::keywords_method<&actions::create_action_server>(), kKeywords,
     "create_action_server($self, action_name, handler, callback_group=None, qos_depth=None, streaming=False)\n--\n\n"
     "Register an action server.\n\n"
     "Batch style (`streaming=False`, the default): `handler(payload: bytes) -> list[tuple[str, bytes]]`, each tuple "
     "a phase and a body, the phase typically FEEDBACK or RESULT.\n\n"
     "Streaming style (`streaming=True`): `handler(payload: bytes, ctx: ActionGoalContext) -> bytes`, returning the "
     "RESULT body; call `ctx.publish_feedback` during the goal and poll `ctx.cancel_requested`."},
    {"create_action_client", util::keywords_method<&actions::create_action_client>(), kKeywords,
     "create_action_client($self, action_name, qos_depth=None)\n--\n\nCreate a client bound to `action_name`."},
    {"connect_action_client", util::noargs_method<&actions::connect_action_client>(), METH_NOARGS,
     "connect_action_client($self)\n--\n\n"},
    {"declare_parameter", util::keywords_method<&parameters::declare_parameter>(), kKeywords,
     "declare_parameter($self, name, value)\n--\n\nDeclare a local parameter (`bool` / `int` / `float` / `str`).\n"
     "Returns a dict `{\"name\", \"value\"}`."},
    {"get_parameter", util::keywords_method<&parameters::get_parameter>(), kKeywords,
     "get_parameter($self, name)\n--\n\nRead a previously declared parameter.\n"
     "Returns a dict `{\"name\", \"value\"}`; the value is under `\"value\"`."},
    {"set_parameter", util::keywords_method<&parameters::set_parameter>(), kKeywords,
     "set_parameter($self, name, value)\n--\n\nUpdate a declared parameter (type must match)."},
    {"has_parameter", util::keywords_method<&parameters::has_parameter>(), kKeywords,
     "has_parameter($self, name)\n--\n\n"},
    {"undeclare_parameter", util::keywords_method<&parameters::undeclare_parameter>(), kKeywords,
     "undeclare_parameter($self, name)\n--\n\nRemove a declared parameter."},
    {"list_parameters", util::keywords_method<&parameters::list_parameters>(), kKeywords,
     "list_parameters($self, prefixes=None, depth=0)\n--\n\nList parameter names.\n\n"
     "Returns `{\"names\": [...], \"prefixes\": [...]}`; without arguments lists everything, recursively."},
    {"list_all_parameters", util::noargs_method<&parameters::list_all_parameters>(), METH_NOARGS,
     "list_all_parameters($self)\n--\n\nAll declared parameters as `list[dict]` with keys `name`, `value`."},
    {"load_parameters_from_yaml_str", util::keywords_method<&parameters::load_parameters_from_yaml_str>(), kKeywords,
     "load_parameters_from_yaml_str($self, yaml)\n--\n\nLoad parameters from a YAML string (declare missing, set "
     "existing)."},
    {"load_parameters_from_yaml_file", util::keywords_method<&parameters::load_parameters_from_yaml_file>(), kKeywords,
     "load_parameters_from_yaml_file($self, path)\n--\n\nLoad parameters from a YAML file path."},
    {nullptr, nullptr, 0, nullptr},
};

// Both properties have no setter, so assigning to them raises AttributeError. The null entry marks
// the end.
PyGetSetDef kProperties[] = {
    {"name", &util::getter<&name>, nullptr, nullptr, nullptr},
    {"connection_state", &util::getter<&connection_state>, nullptr,
     "Broker link state: `created` / `discovering` / `connecting` / `connected` /\n`reconnecting` / `shutdown`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The signature in the text repeats the names of constructor_signature and the defaults of
// options_from_args. Nothing ties them together, so the three have to be changed together.
const util::ClassSpec kSpec{
    "korvane._native.Node",
    "Node(name, host=\"localhost\", transport=\"tcp\", ws_url=None, message_xsub=None, message_xpub=None, "
    "service_frontend=None, service_backend=None, action_backend=None, action_frontend=None)\n--\n\n",
    true,
    kMethods,
    kProperties,
    &util::constructor<&construct>,
};

}  // namespace

PyNode::~PyNode() {
  if (!node_) return;
  // The node joins its session thread and waits for its callbacks, which
  // may be waiting for the interpreter lock.
  if (util::gil::holds_lock()) {
    // Giving up the lock is possible only for a thread that holds it, hence the test above.
    util::gil::without_lock([this] { node_.reset(); });
  } else {
    // CPython aborts when a thread gives up a lock it does not hold, so a thread without it
    // destroys the node directly.
    node_.reset();
  }
}

namespace {

// The options from the arguments after `name`, in the constructor's order.
PyResult<runtime::NodeOptions> options_from_args(PyObject* const* args) {
  // `args` points at the slot after `name`: 0 is the host, 1 the transport, 2 the ws_url and 3 to
  // 8 the six endpoints.
  auto host = util::with_default<std::string>(util::to_str, "host", args[0], "localhost");
  if (!host) return std::unexpected(host.error());
  auto transport = util::with_default<std::string>(util::to_str, "transport", args[1], "tcp");
  if (!transport) return std::unexpected(transport.error());
  auto ws_url = optional_str("ws_url", args[2]);
  if (!ws_url) return std::unexpected(ws_url.error());
  // The order has to match both constructor_signature and the initialiser at the end of this
  // function, since the endpoints are carried by index alone. A swap in one place would connect a
  // socket to the wrong address without an error.
  static constexpr std::string_view kEndpointNames[] = {"message_xsub",    "message_xpub",   "service_frontend",
                                                        "service_backend", "action_backend", "action_frontend"};
  std::optional<std::string> endpoints[6];
  for (std::size_t i = 0; i < 6; ++i) {
    // For i = 0 this reads args[3], message_xsub, and for i = 5 args[8], action_frontend, the last
    // of the nine slots.
    auto endpoint = optional_str(kEndpointNames[i], args[3 + i]);
    if (!endpoint) return std::unexpected(endpoint.error());
    endpoints[i] = std::move(*endpoint);
  }
  // A "ws" node uses neither the host nor the endpoints. They have been converted by now, so a
  // value of the wrong type is still an error, but good values are dropped here.
  if (*transport == "ws") {
    if (!*ws_url) return runtime::NodeOptions::ws_at(std::string(kDefaultApiUrl));
    return runtime::NodeOptions{.host = "127.0.0.1", .transport = "ws", .ws_url = std::move(*ws_url)};
  }
  // Presence counts, not content: even an empty ws_url is refused with another transport. The
  // transport name itself is not checked here, so an unknown one is passed on in the options.
  if (*ws_url) return std::unexpected(util::raise(PyExc_RuntimeError, "ws_url is only valid when transport=\"ws\""));
  return runtime::NodeOptions{
      .host = std::move(*host),
      .transport = std::move(*transport),
      .message_xsub = std::move(endpoints[0]),
      .message_xpub = std::move(endpoints[1]),
      .service_frontend = std::move(endpoints[2]),
      .service_backend = std::move(endpoints[3]),
      .action_backend = std::move(endpoints[4]),
      .action_frontend = std::move(endpoints[5]),
  };
}

}  // namespace

// Allows ten arguments by position and requires only the name. The qualified name is a parameter
// so that another constructor with the same arguments can reuse the list and still show its own
// name in errors.
util::Signature constructor_signature(std::string_view qualname) {
  return {qualname,
          {"name", "host", "transport", "ws_url", "message_xsub", "message_xpub", "service_frontend", "service_backend",
           "action_backend", "action_frontend"},
          10,
          1};
}

PyResult<NodeArgs> node_args(const util::Signature& signature, PyObject* args, PyObject* kwargs) {
  auto bound = util::bind(signature, args, kwargs);
  if (!bound) return std::unexpected(bound.error());
  auto name = util::to_str("name", (*bound)[0]);
  if (!name) return std::unexpected(name.error());
  // Skips the name in slot 0. options_from_args then reads nine slots without a bounds check, so
  // `signature` must have the ten parameters of constructor_signature in that order.
  auto options = options_from_args(bound->data() + 1);
  if (!options) return std::unexpected(options.error());
  return NodeArgs{std::move(*name), std::move(*options)};
}

PyResult<Ref> wrap(PyTypeObject* type, runtime::Node node) {
  // A null type stands for Node itself; a class method passes the class it was called on. The
  // runtime node is moved into the PyNode, so if no Python object can be made, the destructor of
  // PyNode ends the node.
  return Class::make_as(type == nullptr ? Class::type() : type, PyNode(std::move(node)));
}

PyResult<PyObject*> create_class(PyObject* module) { return Class::create(module, kSpec, "Node"); }

}  // namespace korvane::python_api::node
