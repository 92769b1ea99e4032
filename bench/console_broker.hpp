// A whole broker for the benchmarks that measure the console: loopback TCP
// only, with or without the console, its ready banner kept off the table.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "bench_support.hpp"
#include "broker/handle/broker.hpp"

namespace korvane::bench {

inline broker::handle::KorvaneBroker start_whole_broker(int hwm, bool console) {
  broker::parse_config::KorvaneConfig config;
  config.console.console_enabled = console;
  config.gateway.api_listen = *broker::parse_config::SocketAddress::parse("127.0.0.1:0");
  config.advertise_host = "127.0.0.1";
  config.message = message_loopback_config(hwm);
  config.service.frontend_bind = config.service.backend_bind = "tcp://127.0.0.1:0";
  config.action.frontend_bind = config.action.backend_bind = "tcp://127.0.0.1:0";
  config.service.bind_all = config.action.bind_all = false;
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, 1);
  auto started = broker::handle::KorvaneBroker::start(std::move(config));
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(null);
  ::close(saved);
  return or_die(std::move(started), "broker start failed");
}

}  // namespace korvane::bench
