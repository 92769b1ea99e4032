/*
 * Drives an ActionClient against a hand-played ROUTER socket, checking the frames it sends and how
 * it decodes or refuses what comes back. Both ends share the fixture's context, and the router
 * binds before a client connects to its endpoint. A ROUTER can address only an identity it has
 * heard from, so tests that reply first let the client send a goal and keep the identity found in
 * front of it. The words for action kinds are checked without a socket.
 */
#include "action_bus/client.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/raw_peer.hpp"

namespace korvane::action_bus {
namespace {

using errors::BusErrorKind;
using test_support::RawFrames;
using test_support::RawPeer;

// `expected` holds either the parsed kind or the full error text, so one table covers accepted and
// refused words.
struct KindRow {
  const char* word;
  std::expected<ActionKind, std::string> expected;
};

TEST(ActionKindTest, FromWireAcceptsExactlyTheFourUpperCaseWords) {
  const KindRow rows[] = {
      {"GOAL", ActionKind::Goal},
      {"FEEDBACK", ActionKind::Feedback},
      {"RESULT", ActionKind::Result},
      {"CANCEL", ActionKind::Cancel},
      {"feedback", std::unexpected("unknown action kind: \"feedback\"")},
      {"GOAL ", std::unexpected("unknown action kind: \"GOAL \"")},
      {"", std::unexpected("unknown action kind: \"\"")},
  };
  for (const KindRow& row : rows) {
    SCOPED_TRACE(row.word);
    const auto kind = action_kind_from_wire(row.word);
    if (row.expected) {
      ASSERT_TRUE(kind.has_value());
      EXPECT_EQ(*kind, *row.expected);
      // The round trip ties both directions together: a kind parsed from a word must be written as
      // that same word.
      EXPECT_EQ(to_wire(*kind), row.word);
    } else {
      ASSERT_FALSE(kind.has_value());
      EXPECT_EQ(kind.error().kind(), BusErrorKind::Protocol);
      EXPECT_EQ(kind.error().to_string(), row.expected.error());
    }
  }
  // Pins the number behind the last kind; the word table would still pass if the enumerators were
  // reordered.
  EXPECT_EQ(static_cast<int>(ActionKind::Cancel), 3);
}

class ActionClientTest : public ::testing::Test {
 protected:
  void SetUp() override { endpoint_ = router_.bind("tcp://127.0.0.1:0"); }

  std::unique_ptr<ActionClient> connect() {
    auto client = ActionClient::with_context_hwm(context_, endpoint_, 8, 8);
    EXPECT_TRUE(client.has_value());
    return client ? std::move(*client) : nullptr;
  }

  // The client's routing identity, learnt from one goal it sends.
  std::string identity_of(ActionClient& client) {
    // The goal is sent just to make the client known. Reading it here also takes it off the
    // router, so a test's next recv() does not meet it.
    EXPECT_TRUE(client.submit_goal("nav", "hello", "g0").has_value());
    auto frames = router_.recv();
    EXPECT_TRUE(frames.has_value());
    return frames ? frames->front() : std::string();
  }

  // Must stay ahead of router_, whose initializer uses it: members are built in declaration order.
  std::shared_ptr<zmq::context_t> context_ = std::make_shared<zmq::context_t>();
  RawPeer router_{zmq::socket_type::router, context_};
  std::string endpoint_;
};

TEST_F(ActionClientTest, ClientWithoutEndpointConnectsToTheDefaultFrontend) {
  // ZeroMQ makes TCP connections in the background, so this succeeds even with nothing listening
  // there.
  auto client = ActionClient::with_context_hwm(context_, std::nullopt, 8, 8);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->endpoint(), "tcp://localhost:15664");
}

TEST_F(ActionClientTest, ClientKeepsItsContextAliveUntilItCloses) {
  auto context = std::make_shared<zmq::context_t>();
  const std::weak_ptr<zmq::context_t> watched = context;
  auto client = ActionClient::with_context_hwm(std::move(context), endpoint_, 8, 8);
  ASSERT_TRUE(client.has_value());
  EXPECT_FALSE(watched.expired());
  // This resets the unique_ptr inside the expected, which destroys the client. The context was
  // moved in, so the client's reference was the last one.
  client->reset();
  EXPECT_TRUE(watched.expired());
}

TEST_F(ActionClientTest, GoalWithoutIdCarriesAFresh32DigitHexIdInItsSecondFrame) {
  auto client = connect();
  // The explicit length 3 keeps the embedded zero byte; built from the literal alone, the string
  // would end after "x".
  const auto id = client->submit_goal("nav", std::string("x\0y", 3));
  ASSERT_TRUE(id.has_value());
  EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{32}"))) << *id;
  auto frames = router_.recv();
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(RawFrames(frames->begin() + 1, frames->end()), (RawFrames{"nav", *id, "GOAL", std::string("x\0y", 3)}));
}

TEST_F(ActionClientTest, GoalAndCancelCarryTheGivenIdAndBody) {
  auto client = connect();
  EXPECT_EQ(client->submit_goal("nav", "go", "mine"), "mine");
  ASSERT_TRUE(client->submit_cancel("nav", "mine", "stop").has_value());
  auto goal = router_.recv();
  auto cancel = router_.recv();
  ASSERT_TRUE(goal && cancel);
  EXPECT_EQ(RawFrames(goal->begin() + 1, goal->end()), (RawFrames{"nav", "mine", "GOAL", "go"}));
  EXPECT_EQ(RawFrames(cancel->begin() + 1, cancel->end()), (RawFrames{"nav", "mine", "CANCEL", "stop"}));
}

TEST_F(ActionClientTest, ReceiveWithoutTrafficTimesOutNamingTheSeconds) {
  auto client = connect();
  const auto msg = client->recv_message(std::chrono::milliseconds(500));
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().kind(), BusErrorKind::Timeout);
  EXPECT_EQ(msg.error().to_string(), "action client timed out after 0.5s");
}

