/*
 * Runs a broker from the options in sys.argv and blocks the calling thread until it should end.
 * Options are parsed first, and a help request returns before anything is installed or started.
 * The shutdown flag is installed before the broker starts, so the wait that follows can read a
 * request made during the start. Once the broker runs, each way out stops it before returning to
 * Python.
 */
#include "python_api/run_broker.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <thread>
#include <variant>

#include "broker/parse_config/cli.hpp"
#include "broker/parse_config/usage.hpp"
#include "python_api/broker.hpp"
#include "python_api/util/args.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/types.hpp"
#include "shutdown/shutdown.hpp"

namespace korvane::python_api::run_broker {
namespace {

namespace parse_config = korvane::broker::parse_config;

constexpr std::string_view kStarting =
    "python -m korvane.broker starting message + service + action buses + WebSocket + console\u2026\n";
constexpr std::string_view kStopped = "python -m korvane.broker stopped\n";
// Bounds how late a stop is noticed: a flag set just after a check is seen when the current 50 ms
// sleep ends and the lock is taken again.
constexpr std::chrono::milliseconds kCheckInterval{50};

void print(std::string_view text) {
  // Standard output may be closed; the broker runs on regardless.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

// Reads sys.argv at each call, so changes made by Python code count. On failure the Python
// exception is already set and the caller only returns null.
util::PyResult<std::vector<std::string>> options_from_argv() {
  const util::Ref sys = util::Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return std::unexpected(util::Raised{});
  const util::Ref argv = util::Ref::steal(PyObject_GetAttrString(sys.get(), "argv"));
  if (!argv) return std::unexpected(util::Raised{});
  auto args = util::to_str_list("argv", argv.get());
  if (!args) return std::unexpected(args.error());
  // Drops the program name: ["prog", "--x"] becomes ["--x"]. An empty list has no first element to
  // erase.
  if (!args->empty()) args->erase(args->begin());
  return parse_config::strip_runtime_argv(std::move(*args));
}

// Waits for the shutdown flag, running the interpreter's signal handlers
// between sleeps. KeyboardInterrupt ends the wait like a signal; any other
// exception a handler raises is returned, still set.
util::PyResult<void> wait_for_shutdown(const std::atomic<bool>& flag) {
  while (!flag.load(std::memory_order_acquire)) {
    // Needs the interpreter lock, so it stands outside the sleep. Python runs signal handlers on
    // the main thread only; on another thread this gives 0 and the flag alone ends the wait.
    if (PyErr_CheckSignals() != 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return std::unexpected(util::Raised{});
      // The wait ends as a success, and run must not return a value with an exception still set.
      PyErr_Clear();
      return {};
    }
    util::gil::without_lock([] { std::this_thread::sleep_for(kCheckInterval); });
  }
  return {};
}

PyObject* run(PyObject*) {
  auto options = options_from_argv();
  if (!options) return nullptr;
  // Only C++ strings are used here, so other Python threads can run meanwhile.
  auto parsed = util::gil::without_lock([&] { return parse_config::parse_korvane_config(*options); });
  if (!parsed) {
    util::context_err(parsed.error());
    return nullptr;
  }
  if (std::holds_alternative<parse_config::HelpRequested>(*parsed)) {
    print(parse_config::usage_text());
    return util::none();
  }

  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (auto installed = shutdown::install(flag); !installed) {
    util::internal_fault(installed.error());
    return nullptr;
  }
  print(kStarting);
  auto started = util::gil::without_lock([&] {
    // Moves the configuration out of the parse result, which must not be read after this.
    return broker::Handle::start(std::get<parse_config::KorvaneConfig>(std::move(*parsed)));
  });
  if (!started) {
    util::context_err(started.error());
    return nullptr;
  }
  broker::RunningBroker running(std::move(*started));

  if (!wait_for_shutdown(*flag)) {
    // Sets the handler's exception aside so that stop runs without one pending. If stop fails, its
    // error is raised instead.
    util::PendingError raised;
    if (auto stopped = running.stop(); !stopped) {
      util::context_err(stopped.error());
      return nullptr;
    }
    raised.restore();
    return nullptr;
  }
  if (auto stopped = running.stop(); !stopped) {
    util::context_err(stopped.error());
    return nullptr;
  }
  print(kStopped);
  return util::none();
}

}  // namespace

PyMethodDef kFunction{
    "run_broker", util::noargs_method<&run>(), METH_NOARGS,
    "run_broker()\n--\n\n"
    "Blocking CLI entry: start broker and wait for Ctrl+C (or Unix SIGTERM).\n\n"
    "This is what `python -m korvane.broker` runs. It reads Python's `sys.argv`, not the process's own "
    "argument vector, so the interpreter's options never reach the broker; leading arguments that are not "
    "options are dropped.",
};

}  // namespace korvane::python_api::run_broker
