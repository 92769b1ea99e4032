/*
 * Drives the topology and topic type registrations of a running broker from outside and checks
 * what they leave in the console state, in its event log and on the demand topic. Requests go in
 * through the service frontend or the message bus, a `BusTap` reads the resulting demands, and the
 * state is read directly through its snapshots. One fixture uses the broker's own console; the
 * other starts a control plane by hand on a state whose clock the test moves. Demands are read in
 * sequence, so each test has to consume those it causes before it expects the next one.
 */
#include "console/control_plane.hpp"

#include <gtest/gtest.h>

#include <set>

#include "common/uuid.hpp"
#include "service_bus/client.hpp"
#include "console_fixture.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"
#include "message_bus/publisher.hpp"
#include "support/log_capture.hpp"

namespace korvane::console {
namespace {

using broker::handle::KorvaneBroker;
using common::log::Level;
using test::BusTap;
using test::call;
using test::eventually;
using test::ManualClock;
using test_support::LogCapture;
namespace pb = korvane_interfaces::msg::v1;

constexpr const char* kRegister = "/korvane/topology/register";
constexpr const char* kUnregister = "/korvane/topology/unregister";
constexpr const char* kTypeRegister = "/korvane/topic_type/register";

// The next TopicDemand on the tap, as (topic, subscribers).
std::optional<std::pair<std::string, std::uint32_t>> next_demand(BusTap& tap,
                                                                 std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  // A timeout and a payload that does not decode both give none, so a caller sees only that no
  // usable demand came.
  auto message = tap.next_on("/korvane/topic_demand", wait);
  if (!message) return std::nullopt;
  auto demand = generated::decode<pb::TopicDemand>(message->payload);
  if (!demand) return std::nullopt;
  return std::make_pair(demand->topic(), demand->subscribers());
}

// Messages of the topic-registry source alone, in the order recent() gives them, so that start-up
// events do not get into the comparisons.
std::vector<std::string> registry_events(ConsoleState& state) {
  std::vector<std::string> out;
  for (const auto& e : state.events().recent()) {
    if (e.source == "topic-registry") out.push_back(e.message);
  }
  return out;
}

// The members depend on their order: the broker starts first, then the state reference and the tap
// are taken from it, and destruction runs the other way round.
class ControlPlane : public testing::Test {
 protected:
  KorvaneBroker broker_ = test::start_broker(test::loopback_config(true));
  // console_state() is dereferenced at once, so the broker has to be started with the console
  // enabled.
  ConsoleState& state_ = *broker_.console_state();
  BusTap demand_ = BusTap(broker_.message_xpub(), "/korvane/topic_demand");

