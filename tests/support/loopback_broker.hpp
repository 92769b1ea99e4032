// A whole-broker configuration for tests: every bus and the API on loopback
// ephemeral ports, a fresh broker id, no IPC or in-process aliases, the
// console off, and pending time-outs short enough that a request nobody
// serves ends soon; its start without the banner. Also the one condition
// wait the broker tests share.
#pragma once

#include <chrono>
#include <functional>

#include "broker/handle/broker.hpp"
#include "broker/parse_config/config.hpp"

namespace korvane::test {

broker::parse_config::KorvaneConfig loopback_broker_config();

// A started broker, its ready banner kept off the test's output; a start
// that fails fails the test and ends the program.
broker::handle::KorvaneBroker start_quiet_broker(broker::parse_config::KorvaneConfig config);

// Waits until `condition` holds, checking every few milliseconds; false
// when the time-out passes first.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace korvane::test
