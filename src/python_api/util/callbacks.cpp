/*
 * Wraps Python callables as runtime callbacks. A call enters the interpreter, builds the Python
 * arguments, calls, and drops the result; an empty result means an exception is set. Topic and
 * timer adapters hand that to report_failure, the connection adapter clears it. The StopSlot is
 * read only on failure, so it can be filled after the adapter is made.
 */
#include "python_api/util/callbacks.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "python_api/util/gil.hpp"
#include "python_api/util/kept_exit.hpp"
#include "runtime/session_state.hpp"

namespace korvane::python_api::util::callbacks {
namespace {

PyObject* to_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

}  // namespace

void report_failure(const StopSlot* stop) {
  // Must come before printing: PyErr_PrintEx ends the process on a SystemExit.
  if (!kept_exit::keep()) {
    PyErr_PrintEx(0);
    return;
  }
  // With no slot, or one not yet filled, the exit is still kept but no executor is told to stop.
  if (stop != nullptr && stop->running) stop->running->request_stop();
}

std::optional<Raised> raise_kept_exit() { return kept_exit::raise_here(); }

runtime::TopicCallback topic_callback(Ref callable, std::shared_ptr<StopSlot> stop) {
  // Copies of the lambda share this one Ref, so copying a callback touches no Python reference
  // count.
  auto held = std::make_shared<Ref>(std::move(callable));
  return runtime::make_topic_callback([held, stop = std::move(stop)](std::string_view payload) {
    gil::call_into_python([&] {
      const Ref bytes =
          Ref::steal(PyBytes_FromStringAndSize(payload.data(), static_cast<Py_ssize_t>(payload.size())));
      const Ref result =
          bytes ? Ref::steal(PyObject_CallFunctionObjArgs(held->get(), bytes.get(), nullptr)) : Ref();
      // Also reached when the bytes could not be made: the call is skipped and that error is
      // reported.
      if (!result) report_failure(stop.get());
    });
  });
}

runtime::TimerCallback timer_callback(Ref callable, std::shared_ptr<StopSlot> stop) {
  auto held = std::make_shared<Ref>(std::move(callable));
  return runtime::make_timer_callback([held, stop = std::move(stop)] {
    gil::call_into_python([&] {
      const Ref result = Ref::steal(PyObject_CallNoArgs(held->get()));
      if (!result) report_failure(stop.get());
    });
  });
}

runtime::ConnectionEventCallback connection_callback(Ref callable) {
  auto held = std::make_shared<Ref>(std::move(callable));
  return runtime::make_connection_event_callback(
      [held](runtime::ConnectionState old_state, runtime::ConnectionState new_state, std::string_view reason) {
        gil::call_into_python([&] {
          const Ref old_word = Ref::steal(to_str(runtime::display_word(old_state)));
          const Ref new_word = Ref::steal(to_str(runtime::display_word(new_state)));
          const Ref why = Ref::steal(to_str(reason));
          Ref result;
          if (old_word && new_word && why) {
            result = Ref::steal(
                PyObject_CallFunctionObjArgs(held->get(), old_word.get(), new_word.get(), why.get(), nullptr));
          }
          // Covers a failed text conversion too. An error left set would surface in unrelated
          // Python code later on this thread.
          if (!result) PyErr_Clear();
        });
      });
}

}  // namespace korvane::python_api::util::callbacks