  std::optional<std::string> call_service(const char* service, const std::string& body) {
    return call(broker_.service_frontend(), service, body);
  }
};

TEST_F(ControlPlane, ARegistrationByServiceCallIsRecordedAnsweredEmptyAndPublishesDemand) {
  // The demand publisher drops what it sends before the tap's subscription
  // has reached it: register and unregister one endpoint until a demand
  // comes through, then let any late one pass.
  bool warm = false;
  for (int attempt = 0; attempt < 10 && !warm; ++attempt) {
    // From the second attempt on, the endpoint is taken out first, so that the registration below
    // is a new one again and not a repeat.
    if (attempt > 0) {
      ASSERT_EQ(call_service(kUnregister, test::topology_unregister("warm")), "");
    }
    ASSERT_EQ(call_service(kRegister, test::topology_register("warm", "n", "sub", "/warm")), "");
    // Each attempt waits up to 2 s, so ten of them allow about 20 s before the test gives up.
    warm = next_demand(demand_, std::chrono::seconds(2)).has_value();
  }
  ASSERT_TRUE(warm);
  // Runs until 300 ms pass without a message. A leftover /warm demand would otherwise be read as
  // the answer to the first /chat registration.
  while (demand_.next(std::chrono::milliseconds(300))) {
  }

  EXPECT_EQ(call_service(kRegister, test::topology_register("s1", "listener", "subscriber", "/chat")), "");
  EXPECT_EQ(next_demand(demand_), std::make_pair(std::string("/chat"), 1u));
  // Padding and upper case are part of the check: the id, node name and topic are stored trimmed,
  // and "  SUB " still counts as a subscriber, which brings /chat from 1 to 2.
  EXPECT_EQ(call_service(kRegister, test::topology_register(" s2 ", " other ", "  SUB ", " /chat ")), "");
  EXPECT_EQ(next_demand(demand_), std::make_pair(std::string("/chat"), 2u));
  const auto records = state_.topology().snapshot();
  // The three are warm, s1 and s2. s2 was registered last yet stands at index 1, so the snapshot
  // is not in order of registration.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1].id, "s2");
  EXPECT_EQ(records[1].node_name, "other");
  EXPECT_EQ(records[1].topic, "/chat");

  // Rejected registrations are answered all the same.
  EXPECT_EQ(call_service(kRegister, test::topology_register("x", "n", "listener", "/chat")), "");
  // The call above fails on its kind, "listener"; this one has a valid kind and fails on the empty
  // node name.
  EXPECT_EQ(call_service(kRegister, test::topology_register("x", "", "pub", "/chat")), "");
  {
    // The capture has to exist before the call that logs. Three 0xff bytes are a varint cut off
    // before its last byte, so protobuf cannot decode them.
    LogCapture logs(Level::Warn);
    EXPECT_EQ(call_service(kRegister, std::string("\xff\xff\xff", 3)), "");
    EXPECT_TRUE(logs.wait_for(LogCapture::line(Level::Warn, "korvane::console::control_plane",
                                               "invalid TopologyRegister on /korvane/topology/register"),
                              std::chrono::seconds(5)));
  }
  EXPECT_EQ(state_.topology().snapshot().size(), 3u);

  // An unknown id changes nothing and publishes nothing; a subscriber's
  // unregistration publishes the lower count.
  EXPECT_EQ(call_service(kUnregister, test::topology_unregister("nobody")), "");
  EXPECT_EQ(call_service(kUnregister, test::topology_unregister("s1")), "");
  // This is the first demand read after both unregistrations. Had the unknown id published
  // something, that would be read here instead of the drop from 2 to 1.
  EXPECT_EQ(next_demand(demand_), std::make_pair(std::string("/chat"), 1u));
  EXPECT_EQ(state_.topology().snapshot().size(), 2u);
}

TEST_F(ControlPlane, RegistrationsPublishedAsMessagesHaveTheSameEffect) {
  // The publisher has its own context and connects to the XSUB side, the way a separate node
  // would, so nothing here passes through the service frontend.
  auto publisher = message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(),
                                                        test::connect(broker_.message_xsub()), 1000, 1000);
  ASSERT_TRUE(publisher.has_value());
  const auto has = [&](const std::string& id) {
    for (const auto& r : state_.topology().snapshot()) {
      if (r.id == id) return true;
    }
    return false;
  };
  // A publisher that just connected may lose its first messages.
  ASSERT_TRUE(eventually([&] {
    (void)publisher->publish(kRegister, test::topology_register("m1", "node", "publisher", "/m"));
    return has("m1");
  }));
  (void)publisher->publish("/korvane/topology/register/extra", test::topology_register("m2", "node", "pub", "/m"));
  (void)publisher->publish(kTypeRegister, test::topic_type_register("/m", "pkg.M"));
  // The m2 message left before the type registration on the same publisher, so waiting for the
  // event of the later one gives m2 time to arrive. Without the wait, the check below could pass
  // merely by being early. The longer topic matters because a ZeroMQ subscription to the register
  // topic lets it through by prefix.
  ASSERT_TRUE(eventually([&] { return !registry_events(state_).empty(); }));
  EXPECT_FALSE(has("m2"));
  (void)publisher->publish(kUnregister, test::topology_unregister("m1"));
  EXPECT_TRUE(eventually([&] { return !has("m1"); }));
}

TEST_F(ControlPlane, ATopicTypeChangeIsOneEventPerChange) {
  LogCapture logs(Level::Warn);
  // Four calls, two changes: the second is a repeat, the third equals the first once trimmed, and
  // only pkg.B differs from what is stored.
  for (const char* type : {"pkg.A", "pkg.A", " pkg.A ", "pkg.B"}) {
    EXPECT_EQ(call_service(kTypeRegister, test::topic_type_register("/x", type)), "");
  }
  // A blank type name is answered like the others but leaves no event, as the exact list below
  // shows.
  EXPECT_EQ(call_service(kTypeRegister, test::topic_type_register("/x", "  ")), "");
  EXPECT_EQ(registry_events(state_), (std::vector<std::string>{"registered /x -> pkg.A", "registered /x -> pkg.B"}));
  EXPECT_TRUE(logs.find(LogCapture::line(Level::Warn, "korvane::console::topic_registry",
                                         "topic type register overwrite: /x pkg.A -> pkg.B")));
  // The overwrite is a warning in the log only; the events of the registry stay at INFO even for
  // pkg.A -> pkg.B.
  for (const auto& e : state_.events().recent()) {
    if (e.source == "topic-registry") {
      EXPECT_EQ(e.level, "INFO");
    }
  }
}

// Compares the whole stored name, so a text that was stored untrimmed or cut short would not be
// found.
bool type_registered(ConsoleState& state, const std::string& topic) {
  for (const auto& [registered, type] : state.topic_types().snapshot()) {
    if (registered == topic) return true;
  }
  return false;
}

bool endpoint_registered(ConsoleState& state, const std::string& id) {
  for (const auto& record : state.topology().snapshot()) {
    if (record.id == id) return true;
  }
  return false;
}

// The warning events so far, as (source, message).
std::vector<std::pair<std::string, std::string>> warning_events(ConsoleState& state) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : state.events().recent()) {
    if (e.level == "WARN") out.emplace_back(e.source, e.message);
  }
  return out;
}

