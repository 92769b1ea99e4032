#include "python_api/util/kept_exit.hpp"

#include <pthread.h>

#include <csignal>
#include <utility>

#include "python_api/util/gil.hpp"
#include "python_api/util/ref.hpp"
#include "python_api/util/types.hpp"

namespace korvane::python_api::util::kept_exit {
namespace {

// Touched only under the interpreter lock.
struct Kept {
  std::optional<PendingError> error;
  std::optional<unsigned long> main_thread;
  // The handler installed for the wake signal, compared with the current
  // one before each use: a program may have installed its own since.
  PyObject* wake_handler = nullptr;
  std::uint64_t raised = 0;
};

Kept*& kept_slot() {
  // Leaked on purpose: its references must outlive finalisation untouched.
  static auto* k = new Kept;
  return k;
}

Kept& kept() { return *kept_slot(); }

int wake_signal() { return SIGRTMAX; }

PyObject* on_wake(PyObject*, PyObject*, PyObject*) {
  if (raise_here()) return nullptr;
  return none();
}

PyMethodDef kWake{"_korvane_wake", keywords_method<&on_wake>(), METH_VARARGS | METH_KEYWORDS, nullptr};

int raise_pending(void*) { return raise_here() ? -1 : 0; }

PyResult<Ref> call_signal(const char* name, PyObject* handler) {
  const Ref module = Ref::steal(PyImport_ImportModule("signal"));
  if (!module) return std::unexpected(Raised{});
  Ref result = handler == nullptr ? Ref::steal(PyObject_CallMethod(module.get(), name, "i", wake_signal()))
                                  : Ref::steal(PyObject_CallMethod(module.get(), name, "iO", wake_signal(), handler));
  if (!result) return std::unexpected(Raised{});
  return result;
}

bool wake_signal_is_ours() {
  Kept& k = kept();
  if (k.wake_handler == nullptr) return false;
  auto current = call_signal("getsignal", nullptr);
  if (!current) {
    PyErr_Clear();
    return false;
  }
  return current->get() == k.wake_handler;
}

// Only a signal without a handler of its own is taken.
void install_wake() {
  auto current = call_signal("getsignal", nullptr);
  if (!current) return PyErr_Clear();
  const long handler = PyLong_Check(current->get()) ? PyLong_AsLong(current->get()) : -1;
  if (handler != 0) return;
  Ref wake = Ref::steal(PyCFunction_NewEx(&kWake, nullptr, nullptr));
  if (!wake) return PyErr_Clear();
  if (!call_signal("signal", wake.get())) return PyErr_Clear();
  kept().wake_handler = wake.release();
}

// A callback on another thread kept it: the main thread is told, unless an
// exit was raised there already. The program is then handling that one (a
// callback still winding down must not replace its code), and a later exit
// waits for the next blocking call to raise it.
void deliver_to_main() {
  Kept& k = kept();
  if (!k.main_thread || on_main_thread() || k.raised > 0) return;
  (void)Py_AddPendingCall(&raise_pending, nullptr);
  if (wake_signal_is_ours()) (void)pthread_kill(static_cast<pthread_t>(*k.main_thread), wake_signal());
}

}  // namespace

PyResult<void> install() {
  const Ref threading = Ref::steal(PyImport_ImportModule("threading"));
  if (!threading) return std::unexpected(Raised{});
  const Ref main = Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return std::unexpected(Raised{});
  const Ref ident = Ref::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return std::unexpected(Raised{});
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred() != nullptr) return std::unexpected(Raised{});
  kept().main_thread = main_ident;
  if (on_main_thread()) install_wake();
  return {};
}

// The thread that forked is the child's main thread; an exit kept in the
// parent is the parent's, and is left unreleased with the parent's record.
void forget_inherited() {
  const Kept& inherited = kept();
  auto* fresh = new Kept;
  if (inherited.main_thread) fresh->main_thread = PyThread_get_thread_ident();
  fresh->wake_handler = inherited.wake_handler;
  kept_slot() = fresh;
}

bool on_main_thread() {
  const auto& main = kept().main_thread;
  return !main || *main == PyThread_get_thread_ident();
}

bool keep() {
  if (!PyErr_ExceptionMatches(PyExc_SystemExit) && !PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
  Kept& k = kept();
  if (k.error || gil::callback_began_at() < k.raised) {
    PyErr_Clear();
    return true;
  }
  k.error.emplace();
  deliver_to_main();
  return true;
}

std::optional<Raised> raise_here() {
  Kept& k = kept();
  if (!k.error || !on_main_thread()) return std::nullopt;
  std::optional<PendingError> error = std::exchange(k.error, std::nullopt);
  error->restore();
  ++k.raised;
  return Raised{};
}

std::uint64_t raised_count() { return kept().raised; }

}  // namespace korvane::python_api::util::kept_exit
