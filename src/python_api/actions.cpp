/*
 * Carries goals between Python and the action runtime in both directions. Calls from Python
 * convert their arguments first, then take use of the wrapped object, and release Python's lock
 * around the runtime calls that may wait; results and errors become Python objects once the lock
 * is held again. Calls from the runtime go the other way: a Python callable is wrapped in a
 * handler or feedback callback that enters Python, and a failure there is reported instead of
 * thrown. A sent goal's handle and its feedback callback share a token, by which result()
 * recognises a wait that could not end.
 */
#include "python_api/actions.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/time.hpp"
#include "python_api/node.hpp"
#include "python_api/servers.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/callbacks.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/signal_watch.hpp"
#include "python_api/util/types.hpp"
#include "runtime/action_client.hpp"
#include "runtime/goal_handle.hpp"
#include "runtime/readiness.hpp"

namespace korvane::python_api::actions {
namespace {

using action_bus::ActionMessage;
using runtime::console_ready::ReadyKind;
using util::PyResult;
using util::Ref;
using util::Use;

// These flags go with functions that take self, args and kwargs; a table entry with this wrapper
// but other flags would be called with the wrong arguments.
constexpr int kKeywords = METH_VARARGS | METH_KEYWORDS;

// Returns a new reference, or null with a Python exception set, as when the text is not valid
// UTF-8. The length is passed along, so a zero byte inside the text does not cut it short.
PyObject* to_py(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Copies the bytes into a new Python object, so the caller's view may end as soon as this returns.
// An empty body gives b"", not None.
PyObject* to_bytes(std::string_view body) {
  return PyBytes_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size()));
}

// ---- ActionGoalContext -------------------------------------------------------

struct PyActionGoalContext {
  // A copy of the context the runtime passed to the live handler, so a Python handler may keep the
  // object after it has returned without pointing into that call's argument.
  runtime::ActionGoalContext context;
};

using ContextClass = util::Class<PyActionGoalContext>;

PyObject* goal_id(PyObject* self) {
  auto context = ContextClass::use(self, Use::Shared);
  if (!context) return nullptr;
  return to_py((*context)->context.goal_id);
}

// Gives the flag's value at this moment and does not wait; a long handler has to ask again between
// its steps to notice a cancellation.
PyObject* cancel_requested(PyObject* self) {
  auto context = ContextClass::use(self, Use::Shared);
  if (!context) return nullptr;
  return PyBool_FromLong((*context)->context.cancel_flag->load() ? 1 : 0);
}

// The body is converted before the context is taken, so a wrong argument raises without anything
// having been published.
PyObject* publish_feedback(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"ActionGoalContext.publish_feedback", {"body"}, 1, 1};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto body = servers::to_payload("body", (*bound)[0]);
  if (!body) return nullptr;
  auto context = ContextClass::use(self, Use::Shared);
  if (!context) return nullptr;
  // Only queues on the executor's reply queue.
  (*context)->context.publish_feedback(*body);
  return util::none();
}

// In the docstrings, the part before the "--" line is the signature that CPython shows to
// introspection, so it must keep that exact form. The entry of nulls ends the table.
PyMethodDef kContextMethods[] = {
    {"goal_id", util::noargs_method<&goal_id>(), METH_NOARGS, "goal_id($self)\n--\n\nBus goal id for this execution."},
    {"cancel_requested", util::noargs_method<&cancel_requested>(), METH_NOARGS,
     "cancel_requested($self)\n--\n\nTrue after a CANCEL frame arrived for this goal."},
    {"publish_feedback", util::keywords_method<&publish_feedback>(), kKeywords,
     "publish_feedback($self, body)\n--\n\nPublish a FEEDBACK body immediately (before the handler returns RESULT)."},
    {nullptr, nullptr, 0, nullptr},
};

// No constructor is given: the objects come from live_handler, which makes one for each goal it
// hands to Python.
const util::ClassSpec kContextSpec{
    "korvane._native.ActionGoalContext", "", false, kContextMethods, nullptr, nullptr,
};

// ---- the server adapters -----------------------------------------------------------

using Phases = std::vector<std::pair<std::string, std::string>>;

