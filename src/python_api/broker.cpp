/*
 * Turns the keyword arguments of a Python start call into a running broker, and wraps that broker
 * in an object that reports its addresses and stops it. Arguments are converted to plain native
 * options with the interpreter lock held; the configuration is then built and the broker started
 * with the lock given up. The started handle sits in a mutex-guarded slot shared with an exit
 * hook, and the explicit stop, the destructor and the hook each have to take it out of the slot
 * before they stop or release it. Properties read the handle under the same mutex and raise
 * RuntimeError once it is gone.
 */
#include "python_api/broker.hpp"

#include <fmt/format.h>

#include <utility>

#include "broker/federation/api_peers.hpp"
#include "broker/parse_config/cli.hpp"
#include "broker/parse_config/federation_opts.hpp"
#include "broker/parse_config/socket_address.hpp"
#include "python_api/context.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/exit_hook.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/types.hpp"

namespace korvane::python_api::broker {
namespace {

using korvane::broker::parse_config::KorvaneConfig;
using korvane::broker::parse_config::SocketAddress;
using util::PyResult;

using Class = util::Class<RunningBroker>;

// ---- keyword options ------------------------------------------------------

using Setter = PyResult<void> (*)(std::string_view param, PyObject* value, StartOptions& options);

// None, or nothing given, leaves the option absent.
template <auto Member, auto Convert>
PyResult<void> maybe(std::string_view param, PyObject* value, StartOptions& options) {
  // Returning early leaves the field as StartOptions initialised it: an empty optional, or an
  // empty vector for the peer lists, which are not optionals. build_config relies on that to tell
  // "not given" from a value.
  if (util::absent(value)) return {};
  auto converted = Convert(param, value);
  if (!converted) return std::unexpected(converted.error());
  options.*Member = std::move(*converted);
  return {};
}

// A switch has no "not given" state: None and a missing argument both become false, so
// build_config acts on true alone.
template <auto Member>
PyResult<void> flag(std::string_view param, PyObject* value, StartOptions& options) {
  auto converted = util::with_default(util::to_bool, param, value, false);
  if (!converted) return std::unexpected(converted.error());
  options.*Member = *converted;
  return {};
}

// Unlike the other numbers, this one is not optional: without an argument it is 0, and
// build_config writes it to the configuration in either case.
PyResult<void> domain_id(std::string_view param, PyObject* value, StartOptions& options) {
  auto converted = util::with_default(util::to_u32, param, value, std::uint32_t{0});
  if (!converted) return std::unexpected(converted.error());
  options.domain_id = *converted;
  return {};
}

template <auto Member>
constexpr Setter kStr = &maybe<Member, &util::to_str>;
template <auto Member>
constexpr Setter kI32 = &maybe<Member, &util::to_i32>;
template <auto Member>
constexpr Setter kU64 = &maybe<Member, &util::to_u64>;

// One row drives three things: the name goes into the signature and the docstring, default_text
// appears in the docstring alone, and set converts and stores the value. The real default is
// decided by the setter, so a changed default has to be changed in both places.
struct Keyword {
  std::string_view name;
  std::string_view default_text;
  Setter set;
};

using O = StartOptions;

// Every keyword after `context`, in signature order.
const Keyword kKeywords[] = {
    {"message_xsub_bind", "None", kStr<&O::message_xsub_bind>},
    {"message_xpub_bind", "None", kStr<&O::message_xpub_bind>},
    {"message_snd_hwm", "None", kI32<&O::message_snd_hwm>},
    {"message_rcv_hwm", "None", kI32<&O::message_rcv_hwm>},
    {"service_frontend_bind", "None", kStr<&O::service_frontend_bind>},
    {"service_backend_bind", "None", kStr<&O::service_backend_bind>},
    {"service_snd_hwm", "None", kI32<&O::service_snd_hwm>},
    {"service_rcv_hwm", "None", kI32<&O::service_rcv_hwm>},
    {"service_heartbeat_interval_ms", "None", kU64<&O::service_heartbeat_interval_ms>},
    {"service_heartbeat_timeout_ms", "None", kU64<&O::service_heartbeat_timeout_ms>},
    {"service_pending_timeout_ms", "None", kU64<&O::service_pending_timeout_ms>},
    {"service_max_pending", "None", kU64<&O::service_max_pending>},
    {"action_frontend_bind", "None", kStr<&O::action_frontend_bind>},
    {"action_backend_bind", "None", kStr<&O::action_backend_bind>},
    {"action_snd_hwm", "None", kI32<&O::action_snd_hwm>},
    {"action_rcv_hwm", "None", kI32<&O::action_rcv_hwm>},
    {"action_heartbeat_interval_ms", "None", kU64<&O::action_heartbeat_interval_ms>},
    {"action_heartbeat_timeout_ms", "None", kU64<&O::action_heartbeat_timeout_ms>},
    {"action_pending_timeout_ms", "None", kU64<&O::action_pending_timeout_ms>},
    {"snd_hwm", "None", kI32<&O::snd_hwm>},
    {"rcv_hwm", "None", kI32<&O::rcv_hwm>},
    {"heartbeat_interval_ms", "None", kU64<&O::heartbeat_interval_ms>},
    {"heartbeat_timeout_ms", "None", kU64<&O::heartbeat_timeout_ms>},
    {"tcp_only", "False", &flag<&O::tcp_only>},
    {"api_listen", "None", kStr<&O::api_listen>},
    {"cors_origins", "None", &maybe<&O::cors_origins, &util::to_str_list>},
    {"console_listen", "None", kStr<&O::console_listen>},
    {"no_console", "False", &flag<&O::no_console>},
    {"no_tank", "False", &flag<&O::no_tank>},
    {"no_docs", "False", &flag<&O::no_docs>},
    {"broker_id", "None", kStr<&O::broker_id>},
    {"message_peers", "None", &maybe<&O::message_peers, &util::to_str_list>},
    {"service_peers", "None", &maybe<&O::service_peers, &util::to_str_list>},
    {"action_peers", "None", &maybe<&O::action_peers, &util::to_str_list>},
    {"domain_id", "0", &domain_id},
    {"no_discovery", "False", &flag<&O::no_discovery>},
    {"advertise_host", "None", kStr<&O::advertise_host>},
    {"peers", "None", &maybe<&O::peers, &util::to_str_list>},
};

// Zero positional arguments are allowed, so each option has to be passed by name. "context" takes
// index 0 and the rows of kKeywords follow, which puts row i at index i + 1; start depends on that
// offset.
const util::Signature& start_signature() {
  static const util::Signature signature = [] {
    util::Signature s{"KorvaneBroker.start", {"context"}, 0, 0};
    for (const Keyword& k : kKeywords) s.names.push_back(k.name);
    return s;
  }();
  return signature;
}

// Python keeps the pointer it is given for a method's docstring, so the text lives in a static
// string. The part up to "--" is the signature that inspect reads, and it is generated from
// kKeywords so that it matches what start accepts.
const char* start_doc() {
  static const std::string doc = [] {
    std::string d = "start(*, context=None";
    for (const Keyword& k : kKeywords) d += fmt::format(", {}={}", k.name, k.default_text);
    d += ")\n--\n\nStart all buses (and the WebSocket RPC API). Keyword args override [`KorvaneConfig`] defaults.";
    return d;
  }();
  return doc.c_str();
}

// ---- the configuration ----------------------------------------------------

template <typename T>
void set_if(const std::optional<T>& value, std::initializer_list<T*> fields) {
  // An absent option leaves the defaults, or an earlier value, in place. A given one is copied to
  // each listed field, so snd_hwm=500 sets three fields in one call.
  if (!value) return;
  for (T* field : fields) *field = *value;
}

// Puts the keyword in front of the parser's message, so a bad address reads "invalid api_listen:
// ..." and the caller can tell which of the two listen options was wrong.
errors::Result<SocketAddress> parse_listen(std::string_view keyword, const std::string& text) {
  auto address = SocketAddress::parse(text);
  if (!address) return std::unexpected(errors::Error(fmt::format("invalid {}: {}", keyword, address.error())));
  return std::move(*address);
}

// ---- the object -----------------------------------------------------------

PyObject* already_stopped() {
  util::raise(PyExc_RuntimeError, "broker already stopped");
  return nullptr;
}

// The length is passed along, so the text may hold zero bytes. It has to be UTF-8; otherwise the
// result is null with a Python exception set.
PyObject* to_python(const std::string& text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// The accessor is a template argument, so each property gets a plain function of its own that fits
// the C getter signature. The lambda returns the string by value: the copy is made under the
// slot's mutex and stays valid if the broker is stopped right after.
template <const std::string& (Handle::*Endpoint)() const>
PyObject* endpoint(PyObject* self) {
  auto broker = Class::use(self, util::Use::Shared);
  if (!broker) return nullptr;
  const auto text = (*broker)->read([](const Handle& h) { return (h.*Endpoint)(); });
  return text ? to_python(*text) : already_stopped();
}

PyObject* api_listen(PyObject* self) {
  auto broker = Class::use(self, util::Use::Shared);
  if (!broker) return nullptr;
  const auto text = (*broker)->read([](const Handle& h) { return h.api_address().to_string(); });
  return text ? to_python(*text) : already_stopped();
}

PyObject* console_listen(PyObject* self) {
  auto broker = Class::use(self, util::Use::Shared);
  if (!broker) return nullptr;
  // Two optionals are nested here. The outer one is empty when the broker has stopped, which
  // raises; the inner one is empty when a running broker has no console address, which gives None.
  const auto address = (*broker)->read([](const Handle& h) { return h.console_address(); });
  if (!address) return already_stopped();
  return *address ? to_python((*address)->to_string()) : util::none();
}

PyObject* stop(PyObject* self) {
  auto broker = Class::use(self, util::Use::Exclusive);
  if (!broker) return nullptr;
  if (auto stopped = (*broker)->stop(); !stopped) {
    util::context_err(stopped.error());
    return nullptr;
  }
  return util::none();
}

PyObject* context_enter(PyObject* self) {
  auto broker = Class::use(self, util::Use::Shared);
  if (!broker) return nullptr;
  return Py_NewRef(self);
}

PyObject* context_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The three arguments are bound only to check the call; their values are not used.
  static const util::Signature kSignature{
      "KorvaneBroker.__exit__", {"_exc_type", "_exc_value", "_traceback"}, 3, 3};
  if (!util::bind(kSignature, args, kwargs)) return nullptr;
  auto broker = Class::use(self, util::Use::Exclusive);
  if (!broker) return nullptr;
  if (auto stopped = (*broker)->stop(); !stopped) {
    util::context_err(stopped.error());
    return nullptr;
  }
  // False tells Python not to swallow an exception raised in the with block. When the stop itself
  // fails, the method raises that error instead of getting here.
  return Py_NewRef(Py_False);
}

PyObject* start(PyObject*, PyObject* args, PyObject* kwargs) {
  auto bound = util::bind(start_signature(), args, kwargs);
  if (!bound) return nullptr;
  std::shared_ptr<zmq::context_t> context;
  if (!util::absent((*bound)[0])) {
    // The local variable context does not hide the namespace, because a name left of "::" is
    // looked up among namespaces and types only.
    auto given = context::to_context("context", (*bound)[0]);
    if (!given) return nullptr;
    context = std::move(*given);
  }
  StartOptions options;
  // Conversion touches Python objects, so it has to finish before the lock is given up below. The
  // first bad value ends the loop with its exception already set, before any broker exists.
  for (std::size_t i = 0; i < std::size(kKeywords); ++i) {
    if (!kKeywords[i].set(kKeywords[i].name, (*bound)[i + 1], options)) return nullptr;
  }

  // The lambda works on native data alone: the options, and a shared_ptr that keeps the ZeroMQ
  // context alive even if its Python object goes away meanwhile. Errors are carried out as values
  // and become Python exceptions after the lock is back.
  errors::Result<Handle> started = util::gil::without_lock([&]() -> errors::Result<Handle> {
    auto config = build_config(options);
    if (!config) return std::unexpected(config.error());
    if (context) return Handle::start_with_context(context, std::move(*config));
    return Handle::start(std::move(*config));
  });
  if (!started) {
    util::context_err(started.error());
    return nullptr;
  }
  // The temporary RunningBroker is moved from, so its destructor finds no slot and does nothing.
  // If the object cannot be made, the destructor of whichever RunningBroker still holds the slot
  // releases the broker.
  auto made = Class::make(RunningBroker(std::move(*started)));
  return made ? made->release() : nullptr;
}

// "start" has to stay the first entry, since create_class writes its generated docstring into
// element 0; the table is not const for that reason.
PyMethodDef kMethods[] = {
    {"start", util::keywords_method<&start>(), METH_VARARGS | METH_KEYWORDS | METH_STATIC, nullptr},
    {"stop", util::noargs_method<&stop>(), METH_NOARGS,
     "stop($self)\n--\n\nStop all buses (and gRPC) and join their threads. Safe to call more than once."},
    {"__enter__", util::noargs_method<&context_enter>(), METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", util::keywords_method<&context_exit>(), METH_VARARGS | METH_KEYWORDS,
     "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// With no setter the attribute is read-only, and assigning to it raises AttributeError.
template <PyObject* (*F)(PyObject*)>
constexpr PyGetSetDef property(const char* name) {
  return {name, &util::getter<F>, nullptr, nullptr, nullptr};
}

PyGetSetDef kProperties[] = {
    property<&endpoint<&Handle::message_xsub>>("message_xsub_bind"),
    property<&endpoint<&Handle::message_xpub>>("message_xpub_bind"),
    property<&endpoint<&Handle::service_frontend>>("service_frontend_bind"),
    property<&endpoint<&Handle::service_backend>>("service_backend_bind"),
    property<&endpoint<&Handle::action_frontend>>("action_frontend_bind"),
    property<&endpoint<&Handle::action_backend>>("action_backend_bind"),
    property<&api_listen>("api_listen"),
    property<&console_listen>("console_listen"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

RunningBroker::RunningBroker(Handle handle) : slot_(std::make_shared<Slot>()) {
  slot_->handle.emplace(std::move(handle));
  // The hook captures the slot and not this, because the object is moved into its Python wrapper
  // after construction and this would dangle. The pointer is weak so that a hook still registered
  // does not keep a released broker alive. A stop error is dropped, as there is no caller left to
  // receive it at exit.
  exit_key_ = util::exit_hook::add([weak = std::weak_ptr<Slot>(slot_)] {
    const auto slot = weak.lock();
    if (!slot) return;
    std::optional<Handle> handle = slot->take();
    if (handle) (void)handle->stop();
  });
}

// The hook keeps working across the move, since it refers to the slot, which stays at its address.
// The source is left with a null slot, and the destructor takes that as the sign that it owns
// nothing.
RunningBroker::RunningBroker(RunningBroker&& other) noexcept
    : slot_(std::move(other.slot_)), exit_key_(std::exchange(other.exit_key_, 0)) {}

RunningBroker::~RunningBroker() {
  if (!slot_) return;
  util::exit_hook::remove(exit_key_);
  std::optional<Handle> handle = slot_->take();
  if (!handle) return;
  // without_lock gives up a lock the thread has to hold, so the release asks first and runs
  // directly on a thread without it.
  if (util::gil::holds_lock()) {
    util::gil::without_lock([&handle] { handle.reset(); });
  } else {
    handle.reset();
  }
}

std::optional<Handle> RunningBroker::Slot::take() {
  std::lock_guard lock(mutex);
  if (!handle) return std::nullopt;
  std::optional<Handle> taken(std::move(*handle));
  // Moving out of an optional's value leaves the optional engaged. Without this reset a second
  // caller would get a moved-from handle instead of none.
  handle.reset();
  return taken;
}

errors::Result<void> RunningBroker::stop() {
  // The handle leaves the slot before the lock is given up, so a second stop or a property read
  // finds the slot empty at once, even while the first stop is still joining threads.
  std::optional<Handle> handle = slot_->take();
  util::exit_hook::remove(exit_key_);
  if (!handle) return {};
  return util::gil::without_lock([&handle] {
    errors::Result<void> stopped = handle->stop();
    // The handle is destroyed inside the lambda so that its release, too, happens with the lock
    // given up.
    handle.reset();
    return stopped;
  });
}

std::string normalize_bind(std::string_view bind) {
  return korvane::broker::parse_config::normalize_tcp_bind(bind);
}

// Later steps overwrite earlier ones, so the order of the blocks is the precedence of the options.
// Each failure returns at once and the partly filled configuration is dropped.
errors::Result<KorvaneConfig> build_config(const StartOptions& o) {
  KorvaneConfig c;
  const auto bind = [](const std::optional<std::string>& given, std::string& field) {
    if (given) field = normalize_bind(*given);
  };
  bind(o.message_xsub_bind, c.message.xsub_bind);
  bind(o.message_xpub_bind, c.message.xpub_bind);
  bind(o.service_frontend_bind, c.service.frontend_bind);
  bind(o.service_backend_bind, c.service.backend_bind);
  bind(o.action_frontend_bind, c.action.frontend_bind);
  bind(o.action_backend_bind, c.action.backend_bind);

  // These per-bus values have to come before the shared ones: message_snd_hwm=100 together with
  // snd_hwm=500 ends as 500 on all three buses.
  set_if(o.message_snd_hwm, {&c.message.snd_hwm});
  set_if(o.message_rcv_hwm, {&c.message.rcv_hwm});
  set_if(o.service_snd_hwm, {&c.service.snd_hwm});
  set_if(o.service_rcv_hwm, {&c.service.rcv_hwm});
  set_if(o.service_heartbeat_interval_ms, {&c.service.heartbeat_interval_ms});
  set_if(o.service_heartbeat_timeout_ms, {&c.service.heartbeat_timeout_ms});
  set_if(o.service_pending_timeout_ms, {&c.service.pending_timeout_ms});
  set_if(o.service_max_pending, {&c.service.max_pending});
  set_if(o.action_snd_hwm, {&c.action.snd_hwm});
  set_if(o.action_rcv_hwm, {&c.action.rcv_hwm});
  set_if(o.action_heartbeat_interval_ms, {&c.action.heartbeat_interval_ms});
  set_if(o.action_heartbeat_timeout_ms, {&c.action.heartbeat_timeout_ms});
  set_if(o.action_pending_timeout_ms, {&c.action.pending_timeout_ms});

  // The shared values win over the values of one bus.
  set_if(o.snd_hwm, {&c.message.snd_hwm, &c.service.snd_hwm, &c.action.snd_hwm});
  set_if(o.rcv_hwm, {&c.message.rcv_hwm, &c.service.rcv_hwm, &c.action.rcv_hwm});
  // Only the service and action buses have heartbeat settings, so the shared values go to two
  // fields, not three.
  set_if(o.heartbeat_interval_ms, {&c.service.heartbeat_interval_ms, &c.action.heartbeat_interval_ms});
  set_if(o.heartbeat_timeout_ms, {&c.service.heartbeat_timeout_ms, &c.action.heartbeat_timeout_ms});

  if (o.tcp_only) c.message.bind_aliases = c.service.bind_all = c.action.bind_all = false;
  if (o.cors_origins) c.gateway.cors_origins = *o.cors_origins;
  if (o.no_console) c.console.console_enabled = false;
  if (o.no_tank) c.console.tank_enabled = false;
  if (o.no_docs) c.console.docs_enabled = false;

  // As on the command line, the console's address is the API address: the
  // console is always served on the API port.
  if (o.console_listen) {
    auto address = parse_listen("console_listen", *o.console_listen);
    if (!address) return std::unexpected(address.error());
    c.console.listen = c.gateway.api_listen = *address;
    // This comes after no_console and so overrides it: no_console=True with a console_listen
    // address leaves the console on.
    c.console.console_enabled = true;
  }

  if (auto applied = korvane::broker::parse_config::apply_federation_opts(c, o.broker_id, o.message_peers,
                                                                          o.service_peers, o.action_peers);
      !applied) {
    return std::unexpected(applied.error());
  }
  if (!o.peers.empty()) {
    if (auto resolved = korvane::broker::federation::apply_api_peers(c, o.peers); !resolved) {
      return std::unexpected(resolved.error());
    }
  }
  c.domain_id = o.domain_id;
  if (o.advertise_host && !o.advertise_host->empty()) c.advertise_host = *o.advertise_host;

  // Comes after console_listen, so when both are given this address replaces the other in both
  // fields. It does not switch the console on. A console_listen that does not parse has already
  // failed the call by then.
  if (o.api_listen && !o.api_listen->empty()) {
    auto address = parse_listen("api_listen", *o.api_listen);
    if (!address) return std::unexpected(address.error());
    c.gateway.api_listen = c.console.listen = *address;
  }
  return c;
}

util::PyResult<PyObject*> create_class(PyObject* module) {
  // The docstring has to be in the table before the class is created from it. The tables and the
  // spec are static because the Python type goes on pointing into its method and property tables.
  kMethods[0].ml_doc = start_doc();
  static const util::ClassSpec kSpec{
      "korvane._native.KorvaneBroker",
      "In-process broker: message + service + action buses + WebSocket RPC API on background threads.",
      true,
      kMethods,
      kProperties,
      nullptr,
  };
  return Class::create(module, kSpec, "KorvaneBroker");
}

}  // namespace korvane::python_api::broker
