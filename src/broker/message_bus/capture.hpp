// The capture thread's body: counts the proxy's copies per topic until its
// stop flag is raised. A message of at least two frames whose first frame is
// valid UTF-8 counts once, with the length of all its frames; anything else
// (subscriptions, control commands, malformed messages) counts nothing.
#pragma once

#include <atomic>
#include <memory>
#include <zmq.hpp>

#include "broker/message_bus/metrics.hpp"

namespace korvane::broker::message_bus {

// Polls in 100 ms steps and drains everything waiting without pausing
// between messages; after a drain it keeps nothing of the copies it
// counted, and rests 200 us so that the proxy need not wake it for every
// copy. The flag is looked at after each poll or drain, so whatever was
// copied before the flag rose is counted. Closes the reader on return.
void capture_metrics_loop(zmq::socket_t reader, std::shared_ptr<MessageMetrics> metrics,
                          std::shared_ptr<std::atomic<bool>> stop);

}  // namespace korvane::broker::message_bus
