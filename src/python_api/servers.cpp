/*
 * Holds what service and action endpoints have in common. One template yields both handle classes;
 * destroying a handle empties it, then removes the server through its Node with the interpreter
 * lock given up. The converters return a value or an error whose Python exception is already set,
 * so callers just pass the failure on. Readiness checks run without the lock, and a failed
 * handler's exception is kept intact while its endpoint is named on stderr.
 */
#include "python_api/servers.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/log.hpp"
#include "python_api/executor.hpp"
#include "python_api/node.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/signal_watch.hpp"
#include "python_api/util/types.hpp"

namespace korvane::python_api::servers {
namespace {

using util::PyResult;
using util::Ref;
using util::Use;

constexpr std::string_view kLogServers = "korvane::python_api::servers";

// ---- ServiceHandle and ActionServerHandle ------------------------------------

// One value type per kind, so that each kind is a class of its own.
template <bool IsService>
struct PyServerHandle {
  // Empty once the handle is destroyed; id and the name property then give None.
  std::optional<runtime::ServerId> server;
  // Keeps the Node alive while the server may still need removing through it; destroying the
  // handle gives the reference up.
  Ref node;
};

// The class of one kind of server: its names and its runtime removal.
template <bool IsService>
struct ServerKind {
  using Class = util::Class<PyServerHandle<IsService>>;

  // Both branches are compiled for either kind, so the two runtime calls must accept the same id
  // type and give compatible results.
  static std::expected<void, errors::BusError> remove(runtime::Node& node, const runtime::ServerId& server) {
    return IsService ? node.destroy_service(server) : node.destroy_action_server(server);
  }

  // Empties the handle first: from here on it counts as destroyed.
  static PyResult<void> destroy_handle(PyObject* self) {
    auto handle = Class::use(self, Use::Exclusive);
    if (!handle) return std::unexpected(handle.error());
    // A second destroy, or __del__ after destroy, finds no server here and succeeds without
    // touching the node. The same holds after a failed removal: the error is raised once and a
    // later call does nothing.
    std::optional<runtime::ServerId> server = std::exchange((*handle)->server, std::nullopt);
    // The local reference keeps the Node alive until the removal below has returned, even if the
    // handle held the last one.
    Ref node_ref = std::move((*handle)->node);
    if (!server) return {};
    auto node = node::Class::use(node_ref.get(), Use::Exclusive);
    if (!node) return std::unexpected(node.error());
    // The server was moved to a local and the node is held in exclusive use, so nothing here reads
    // the handle while other Python threads run.
    auto removed = util::gil::without_lock([&] { return remove(***node, *server); });
    if (!removed) return std::unexpected(util::bus_err(removed.error()));
    return {};
  }

  static PyObject* destroy(PyObject* self) { return destroy_handle(self) ? util::none() : nullptr; }

  static PyObject* del(PyObject* self) {
    // Unlike destroy, this is best effort: the exception is dropped and None returned.
    if (!destroy_handle(self)) PyErr_Clear();
    return util::none();
  }

  static PyObject* id(PyObject* self) {
    auto handle = Class::use(self, Use::Shared);
    if (!handle) return nullptr;
    if (!(*handle)->server) return util::none();
    return PyLong_FromUnsignedLongLong((*handle)->server->id);
  }

  static PyObject* name(PyObject* self) {
    auto handle = Class::use(self, Use::Shared);
    if (!handle) return nullptr;
    if (!(*handle)->server) return util::none();
    const std::string& text = (*handle)->server->name;
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }

  static inline PyMethodDef methods[] = {
      {"destroy", util::noargs_method<&destroy>(), METH_NOARGS, "destroy($self)\n--\n\n"},
      {"__del__", util::noargs_method<&del>(), METH_NOARGS, "__del__($self)\n--\n\n"},
      {nullptr, nullptr, 0, nullptr},
  };

