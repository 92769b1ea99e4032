// A send that fails otherwise than on a full pipe or a reader that is gone:
// an outbox that drops such messages loses that one message for that reader
// and goes on, counting and warning once; one that ends its loop returns the
// failure. A closed context ends every loop. The failures are real: a REP
// socket that has received nothing refuses to send (EFSM), and so does a REQ
// socket that has sent and not yet received.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "broker/peer_send.hpp"
#include "common/log.hpp"
#include "support/log_capture.hpp"
#include "zmq_helpers/socket.hpp"

namespace korvane::broker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Delivery = PeerOutbox::Delivery;
using SendFailure = PeerOutbox::SendFailure;
using test_support::LogCapture;

zmq_helpers::Frames frames_of(const std::vector<std::string>& parts) {
  zmq_helpers::Frames frames;
  for (const std::string& p : parts) frames.emplace_back(p.data(), p.size());
  return frames;
}

std::size_t warnings_about(const LogCapture& log, const std::string& reader) {
  const auto entries = log.entries();
  return std::count_if(entries.begin(), entries.end(), [&](const test_support::LogEntry& e) {
    return e.level == common::log::Level::Warn && e.message.find(reader) != std::string::npos;
  });
}

zmq::socket_t socket_of(zmq::context_t& context, zmq::socket_type type) {
  zmq::socket_t socket(context, type);
  socket.set(zmq::sockopt::linger, 0);
  return socket;
}

// Runs `check`(policy, drops, warnings) once for each way to meet a failure.
template <typename Check>
void for_each_policy(Check check) {
  for (const SendFailure policy : {SendFailure::DropsMessage, SendFailure::EndsLoop}) {
    const bool drops = policy == SendFailure::DropsMessage;
    SCOPED_TRACE(drops ? "drops the message" : "ends the loop");
    LogCapture log(common::log::Level::Warn);
    check(policy, drops, log);
  }
}

TEST(PeerOutboxTest, FailedSendDropsThatMessageForItsReaderOrEndsTheLoopAsChosen) {
  for_each_policy([](SendFailure policy, bool drops, const LogCapture& log) {
    zmq::context_t context;
    zmq::socket_t refusing = socket_of(context, zmq::socket_type::rep);
    PeerOutbox outbox(refusing, "test bus", policy);
    for (int i = 0; i < 2; ++i) {
      auto delivered = outbox.send(frames_of({"r1", "a"}), "reply", "frontend send reply");
      if (!drops) {
        ASSERT_FALSE(delivered);
        EXPECT_EQ(delivered.error().message(), "frontend send reply");
        break;
      }
      ASSERT_TRUE(delivered) << delivered.error().chain();
      EXPECT_EQ(*delivered, Delivery::Dropped);
    }
    EXPECT_EQ(outbox.failed_sends(), drops ? 2u : 0u);
    EXPECT_EQ(warnings_about(log, "\"r1\""), drops ? 1u : 0u);
    EXPECT_EQ(outbox.next_retry(), Clock::time_point::max());
  });
}

TEST(PeerOutboxTest, FailedSendOfAWaitingMessageDropsItAndTheRestGoesOnOrEndsTheLoopAsChosen) {
  for_each_policy([](SendFailure policy, bool drops, const LogCapture& log) {
    zmq::context_t context;
    // Without a peer the REQ socket cannot send: both messages wait. Once
    // connected it sends the first and refuses the second until a reply.
    zmq::socket_t req = socket_of(context, zmq::socket_type::req);
    PeerOutbox outbox(req, "test bus", policy);
    for (const char* body : {"first", "second"}) {
      auto delivered = outbox.send(frames_of({"r1", body}), "reply", "frontend send reply");
      ASSERT_TRUE(delivered) << delivered.error().chain();
      ASSERT_EQ(*delivered, Delivery::Queued);
    }
    zmq::socket_t rep = socket_of(context, zmq::socket_type::rep);
    rep.bind("inproc://peer-outbox-test");
    req.connect("inproc://peer-outbox-test");

    auto flushed = outbox.flush(Clock::now() + 1h, "frontend send reply");
    if (drops) {
      ASSERT_TRUE(flushed) << flushed.error().chain();
      EXPECT_EQ(outbox.next_retry(), Clock::time_point::max()) << "nothing waits any more";
      EXPECT_EQ(outbox.failed_sends(), 1u);
      EXPECT_EQ(warnings_about(log, "\"r1\""), 1u);
    } else {
      ASSERT_FALSE(flushed);
      EXPECT_EQ(flushed.error().message(), "frontend send reply");
    }
    auto first = zmq_helpers::recv_multipart(rep);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_EQ(zmq_helpers::view((*first)[1]), "first");
  });
}

TEST(PeerOutboxTest, SendOnAClosedContextEndsTheLoopEvenWhenFailuresDropMessages) {
  zmq::context_t context;
  zmq::socket_t socket = socket_of(context, zmq::socket_type::router);
  PeerOutbox outbox(socket, "test bus", SendFailure::DropsMessage);
  context.shutdown();
  auto delivered = outbox.send(frames_of({"r1", "a"}), "result", "frontend send feedback/result");
  ASSERT_FALSE(delivered);
  EXPECT_EQ(delivered.error().message(), "frontend send feedback/result");
  EXPECT_EQ(outbox.failed_sends(), 0u);
}

}  // namespace
}  // namespace korvane::broker
