/*
 * Keeps a node spinning on a background thread for the lifetime of a Spinner: the constructor
 * picks the spin that fits the node and starts it, and the destructor requests a stop, then joins.
 */
#include "ws_fixture.hpp"

#include <gtest/gtest.h>

#include <iostream>


namespace korvane::runtime::ws_test {

using namespace std::chrono_literals;

Spinner::Spinner(Node& node) : running_(*node.shutdown_handle()) {
  std::function<std::expected<void, errors::BusError>()> spin;
  if (node.is_ws()) {
    spin = [ws = *node.ensure_ws()] { return ws->spin(); };
  } else {
    spin = [executor = *node.ensure_executor()] { return executor.spin(); };
  }
  thread_ = std::thread([spin = std::move(spin)] {
    if (auto spun = spin(); !spun) std::cerr << "spin: " << spun.error().to_string() << "\n";
  });
}

// A stop requested before the spin has begun still ends it.
Spinner::~Spinner() {
  running_->request_stop();
  thread_.join();
}

}  // namespace korvane::runtime::ws_test