TEST_F(ControlPlane, ATextOverOneKibibyteRefusesTheRegistrationWithAWarningEventAndStoresNothing) {
  // The size includes the leading slash: text('a', 1025) is "/" and 1024 letters. A size of 0
  // would wrap around in size - 1, so at least 1 is needed.
  const auto text = [](char fill, std::size_t size) { return "/" + std::string(size - 1, fill); };
  // Rows stand in pairs around the limit: 1024 bytes are stored, 1025 are refused. The trimmed row
  // sends 1027 bytes, two spaces, 1024 of text and a newline, and is accepted because the length
  // counts after trimming.
  const struct {
    const char* row;
    const char* name;
    std::string body;
    std::string stored;  // the topic or the endpoint id looked for
    std::string warning;  // empty: accepted, no warning
  } cases[] = {
      {"topic over the limit", kTypeRegister, test::topic_type_register(text('a', 1025), "pkg.A"), text('a', 1025),
       "refused TopicTypeRegister on /korvane/topic_type/register: topic of 1025 bytes (at most 1024)"},
      {"type name over the limit", kTypeRegister, test::topic_type_register("/b", text('b', 1024 * 1024)), "/b",
       "refused TopicTypeRegister on /korvane/topic_type/register: type_name of 1048576 bytes (at most 1024)"},
      {"both at the limit", kTypeRegister, test::topic_type_register(text('c', 1024), text('C', 1024)),
       text('c', 1024), ""},
      {"at the limit once trimmed", kTypeRegister, test::topic_type_register("  " + text('d', 1024) + "\n", "pkg.D"),
       text('d', 1024), ""},
      {"endpoint id over the limit", kRegister, test::topology_register(text('e', 1025), "n", "pub", "/e"),
       text('e', 1025),
       "refused TopologyRegister on /korvane/topology/register: endpoint_id of 1025 bytes (at most 1024)"},
      {"node name over the limit", kRegister, test::topology_register("f", text('f', 4096), "pub", "/f"), "f",
       "refused TopologyRegister on /korvane/topology/register: node_name of 4096 bytes (at most 1024)"},
      {"endpoint topic over the limit", kRegister, test::topology_register("g", "n", "sub", text('g', 1025)), "g",
       "refused TopologyRegister on /korvane/topology/register: topic of 1025 bytes (at most 1024)"},
      {"endpoint texts at the limit", kRegister,
       test::topology_register(text('h', 1024), text('H', 1024), "pub", text('h', 1024)), text('h', 1024), ""},
  };
  for (const auto& c : cases) {
    // The rows share one state, so earlier warnings are still there. Comparing the whole list with
    // the one from before proves that a refused row adds exactly one warning and an accepted row
    // none.
    const auto before = warning_events(state_);
    EXPECT_EQ(call_service(c.name, c.body), "") << c.row;
    // Compared as text, since == on two const char* would compare addresses. The service name
    // picks both the snapshot to search and the expected event source.
    const bool types = std::string_view(c.name) == kTypeRegister;
    const bool stored = types ? type_registered(state_, c.stored) : endpoint_registered(state_, c.stored);
    // An empty warning marks a row that must be stored, so this one check covers both outcomes.
    EXPECT_EQ(stored, c.warning.empty()) << c.row;
    auto expected = before;
    if (!c.warning.empty()) expected.emplace_back(types ? "topic-registry" : "topology", c.warning);
    EXPECT_EQ(warning_events(state_), expected) << c.row;
  }

  // A message on the topic of that name is refused alike.
  auto publisher = message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(),
                                                        test::connect(broker_.message_xsub()), 1000, 1000);
  ASSERT_TRUE(publisher.has_value());
  const std::string warning =
      "refused TopicTypeRegister on /korvane/topic_type/register: type_name of 2048 bytes (at most 1024)";
  // Looks for the warning anywhere in the list, because the message is published again until it
  // shows and the number of refusals is not fixed.
  const auto refused = [&] {
    for (const auto& [source, message] : warning_events(state_)) {
      if (message == warning) return true;
    }
    return false;
  };
  // A publisher that just connected may lose its first messages.
  ASSERT_TRUE(eventually([&] {
    (void)publisher->publish(kTypeRegister, test::topic_type_register("/m", text('m', 2048)));
    return refused();
  }));
  EXPECT_FALSE(type_registered(state_, "/m"));
}

