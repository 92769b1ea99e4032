// Starts a named, detached thread for a gateway bridge. Fails with the
// system's text when no thread can be made; the body's exceptions are caught
// and logged so that they never end the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvane::ws_gateway {

// Empty on success, else the operating system's reason.
std::string spawn_detached(std::string_view name, std::move_only_function<void()> body);

}  // namespace korvane::ws_gateway
