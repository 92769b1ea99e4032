#include "python_api/util/fork.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <mutex>

#include "python_api/util/exit_hook.hpp"
#include "python_api/util/gil.hpp"
#include "python_api/util/kept_exit.hpp"
#include "python_api/util/ref.hpp"

namespace korvane::python_api::util::fork {
namespace {

std::atomic<std::uint64_t> g_generation{0};

// Runs in the child inside fork(), before the interpreter is told: only
// counts and swaps records, which neither waits nor calls into Python.
void in_child() {
  g_generation.fetch_add(1, std::memory_order_relaxed);
  exit_hook::forget_inherited();
  gil::forget_inherited();
  kept_exit::forget_inherited();
  forget_inherited_releases();
}

}  // namespace

std::uint64_t generation() { return g_generation.load(std::memory_order_relaxed); }

Raised inherited_use(std::string_view class_name) {
  return raise(PyExc_RuntimeError,
               fmt::format("{} was made before os.fork() and cannot be used in the forked child; make a new one there",
                           class_name));
}

void install() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(nullptr, nullptr, &in_child); });
}

}  // namespace korvane::python_api::util::fork