  static inline PyGetSetDef properties[] = {
      {"id", &util::getter<&id>, nullptr, nullptr, nullptr},
      {IsService ? "service_name" : "action_name", &util::getter<&name>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };

  static inline const util::ClassSpec spec{
      IsService ? "korvane._native.ServiceHandle" : "korvane._native.ActionServerHandle",
      IsService ? "Service server handle with explicit [`destroy`](Self::destroy); best-effort on `__del__`."
                : "Action server handle with explicit [`destroy`](Self::destroy); best-effort on `__del__`.",
      true,
      methods,
      properties,
      nullptr,
  };

  // Takes a new strong reference to the node; the caller keeps its own.
  static PyResult<Ref> make(PyObject* node, runtime::ServerId server) {
    return Class::make(PyServerHandle<IsService>{std::move(server), Ref::borrow(node)});
  }
};

using ServiceKind = ServerKind<true>;
using ActionServerKind = ServerKind<false>;

}  // namespace

PyResult<PyObject*> create_service_handle_class(PyObject* module) {
  return ServiceKind::Class::create(module, ServiceKind::spec, "ServiceHandle");
}

PyResult<PyObject*> create_action_server_handle_class(PyObject* module) {
  return ActionServerKind::Class::create(module, ActionServerKind::spec, "ActionServerHandle");
}

PyResult<Ref> make_service_handle(PyObject* node, runtime::ServerId server) {
  return ServiceKind::make(node, std::move(server));
}

PyResult<Ref> make_action_server_handle(PyObject* node, runtime::ServerId server) {
  return ActionServerKind::make(node, std::move(server));
}

// ---- arguments and results -------------------------------------------------------

PyResult<std::int32_t> to_depth(PyObject* value) {
  // None becomes 0, which marks_of treats as no marks, so callers need no separate case for a
  // missing depth.
  if (util::absent(value)) return 0;
  return util::to_i32("qos_depth", value);
}

std::optional<runtime::HighWaterMark> marks_of(std::int32_t depth) {
  // A depth of 5 gives the marks {5, 5}; 0 and -3 give none and raise no error.
  if (depth < 1) return std::nullopt;
  return runtime::HighWaterMark{depth, depth};
}

// Stops at the first argument that fails, so a call with a bad name and a bad depth reports the
// name. The parameter name comes from the signature because services and actions call it
// differently.
PyResult<ServerArgs> server_args(const util::Signature& signature, const util::BoundArgs& bound) {
  auto name = util::to_str(signature.names[0], bound[0]);
  if (!name) return std::unexpected(name.error());
  auto group = executor::to_group("callback_group", bound[2]);
  if (!group) return std::unexpected(group.error());
  auto depth = to_depth(bound[3]);
  if (!depth) return std::unexpected(depth.error());
  return ServerArgs{std::move(*name), std::move(*group), marks_of(*depth)};
}

PyResult<std::string_view> to_payload(std::string_view param, PyObject* value) {
  if (!PyBytes_Check(value)) {
    // Raised first, because argument_error then works on the exception that is set and ties it to
    // the parameter.
    util::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyBytes'", util::type_name(value)));
    return std::unexpected(util::argument_error(param));
  }
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return std::unexpected(util::Raised{});
  // Points into the bytes object without a copy, embedded zero bytes included, since the size is
  // passed along.
  return std::string_view(data, static_cast<std::size_t>(size));
}

PyResult<std::optional<std::chrono::nanoseconds>> to_timeout(PyObject* value) {
  // A success that holds no limit, distinct from the error result: callers test the outer value
  // for failure and the inner one for a limit.
  if (util::absent(value)) return std::optional<std::chrono::nanoseconds>();
  auto seconds = util::to_seconds("timeout", value);
  if (!seconds) return std::unexpected(seconds.error());
  return std::optional(util::to_nanoseconds(*seconds));
}

PyResult<std::optional<std::chrono::nanoseconds>> timeout_only(const util::Signature& signature, PyObject* args,
                                                                 PyObject* kwargs) {
  auto bound = util::bind(signature, args, kwargs);
  if (!bound) return std::unexpected(bound.error());
  return to_timeout((*bound)[0]);
}

PyResult<std::string> to_reply_bytes(PyObject* result) {
  // A str passes the sequence check, so it is refused by name. None is no sequence, so a handler
  // that returns nothing fails here too. The list [72, 105] passes and becomes the two bytes "Hi".
  if (PyUnicode_Check(result) || !PySequence_Check(result)) {
    return std::unexpected(util::raise(
        PyExc_TypeError, fmt::format("'{}' object cannot be converted to bytes", util::type_name(result))));
  }
  const Ref bytes = Ref::steal(PyBytes_FromObject(result));
  if (!bytes) return std::unexpected(util::Raised{});
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) return std::unexpected(util::Raised{});
  // Copied, because the temporary bytes object is released on return.
  return std::string(data, static_cast<std::size_t>(size));
}

void fill_stop(runtime::Node& node, util::callbacks::StopSlot& slot) {
  auto running = util::gil::without_lock([&] { return node.shutdown_handle(); });
  // If there is no handle to be had, the slot stays as it was and no error is raised.
  if (running) slot.running = std::move(*running);
}

namespace {

std::optional<std::string_view> base_of(const std::optional<std::string>& console_url) {
  if (!console_url) return std::nullopt;
  // The view borrows from the caller's string, which must outlive the check or wait that uses it.
  return std::string_view(*console_url);
}

}  // namespace

PyObject* readiness_check(const std::optional<std::string>& console_url, runtime::console_ready::ReadyKind kind,
                          const std::string& name) {
  const bool ready =
      util::gil::without_lock([&] { return runtime::console_ready::is_ready(base_of(console_url), kind, name); });
  return PyBool_FromLong(ready ? 1 : 0);
}

PyObject* readiness_wait(const std::optional<std::string>& console_url, runtime::console_ready::ReadyKind kind,
                         const std::string& name, std::optional<std::chrono::nanoseconds> timeout) {
  util::SignalWatch watch;
  const bool ready = util::gil::without_lock([&] {
    const auto wait = [&](std::optional<std::chrono::nanoseconds> limit) {
      return runtime::console_ready::wait_until_ready(base_of(console_url), kind, name, limit);
    };
    // With a limit, or where signals are not watched, one call covers the whole wait.
    if (timeout || !watch.watching()) return wait(timeout);
    // Without a limit on the main thread: in slices, so that a signal
    // handler that raises ends the wait.
    while (!wait(util::SignalWatch::kSlice)) {
      if (!watch.go_on()) return false;
    }
    return true;
  });
  // Comes before the result is built: a wait cut short by a signal handler also leaves ready
  // false, but must raise rather than return False.
  if (watch.raised()) return nullptr;
  return PyBool_FromLong(ready ? 1 : 0);
}

// Needs the interpreter lock and the handler's exception still set. SystemExit and
// KeyboardInterrupt skip the naming lines, as they ask for a stop, and go straight to the common
// report.
void report_handler_failure(std::string_view kind, const std::string& name, const util::callbacks::StopSlot* stop) {
  // The client gets an empty body, which it cannot tell from a success:
  // every failure names its endpoint where the traceback goes.
  if (!PyErr_ExceptionMatches(PyExc_SystemExit) && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
    KORVANE_WARN(kLogServers, "{} handler for '{}' failed; answered with an empty body", kind, name);
    const std::string line = fmt::format("{} handler for '{}' failed; answering with an empty body:\n", kind, name);
    // A borrowed reference, not to be released. It is null when sys.stderr was deleted and None
    // when the process has no console.
    if (PyObject* err = PySys_GetObject("stderr"); err != nullptr && err != Py_None) {
      // PyFile_WriteString refuses to write while an exception is set, so the handler's is set
      // aside. A failed write is cleared, lest it take the place of the exception reported below.
      util::PendingError pending;
      if (PyFile_WriteString(line.c_str(), err) < 0) PyErr_Clear();
      pending.restore();
    }
  }
  util::callbacks::report_failure(stop);
}

}  // namespace korvane::python_api::servers
