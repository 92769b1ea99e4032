/*
 * Connects Python to the node's services in both directions. A client call converts its arguments,
 * gives up the interpreter lock for the exchange and turns the reply into bytes. A server wraps
 * the Python handler in an adapter that takes the lock for each request and answers with an empty
 * body when the handler fails. The adapter shares a stop slot with create_service, which fills it
 * once the server is registered.
 */
#include "python_api/services.hpp"

#include <memory>
#include <string>
#include <utility>

#include "python_api/node.hpp"
#include "python_api/servers.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/callbacks.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/signal_watch.hpp"
#include "python_api/util/types.hpp"
#include "runtime/readiness.hpp"

namespace korvane::python_api::services {
namespace {

using runtime::console_ready::ReadyKind;
using util::PyResult;
using util::Ref;
using util::Use;

// ---- ServiceClient ------------------------------------------------------------

// Its release unregisters the client and waits for the answer (up to 2 s).
struct PyNodeServiceClient {
  // Wrapped because Python destroys the object with the interpreter lock held, and waiting for the
  // unregistration under it would block threads that need it.
  servers::Unlocked<runtime::NodeServiceClientRaw> raw;
};

using ClientClass = util::Class<PyNodeServiceClient>;

PyObject* call(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"ServiceClient.call", {"body", "timeout"}, 2, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  // Arguments are converted before the client is taken, so a wrong one raises without any traffic.
  auto body = servers::to_payload("body", (*bound)[0]);
  if (!body) return nullptr;
  auto timeout = servers::to_timeout((*bound)[1]);
  if (!timeout) return nullptr;
  // Shared use lets several Python threads be inside call on one client at once.
  auto client = ClientClass::use(self, Use::Shared);
  if (!client) return nullptr;
  // The body is the caller's bytes object, alive and unchanged for the call.
  util::SignalWatch watch;
  // Tells the watch whether the call has its own limit. The watch is a local of this function, so
  // it outlives the wait that uses it.
  const auto keep_waiting = watch.keep_waiting(timeout->has_value());
  auto reply = util::gil::without_lock([&] { return (*client)->raw->call(*body, *timeout, keep_waiting); });
  // Checked before the reply, because a wait that was broken off can also come back as a failed
  // reply, and raising the bus error would hide the Python exception.
  if (watch.raised() || util::callbacks::raise_kept_exit()) return nullptr;
  if (!reply) return (util::bus_err(reply.error()), nullptr);
  // Copies the reply into a new object; an empty reply gives b"", not None.
  return PyBytes_FromStringAndSize(reply->data(), static_cast<Py_ssize_t>(reply->size()));
}

// Stands outside any function because its address is a template argument in the method table
// below.
const util::Signature kWaitSignature{"ServiceClient.wait_for_service", {"timeout"}, 1, 0};
using Ready = servers::Readiness<ClientClass, ReadyKind::Services>;

PyObject* service_name(PyObject* self) {
  auto client = ClientClass::use(self, Use::Shared);
  if (!client) return nullptr;
  const std::string& name = (*client)->raw->service();
  return PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kClientMethods[] = {
    {"call", util::keywords_method<&call>(), kKeywords,
     "call($self, body, timeout=None)\n--\n\nCall the bound service. `timeout` is seconds; `None` waits "
     "indefinitely."},
    {"service_is_ready", util::noargs_method<&Ready::check>(), METH_NOARGS, "service_is_ready($self)\n--\n\n"},
    {"wait_for_service", util::keywords_method<&Ready::wait<&kWaitSignature>>(), kKeywords,
     "wait_for_service($self, timeout=None)\n--\n\nPoll until the service has workers. `timeout` is seconds; `None` "
     "waits forever."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kClientProperties[] = {
    {"service_name", &util::getter<&service_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const util::ClassSpec kClientSpec{
    "korvane._native.ServiceClient", "", false, kClientMethods, kClientProperties, nullptr,
};

// ---- the service adapter ---------------------------------------------------------

runtime::ServiceHandler service_handler(Ref handler, std::string service,
                                        std::shared_ptr<util::callbacks::StopSlot> stop) {
  // Copies of the adapter share this one Python reference. Copying it then changes only the C++
  // count, which needs no interpreter lock.
  auto held = std::make_shared<Ref>(std::move(handler));
  return runtime::make_service_handler([held, service = std::move(service),
                                        stop = std::move(stop)](std::string_view request) -> std::string {
    return util::gil::call_into_python(std::string(), [&]() -> std::string {
      const Ref bytes =
          Ref::steal(PyBytes_FromStringAndSize(request.data(), static_cast<Py_ssize_t>(request.size())));
      // If the request could not be turned into bytes, the handler is not called and the empty
      // result leads to the failure report with that exception set.
      const Ref result =
          bytes ? Ref::steal(PyObject_CallFunctionObjArgs(held->get(), bytes.get(), nullptr)) : Ref();
      if (result) {
        auto reply = servers::to_reply_bytes(result.get());
        if (reply) return std::move(*reply);
      }
      // Reached with an exception set in three cases: no bytes object, a handler that raised, or a
      // result that is no byte sequence. The empty body still answers the client.
      servers::report_handler_failure("service", service, stop.get());
      return {};
    });
  });
}

}  // namespace

PyResult<PyObject*> create_client_class(PyObject* module) {
  return ClientClass::create(module, kClientSpec, "ServiceClient");
}

PyObject* create_service(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{
      "Node.create_service", {"service_name", "handler", "callback_group", "qos_depth"}, 4, 2};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto server_args = servers::server_args(kSignature, *bound);
  if (!server_args) return nullptr;
  auto& [name, group, hwm] = *server_args;
  auto node = node::Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // Made before the handler, which keeps a share of it, but filled only after registration. A
  // request that arrives in between sees the slot still unfilled.
  auto stop = std::make_shared<util::callbacks::StopSlot>();
  // The adapter takes its own strong reference to the handler and its own copy of the name, so
  // both outlast this call's arguments.
  auto handler = service_handler(Ref::borrow((*bound)[1]), name, stop);
  // The handler and group are moved into the registration and must not be used afterwards; the
  // name is only lent.
  auto server = util::gil::without_lock(
      [&] { return (**node)->create_service_raw_inner(name, std::move(handler), std::move(group), hwm); });
  if (!server) return (util::bus_err(server.error()), nullptr);
  servers::fill_stop(***node, *stop);
  // Passes the Node object itself, so the handle keeps the node alive until it is destroyed.
  auto made = servers::make_service_handle(self, std::move(*server));
  return made ? made->release() : nullptr;
}

PyObject* create_client(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.create_client", {"service_name", "qos_depth"}, 2, 1};
  return servers::create_client_with(
      kSignature, self, args, kwargs,
      [](runtime::Node& node, const std::string& name, std::optional<runtime::HighWaterMark> hwm) {
        // A qos_depth of 5 arrives as marks 5 and 5 and takes the first call; None, 0 or a
        // negative depth arrives as no marks and takes the second.
        return hwm ? node.create_client_raw_with_hwm(name, hwm->snd, hwm->rcv) : node.create_client_raw(name);
      },
      [](runtime::NodeServiceClientRaw client) {
        return ClientClass::make(PyNodeServiceClient{servers::Unlocked(std::move(client))});
      });
}

}  // namespace korvane::python_api::services
