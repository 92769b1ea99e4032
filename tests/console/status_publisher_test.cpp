/*
 * Runs the console's status publisher over a live loopback broker and reads its messages back
 * through BusTap subscriptions, decoding the protobuf payloads. One test gives a state of its own
 * to a StatusPublisherHandle to check order, pace and content; later ones read what the broker
 * publishes by itself and compare it with real traffic or with the JSON API. Two more cover a
 * connect that fails and a join that has to give up. ZeroMQ drops what has no subscriber yet, so
 * taps are opened before the traffic they should see, and sends are repeated until one arrives.
 */
#include "console/bus_publish.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <thread>

#include "console/api.hpp"
#include "console_fixture.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/event.pb.h"
#include "korvane_interfaces/msg/v1/stats.pb.h"
#include "korvane_interfaces/msg/v1/status.pb.h"
#include "korvane_interfaces/msg/v1/topology.pb.h"
#include "message_bus/publisher.hpp"
#include "service_bus/client.hpp"
#include "support/log_capture.hpp"

namespace korvane::console {
namespace {

using broker::handle::KorvaneBroker;
using common::log::Level;
using test::BusTap;
using test::eventually;
using test_support::LogCapture;
namespace pb = korvane_interfaces::msg::v1;

// A payload that does not decode is recorded as a failure and yields a default message, so the
// caller runs on and need not handle an empty result.
template <class T>
T decoded(const BusTap::Message& message) {
  auto value = generated::decode<T>(message.payload);
  EXPECT_TRUE(value.has_value()) << message.topic;
  return value ? *value : T();
}

ConsoleMetrics fresh_metrics() {
  return {broker::message_bus::MessageMetrics::create(), broker::service_bus::ServiceMetrics::create(),
          broker::action_bus::ActionMetrics::create()};
}

// Publishes a probe until the tap sees it: from then on the proxy forwards
// the tap's subscription to publishers that connect.
void wait_until_tap_subscribed(const KorvaneBroker& broker, BusTap& tap) {
  // The probe topic lies under "/korvane/", so the tap passed in must subscribe to a prefix that
  // covers it; a narrower one would wait in vain.
  auto probe = message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(),
                                                    test::connect(broker.message_xsub()), 1000, 1000);
  // A fatal assertion in a helper leaves only the helper: the calling test goes on, with the
  // failure recorded.
  ASSERT_TRUE(probe.has_value());
  // Early probes may be lost while the subscription is still on its way, so each round sends a new
  // one and waits 50 ms for it.
  ASSERT_TRUE(eventually([&] {
    (void)probe->publish("/korvane/probe", "");
    return tap.next_on("/korvane/probe", std::chrono::milliseconds(50)).has_value();
  }));
}

TEST(StatusPublisher, SendsTheBacklogThenStatusTopicsServicesActionsTopologyAboutOnceASecond) {
  KorvaneBroker broker = test::start_broker(test::loopback_config(false));
  BusTap tap(broker.message_xpub(), "/korvane/");
  wait_until_tap_subscribed(broker, tap);

  // The addresses all differ, so a status field filled from the wrong member fails its own check
  // below. They are only reported, never connected to.
  BrokerEndpoints endpoints{"tcp://x:1", "tcp://x:2", "tcp://x:3", "tcp://x:4", "tcp://x:5", "tcp://x:6",
                            "ws://127.0.0.1:9/ws", "0.0.0.0:9", {}};
  // The publisher sends its backlog as soon as it is connected; on a busy
  // machine the proxy may not have passed the tap's subscription on by then
  // and the backlog is gone (nothing is resent). Such a start is tried again.
  std::shared_ptr<ConsoleState> state;
  // An optional, so that a further attempt can join the old publisher and put a new one in its
  // place.
  std::optional<StatusPublisherHandle> handle;
  std::vector<std::string> seen_ids;
  for (int attempt = 0; attempt < 5 && seen_ids.size() < 5; ++attempt) {
    // The old publisher is stopped first and the tap then drained until 100 ms pass in silence;
    // otherwise leftovers of the last attempt, or probes, would be taken for this one's backlog.
    if (handle) handle->join();
    while (tap.next(std::chrono::milliseconds(100))) {
    }
    // A new state numbers its events from evt-1 again, so each attempt can be held to the same
    // five ids. The test emits none of them itself.
    state = ConsoleState::create(endpoints, fresh_metrics(), nullptr, false, false);
    auto started = StatusPublisherHandle::start(state, test::connect(broker.message_xsub()));
    ASSERT_TRUE(started.has_value());
    handle.emplace(std::move(*started));
    seen_ids.clear();
    for (int i = 0; i < 5; ++i) {
      auto message = tap.next();
      ASSERT_TRUE(message);
      // Any other topic here means the backlog was lost or cut short: the attempt ends with fewer
      // than five ids and the outer loop starts over. After five such attempts the comparison
      // below fails.
      if (message->topic != "/korvane/events") break;
      seen_ids.push_back(decoded<pb::ConsoleEvent>(*message).id());
    }
  }
  EXPECT_EQ(seen_ids, (std::vector<std::string>{"evt-1", "evt-2", "evt-3", "evt-4", "evt-5"}));

  // The socket's mark of 8 may drop the tail of the first burst (backlog and
  // first snapshots); from the next cycle on each comes whole.
  ASSERT_TRUE(tap.next_on("/korvane/topology"));

  std::vector<std::chrono::steady_clock::time_point> status_times;
  // Topology closes a cycle, so having just read one puts the tap at a cycle's start, and the next
  // five messages that are not events make one whole cycle. Events are skipped because they may
  // come in between.
  for (int cycle = 0; cycle < 2; ++cycle) {
    std::vector<std::string> order;
    while (order.size() < 5) {
      auto message = tap.next();
      ASSERT_TRUE(message);
      if (message->topic == "/korvane/events") continue;
      order.push_back(message->topic);
      if (message->topic == "/korvane/status") {
        // Uses the time stored with the message, so decoding and checking do not stretch the
        // measured gap.
        status_times.push_back(message->at);
        const auto status = decoded<pb::BrokerStatus>(*message);
        EXPECT_EQ(status.status(), "ONLINE");
        EXPECT_EQ(status.version(), "2.3.0");
        // The publisher runs inside the test process, so the reported pid is the test's own.
        EXPECT_EQ(status.pid(), static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(status.grpc_addr(), "ws://127.0.0.1:9/ws");
        EXPECT_EQ(status.web_addr(), "0.0.0.0:9");
        EXPECT_EQ(status.msg_bus_x_sub(), "tcp://x:1");
        EXPECT_EQ(status.msg_bus_x_pub(), "tcp://x:2");
        EXPECT_EQ(status.svc_fe(), "tcp://x:3");
        EXPECT_EQ(status.svc_be(), "tcp://x:4");
        EXPECT_EQ(status.act_fe(), "tcp://x:5");
        EXPECT_EQ(status.act_be(), "tcp://x:6");
      }
      if (message->topic == "/korvane/topology") {
        const auto topology = decoded<pb::TopologySnapshot>(*message);
        // Nothing is registered in this state, yet an empty topology is still sent.
        EXPECT_EQ(topology.nodes_size(), 0);
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"/korvane/status", "/korvane/topics", "/korvane/services",
                                                "/korvane/actions", "/korvane/topology"}));
  }
  const auto gap = status_times[1] - status_times[0];
  // The lower bound leaves 100 ms of jitter below the one-second period; the upper one is wide,
  // for a loaded machine.
  EXPECT_GE(gap, std::chrono::milliseconds(900));
  EXPECT_LT(gap, std::chrono::seconds(5));

  // A new event goes out between snapshots, at once. The mark of 8 lets
  // ZeroMQ drop it when it meets a snapshot burst whose reads the socket has
  // not yet been told of: then a later event is the one that must arrive.
  std::optional<BusTap::Message> event;
  // The backlog used evt-1 to evt-5, so attempt 0 emits evt-6 and attempt 1 evt-7. An event may
  // arrive during a later attempt than its own, so the one received is looked up among all that
  // were emitted.
  std::vector<std::string> emitted;
  for (int attempt = 0; attempt < 5 && !event; ++attempt) {
    state->events().emit("WARN", "test", "line one\nline two");
    emitted.push_back(fmt::format("evt-{}", 6 + attempt));
    event = tap.next_on("/korvane/events", std::chrono::seconds(3));
  }
  ASSERT_TRUE(event);
  const auto decoded_event = decoded<pb::ConsoleEvent>(*event);
  EXPECT_NE(std::find(emitted.begin(), emitted.end(), decoded_event.id()), emitted.end()) << decoded_event.id();
  EXPECT_EQ(decoded_event.level(), "WARN");
  EXPECT_EQ(decoded_event.source(), "test");
  EXPECT_EQ(decoded_event.message(), "line one\nline two");
  EXPECT_GT(decoded_event.ts(), 0u);

  // The publisher sends about once a second, and stopping it must not take longer than that.
  const auto begin = std::chrono::steady_clock::now();
  handle->join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
}

// Starting succeeds even with an unusable endpoint: the failure to connect shows up as an Error
// log entry, not in the result of start().
TEST(StatusPublisher, AnEndpointZeroMqRefusesLogsOnceAndPublishesNothing) {
  LogCapture logs(Level::Warn);
  auto state = ConsoleState::create(BrokerEndpoints{}, fresh_metrics(), nullptr, true, true);
  auto handle = StatusPublisherHandle::start(state, "nosuch://nowhere");
  ASSERT_TRUE(handle.has_value());
  // The entry may come after start() has returned, so the test waits for it and does not look just
  // once.
  EXPECT_TRUE(logs.wait_for(
      [](const auto& e) {
        return e.level == Level::Error && e.target == "korvane::console::bus_publish" &&
               e.message.starts_with("console status publisher connect failed: ");
      },
      std::chrono::seconds(10)));
  const auto begin = std::chrono::steady_clock::now();
  handle->join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(500));
}

