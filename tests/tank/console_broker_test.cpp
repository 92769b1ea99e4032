// The tank inside a broker started with the console: the broker makes the
// manager, the console learns the tank's topics and their types, and the
// broker's end (stopped or dropped) ends the simulation.
#include <gtest/gtest.h>

#include "broker/handle/addresses.hpp"
#include "broker/handle/broker.hpp"
#include "broker/parse_config/cli.hpp"
#include "console/state.hpp"
#include "generated/codec.hpp"
#include "geometry_msgs/msg/v1/geometry.pb.h"
#include "korvane_interfaces/msg/v1/stats.pb.h"
#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "support/loopback_broker.hpp"
#include "support/thread_names.hpp"
#include "tank/session_routes.hpp"

namespace korvane::tank {
namespace {

using namespace std::chrono_literals;
using broker::handle::bind_to_connect;
using broker::handle::KorvaneBroker;
using korvane::test::eventually;
using korvane::test::threads_named;

KorvaneBroker start_console_broker(bool tank_enabled = true) {
  auto config = korvane::test::loopback_broker_config();
  config.console.console_enabled = true;
  config.console.tank_enabled = tank_enabled;
  testing::internal::CaptureStdout();  // the ready banner
  auto started = KorvaneBroker::start(std::move(config));
  (void)testing::internal::GetCapturedStdout();
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().chain());
  return std::move(*started);
}

// The callback captures the state's shared_ptr by value, so the event log lives at least as long
// as the routes that write to it.
TankRouteContext routes_of(const KorvaneBroker& broker) {
  const std::shared_ptr<console::ConsoleState>& state = broker.console_state();
  return TankRouteContext{state->tank(), state->tank_enabled(),
                          [state](std::string_view level, std::string_view source, std::string message) {
                            state->events().emit(std::string(level), std::string(source), std::move(message));
                          }};
}

// Only the start of the message is compared, because an acquisition's event goes on with a session
// id that differs on each run.
bool has_event(const KorvaneBroker& broker, const std::string& prefix) {
  for (const auto& entry : broker.console_state()->events().recent()) {
    if (entry.source == "tank" && entry.message.starts_with(prefix)) return true;
  }
  return false;
}

// The topic's row in a "/korvane/topics" list that carries its type.
bool typed_row(const korvane_interfaces::msg::v1::TopicStatsList& list, const std::string& topic,
               const std::string& type_name) {
  for (const auto& row : list.topics()) {
    // A row without a type does not count, so a polling caller goes on until the type is there as
    // well.
    if (row.name() == topic && row.has_type_name() && row.type_name() == type_name) return true;
  }
  return false;
}

TEST(TankOnAConsoleBroker, TopicStatisticsShowThePoseAndCommandTopicsWithTheirTypes) {
  KorvaneBroker broker = start_console_broker();
  const TankRouteContext routes = routes_of(broker);
  const JsonReply acquired = tank_session(routes);
  ASSERT_EQ(acquired.status, 200U) << acquired.body;
  EXPECT_TRUE(has_event(broker, "session "));

  // This context is not the broker's, so the test talks to it as an outside client would; an
  // inproc endpoint could not be reached from here.
  auto context = std::make_shared<zmq::context_t>();
  auto stats = message_bus::Subscriber::with_context_hwm(context, bind_to_connect(broker.message_xpub()), 100, 100);
  ASSERT_TRUE(stats.has_value());
  ASSERT_TRUE(stats->subscribe("/korvane/topics").has_value());
  auto commands = message_bus::Publisher::with_zmq_hwm(context, bind_to_connect(broker.message_xsub()), 100, 100);
  ASSERT_TRUE(commands.has_value());
  geometry_msgs::msg::v1::Twist twist;
  twist.mutable_angular()->set_z(0.1);

  // The command is published again on each pass: PUB/SUB drops what is sent before connections and
  // subscriptions have settled, so a single early message could be lost and its topic would not
  // show up.
  const bool seen = eventually(
      [&] {
        (void)commands->publish("/korvane/tank/cmd_vel", generated::encode(twist));
        // Each pass reads at most one list and waits up to 1.5 s for it. Both rows must stand in
        // the same list, so the pose and the command topic have to be known at the same time.
        auto message = stats->receive(1500ms);
        if (!message) return false;
        auto list = generated::decode<korvane_interfaces::msg::v1::TopicStatsList>(message->payload);
        return list && typed_row(*list, "/korvane/tank/pose", "geometry_msgs.msg.v1.Pose2D") &&
               typed_row(*list, "/korvane/tank/cmd_vel", "geometry_msgs.msg.v1.Twist");
      },
      30s);
  EXPECT_TRUE(seen);
  EXPECT_TRUE(broker.stop().has_value());
  // The session is still held and the count is not polled: stop() itself must have ended the
  // simulation's thread by the time it returns.
  EXPECT_EQ(threads_named("korvane-tank"), 0U);
}

TEST(TankOnAConsoleBroker, ABrokerDroppedWithoutStopEndsItsSimulation) {
  {
    KorvaneBroker broker = start_console_broker();
    // The routes are a temporary that is gone after this line. Kept in a variable outside the
    // block, they would hold a share of the manager beyond the broker's end.
    ASSERT_EQ(tank_session(routes_of(broker)).status, 200U);
    // The thread must be seen running first, or the zero count below would also pass for a
    // simulation that had not started.
    ASSERT_TRUE(eventually([] { return threads_named("korvane-tank") == 1; }));
  }
  EXPECT_EQ(threads_named("korvane-tank"), 0U);
}

TEST(TankOnAConsoleBroker, NoTankRefusesSessionsWith403) {
  // The parsed configuration is only inspected. The broker below gets its flag from the helper's
  // argument, so the option and the refusal are checked separately.
  auto parsed = broker::parse_config::parse_korvane_config({"--no-tank"});
  ASSERT_TRUE(parsed.has_value());
  ASSERT_FALSE(std::get<broker::parse_config::KorvaneConfig>(*parsed).console.tank_enabled);
  KorvaneBroker broker = start_console_broker(false);
  const TankRouteContext routes = routes_of(broker);
  EXPECT_EQ(tank_session(routes), (JsonReply{403, R"({"enabled":false,"error":"tank disabled"})"}));
  EXPECT_EQ(tank_status(routes), (JsonReply{200, R"({"enabled":false,"running":false,"viewers":0})"}));
  // A refused session leaves no event, neither an acquisition nor a release, as both of those
  // messages begin with this prefix.
  EXPECT_FALSE(has_event(broker, "session "));
  EXPECT_EQ(threads_named("korvane-tank"), 0U);
}

}  // namespace
}  // namespace korvane::tank
