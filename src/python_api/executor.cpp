/*
 * Exposes the single- and multi-threaded executors to Python, with the callback groups and the
 * shutdown handle that go with them. Executor methods convert their arguments with the interpreter
 * lock held, claim the executor object exclusively, run the native call with the lock given up,
 * and turn the result into a Python value or exception once the lock is back. The two executor
 * classes share their code through a bool template parameter; background start, stop and wait
 * belong to the single-threaded one alone. A shutdown handle holds just the executor's run flag,
 * so using it does not need the executor object.
 */
#include "python_api/executor.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>

#include "python_api/context.hpp"
#include "python_api/node.hpp"
#include "python_api/spin.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/callbacks.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/signal_watch.hpp"
#include "python_api/util/types.hpp"

namespace korvane::python_api::executor {
namespace {

using errors::BusError;
using util::PyResult;
using util::Ref;
using util::Use;

// Sets the exception and returns the null that tells Python to raise it, so a method can end with
// one return statement.
PyObject* fail(const BusError& error) {
  util::bus_err(error);
  return nullptr;
}

// ---- CallbackGroupType --------------------------------------------------------

struct PyCallbackGroupType {
  // 0 is MutuallyExclusive and 1 is Reentrant, as make_group_type writes them. The code that reads
  // it tests for 0, so a third kind would be taken for Reentrant until repr and to_group_kind
  // learn it.
  std::uint8_t value = 0;
};

using GroupTypeClass = util::Class<PyCallbackGroupType>;

// Reads the value straight from the object without claiming a use, as the int and compare
// functions do too; nothing here changes the value after the object is made.
PyObject* group_type_repr(PyObject* self) {
  const auto* object = reinterpret_cast<util::Object<PyCallbackGroupType>*>(self);
  return PyUnicode_FromString(object->value.value == 0 ? "CallbackGroupType.MutuallyExclusive"
                                                       : "CallbackGroupType.Reentrant");
}

PyObject* group_type_int(PyObject* self) {
  return PyLong_FromLong(reinterpret_cast<util::Object<PyCallbackGroupType>*>(self)->value.value);
}

// Compares with another group type or with anything that works as an integer index:
// MutuallyExclusive == 0 and Reentrant == 1 are both true. Other operands and the ordering
// operators give NotImplemented, so Python tries the other operand and, for ==, falls back to
// identity.
PyObject* group_type_compare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) return Py_NewRef(Py_NotImplemented);
  const long long mine = reinterpret_cast<util::Object<PyCallbackGroupType>*>(self)->value.value;
  long long theirs = 0;
  if (GroupTypeClass::is_instance(other)) {
    theirs = reinterpret_cast<util::Object<PyCallbackGroupType>*>(other)->value.value;
  } else if (!PyFloat_Check(other)) {
    Ref index = Ref::steal(PyNumber_Index(other));
    if (!index) {
      // The exception from the failed conversion has to be cleared, because returning a value with
      // an exception still set is an error in Python's C API.
      PyErr_Clear();
      return Py_NewRef(Py_NotImplemented);
    }
    int overflow = 0;
    theirs = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    // -1 is both a valid result and the error mark, hence the check for a pending exception. An
    // integer beyond 64 bits, such as 2**70, sets overflow instead and raises nothing.
    if (overflow != 0 || (theirs == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return Py_NewRef(Py_NotImplemented);
    }
  } else {
    return Py_NewRef(Py_NotImplemented);
  }
  const bool equal = mine == theirs;
  // One expression serves both operators. For values 0 and 1, equal is false: == gives (true ==
  // false), so False, and != gives (false == false), so True.
  return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

// The values compare equal to integers but have no hash, so they cannot be dictionary keys or set
// members.
PyType_Slot kGroupTypeSlots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&group_type_repr)},
    {Py_nb_int, reinterpret_cast<void*>(&group_type_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&group_type_compare)},
    {Py_tp_hash, reinterpret_cast<void*>(&PyObject_HashNotImplemented)},
    {0, nullptr},
};

const util::ClassSpec kGroupTypeSpec{
    "korvane._native.CallbackGroupType", "", false, nullptr, nullptr, nullptr, kGroupTypeSlots,
};

// Builds a new Python object for the kind, so callers should compare kinds with == and not with
// "is".
PyResult<Ref> make_group_type(runtime::CallbackGroupType kind) {
  return GroupTypeClass::make(
      PyCallbackGroupType{static_cast<std::uint8_t>(kind == runtime::CallbackGroupType::Reentrant ? 1 : 0)});
}

// ---- CallbackGroup ---------------------------------------------------------------

