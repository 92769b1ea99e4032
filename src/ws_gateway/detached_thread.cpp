/*
 * Starts and detaches a thread that owns its body; callers cannot join it, so whatever the body
 * uses must be owned by it or outlive it.
 */
#include "ws_gateway/detached_thread.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "common/log.hpp"
#include "common/thread_name.hpp"

namespace korvane::ws_gateway {

std::string spawn_detached(std::string_view name, std::move_only_function<void()> body) {
  try {
    // The name is copied because the caller's view may be gone before the thread reads it.
    std::thread([name = std::string(name), body = std::move(body)]() mutable {
      common::set_current_thread_name(name);
      try {
        body();
      } catch (const std::exception& e) {
        KORVANE_ERROR("korvane::ws_gateway::server", "{} thread panicked: {}", name, e.what());
      } catch (...) {
        KORVANE_ERROR("korvane::ws_gateway::server", "{} thread panicked: unknown exception", name);
      }
    }).detach();
    return {};
  } catch (const std::system_error& e) {
    return e.code().message();
  }
}

}  // namespace korvane::ws_gateway