// The batch handler's result: a sequence (not a str) of (str, bytes) tuples.
PyResult<Phases> to_phases(PyObject* result) {
  // A str passes PySequence_Check too, so it is refused by name. Without that, an empty str would
  // count as a result with no phases, and a longer one would fail later with a message about its
  // first character.
  if (PyUnicode_Check(result) || !PySequence_Check(result)) {
    return std::unexpected(util::raise(
        PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'Sequence'", util::type_name(result))));
  }
  const Py_ssize_t size = PySequence_Size(result);
  // PySequence_Size has already set the exception when it returns a negative size; Raised only
  // passes that on.
  if (size < 0) return std::unexpected(util::Raised{});
  Phases phases;
  phases.reserve(static_cast<std::size_t>(size));
  // The size is read once. Should the sequence be shorter by the time an index is reached,
  // PySequence_GetItem fails with its own exception and the phases gathered so far are dropped.
  for (Py_ssize_t i = 0; i < size; ++i) {
    const Ref item = Ref::steal(PySequence_GetItem(result, i));
    if (!item) return std::unexpected(util::Raised{});
    if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 2) {
      return std::unexpected(util::raise(
          PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyTuple' of two items",
                                       util::type_name(item.get()))));
    }
    // PyTuple_GetItem lends its reference, unlike PySequence_GetItem above, so phase is valid only
    // while item lives, that is, to the end of this round.
    PyObject* phase = PyTuple_GetItem(item.get(), 0);
    if (!PyUnicode_Check(phase)) {
      return std::unexpected(util::raise(
          PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyString'", util::type_name(phase))));
    }
    Py_ssize_t length = 0;
    // The UTF-8 text belongs to the str object and is copied below before item goes. The call
    // fails for a str that has no UTF-8 form, such as one with a lone surrogate.
    const char* text = PyUnicode_AsUTF8AndSize(phase, &length);
    if (text == nullptr) return std::unexpected(util::Raised{});
    auto body = servers::to_reply_bytes(PyTuple_GetItem(item.get(), 1));
    if (!body) return std::unexpected(body.error());
    // Order is kept and the phase name is not checked here: [("p", b"1"), ("q", b"2")] becomes the
    // pairs p/1 and q/2, in that order.
    phases.emplace_back(std::string(text, static_cast<std::size_t>(length)), std::move(*body));
  }
  return phases;
}

// Wraps a Python callable that takes the goal's bytes and returns its phases all at once. The stop
// slot may still be unfilled here; it is shared so that create_action_server can fill it once the
// server exists.
runtime::BatchActionHandler batch_handler(Ref handler, std::string action,
                                          std::shared_ptr<util::callbacks::StopSlot> stop) {
  // Copies of the lambda share this one Ref, so copying the handler leaves Python's reference
  // count alone; changing that count would need the lock.
  auto held = std::make_shared<Ref>(std::move(handler));
  return runtime::make_batch_action_handler(
      [held, action = std::move(action), stop = std::move(stop)](std::string_view goal) -> Phases {
        return util::gil::call_into_python(Phases(), [&]() -> Phases {
          const Ref body = Ref::steal(to_bytes(goal));
          const Ref result =
              body ? Ref::steal(PyObject_CallFunctionObjArgs(held->get(), body.get(), nullptr)) : Ref();
          if (result) {
            auto phases = to_phases(result.get());
            if (phases) return std::move(*phases);
          }
          // Three failures meet here with their exception still set: no bytes object for the goal,
          // a handler that raised, and a result of the wrong shape. The runtime gets an empty list
          // of phases for each of them.
          servers::report_handler_failure("action", action, stop.get());
          return {};
        });
      });
}

// Unlike the batch form, the callable also gets a context and returns one reply; feedback goes out
// through the context while it runs.
runtime::LiveActionHandler live_handler(Ref handler, std::string action,
                                        std::shared_ptr<util::callbacks::StopSlot> stop) {
  auto held = std::make_shared<Ref>(std::move(handler));
  return runtime::make_live_action_handler([held, action = std::move(action), stop = std::move(stop)](
                                               std::string_view goal,
                                               const runtime::ActionGoalContext& context) -> std::string {
    return util::gil::call_into_python(std::string(), [&]() -> std::string {
      // A new object per goal, so a context that Python kept from an earlier goal still has that
      // goal's id and cancel flag.
      auto made = ContextClass::make(PyActionGoalContext{context});
      if (made) {
        const Ref body = Ref::steal(to_bytes(goal));
        const Ref result =
            body ? Ref::steal(PyObject_CallFunctionObjArgs(held->get(), body.get(), made->get(), nullptr)) : Ref();
        if (result) {
          auto reply = servers::to_reply_bytes(result.get());
          if (reply) return std::move(*reply);
        }
      }
      // Reached as well when the context object could not be made or the reply is not convertible
      // to bytes. The goal then ends with an empty string as its reply.
      servers::report_handler_failure("action", action, stop.get());
      return {};
    });
  });
}

// ---- ActionGoalHandle --------------------------------------------------------------

// Which goal's feedback callback this thread is running, if any: the token
// its handle shares with the callback.
thread_local const void* t_feedback_of = nullptr;

// One sent goal as Python sees it. Its methods take shared use only, so one thread can cancel
// while another waits in result().
struct PyActionGoalHandle {
  // Its release only queues a CANCEL for a goal still running.
  std::shared_ptr<runtime::GoalHandleCore> core;
  // Compared by address; the number it points to is not read. As the handle owns a share, that
  // address cannot pass to another goal's token while the handle exists.
  std::shared_ptr<const int> token;
};

using HandleClass = util::Class<PyActionGoalHandle>;

PyObject* message_dict(const ActionMessage& message) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // The four values are made before the first is checked. On a failure the Refs give back whatever
  // was made, the unfinished dict included.
  const std::pair<const char*, Ref> items[] = {
      {"kind", Ref::steal(to_py(action_bus::to_wire(message.kind)))},
      {"body", Ref::steal(to_bytes(message.body))},
      {"goal_id", Ref::steal(to_py(message.goal_id))},
      {"action_name", Ref::steal(to_py(message.action_name))},
  };
  for (const auto& [key, value] : items) {
    // PyDict_SetItemString takes a reference of its own, so the one held in items is still
    // released at the end.
    if (!value || PyDict_SetItemString(dict.get(), key, value.get()) < 0) return nullptr;
  }
  return dict.release();
}

// Needs Python's lock, so it runs after the wait has taken it back. An error becomes a Python
// exception and null; of a message, only the body is returned.
PyObject* outcome(const std::expected<ActionMessage, errors::BusError>& result) {
  if (!result) return (util::bus_err(result.error()), nullptr);
  return to_bytes(result->body);
}

// The goal's end without a limit; on the main thread in slices, so that a
// signal handler that raises ends the wait (none then).
std::optional<std::expected<ActionMessage, errors::BusError>> wait_watched(runtime::GoalHandleCore& core,
                                                                            util::SignalWatch& watch) {
  // A watch that is not watching has no signal handler to make way for, so one unlimited wait is
  // enough.
  if (!watch.watching()) return core.wait_result();
  for (;;) {
    // Empty means only that the slice ran out. A goal that ended in an error also fills the
    // optional and so leaves the loop: a goal ending midway through the third slice gives two
    // empty rounds, then its outcome.
    if (auto ended = core.wait_result_until(common::deadline_after(util::SignalWatch::kSlice))) return ended;
    if (!watch.go_on()) return std::nullopt;
  }
}

PyObject* result(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"ActionGoalHandle.result", {"timeout"}, 1, 0};
  auto timeout = servers::timeout_only(kSignature, args, kwargs);
  if (!timeout) return nullptr;
  auto handle = HandleClass::use(self, Use::Shared);
  if (!handle) return nullptr;
  // Outside a callback the mark is null and matches no handle, since a token is never null. Inside
  // one, only the goal whose feedback is being delivered is refused, with or without a time-out;
  // waiting for another goal is allowed.
  if (t_feedback_of == (*handle)->token.get()) {
    return util::raise(PyExc_RuntimeError,
                       "result() called from the goal's own feedback callback: the result cannot arrive while it "
                       "waits"),
           nullptr;
  }
  runtime::GoalHandleCore& core = *(*handle)->core;
  if (!*timeout) {
    util::SignalWatch watch;
    auto waited = util::gil::without_lock([&] { return wait_watched(core, watch); });
    // This test must come before waited is read: when a signal handler raised, waited is empty. It
    // also keeps a value from being returned while an exception is set, which CPython rejects.
    if (watch.raised() || util::callbacks::raise_kept_exit()) return nullptr;
    return outcome(*waited);
  }
  // A plain sum could overflow for a huge time-out and put the deadline in the past; the
  // saturating one stops at the end of the clock's range.
  const auto deadline = common::saturating_add(std::chrono::steady_clock::now(),
                                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(**timeout));
  auto waited = util::gil::without_lock([&] { return core.wait_result_until(deadline); });
  if (util::callbacks::raise_kept_exit()) return nullptr;
  // An empty optional means that this call's own limit ran out, and a later call can still get the
  // result. If the goal itself ended with an error, waited is filled and outcome raises that error
  // instead.
  if (!waited) return util::raise(PyExc_TimeoutError, "action result timed out"), nullptr;
  return outcome(*waited);
}