TEST_F(ActionClientTest, MessageArrivingAfterATimeoutIsReturnedByTheNextReceive) {
  auto client = connect();
  const std::string identity = identity_of(*client);
  // The reply is sent after this wait has failed, so a timeout must leave the socket usable.
  EXPECT_FALSE(client->recv_message(std::chrono::milliseconds(10)).has_value());
  router_.send({identity, "nav", "g0", "RESULT", "late"});
  const auto msg = client->recv_message(std::chrono::seconds(5));
  ASSERT_TRUE(msg.has_value()) << msg.error().to_string();
  EXPECT_EQ(msg->body, "late");
}

struct ReplyRow {
  const char* name;
  RawFrames frames;  // what the broker sends after the identity
  std::expected<ActionMessage, std::string> expected;
};

TEST_F(ActionClientTest, RepliesAreCheckedAndDecoded) {
  // Text frames and bodies are treated differently: a stray 0xff or a cut-off 0xc3 in the action
  // or goal id becomes U+FFFD (ef bf bd), while the body keeps its raw bytes. The error body is 9
  // + 1 + 3 = 13 bytes, its zero byte included.
  const ReplyRow rows[] = {
      {"feedback", {"nav", "g1", "FEEDBACK", std::string("\x01\x00", 2)},
       ActionMessage{"nav", "g1", ActionKind::Feedback, std::string("\x01\x00", 2)}},
      {"error result", {"nav", "g1", "RESULT", std::string("NO_WORKER\0nav", 13)},
       ActionMessage{"nav", "g1", ActionKind::Result, std::string("NO_WORKER\0nav", 13)}},
      {"invalid utf8 text frames", {"n\xffv", "g\xc3", "RESULT", "\xff"},
       ActionMessage{"n\xef\xbf\xbdv", "g\xef\xbf\xbd", ActionKind::Result, "\xff"}},
      {"five frames", {"nav", "g1", "RESULT", "a", "b"}, std::unexpected("expected 4 reply frames, got 5")},
      {"three frames", {"nav", "g1", "RESULT"}, std::unexpected("expected 4 reply frames, got 3")},
      {"lower-case kind", {"nav", "g1", "feedback", ""}, std::unexpected("unknown action kind: \"feedback\"")},
  };
  // One client serves the whole table, so a refused reply must be consumed in full: were the fifth
  // frame of "five frames" left unread, the next row would start with it.
  auto client = connect();
  const std::string identity = identity_of(*client);
  for (const ReplyRow& row : rows) {
    SCOPED_TRACE(row.name);
    // The router uses this first frame as the address and strips it, so the client sees just the
    // row's frames.
    RawFrames frames{identity};
    frames.insert(frames.end(), row.frames.begin(), row.frames.end());
    router_.send(frames);
    const auto msg = client->recv_message(std::chrono::seconds(5));
    if (row.expected) {
      ASSERT_TRUE(msg.has_value()) << msg.error().to_string();
      EXPECT_EQ(*msg, *row.expected);
    } else {
      ASSERT_FALSE(msg.has_value());
      EXPECT_EQ(msg.error().kind(), BusErrorKind::Protocol);
      EXPECT_EQ(msg.error().to_string(), row.expected.error());
    }
  }
}

}  // namespace
}  // namespace korvane::action_bus
