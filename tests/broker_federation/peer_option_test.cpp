// Two brokers federated with "--peer" at each other's API address, each on a
// ZeroMQ context of its own as if in separate processes: messages and
// service calls cross in both directions.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>
#include <zmq.hpp>

#include "broker/handle/broker.hpp"
#include "broker/parse_config/cli.hpp"
#include "message_bus/publisher.hpp"
#include "message_bus/subscriber.hpp"
#include "service_bus/client.hpp"
#include "service_bus/worker_thread.hpp"

namespace korvane::broker::handle {
namespace {

using namespace std::chrono_literals;
using parse_config::KorvaneConfig;

// One broker's addresses. They start as port 0, so that the kernel picks
// ports nobody else holds; `pin` fixes them to what a running broker bound,
// so that it can be started again in place.
struct Site {
  std::string id;
  std::string api = "127.0.0.1:0";
  std::array<std::string, 6> binds{"tcp://127.0.0.1:0", "tcp://127.0.0.1:0", "tcp://127.0.0.1:0",
                                   "tcp://127.0.0.1:0", "tcp://127.0.0.1:0", "tcp://127.0.0.1:0"};

  void pin(const KorvaneBroker& broker) {
    api = broker.api_address().to_string();
    binds = {broker.message_xsub(),     broker.message_xpub(),    broker.service_frontend(),
             broker.service_backend(), broker.action_frontend(), broker.action_backend()};
  }
  const std::string& api_address() const { return api; }
  const std::string& tcp(int i) const { return binds[i]; }

  // The command line of this broker, with a "--peer" for each API address.
  KorvaneConfig config(const std::vector<std::string>& peers) const {
    std::vector<std::string> args{"--no-console",
                                  "--tcp-only",
                                  "--broker-id",
                                  id,
                                  "--api-listen",
                                  api_address(),
                                  "--advertise-host",
                                  "127.0.0.1",
                                  "--message-xsub-bind",
                                  tcp(0),
                                  "--message-xpub-bind",
                                  tcp(1),
                                  "--service-frontend-bind",
                                  tcp(2),
                                  "--service-backend-bind",
                                  tcp(3),
                                  "--action-frontend-bind",
                                  tcp(4),
                                  "--action-backend-bind",
                                  tcp(5),
                                  "--service-heartbeat-interval-ms",
                                  "100",
                                  "--action-heartbeat-interval-ms",
                                  "100"};
    for (const auto& peer : peers) {
      args.push_back("--peer");
      args.push_back(peer);
    }
    auto parsed = parse_config::parse_korvane_config(args);
    EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().chain());
    if (!parsed || !std::holds_alternative<KorvaneConfig>(*parsed)) return KorvaneConfig{};
    return std::get<KorvaneConfig>(std::move(*parsed));
  }
};

// Starts a broker; a pinned port that the stopped broker before it still
// holds (ZeroMQ lets go of a closed listener in the background) is tried
// again.
std::optional<KorvaneBroker> start(const KorvaneConfig& config) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    testing::internal::CaptureStdout();
    auto broker = KorvaneBroker::start_with_context(std::make_shared<zmq::context_t>(), config);
    (void)testing::internal::GetCapturedStdout();
    if (broker) return std::move(*broker);
    const bool in_use = broker.error().chain().find("in use") != std::string::npos;
    if (!in_use || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << broker.error().chain();
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Publishes at one broker until a subscriber of the other sees the message:
// subscriptions take a moment to cross the link.
bool crosses(const std::string& xsub, const std::string& xpub, const std::string& topic) {
  auto context = std::make_shared<zmq::context_t>();
  auto sub = korvane::message_bus::Subscriber::with_context_hwm(context, xpub, 1000, 1000);
  auto pub = korvane::message_bus::Publisher::with_zmq_hwm(context, xsub, 1000, 1000);
  if (!sub || !pub || !sub->subscribe(topic)) return false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!pub->publish(topic, "payload")) return false;
    auto got = sub->receive(100ms);
    if (got && got->topic == topic && got->payload == "payload") return true;
  }
  return false;
}

// Calls until the reply comes: the advertisement takes a heartbeat or two.
bool answered(const std::string& frontend, const std::string& service) {
  auto client = korvane::service_bus::ServiceClient::with_context_hwm(std::make_shared<zmq::context_t>(), frontend, 4, 4);
  if (!client) return false;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply = client->call(service, "ping", std::nullopt, 1s);
    if (reply && *reply == "pong:" + service) return true;
  }
  return false;
}

korvane::service_bus::WorkerThread serve(const std::string& backend, const std::string& service) {
  return korvane::service_bus::WorkerThread::spawn_service(service, backend,
                                                  [service](std::string_view) { return "pong:" + service; });
}

TEST(PeerOption, TwoBrokersNamingEachOtherByApiAddressExchangeMessagesAndServiceCalls) {
  Site a{"site-a"};
  Site b{"site-b"};
  // Each "--peer" is resolved when its broker starts, so A runs alone first,
  // B joins naming A, and A is started again in place naming B.
  auto first_a = start(a.config({}));
  ASSERT_TRUE(first_a);
  a.pin(*first_a);
  auto broker_b = start(b.config({a.api_address()}));
  ASSERT_TRUE(broker_b);
  b.pin(*broker_b);
  ASSERT_TRUE(first_a->stop().has_value());
  first_a.reset();
  auto broker_a = start(a.config({b.api_address()}));
  ASSERT_TRUE(broker_a);

  EXPECT_TRUE(crosses(a.tcp(0), b.tcp(1), "/a/to/b"));
  EXPECT_TRUE(crosses(b.tcp(0), a.tcp(1), "/b/to/a"));

  auto at_b = serve(b.tcp(3), "/served/at/b");
  auto at_a = serve(a.tcp(3), "/served/at/a");
  EXPECT_TRUE(answered(a.tcp(2), "/served/at/b"));
  EXPECT_TRUE(answered(b.tcp(2), "/served/at/a"));

  std::move(at_a).stop();
  std::move(at_b).stop();
  EXPECT_TRUE(broker_a->stop().has_value());
  EXPECT_TRUE(broker_b->stop().has_value());
}

}  // namespace
}  // namespace korvane::broker::handle
