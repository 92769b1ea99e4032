#include "broker/message_bus/capture.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

#include "common/text.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker::message_bus {
namespace {

constexpr std::chrono::milliseconds kCapturePoll{100};
// After a drain the reader rests before it polls again. A reader that is
// always caught up goes back to sleep after every message, and then the
// proxy, on its forwarding path, must wake it for the next copy (a system
// call per message). Resting lets copies gather in the pair instead: one
// wake-up per pause.
// The rest must stay short against the room the pair offers, since the
// proxy waits while the pair looks full. With its marks set as they are
// (after the bind and the connect) the pair holds 11000 copies, but the
// proxy learns of reads only every 5500, so after a drain it may see as few
// as 5501 free places. 200 us of copies is 600 even at 3 million messages a
// second, far beyond any rate the proxy reaches; a 2 ms rest would already
// hold the proxy up from 2.75 million a second, or at lower rates whenever
// the rest overruns on a busy machine.
constexpr std::chrono::microseconds kDrainPause{200};

// Receives every waiting message without blocking. The two frames are
// reused across messages, so counting allocates nothing per message once
// the topic is known.
void drain(zmq::socket_t& reader, MessageMetrics& metrics, zmq::message_t& topic, zmq::message_t& frame) {
  for (;;) {
    if (zmq_msg_recv(topic.handle(), reader.handle(), ZMQ_DONTWAIT) < 0) return;
    std::uint64_t bytes = topic.size();
    std::size_t frames = 1;
    bool more = topic.more();
    while (more) {
      if (zmq_msg_recv(frame.handle(), reader.handle(), ZMQ_DONTWAIT) < 0) return;
      bytes += frame.size();
      ++frames;
      more = frame.more();
    }
    const std::string_view name = zmq_helpers::view(topic);
    if (frames >= 2 && common::utf8_valid(name)) metrics.record(name, bytes);
  }
}

}  // namespace

void capture_metrics_loop(zmq::socket_t reader, std::shared_ptr<MessageMetrics> metrics,
                          std::shared_ptr<std::atomic<bool>> stop) {
  zmq::message_t topic;
  zmq::message_t frame;
  while (!stop->load(std::memory_order_acquire)) {
    zmq_pollitem_t item{reader.handle(), 0, ZMQ_POLLIN, 0};
    auto ready = zmq_helpers::poll({&item, 1}, kCapturePoll);
    if (!ready) return;
    if (*ready > 0) {
      drain(reader, *metrics, topic, frame);
      // The frames share their buffers with the messages forwarded: kept
      // until the next copy came, they would keep the last message alive,
      // however large, for as long as the bus stays quiet.
      topic.rebuild();
      frame.rebuild();
      std::this_thread::sleep_for(kDrainPause);
    }
  }
}

}  // namespace korvane::broker::message_bus
