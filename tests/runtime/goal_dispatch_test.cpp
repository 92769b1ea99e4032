// What dispatch does with a goal on an executor without a pool, where each
// goal needs a thread of its own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <zmq.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "runtime/dispatch.hpp"
#include "support/raw_peer.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;
using test_support::RawFrames;
using test_support::RawPeer;

// While it lives, no new thread of this process can start: the default
// stack it asks for is larger than any address space.
class ThreadsRefused {
 public:
  // The old default attributes are saved before the new ones go in, since the setting belongs to
  // the whole process and later tests need it back. A stack of 1 << 60 bytes is one exbibyte,
  // which cannot be mapped, so creating a thread with default attributes fails.
  ThreadsRefused() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, std::size_t{1} << 60);
    pthread_setattr_default_np(&huge);
    pthread_attr_destroy(&huge);
  }
  // Restores first and destroys after: the saved attributes must still be valid while they are
  // being installed.
  ~ThreadsRefused() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  // A copy would restore the defaults early and destroy the same attributes twice.
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;

 private:
  pthread_attr_t saved_;
};

// zmq_poll returns the number of items with events, so 1 means a message is waiting. A timeout (0)
// and an error (-1) both come back as false.
bool readable(zmq::socket_t& socket, std::chrono::milliseconds timeout) {
  zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  return zmq_poll(&item, 1, static_cast<long>(timeout.count())) == 1;
}

TEST(GoalDispatch, AGoalWhoseThreadCannotStartIsAnsweredWithAnErrorResultAndForgotten) {
  auto context = std::make_shared<zmq::context_t>();
  RawPeer backend(zmq::socket_type::router, context);
  const std::string endpoint = backend.bind("tcp://127.0.0.1:0");
  auto reg = ActionRegistration::create_live(
      1, *context, "/nav", make_live_action_handler([](std::string_view, const ActionGoalContext&) {
        return std::string("ran");
      }),
      CallbackGroup(CallbackGroupType::MutuallyExclusive), endpoint, "w", 2500, HighWaterMark{8, 8});
  ASSERT_TRUE(reg.has_value()) << reg.error().to_string();
  // A router puts the sender's identity in front, hence "w". Receiving READY also proves that the
  // router knows that identity; a message sent to it earlier would have no route and be dropped.
  ASSERT_EQ(backend.recv(), (RawFrames{"w", "READY", "/nav"}));
  backend.send({"w", "client", "/nav", "g1", "GOAL", "body"});
  // Dispatch is called only once below, so the goal has to be on the socket before that call.
  ASSERT_TRUE(readable(reg->socket, 5s));

  auto [sender, receiver] = common::make_unbounded_channel<ReplyMessage>();
  const ReplySender replies(std::move(sender), std::make_shared<Waker>());
  const std::optional<WorkerPool> no_pool;
  const JobSink sink = [](const CallbackGroup&, Job) { FAIL() << "a goal without a pool needs no sink"; };
  Registration registration(std::move(*reg));
  {
    // Lives for the dispatch alone, because the refusal hits each thread in the process that asks
    // for the default stack, not just the goal's.
    const ThreadsRefused refused;
    dispatch_registration(registration, DispatchContext{replies, no_pool, sink});
  }

  {
    const auto& flags = std::get<ActionRegistration>(registration).cancel_flags;
    // The goal's cancel flag must be gone although no goal thread ever ran to remove it. The scope
    // releases the lock before the reply is examined.
    std::lock_guard lock(flags->mutex);
    EXPECT_TRUE(flags->flags.empty());
  }
  // Does not wait: no thread could start, so the reply must already be queued when dispatch
  // returns.
  auto reply = receiver.try_recv();
  ASSERT_TRUE(reply.has_value());
  const auto* result = std::get_if<ActionReply>(&*reply);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->action, "/nav");
  EXPECT_EQ(result->client_identity, "client");
  EXPECT_EQ(result->goal_id, "g1");
  EXPECT_EQ(result->phase, "RESULT");
  // Had the handler run after all, the body would be "ran" and this check would fail.
  EXPECT_TRUE(result->body.starts_with("failed to spawn thread")) << result->body;
  EXPECT_FALSE(receiver.try_recv().has_value());
}

}  // namespace
}  // namespace korvane::runtime
