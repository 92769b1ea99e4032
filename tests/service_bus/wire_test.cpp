// The service worker's wire: the frames each side writes, and how the
// broker's backend reads what it receives.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_bus/wire.hpp"

namespace korvane::service_bus::wire {
namespace {

using zmq_helpers::Frames;

// Each string becomes one frame, built from pointer and length, so an empty string still adds a
// zero-length frame and an empty list gives no frames. The tests on frame counts depend on both.
Frames frames_of(const std::vector<std::string>& parts) {
  Frames frames;
  for (const std::string& part : parts) frames.emplace_back(part.data(), part.size());
  return frames;
}

std::vector<std::string> strings(const Frames& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.emplace_back(zmq_helpers::view(f));
  return out;
}

// N is deduced from the argument, so the two-part commands and the four-part READY_FED can share
// this overload.
template <std::size_t N>
std::vector<std::string> strings(const std::array<std::string_view, N>& parts) {
  return {parts.begin(), parts.end()};
}

// No sender is among these parts. The backend table below has the same words behind an identity
// frame: READY, svc here is w, READY, svc there.
TEST(ServiceWorkerWireTest, CommandsAreTheirWordThenTheService) {
  EXPECT_EQ(strings(command_parts(Command::Ready, "svc")), (std::vector<std::string>{"READY", "svc"}));
  EXPECT_EQ(strings(command_parts(Command::Heartbeat, "svc")), (std::vector<std::string>{"HEARTBEAT", "svc"}));
  EXPECT_EQ(strings(command_parts(Command::Disconnect, "svc")), (std::vector<std::string>{"DISCONNECT", "svc"}));
  EXPECT_EQ(strings(ready_fed_parts("svc", "b1", "b1,b2")),
            (std::vector<std::string>{"READY_FED", "svc", "b1", "b1,b2"}));
}

// The worker's identity leads because a ROUTER uses up the first frame for addressing, which
// leaves the four frames parse_request wants. Were the empty body dropped, three would arrive and
// the request would be refused.
TEST(ServiceWorkerWireTest, RequestToAWorkerKeepsOrderAndEmptyBody) {
  EXPECT_EQ(strings(build_request("w", "c", "svc", "r1", "")), (std::vector<std::string>{"w", "c", "svc", "r1", ""}));
}

TEST(ServiceWorkerWireTest, AWorkerReadsFourFramesAndAnswersOnThem) {
  Frames frames = frames_of({"c", "svc", "r1", "ping"});
  const auto request = parse_request(frames);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->client, "c");
  EXPECT_EQ(request->service, "svc");
  EXPECT_EQ(request->request_id, "r1");
  EXPECT_EQ(request->body, "ping");
  // The reply is written over the request: the first three frames stay as they came and the fourth
  // changes from ping to pong. The fields are checked before this, while the frames still hold the
  // request.
  make_reply(frames, "pong");
  EXPECT_EQ(strings(frames), (std::vector<std::string>{"c", "svc", "r1", "pong"}));
  EXPECT_EQ(strings(reply_parts("c", "svc", "r1", "pong")), strings(frames));

  // None, one too few and one too many: a count other than four gives no request.
  for (const auto& parts : std::vector<std::vector<std::string>>{{}, {"c", "svc", "r1"}, {"c", "svc", "r1", "b", "x"}}) {
    EXPECT_FALSE(parse_request(frames_of(parts))) << parts.size() << " frames";
  }
}

TEST(ServiceWorkerWireTest, BackendReadsEachKindOfMessage) {
  using Type = BackendMessage::Type;
  struct Row {
    const char* name;
    std::vector<std::string> frames;
    Type type;
  };
  // Frame count and second frame decide together. Three frames need a known word in exact case,
  // and five are a reply unless the second is READY_FED, so {"w", "READY"} and a reply without its
  // body are both Invalid.
  const Row rows[] = {
      {"ready", {"w", "READY", "svc"}, Type::Command},
      {"heartbeat", {"w", "HEARTBEAT", "svc"}, Type::Command},
      {"disconnect", {"w", "DISCONNECT", "svc"}, Type::Command},
      {"unknown command", {"w", "HELLO", "svc"}, Type::Invalid},
      {"lower-case command", {"w", "ready", "svc"}, Type::Invalid},
      {"ready_fed", {"fed/b1", "READY_FED", "svc", "b1", "b1"}, Type::ReadyFed},
      {"reply", {"w", "c", "svc", "r1", "body"}, Type::Reply},
      {"command without service", {"w", "READY"}, Type::Invalid},
      {"four frames", {"w", "c", "svc", "r1"}, Type::Invalid},
      {"six frames", {"w", "c", "svc", "r1", "body", "x"}, Type::Invalid},
      {"nothing", {}, Type::Invalid},
  };
  for (const Row& row : rows) {
    const Frames frames = frames_of(row.frames);
    EXPECT_EQ(parse_backend_message(frames).type, row.type) << row.name;
  }
}

// sender, service, origin, hops, client, request id.
std::vector<std::string> named_parts(const BackendMessage& m) {
  // Parts that a kind of message lacks come out as empty strings, so one six-element comparison
  // also shows that nothing was put in the wrong field.
  return {std::string(m.sender), std::string(m.service), std::string(m.origin),
          std::string(m.hops),   std::string(m.client),  std::string(m.request_id)};
}

TEST(ServiceWorkerWireTest, BackendMessagesNameTheirParts) {
  const Frames command = frames_of({"w", "DISCONNECT", "svc"});
  EXPECT_EQ(parse_backend_message(command).command, Command::Disconnect);
  EXPECT_EQ(named_parts(parse_backend_message(command)), (std::vector<std::string>{"w", "svc", "", "", "", ""}));

  const Frames announcement = frames_of({"fed/b2", "READY_FED", "svc", "b1", "b1,b2"});
  EXPECT_EQ(named_parts(parse_backend_message(announcement)),
            (std::vector<std::string>{"fed/b2", "svc", "b1", "b1,b2", "", ""}));

  const Frames answer = frames_of({"w", "c", "svc", "r1", "body"});
  EXPECT_EQ(named_parts(parse_backend_message(answer)), (std::vector<std::string>{"w", "svc", "", "", "c", "r1"}));
  // The body is not among the named parts; it is read from the frames by index, which is 4 in this
  // five-frame reply.
  EXPECT_EQ(zmq_helpers::view(answer[kReplyBodyFrame]), "body");
}

}  // namespace
}  // namespace korvane::service_bus::wire
