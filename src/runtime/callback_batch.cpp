#include "runtime/callback_batch.hpp"

#include <atomic>

namespace korvane::runtime {
namespace {

// Written once, before any batch that uses them; read on every batch.
std::atomic<bool> g_installed{false};
CallbackBatchHooks g_hooks;

}  // namespace

void install_callback_batch_hooks(CallbackBatchHooks hooks) {
  if (g_installed.load(std::memory_order_acquire)) return;
  g_hooks = hooks;
  g_installed.store(true, std::memory_order_release);
}

// A batch opened before the hooks were installed closes without them.
CallbackBatch::CallbackBatch() : close_(nullptr) {
  if (!g_installed.load(std::memory_order_acquire)) return;
  close_ = g_hooks.close;
  g_hooks.open();
}

CallbackBatch::~CallbackBatch() {
  if (close_ != nullptr) close_();
}

bool CallbackBatch::holds() { return g_installed.load(std::memory_order_acquire) && g_hooks.holds(); }

void CallbackBatch::pause() {
  if (g_installed.load(std::memory_order_acquire)) g_hooks.pause();
}

void CallbackBatch::pause_when_due() {
  if (g_installed.load(std::memory_order_acquire)) g_hooks.pause_when_due();
}

}  // namespace korvane::runtime