// The control plane on a state whose clock the test moves, served on a
// broker without a console of its own.
class DemandExpiry : public testing::Test {
 protected:
  // Runs after the members are constructed, so the clock and the broker's endpoints are ready. The
  // state comes first because the control plane is started on it.
  void SetUp() override {
    state_ = ConsoleState::create(
        BrokerEndpoints{},
        ConsoleMetrics{broker::message_bus::MessageMetrics::create(), broker::service_bus::ServiceMetrics::create(),
                       broker::action_bus::ActionMetrics::create()},
        nullptr, true, true, clock_.clock());
    auto started = ControlPlaneHandle::start(state_, test::connect(broker_.message_xpub()),
                                             test::connect(broker_.message_xsub()),
                                             test::connect(broker_.service_backend()));
    ASSERT_TRUE(started.has_value());
    // The handle exists only once start has succeeded, hence the optional and the move out of the
    // result.
    handle_.emplace(std::move(*started));
  }

  std::optional<std::string> call_service(const char* service, const std::string& body) {
    return call(broker_.service_frontend(), service, body);
  }

  ManualClock clock_;
  KorvaneBroker broker_ = test::start_broker(test::loopback_config(false));
  BusTap demand_ = BusTap(broker_.message_xpub(), "/korvane/topic_demand");
  std::shared_ptr<ConsoleState> state_;
  // Declared last and therefore destroyed first, while the state, the tap and the broker are still
  // alive.
  std::optional<ControlPlaneHandle> handle_;
};

TEST_F(DemandExpiry, ExpiredOrMovedSubscribersPublishTheTopicsNewCount) {
  ASSERT_TRUE(eventually([&] {
    (void)call_service(kRegister, test::topology_register("warm", "n", "sub", "/warm"));
    return next_demand(demand_, std::chrono::milliseconds(200)).has_value();
  }));
  ASSERT_EQ(call_service(kRegister, test::topology_register("s1", "n", "sub", "/t")), "");
  ASSERT_EQ(next_demand(demand_), std::make_pair(std::string("/t"), 1u));

  // A subscriber turned publisher leaves its topic without demand.
  ASSERT_EQ(call_service(kRegister, test::topology_register("s1", "n", "pub", "/t")), "");
  // The same id is registered again with another kind; the record is replaced, so the count of /t
  // falls from 1 to 0.
  EXPECT_EQ(next_demand(demand_), std::make_pair(std::string("/t"), 0u));

  // A crashed subscriber: after 30 s the first read that sweeps it out
  // publishes the topic's count.
  ASSERT_EQ(call_service(kRegister, test::topology_register("s2", "n", "sub", "/u")), "");
  ASSERT_EQ(next_demand(demand_), std::make_pair(std::string("/u"), 1u));
  // The clock has not moved since SetUp, so warm, s1 and s2 carry the same time and reach 30 s
  // together. No real waiting is involved.
  clock_.advance(std::chrono::seconds(30));
  (void)state_->topology().snapshot();
  std::set<std::pair<std::string, std::uint32_t>> after;
  // Two topics lose a subscriber in the sweep, /u and /warm. They are gathered in a set because
  // their order does not matter; s1 is a publisher by now and its topic is not expected here.
  for (int i = 0; i < 2; ++i) {
    if (auto d = next_demand(demand_)) after.insert(*d);
  }
  EXPECT_TRUE(after.contains({"/u", 0u}));
  EXPECT_TRUE(after.contains({"/warm", 0u}));
  // The publisher s1 has expired as well, so nothing remains of the three endpoints.
  EXPECT_EQ(state_->topology().snapshot().size(), 0u);
}

TEST_F(DemandExpiry, StopEndsTheThreadsAndASecondStopDoesNothing) {
  const auto begin = std::chrono::steady_clock::now();
  handle_->stop();
  // The bound catches a stop that would sit out a long receive timeout before its threads end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  handle_->stop();
  // No worker serves the names any more.
  auto client = service_bus::ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(),
                                                             test::connect(broker_.service_frontend()), 4, 4);
  // The client is built here instead of through `call`, which returns none for a failed client
  // too; this way the missing reply can only come from the call itself.
  ASSERT_TRUE(client.has_value());
  auto reply = client->call(kRegister, test::topology_register("a", "n", "pub", "/t"), std::nullopt,
                            std::chrono::seconds(5));
  EXPECT_FALSE(reply.has_value());
}

}  // namespace
}  // namespace korvane::console
