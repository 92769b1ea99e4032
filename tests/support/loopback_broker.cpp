/*
 * A test takes the configuration, adjusts it if needed and hands it to the start function, which
 * returns a running broker or aborts the process, so callers need no error path. The polling
 * helper then waits for effects that show up later on other threads.
 */
#include "support/loopback_broker.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/uuid.hpp"

namespace korvane::test {

broker::parse_config::KorvaneConfig loopback_broker_config() {
  using broker::parse_config::SocketAddress;
  broker::parse_config::KorvaneConfig config;
  config.console.console_enabled = false;
  config.gateway.api_listen = *SocketAddress::parse("127.0.0.1:0");
  config.advertise_host = "127.0.0.1";
  config.message.broker_id = common::uuid_v4_hyphenated();
  config.message.xsub_bind = config.message.xpub_bind = "tcp://127.0.0.1:0";
  config.service.frontend_bind = config.service.backend_bind = "tcp://127.0.0.1:0";
  config.action.frontend_bind = config.action.backend_bind = "tcp://127.0.0.1:0";
  config.message.bind_aliases = false;
  config.service.pending_timeout_ms = 1000;
  config.action.pending_timeout_ms = 1000;
  return config;
}

broker::handle::KorvaneBroker start_quiet_broker(broker::parse_config::KorvaneConfig config) {
  // The capture ends before the result is looked at, so a failure report is not swallowed with the
  // banner.
  testing::internal::CaptureStdout();
  auto started = broker::handle::KorvaneBroker::start(std::move(config));
  (void)testing::internal::GetCapturedStdout();
  if (!started) {
    ADD_FAILURE() << "broker start: " << started.error().chain();
    std::abort();
  }
  return std::move(*started);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so even a zero time-out gives it one chance.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace korvane::test