struct PyCallbackGroup {
  runtime::CallbackGroup group;
};

using GroupClass = util::Class<PyCallbackGroup>;

PyObject* group_id(PyObject* self) {
  auto group = GroupClass::use(self, Use::Shared);
  if (!group) return nullptr;
  return PyLong_FromUnsignedLongLong((*group)->group.id());
}

// The kind is converted on each read, so the result need not be the same object as the class
// attribute it equals.
PyObject* group_kind(PyObject* self) {
  auto group = GroupClass::use(self, Use::Shared);
  if (!group) return nullptr;
  auto made = make_group_type((*group)->group.kind());
  return made ? made->release() : nullptr;
}

PyGetSetDef kGroupProperties[] = {
    {"id", &util::getter<&group_id>, nullptr, nullptr, nullptr},
    {"kind", &util::getter<&group_kind>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const util::ClassSpec kGroupSpec{"korvane._native.CallbackGroup", "", true, nullptr, kGroupProperties, nullptr};

// ---- ShutdownHandle ---------------------------------------------------------------

struct PyShutdownHandle {
  // Shared with the executor, so the flag stays valid after the executor object is gone. Reaching
  // it takes neither the executor's exclusive use, which spin keeps for its whole run, nor the
  // executor's own lock.
  std::shared_ptr<runtime::RunFlag> running;
};

using ShutdownClass = util::Class<PyShutdownHandle>;

PyObject* handle_shutdown(PyObject* self) {
  auto handle = ShutdownClass::use(self, Use::Shared);
  if (!handle) return nullptr;
  (*handle)->running->request_stop();
  return util::none();
}

PyObject* handle_is_running(PyObject* self) {
  auto handle = ShutdownClass::use(self, Use::Shared);
  if (!handle) return nullptr;
  return PyBool_FromLong((*handle)->running->is_running() ? 1 : 0);
}

PyMethodDef kShutdownMethods[] = {
    {"shutdown", util::noargs_method<&handle_shutdown>(), METH_NOARGS, "shutdown($self)\n--\n\n"},
    {"is_running", util::noargs_method<&handle_is_running>(), METH_NOARGS, "is_running($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

const util::ClassSpec kShutdownSpec{"korvane._native.ShutdownHandle", "", false, kShutdownMethods, nullptr, nullptr};

// ---- the executors ----------------------------------------------------------------------

// The runtime executor; released with the lock given up, since releasing
// the last reference joins its threads, whose callbacks may wait for it.
template <bool Multi>
struct PyExecutor {
  // An optional so that a moved-from object can be truly empty; the destructor then has nothing to
  // release.
  std::optional<runtime::ExecutorHandle> handle;

  explicit PyExecutor(runtime::ExecutorHandle h) : handle(std::move(h)) {}
  // exchange is needed here because a plain move would leave the source optional engaged, and its
  // destructor would go through the release for a handle it no longer owns.
  PyExecutor(PyExecutor&& other) noexcept : handle(std::exchange(other.handle, std::nullopt)) {}
  ~PyExecutor() {
    if (!handle) return;
    // The object may be destroyed on a thread without the interpreter lock, and only a thread that
    // holds the lock can give it up.
    if (util::gil::holds_lock()) {
      util::gil::without_lock([this] { handle.reset(); });
    } else {
      handle.reset();
    }
  }
};

// Multi changes no behaviour in the wrapper itself, but it makes two distinct C++ types, and so
// two separate Python classes.
template <bool Multi>
using ExecutorClass = util::Class<PyExecutor<Multi>>;

template <bool Multi>
constexpr const char* kPrefix = Multi ? "MultiThreadedExecutor." : "SingleThreadedExecutor.";

// Takes ownership of the native executor. If the Python object cannot be made, the PyExecutor that
// still holds the handle releases it on the way out.
PyObject* made_or_fail(std::expected<runtime::ExecutorHandle, BusError> handle, PyTypeObject* type, bool multi) {
  if (!handle) return fail(handle.error());
  auto made = multi ? ExecutorClass<true>::make_as(type, PyExecutor<true>(std::move(*handle)))
                    : ExecutorClass<false>::make_as(type, PyExecutor<false>(std::move(*handle)));
  return made ? made->release() : nullptr;
}

// The context may be passed by position or by name. Without one, or with None, the runtime's
// create() supplies the executor; with one, the executor shares that ZeroMQ context with its other
// holders.
PyObject* construct_single(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"SingleThreadedExecutor", {"context"}, 1, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  std::shared_ptr<zmq::context_t> context;
  if (!util::absent((*bound)[0])) {
    auto given = context::to_context("context", (*bound)[0]);
    if (!given) return nullptr;
    context = std::move(*given);
  }
  // The lambda touches no Python object: the context has already been converted to a shared_ptr,
  // which is moved in because it is not needed afterwards.
  auto handle = util::gil::without_lock([&] {
    return context ? runtime::SingleThreadedExecutor::with_context(std::move(context))
                   : runtime::SingleThreadedExecutor::create();
  });
  return made_or_fail(std::move(handle), type, false);
}

PyObject* construct_multi(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"MultiThreadedExecutor", {"num_threads", "context"}, 2, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  // None and a missing argument both mean 4 threads. Any other value, 0 included, goes on to the
  // runtime as it is.
  auto threads = util::with_default(util::to_u64, "num_threads", (*bound)[0], std::uint64_t{4});
  if (!threads) return nullptr;
  std::shared_ptr<zmq::context_t> context;
  if (!util::absent((*bound)[1])) {
    auto given = context::to_context("context", (*bound)[1]);
    if (!given) return nullptr;
    context = std::move(*given);
  }
  // Too many threads to start ends in an error, never in the process's end:
  // the pool stops the threads it started before it gives up.
  auto handle = util::gil::without_lock([&]() -> std::expected<runtime::ExecutorHandle, BusError> {
    try {
      const auto count = static_cast<std::size_t>(*threads);
      return context ? runtime::MultiThreadedExecutor::with_context(std::move(context), count)
                     : runtime::MultiThreadedExecutor::create(count);
    } catch (const std::exception& e) {
      return std::unexpected(BusError::protocol(fmt::format("spawn worker pool thread: {}", e.what())));
    }
  });
  return made_or_fail(std::move(handle), type, true);
}

// The methods below claim the executor exclusively and keep the claim until they return, also
// while the interpreter lock is given up. For spin that means the whole run, so stopping it from
// elsewhere goes through a shutdown handle.
template <bool Multi>
PyResult<util::Using<PyExecutor<Multi>>> use(PyObject* self) {
  return ExecutorClass<Multi>::use(self, Use::Exclusive);
}

template <bool Multi>
PyObject* add_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The name is built once for each executor class and is static, so it lives as long as the
  // signature declared after it. The order matters, since the signature is initialised from it.
  static const std::string qualname = std::string(kPrefix<Multi>) + "add_node";
  static const util::Signature kSignature{qualname, {"node"}, 1, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  PyObject* given = (*bound)[0];
  // The type is checked before either object is claimed, so a wrong argument fails without
  // touching the executor.
  if (!node::Class::is_instance(given)) {
    util::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Node'", util::type_name(given)));
    return (util::argument_error("node"), nullptr);
  }
  auto executor = use<Multi>(self);
  if (!executor) return nullptr;
  auto node = node::Class::use(given, Use::Exclusive);
  if (!node) return nullptr;
  // Both claims, on the executor and on the node, last through the native call, so neither object
  // can be claimed by another thread while the lock is given up.
  auto attached = util::gil::without_lock([&] { return (**node)->attach_executor(*(*executor)->handle); });
  return attached ? util::none() : fail(attached.error());
}

template <bool Multi>
PyObject* create_node(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const std::string qualname = std::string(kPrefix<Multi>) + "create_node";
  // The signature and the conversion come from the node module, so this method accepts the same
  // arguments as constructing a Node does. The name and options are native values by the time they
  // are moved into the runtime below.
  static const util::Signature kSignature = node::constructor_signature(qualname);
  auto given = node::node_args(kSignature, args, kwargs);
  if (!given) return nullptr;
  auto executor = use<Multi>(self);
  if (!executor) return nullptr;
  auto made = util::gil::without_lock([&] {
    return runtime::create_node_with_options(*(*executor)->handle, std::move(given->name), std::move(given->options));
  });
  if (!made) return fail(made.error());
  auto wrapped = node::wrap(nullptr, std::move(*made));
  return wrapped ? wrapped->release() : nullptr;
}

template <bool Multi>
PyObject* spin(PyObject* self) {
  auto executor = use<Multi>(self);
  if (!executor) return nullptr;
  // The watch is set up while the lock is still held and lives across the whole spin, which
  // consults it to notice signals.
  util::SignalWatch watch;
  auto spun = util::gil::without_lock([&] { return spin::executor(*(*executor)->handle, watch); });
  // The order matters. An exception raised by a signal comes first, and the short circuit keeps a
  // callback's kept exit from being raised on top of it. The spin's own error is reported only
  // when neither is pending, and None must not be returned while an exception is set.
  if (watch.raised() || util::callbacks::raise_kept_exit()) return nullptr;
  return spun ? util::none() : fail(spun.error());
}

template <bool Multi>
PyObject* spin_once(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const std::string qualname = std::string(kPrefix<Multi>) + "spin_once";
  static const util::Signature kSignature{qualname, {"timeout"}, 1, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  // Stays empty when no timeout is given, and the runtime receives it that way. A given number is
  // in seconds: 0.5 becomes 500,000,000 ns.
  std::optional<std::chrono::nanoseconds> timeout;
  if (!util::absent((*bound)[0])) {
    auto seconds = util::to_seconds("timeout", (*bound)[0]);
    if (!seconds) return nullptr;
    timeout = util::to_nanoseconds(*seconds);
  }
  auto executor = use<Multi>(self);
  if (!executor) return nullptr;
  auto worked = util::gil::without_lock([&] { return (*executor)->handle->spin_once(timeout); });
  // An exit kept from a callback wins over the result of the call, so it is raised even when
  // spin_once succeeded.
  if (util::callbacks::raise_kept_exit()) return nullptr;
  if (!worked) return fail(worked.error());
  // True or False passes on whether the runtime reports that work was done.
  return PyBool_FromLong(*worked ? 1 : 0);
}

template <bool Multi>
PyObject* shutdown(PyObject* self) {
  auto executor = use<Multi>(self);
  if (!executor) return nullptr;
  // Only asks the executor to stop and does not wait for it. The executor's own lock is taken with
  // the interpreter lock given up, because a thread that holds the first may be waiting for the
  // second.
  util::gil::without_lock([&] {
    auto guard = (*executor)->handle->lock();
    if (guard) (*guard)->running()->request_stop();
  });
  return util::none();
}

template <bool Multi>
PyObject* shutdown_handle(PyObject* self) {
  auto executor = use<Multi>(self);
  if (!executor) return nullptr;
  auto running = util::gil::without_lock([&]() -> std::shared_ptr<runtime::RunFlag> {
    auto guard = (*executor)->handle->lock();
    return guard ? (*guard)->running() : nullptr;
  });
  auto made = make_shutdown_handle(std::move(running));
  return made ? made->release() : nullptr;
}

enum class Background { Start, Stop, Wait };

// One body for three methods, selected at compile time. They claim PyExecutor<false>, so they can
// only be listed in the single-threaded class's table.
template <Background What>
PyObject* background(PyObject* self) {
  auto executor = use<false>(self);
  if (!executor) return nullptr;
  util::SignalWatch watch;
  auto done = util::gil::without_lock([&] {
    const runtime::ExecutorHandle& handle = *(*executor)->handle;
    switch (What) {
      case Background::Start:
        return handle.start();
      case Background::Stop:
        return handle.stop();
      case Background::Wait:
        break;
    }
    // Only Wait gets here, since the other two return from the switch. It is the one that is
    // handed the watch, because it can block for as long as the executor runs.
    return spin::wait(handle, watch);
  });
  // start leaves an exit kept from a callback alone; stop and wait raise it, and so do spin and
  // spin_once. As in spin, a signal's exception goes first.
  if (watch.raised() || (What != Background::Start && util::callbacks::raise_kept_exit())) return nullptr;
  return done ? util::none() : fail(done.error());
}

constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// Lists the methods both executor classes have, each entry instantiated for its own class. The
// create_node text repeats the node constructor's parameters by hand, so it has to be changed
// along with node::constructor_signature. The last entry has no trailing comma; the tables add it.
#define KORVANE_EXECUTOR_METHODS(MULTI)                                                                         \
  {"add_node", util::keywords_method<&add_node<MULTI>>(), kKeywords, "add_node($self, node)\n--\n\n"},          \
      {"create_node", util::keywords_method<&create_node<MULTI>>(), kKeywords,                                  \
       "create_node($self, name, host=\"localhost\", transport=\"tcp\", ws_url=None, message_xsub=None, "       \
       "message_xpub=None, service_frontend=None, service_backend=None, action_backend=None, "                  \
       "action_frontend=None)\n--\n\n"},                                                                         \
      {"spin", util::noargs_method<&spin<MULTI>>(), METH_NOARGS, "spin($self)\n--\n\n"},                        \
      {"spin_once", util::keywords_method<&spin_once<MULTI>>(), kKeywords, "spin_once($self, timeout=None)\n--\n\n"}, \
      {"shutdown", util::noargs_method<&shutdown<MULTI>>(), METH_NOARGS, "shutdown($self)\n--\n\n"},            \
      {"shutdown_handle", util::noargs_method<&shutdown_handle<MULTI>>(), METH_NOARGS,                          \
       "shutdown_handle($self)\n--\n\n"}

PyMethodDef kSingleMethods[] = {
    KORVANE_EXECUTOR_METHODS(false),
    {"start", util::noargs_method<&background<Background::Start>>(), METH_NOARGS, "start($self)\n--\n\n"},
    {"stop", util::noargs_method<&background<Background::Stop>>(), METH_NOARGS, "stop($self)\n--\n\n"},
    {"wait", util::noargs_method<&background<Background::Wait>>(), METH_NOARGS, "wait($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kMultiMethods[] = {
    KORVANE_EXECUTOR_METHODS(true),
    {nullptr, nullptr, 0, nullptr},
};

#undef KORVANE_EXECUTOR_METHODS

const util::ClassSpec kSingleSpec{
    "korvane._native.SingleThreadedExecutor", "SingleThreadedExecutor(context=None)\n--\n\n", true, kSingleMethods,
    nullptr, &util::constructor<&construct_single>,
};

const util::ClassSpec kMultiSpec{
    "korvane._native.MultiThreadedExecutor", "MultiThreadedExecutor(num_threads=4, context=None)\n--\n\n", true,
    kMultiMethods, nullptr, &util::constructor<&construct_multi>,
};

}  // namespace

PyResult<PyObject*> create_group_type_class(PyObject* module) {
  auto type = GroupTypeClass::create(module, kGroupTypeSpec, "CallbackGroupType");
  if (!type) return type;
  const std::pair<const char*, runtime::CallbackGroupType> members[] = {
      {"MutuallyExclusive", runtime::CallbackGroupType::MutuallyExclusive},
      {"Reentrant", runtime::CallbackGroupType::Reentrant},
  };
  // The members are instances of the class itself, so they can only be made and attached after the
  // type exists.
  for (const auto& [name, kind] : members) {
    auto member = make_group_type(kind);
    // Setting the attribute takes a reference of its own, and member drops its reference at the
    // end of each pass. On failure the new type is released here, because the caller gets an error
    // and no pointer to free.
    if (!member || PyObject_SetAttrString(*type, name, member->get()) < 0) {
      Py_DECREF(*type);
      return std::unexpected(util::Raised{});
    }
  }
  return type;
}

PyResult<PyObject*> create_group_class(PyObject* module) {
  return GroupClass::create(module, kGroupSpec, "CallbackGroup");
}
PyResult<PyObject*> create_single_class(PyObject* module) {
  return ExecutorClass<false>::create(module, kSingleSpec, "SingleThreadedExecutor");
}
PyResult<PyObject*> create_multi_class(PyObject* module) {
  return ExecutorClass<true>::create(module, kMultiSpec, "MultiThreadedExecutor");
}
PyResult<PyObject*> create_shutdown_handle_class(PyObject* module) {
  return ShutdownClass::create(module, kShutdownSpec, "ShutdownHandle");
}

PyResult<Ref> make_shutdown_handle(std::shared_ptr<runtime::RunFlag> running) {
  return ShutdownClass::make(PyShutdownHandle{std::move(running)});
}

PyResult<Ref> make_group(runtime::CallbackGroup group) { return GroupClass::make(PyCallbackGroup{std::move(group)}); }

// Accepts only a CallbackGroupType object. A plain 1 is refused with TypeError, although it
// compares equal to Reentrant.
PyResult<runtime::CallbackGroupType> to_group_kind(std::string_view param, PyObject* value) {
  if (!GroupTypeClass::is_instance(value)) {
    util::raise(PyExc_TypeError,
                fmt::format("'{}' object cannot be converted to 'CallbackGroupType'", util::type_name(value)));
    return std::unexpected(util::argument_error(param));
  }
  const auto* object = reinterpret_cast<util::Object<PyCallbackGroupType>*>(value);
  return object->value.value == 0 ? runtime::CallbackGroupType::MutuallyExclusive
                                  : runtime::CallbackGroupType::Reentrant;
}

PyResult<std::optional<runtime::CallbackGroup>> to_group(std::string_view param, PyObject* value) {
  // None or a missing argument is a success with an empty optional, which differs from the error
  // result that a wrong type gives.
  if (util::absent(value)) return std::optional<runtime::CallbackGroup>();
  if (!GroupClass::is_instance(value)) {
    util::raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'CallbackGroup'", util::type_name(value)));
    return std::unexpected(util::argument_error(param));
  }
  auto group = GroupClass::use(value, Use::Shared);
  if (!group) return std::unexpected(group.error());
  // Copies the group out while the shared use is held, so the result does not depend on the Python
  // object staying alive.
  return std::optional<runtime::CallbackGroup>((*group)->group);
}

}  // namespace korvane::python_api::executor
