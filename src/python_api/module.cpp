// The extension module korvane._native: its classes, functions and version,
// each added in a fixed order and listed in __all__ in that order.
//
// Initialisation is single-phase and runs once per process: importing again
// (also after removing the module from sys.modules) returns the same module
// object; an import from another interpreter is refused.
#include <string_view>

#include "python_api/actions.hpp"
#include "python_api/bare.hpp"
#include "python_api/broker.hpp"
#include "python_api/context.hpp"
#include "python_api/executor.hpp"
#include "python_api/node.hpp"
#include "python_api/topics.hpp"
#include "python_api/functions.hpp"
#include "python_api/run_broker.hpp"
#include "python_api/servers.hpp"
#include "python_api/services.hpp"
#include "python_api/util/exit_hook.hpp"
#include "python_api/util/fork.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/kept_exit.hpp"
#include "python_api/util/python.hpp"
#include "python_api/util/types.hpp"

namespace korvane::python_api {
namespace {

using util::PyResult;
using util::Raised;
using util::Ref;

// With a state size of 0, not -1, CPython calls PyInit__native again when the module is imported
// after its removal from sys.modules. That second call is what lets init() hand back g_module or
// refuse another interpreter.
PyModuleDef kModule{
    PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module of this process, and the interpreter that made it.
PyObject* g_module = nullptr;
PyInterpreterState* g_interpreter = nullptr;

// Sets the attribute and appends its name to __all__.
PyResult<void> add(PyObject* module, PyObject* all, const char* name, Ref value) {
  // A null value is a creation call that failed with its Python error set. Testing it here lets
  // populate pass the result of such a call straight in.
  if (!value) return std::unexpected(Raised{});
  // The module takes a reference of its own, so `value` still drops its one on return.
  if (PyModule_AddObjectRef(module, name, value.get()) < 0) return std::unexpected(Raised{});
  const Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all, text.get()) < 0) return std::unexpected(Raised{});
  return {};
}

using ClassFactory = PyResult<PyObject*> (*)(PyObject* module);

struct ClassEntry {
  const char* name;
  ClassFactory create;
};

// In the module's class order.
constexpr ClassEntry kClasses[] = {
    {"Publisher", &bare::create_publisher_class},
    {"Subscriber", &bare::create_subscriber_class},
    {"Context", &context::create_class},
    {"CallbackGroupType", &executor::create_group_type_class},
    {"CallbackGroup", &executor::create_group_class},
    {"SingleThreadedExecutor", &executor::create_single_class},
    {"MultiThreadedExecutor", &executor::create_multi_class},
    {"Node", &node::create_class},
    {"ActionGoalContext", &actions::create_goal_context_class},
    {"TopicPublisher", &topics::create_publisher_class},
    {"ServiceClient", &services::create_client_class},
    {"ActionClient", &actions::create_client_class},
    {"ActionGoalHandle", &actions::create_goal_handle_class},
    {"ShutdownHandle", &executor::create_shutdown_handle_class},
    {"TimerHandle", &topics::create_timer_class},
    {"SubscriptionHandle", &topics::create_subscription_class},
    {"ServiceHandle", &servers::create_service_handle_class},
    {"ActionServerHandle", &servers::create_action_server_handle_class},
    {"KorvaneBroker", &broker::create_class},
};

// Pointers, since a function object keeps the address of its PyMethodDef. The definitions
// therefore have to outlive the function objects.
PyMethodDef* const kFunctions[] = {
    &functions::kMessageXsubEndpoint,
    &functions::kMessageXpubEndpoint,
    &run_broker::kFunction,
    &functions::kRos2Available,
};

// The empty __all__ goes into the module first and then grows in place, as the module and `all`
// share one list. The first failure ends the work with the Python error set, and init() then drops
// the half-filled module.
PyResult<void> populate(PyObject* module) {
  const Ref all = Ref::steal(PyList_New(0));
  if (!all || PyModule_AddObjectRef(module, "__all__", all.get()) < 0) return std::unexpected(Raised{});
  for (const ClassEntry& entry : kClasses) {
    auto type = entry.create(module);
    if (!type) return std::unexpected(type.error());
    if (auto added = add(module, all.get(), entry.name, Ref::steal(*type)); !added) return added;
  }
  const Ref module_name = Ref::steal(PyUnicode_FromString("korvane._native"));
  if (!module_name) return std::unexpected(Raised{});
  for (PyMethodDef* function : kFunctions) {
    Ref made = Ref::steal(PyCFunction_NewEx(function, module, module_name.get()));
    if (auto added = add(module, all.get(), function->ml_name, std::move(made)); !added) return added;
  }
  if (auto added = add(module, all.get(), "__version__", Ref::steal(PyUnicode_FromString(KORVANE_VERSION))); !added) {
    return added;
  }
  // The hooks go in last, when the classes and functions exist, so a failure above leaves none of
  // them installed.
  if (auto installed = util::exit_hook::install(); !installed) return installed;
  util::fork::install();
  util::gil::install_batch_hooks();
  return util::kept_exit::install();
}

PyObject* init() {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  // A non-null g_module means that an earlier import finished. A failed one leaves it null, so the
  // next import builds a module from the start.
  if (g_module != nullptr) {
    if (interpreter == g_interpreter) return Py_NewRef(g_module);
    util::raise(PyExc_ImportError, "korvane._native does not support sub-interpreters");
    return nullptr;
  }
  Ref module = Ref::steal(PyModule_Create(&kModule));
  if (!module) return nullptr;
  if (!populate(module.get())) return nullptr;
  // The global holds a second reference, which keeps the module alive after sys.modules lets it
  // go. It is set only after populate, so a half-filled module is never handed out.
  g_module = Py_NewRef(module.get());
  g_interpreter = interpreter;
  return module.release();
}

}  // namespace
}  // namespace korvane::python_api

// The name has to be PyInit_ followed by the last part of the module's name, or the import does
// not find it.
PyMODINIT_FUNC PyInit__native() {
  return korvane::python_api::util::guarded([] { return korvane::python_api::init(); });
}