PyObject* cancel(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"ActionGoalHandle.cancel", {"body"}, 1, 0};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  // Stays empty when no body is given, so cancel() and cancel(b"") send the same thing. Nothing
  // waits for the server here, and the lock is kept throughout.
  std::string_view body;
  if (!util::absent((*bound)[0])) {
    auto given = servers::to_payload("body", (*bound)[0]);
    if (!given) return nullptr;
    body = *given;
  }
  auto handle = HandleClass::use(self, Use::Shared);
  if (!handle) return nullptr;
  auto cancelled = (*(*handle)->core).cancel(std::string(body));
  return cancelled ? util::none() : (util::bus_err(cancelled.error()), nullptr);
}

// One body for both text properties: true reads the goal id, false the action name.
template <bool GoalId>
PyObject* handle_text(PyObject* self) {
  auto handle = HandleClass::use(self, Use::Shared);
  if (!handle) return nullptr;
  const runtime::GoalHandleCore& core = *(*handle)->core;
  return to_py(GoalId ? core.goal_id() : core.action_name());
}

PyMethodDef kHandleMethods[] = {
    {"result", util::keywords_method<&result>(), kKeywords,
     "result($self, timeout=None)\n--\n\nWait for the RESULT body. The action timeout starts when the goal is "
     "sent.\n\nIf supplied, `timeout` limits only this call; the goal continues running."},
    {"cancel", util::keywords_method<&cancel>(), kKeywords,
     "cancel($self, body=None)\n--\n\nBest-effort cancellation. This does not wait for server acknowledgement."},
    {nullptr, nullptr, 0, nullptr},
};

