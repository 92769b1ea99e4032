/*
 * Gives Python the default message-bus endpoint strings for a host and transport, plus a fixed
 * answer for ros2_available. One template serves both endpoint functions: its port argument
 * selects the Python name, the port and the bus name passed to pick_endpoint, whose error text
 * becomes a RuntimeError. The PyMethodDef objects at the end are what the module turns into Python
 * functions.
 */
#include "python_api/functions.hpp"

#include <cstdint>
#include <string_view>

#include "python_api/util/args.hpp"
#include "python_api/util/types.hpp"
#include "transports/endpoints.hpp"

namespace korvane::python_api::functions {
namespace {

constexpr std::uint16_t kMessageXsubPort = 15560;
constexpr std::uint16_t kMessageXpubPort = 15561;

// The port is the only switch: a value other than kMessageXsubPort takes the XPUB name, here and
// in the signature below.
template <std::uint16_t Port>
constexpr std::string_view kBusName = Port == kMessageXsubPort ? transports::kMessageXsub : transports::kMessageXpub;

template <std::uint16_t Port>
PyObject* endpoint(PyObject*, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{
      Port == kMessageXsubPort ? "message_xsub_endpoint" : "message_xpub_endpoint", {"host", "transport"}, 2, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto host = util::with_default<std::string>(util::to_str, "host", (*bound)[0], "localhost");
  if (!host) return nullptr;
  auto transport = util::with_default<std::string>(util::to_str, "transport", (*bound)[1], "tcp");
  if (!transport) return nullptr;
  auto picked = transports::pick_endpoint(*host, Port, kBusName<Port>, *transport);
  if (!picked) {
    util::raise(PyExc_RuntimeError, picked.error());
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(picked->data(), static_cast<Py_ssize_t>(picked->size()));
}

// The answer is a constant, returned as a new reference because the caller owns it.
PyObject* ros2_available(PyObject*) { return Py_NewRef(Py_False); }

}  // namespace

PyMethodDef kMessageXsubEndpoint{"message_xsub_endpoint", util::keywords_method<&endpoint<kMessageXsubPort>>(),
                                 METH_VARARGS | METH_KEYWORDS,
                                 "message_xsub_endpoint(host=\"localhost\", transport=\"tcp\")\n--\n\n"};
PyMethodDef kMessageXpubEndpoint{"message_xpub_endpoint", util::keywords_method<&endpoint<kMessageXpubPort>>(),
                                 METH_VARARGS | METH_KEYWORDS,
                                 "message_xpub_endpoint(host=\"localhost\", transport=\"tcp\")\n--\n\n"};
PyMethodDef kRos2Available{"ros2_available", util::noargs_method<&ros2_available>(), METH_NOARGS,
                           "ros2_available()\n--\n\n"};

}  // namespace korvane::python_api::functions
