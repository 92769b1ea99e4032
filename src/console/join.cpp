#include "console/join.hpp"

#include <memory>
#include <system_error>

#include "common/channel.hpp"

namespace korvane::console {

bool join_within(std::thread thread, std::chrono::milliseconds limit) {
  if (!thread.joinable()) return true;
  // Shared, so that the thread stays ours when no helper can be started.
  auto held = std::make_shared<std::thread>(std::move(thread));
  auto [done, finished] = common::make_oneshot<bool>();
  try {
    std::thread joiner([held, done = std::move(done)]() mutable {
      held->join();
      (void)done.send(true);
    });
    joiner.detach();
  } catch (const std::system_error&) {
    // It was told to stop and ends by itself.
    held->detach();
    return false;
  }
  return finished.recv_for(limit).has_value();
}

}  // namespace korvane::console
