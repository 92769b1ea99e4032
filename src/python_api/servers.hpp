// What the service and action endpoints of a node share: the server handles
// (ServiceHandle, ActionServerHandle), the conversions of their arguments and
// of a handler's result, and how a handler that fails is reported.
//
// A server handle holds its Node object and the executor's registration;
// destroy removes the server, and __del__ is an ordinary method that does
// the same. Collecting a handle that was not destroyed leaves its server in
// place until the node's executor ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "python_api/node.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/callbacks.hpp"
#include "python_api/util/errors.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/python.hpp"
#include "python_api/util/ref.hpp"
#include "python_api/util/types.hpp"
#include "runtime/action_client.hpp"
#include "runtime/high_water_mark.hpp"
#include "runtime/node.hpp"
#include "runtime/node_endpoints.hpp"
#include "runtime/readiness.hpp"

namespace korvane::python_api::servers {

util::PyResult<PyObject*> create_service_handle_class(PyObject* module);
util::PyResult<PyObject*> create_action_server_handle_class(PyObject* module);

// Each holds a strong reference to `node`, the Node object that made it.
util::PyResult<util::Ref> make_service_handle(PyObject* node, runtime::ServerId server);
util::PyResult<util::Ref> make_action_server_handle(PyObject* node, runtime::ServerId server);

// A `qos_depth=` argument: None, or a signed 32-bit depth; 1 or more sets
// both marks of the endpoint's socket. None gives 0.
util::PyResult<std::int32_t> to_depth(PyObject* value);

// The marks a depth asks for: none below 1.
std::optional<runtime::HighWaterMark> marks_of(std::int32_t depth);

// What Node.create_service and Node.create_action_server begin with: the
// name, `callback_group` and `qos_depth` (positions 0, 2 and 3 of the bound
// arguments; the handler at 1 is the caller's), converted in that order.
struct ServerArgs {
  std::string name;
  std::optional<runtime::CallbackGroup> group;
  std::optional<runtime::HighWaterMark> hwm;
};

util::PyResult<ServerArgs> server_args(const util::Signature& signature, const util::BoundArgs& bound);

// A payload argument: a bytes object (or a subclass) only. The view stays
// valid while the caller holds the object.
util::PyResult<std::string_view> to_payload(std::string_view param, PyObject* value);

// A `timeout=` argument in seconds: None is none.
util::PyResult<std::optional<std::chrono::nanoseconds>> to_timeout(PyObject* value);

// The arguments of a method whose one parameter is `timeout=None`.
util::PyResult<std::optional<std::chrono::nanoseconds>> timeout_only(const util::Signature& signature,
                                                                      PyObject* args, PyObject* kwargs);

// Node.create_client and Node.create_action_client: converts the name and
// `qos_depth`, calls `create(node, name, marks)` with the lock given up and
// returns `wrap(client)`, or raises the error.
template <typename Create, typename Wrap>
PyObject* create_client_with(const util::Signature& signature, PyObject* self, PyObject* args, PyObject* kwargs,
                             Create create, Wrap wrap) {
  auto bound = util::bind(signature, args, kwargs);
  if (!bound) return nullptr;
  auto name = util::to_str(signature.names[0], (*bound)[0]);
  if (!name) return nullptr;
  auto depth = to_depth((*bound)[1]);
  if (!depth) return nullptr;
  const auto hwm = marks_of(*depth);
  auto node = node::Class::use(self, util::Use::Exclusive);
  if (!node) return nullptr;
  auto client = util::gil::without_lock([&] { return create(***node, *name, hwm); });
  if (!client) return (util::bus_err(client.error()), nullptr);
  auto made = wrap(std::move(*client));
  return made ? made->release() : nullptr;
}

// A handler's result as reply bytes: any sequence of integers 0 to 255 but a
// str. A str or a non-sequence raises TypeError; an item out of range the
// interpreter's own error.
util::PyResult<std::string> to_reply_bytes(PyObject* result);

// Points the slot a handler's SystemExit stops at the node's executor,
// once the registration has made sure there is one.
void fill_stop(runtime::Node& node, util::callbacks::StopSlot& slot);

// The readiness of a client's service or action, read from the monitoring
// API at `console_url` with the lock given up: one check, or checks until
// ready or until `timeout` has passed (none: until ready). Never raises for
// the API's failures: they count as not ready.
PyObject* readiness_check(const std::optional<std::string>& console_url, runtime::console_ready::ReadyKind kind,
                          const std::string& name);
PyObject* readiness_wait(const std::optional<std::string>& console_url, runtime::console_ready::ReadyKind kind,
                         const std::string& name, std::optional<std::chrono::nanoseconds> timeout);

inline const std::string& name_of(const runtime::NodeServiceClientRaw& client) { return client.service(); }
inline const std::string& name_of(const runtime::NodeActionClientRaw& client) { return client.action_name(); }

// The two readiness methods of a client class whose value holds `raw`.
template <typename ClientClass, runtime::console_ready::ReadyKind Kind>
struct Readiness {
  static PyObject* check(PyObject* self) {
    auto client = ClientClass::use(self, util::Use::Shared);
    if (!client) return nullptr;
    auto& raw = *(*client)->raw;
    return readiness_check(raw.console_url(), Kind, name_of(raw));
  }

  template <const util::Signature* S>
  static PyObject* wait(PyObject* self, PyObject* args, PyObject* kwargs) {
    auto timeout = timeout_only(*S, args, kwargs);
    if (!timeout) return nullptr;
    auto client = ClientClass::use(self, util::Use::Shared);
    if (!client) return nullptr;
    auto& raw = *(*client)->raw;
    return readiness_wait(raw.console_url(), Kind, name_of(raw), *timeout);
  }
};

// Reports the exception set on this thread for the handler of the service
// or action `name` ("service", "action"): a line naming the endpoint, then
// the interpreter's report. The caller answers with an empty body.
void report_handler_failure(std::string_view kind, const std::string& name, const util::callbacks::StopSlot* stop);

// A runtime value whose release may wait for threads that need the
// interpreter lock (an unregistration, a goal's thread): released with the
// lock given up when the releasing thread holds it.
template <typename T>
class Unlocked {
 public:
  explicit Unlocked(T value) : value_(std::move(value)) {}
  Unlocked(Unlocked&& other) noexcept : value_(std::exchange(other.value_, std::nullopt)) {}
  Unlocked& operator=(Unlocked&&) = delete;
  ~Unlocked() {
    if (!value_) return;
    if (util::gil::holds_lock()) {
      util::gil::without_lock([this] { value_.reset(); });
    } else {
      value_.reset();
    }
  }

  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  std::optional<T> value_;
};

}  // namespace korvane::python_api::servers