// The setters are null, so assigning to either property raises AttributeError.
PyGetSetDef kHandleProperties[] = {
    {"goal_id", &util::getter<&handle_text<true>>, nullptr, nullptr, nullptr},
    {"action_name", &util::getter<&handle_text<false>>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const util::ClassSpec kHandleSpec{
    "korvane._native.ActionGoalHandle", "", false, kHandleMethods, kHandleProperties, nullptr,
};

// ---- ActionClient -------------------------------------------------------------------

struct PyNodeActionClient {
  servers::Unlocked<runtime::NodeActionClientRaw> raw;
};

using ClientClass = util::Class<PyNodeActionClient>;

// Each FEEDBACK on the goal's thread (or the WebSocket runtime's), under
// the lock; a failure is reported and the goal goes on.
runtime::FeedbackCallback feedback_callback(Ref callable, std::shared_ptr<const int> token) {
  auto held = std::make_shared<Ref>(std::move(callable));
  return runtime::make_feedback_callback([held, token = std::move(token)](const ActionMessage& message) {
    util::gil::call_into_python([&] {
      // Marks this thread as delivering the goal's feedback. The former mark is saved, not assumed
      // null, so that if callbacks nest on one thread the outer goal's mark comes back afterwards.
      const void* outer = std::exchange(t_feedback_of, token.get());
      const Ref body = Ref::steal(to_bytes(message.body));
      const Ref answer =
          body ? Ref::steal(PyObject_CallFunctionObjArgs(held->get(), body.get(), nullptr)) : Ref();
      // Put back whether or not the callable raised; a mark left behind would make result() refuse
      // this goal on this thread even after the callback had ended.
      t_feedback_of = outer;
      // The callable's return value is ignored; only null, which stands for a raised exception or
      // a failed bytes object, counts as failure.
      if (!answer) util::callbacks::report_failure(nullptr);
    });
  });
}

// What the caller left out stays an empty optional and goes to the runtime as such. The body is a
// view and is copied into a string only when the goal is sent.
struct GoalArgs {
  std::string_view body;
  std::optional<std::string> goal_id;
  std::optional<std::chrono::nanoseconds> timeout;
};

// The arguments both send_goal methods begin with, bound and converted in
// the signature's order, then the client they go through.
struct GoalCall {
  // Kept with the converted values because send_goal still reads its fourth argument, the feedback
  // callback, after goal_call has returned.
  util::BoundArgs bound;
  GoalArgs goal;
  util::Using<PyNodeActionClient> client;
};

// Reads the arguments by position, so any signature passed in must begin with body, goal_id and
// timeout in this order. The client is taken last, so no conversion runs or fails while it is in
// use.
PyResult<GoalCall> goal_call(const util::Signature& signature, PyObject* self, PyObject* args, PyObject* kwargs) {
  auto bound = util::bind(signature, args, kwargs);
  if (!bound) return std::unexpected(bound.error());
  auto body = servers::to_payload("body", (*bound)[0]);
  if (!body) return std::unexpected(body.error());
  std::optional<std::string> id;
  if (!util::absent((*bound)[1])) {
    auto given = util::to_str("goal_id", (*bound)[1]);
    if (!given) return std::unexpected(given.error());
    id = std::move(*given);
  }
  auto timeout = servers::to_timeout((*bound)[2]);
  if (!timeout) return std::unexpected(timeout.error());
  auto client = ClientClass::use(self, Use::Shared);
  if (!client) return std::unexpected(client.error());
  return GoalCall{std::move(*bound), GoalArgs{*body, std::move(id), *timeout}, std::move(*client)};
}

PyObject* send_goal(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{
      "ActionClient.send_goal", {"body", "goal_id", "timeout", "feedback_callback"}, 4, 1};
  auto call = goal_call(kSignature, self, args, kwargs);
  if (!call) return nullptr;
  GoalArgs& goal = call->goal;
  // Made before the goal is sent: feedback may arrive before the handle object exists, and the
  // callback must already carry the token that the handle will compare.
  auto token = std::make_shared<const int>(0);
  runtime::FeedbackCallback feedback;
  if (!util::absent(call->bound[3])) feedback = feedback_callback(Ref::borrow(call->bound[3]), token);
  // Feedback needs Python's lock on another thread, so the lock is not held while the runtime
  // sends the goal.
  auto sent = util::gil::without_lock([&] {
    return call->client->raw->send_goal(std::string(goal.body), std::move(goal.goal_id), goal.timeout,
                                        std::move(feedback));
  });
  if (!sent) return (util::bus_err(sent.error()), nullptr);
  auto made = HandleClass::make(PyActionGoalHandle{std::move(*sent), std::move(token)});
  return made ? made->release() : nullptr;
}

PyObject* send_goal_and_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"ActionClient.send_goal_and_wait", {"body", "goal_id", "timeout"}, 3, 1};
  auto call = goal_call(kSignature, self, args, kwargs);
  if (!call) return nullptr;
  GoalArgs& goal = call->goal;
  util::SignalWatch watch;
  // Sending, waiting and collecting share one stretch without the lock. When it ends, the goal's
  // core is let go, so a wait broken off by a signal handler does not keep hold of a goal that is
  // still running.
  auto messages = util::gil::without_lock([&]() -> std::expected<std::vector<ActionMessage>, errors::BusError> {
    auto sent = call->client->raw->send_goal(std::string(goal.body), std::move(goal.goal_id), goal.timeout);
    if (!sent) return std::unexpected(std::move(sent.error()));
    auto ended = wait_watched(**sent, watch);
    // This is an empty list, not an error, but it does not reach Python: watch.raised() is tested
    // first below.
    if (!ended) return {};
    // A goal that ended in an error raises it, and the feedback received until then is not
    // returned. Otherwise the messages are read after the end, so the result is among them.
    if (!*ended) return std::unexpected(std::move(ended->error()));
    return (*sent)->messages();
  });
  if (watch.raised() || util::callbacks::raise_kept_exit()) return nullptr;
  if (!messages) return (util::bus_err(messages.error()), nullptr);
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const ActionMessage& message : *messages) {
    const Ref dict = Ref::steal(message_dict(message));
    // PyList_Append takes its own reference, so dict lets go of its one each round; on failure the
    // partly filled list is freed by its Ref.
    if (!dict || PyList_Append(list.get(), dict.get()) < 0) return nullptr;
  }
  return list.release();
}