TEST(StatusPublisher, JoiningAThreadThatDoesNotStopGivesUpAfterTwoSecondsWithAWarning) {
  LogCapture logs(Level::Warn);
  // The thread outlives the join that gives up on it and may outlast this test's frame. Sharing
  // ownership of the flag keeps it valid for as long as the thread reads it.
  auto release = std::make_shared<std::atomic<bool>>(false);
  std::thread stuck([release] {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  const auto begin = std::chrono::steady_clock::now();
  // Moving hands the thread over, which leaves stuck empty; a std::thread still joinable at its
  // destructor would end the process.
  bus_publish::join_with_timeout(std::move(stuck));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_TRUE(logs.find(LogCapture::line(Level::Warn, "korvane::console::bus_publish",
                                         "console background thread did not exit within 2s")));
  // Nobody waits for the thread any more, so this is what lets it finish.
  release->store(true);
}

// The topic entries of the next "/korvane/topics" message, by name.
std::map<std::string, pb::TopicStats> next_topics(BusTap& tap) {
  // Stays empty if no message comes within 5 s, so callers that poll just see their topic missing
  // and try again.
  std::map<std::string, pb::TopicStats> topics;
  if (auto message = tap.next_on("/korvane/topics", std::chrono::seconds(5))) {
    const auto list = decoded<pb::TopicStatsList>(*message);
    for (const auto& topic : list.topics()) topics[topic.name()] = topic;
  }
  return topics;
}

TEST(StatusPublisher, ATopicLongerThanAKibibyteIsCountedInTheTotalsButNotListed) {
  LogCapture logs(Level::Warn);
  KorvaneBroker broker = test::start_broker(test::loopback_config(true));
  BusTap tap(broker.message_xpub(), "/korvane/topics");
  // Never read: its subscription is what makes the publisher send the "/long/" topics at all.
  BusTap listener(broker.message_xpub(), "/long/");
  auto publisher = message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(),
                                                        test::connect(broker.message_xsub()), 1000, 1000);
  ASSERT_TRUE(publisher.has_value());
  // The prefix takes 6 bytes, so this name is 65535 bytes long and the next exactly 1024. The
  // second must still be listed: the limit itself is allowed, only longer names are left out.
  const std::string longest = "/long/" + std::string(65535 - 6, 'n');
  const std::string kept = "/long/" + std::string(1024 - 6, 'k');
  std::map<std::string, pb::TopicStats> topics;
  // Both topics are sent again each round, the long one first, so once the short one is listed the
  // long one has had its chance too.
  ASSERT_TRUE(eventually(
      [&] {
        (void)publisher->publish(longest, "x");
        (void)publisher->publish(kept, "x");
        topics = next_topics(tap);
        return topics.contains(kept);
      },
      std::chrono::seconds(30)));
  EXPECT_FALSE(topics.contains(longest));
  ASSERT_TRUE(logs.wait_for(
      [](const auto& e) { return e.message.starts_with("topic of 65535 bytes counted in the totals only"); },
      std::chrono::seconds(10)));
}

TEST(StatusPublisher, TopicRatesFollowPublishersAtTenAndOneHertz) {
  KorvaneBroker broker = test::start_broker(test::loopback_config(true));
  BusTap tap(broker.message_xpub(), "/korvane/topics");
  // A publisher sends only what someone subscribed to.
  BusTap listener(broker.message_xpub(), "/rate/");
  auto publisher = message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(),
                                                        test::connect(broker.message_xsub()), 1000, 1000);
  ASSERT_TRUE(publisher.has_value());
  std::atomic<bool> done{false};
  // The next deadline is computed from the previous one, not from now, so late wake-ups do not add
  // up and slow the rate. Each tenth tick also sends on the slow topic, which makes one message a
  // second.
  std::thread ticking([&] {
    auto next = std::chrono::steady_clock::now();
    for (int tick = 0; !done; ++tick) {
      (void)publisher->publish("/rate/ten", "0123456789");
      if (tick % 10 == 0) (void)publisher->publish("/rate/one", "x");
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  });
  // Both rates settle once the ten-second window is full of the traffic.
  bool ten_ok = false, one_ok = false;
  pb::TopicStats last_ten, last_one;
  // Must not be an ASSERT: returning here would destroy the ticking thread while it is joinable,
  // which ends the process.
  EXPECT_TRUE(eventually(
      [&] {
        auto topics = next_topics(tap);
        if (topics.contains("/rate/ten")) {
          last_ten = topics["/rate/ten"];
          ten_ok = std::abs(last_ten.msg_per_sec() - 10) < 2;
        }
        if (topics.contains("/rate/one")) {
          last_one = topics["/rate/one"];
          // In a ten-second window one message more or less moves a rate by 0.1, so 9 or 11
          // messages read as 0.9 or 1.1, well inside the tolerance.
          one_ok = std::abs(last_one.msg_per_sec() - 1) < 0.35;
        }
        return ten_ok && one_ok;
      },
      std::chrono::seconds(40)))
      << "10 Hz topic at " << last_ten.msg_per_sec() << ", 1 Hz topic at " << last_one.msg_per_sec();
  done = true;
  ticking.join();
  // Counted bytes include the topic frame; a sparkline of 20 copies.
  EXPECT_EQ(last_ten.sparkline_size(), 20);
  EXPECT_EQ(last_ten.sparkline(19), last_ten.msg_per_sec());
  EXPECT_GT(last_ten.total_msgs(), 10u);
  EXPECT_GT(last_ten.last_seen(), 0u);
  // No type was registered for the topic, so the field is absent, not an empty string.
  EXPECT_FALSE(last_ten.has_type_name());
}

TEST(StatusPublisher, CountsServiceTimeoutsAndErrorsInsteadOfZeroAsTheMonitoringApiDoes) {
  KorvaneBroker broker = test::start_broker(test::loopback_config(true));
  BusTap tap(broker.message_xpub(), "/korvane/");
  auto client = service_bus::ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(),
                                                             test::connect(broker.service_frontend()), 4, 4);
  ASSERT_TRUE(client.has_value());
  // No worker: the broker answers at its pending time-out.
  EXPECT_FALSE(client->call("/nobody", "x", std::nullopt, std::chrono::seconds(10)).has_value());
  // The two figures arrive on different topics, so each is kept when it comes and the loop ends
  // once both are there.
  std::optional<pb::ServiceStats> counted;
  std::optional<std::uint64_t> total_errors;
  EXPECT_TRUE(eventually(
      [&] {
        auto message = tap.next(std::chrono::seconds(2));
        if (!message) return false;
        if (message->topic == "/korvane/services") {
          const auto list = decoded<pb::ServiceStatsList>(*message);
          for (const auto& service : list.services()) {
            // One unanswered call counts twice, as a time-out and as an error.
            if (service.name() == "/nobody" && service.timeouts() >= 1 && service.errors() >= 1) counted = service;
          }
        }
        if (message->topic == "/korvane/status" && decoded<pb::BrokerStatus>(*message).total_errors() >= 1) {
          total_errors = decoded<pb::BrokerStatus>(*message).total_errors();
        }
        return counted && total_errors;
      },
      std::chrono::seconds(20)));
  ASSERT_TRUE(counted && total_errors);
  // Nothing is counted any more: the JSON face reads the same figures.
  ConsoleState& state = *broker.console_state();
  const std::string services = api::services(state).body;
  // The expected text is built from the figures read off the bus, so both faces must agree. With
  // one call it looks for {"name":"/nobody","calls":1, where the closing comma keeps 1 from
  // matching 10.
  EXPECT_NE(services.find(fmt::format(R"({{"name":"/nobody","calls":{},)", counted->calls())), std::string::npos)
      << services;
  EXPECT_NE(services.find(fmt::format(R"("errors":{},"timeouts":{},)", counted->errors(), counted->timeouts())),
            std::string::npos)
      << services;
  const std::string status(api::status(state).body_text());
  // The closing brace in the pattern fixes the end of the number and requires totalErrors to be
  // the last field.
  EXPECT_NE(status.find(fmt::format(R"(,"totalErrors":{}}})", *total_errors)), std::string::npos) << status;
}

}  // namespace
}  // namespace korvane::console