// Its address is a template argument in the method table below, so it needs static storage at
// namespace scope and cannot be a local of a function as the other signatures are.
const util::Signature kWaitSignature{"ActionClient.wait_for_action_server", {"timeout"}, 1, 0};
using Ready = servers::Readiness<ClientClass, ReadyKind::Actions>;

PyObject* action_name(PyObject* self) {
  auto client = ClientClass::use(self, Use::Shared);
  if (!client) return nullptr;
  return to_py((*client)->raw->action_name());
}

PyMethodDef kClientMethods[] = {
    {"send_goal", util::keywords_method<&send_goal>(), kKeywords,
     "send_goal($self, body, goal_id=None, timeout=None, feedback_callback=None)\n--\n\nSend a goal and immediately "
     "return a live ActionGoalHandle.\n\n`feedback_callback`, when present, is called as `callback(body: bytes)`."},
    {"send_goal_and_wait", util::keywords_method<&send_goal_and_wait>(), kKeywords,
     "send_goal_and_wait($self, body, goal_id=None, timeout=None)\n--\n\nCompatibility helper that waits for and "
     "collects FEEDBACK/RESULT messages."},
    {"action_server_is_ready", util::noargs_method<&Ready::check>(), METH_NOARGS,
     "action_server_is_ready($self)\n--\n\n"},
    {"wait_for_action_server", util::keywords_method<&Ready::wait<&kWaitSignature>>(), kKeywords,
     "wait_for_action_server($self, timeout=None)\n--\n\nPoll until the action server has workers. `timeout` is "
     "seconds; `None` waits forever."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kClientProperties[] = {
    {"action_name", &util::getter<&action_name>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const util::ClassSpec kClientSpec{
    "korvane._native.ActionClient", "", false, kClientMethods, kClientProperties, nullptr,
};

}  // namespace

PyResult<PyObject*> create_goal_context_class(PyObject* module) {
  return ContextClass::create(module, kContextSpec, "ActionGoalContext");
}

PyResult<PyObject*> create_client_class(PyObject* module) {
  return ClientClass::create(module, kClientSpec, "ActionClient");
}

PyResult<PyObject*> create_goal_handle_class(PyObject* module) {
  return HandleClass::create(module, kHandleSpec, "ActionGoalHandle");
}

// Builds the server in a fixed order: convert the arguments, take the node, wrap the handler,
// create the server without the lock, fill the stop slot, make the Python handle. A failure at any
// step returns null with an exception set.
PyObject* create_action_server(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{
      "Node.create_action_server", {"action_name", "handler", "callback_group", "qos_depth", "streaming"}, 5, 2};
  auto bound = util::bind(kSignature, args, kwargs);
  if (!bound) return nullptr;
  auto server_args = servers::server_args(kSignature, *bound);
  if (!server_args) return nullptr;
  auto& [name, group, hwm] = *server_args;
  auto streaming = util::with_default<bool>(util::to_bool, "streaming", (*bound)[4], false);
  if (!streaming) return nullptr;
  auto node = node::Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // The handler has to capture the slot before there is a server, so it is shared now and filled
  // only after creation has succeeded.
  auto stop = std::make_shared<util::callbacks::StopSlot>();
  Ref handler = Ref::borrow((*bound)[1]);
  // Just one of the two is filled. The lambda below tests live to pick the matching factory, so
  // both must not be left empty.
  runtime::LiveActionHandler live;
  runtime::BatchActionHandler batch;
  if (*streaming) {
    live = live_handler(std::move(handler), name, stop);
  } else {
    batch = batch_handler(std::move(handler), name, stop);
  }
  auto server = util::gil::without_lock([&] {
    return live ? (**node)->create_action_server_raw_live_with_qos_inner(name, std::move(live), std::move(group), hwm)
                : (**node)->create_action_server_raw_inner(name, std::move(batch), std::move(group), hwm);
  });
  if (!server) return (util::bus_err(server.error()), nullptr);
  servers::fill_stop(***node, *stop);
  auto made = servers::make_action_server_handle(self, std::move(*server));
  return made ? made->release() : nullptr;
}

// The shared helper does the argument and node work; the first lambda creates the runtime client
// and the second wraps it. Without a qos_depth there are no marks to pass and the node's plain
// factory is used.
PyObject* create_action_client(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const util::Signature kSignature{"Node.create_action_client", {"action_name", "qos_depth"}, 2, 1};
  return servers::create_client_with(
      kSignature, self, args, kwargs,
      [](runtime::Node& node, const std::string& name, std::optional<runtime::HighWaterMark> hwm) {
        return hwm ? node.create_action_client_raw_with_hwm(name, hwm->snd, hwm->rcv)
                   : node.create_action_client_raw(name);
      },
      [](runtime::NodeActionClientRaw client) {
        return ClientClass::make(PyNodeActionClient{servers::Unlocked(std::move(client))});
      });
}

// Waiting for the executor's lock with Python's lock held could hang both threads, if the spinning
// one needs Python before it can let go.
PyObject* connect_action_client(PyObject* self) {
  auto node = node::Class::use(self, Use::Exclusive);
  if (!node) return nullptr;
  // The executor's lock may be held by a spin on another thread.
  auto connected = util::gil::without_lock([&] { return (**node)->connect_action_client(); });
  return connected ? util::none() : (util::bus_err(connected.error()), nullptr);
}

}  // namespace korvane::python_api::actions
