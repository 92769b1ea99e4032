/*
 * Runs whole brokers with and without their web console and checks the addresses shown, the
 * console's threads and a clean shutdown. Threads are counted from outside, by reading their names
 * under /proc, so a thread left behind is noticed whatever the broker reports about itself. The
 * last test only checks how a listen address becomes a WebSocket URL.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "broker/handle/broker.hpp"
#include "console_fixture.hpp"
#include "message_bus/publisher.hpp"

namespace korvane::console {
namespace {

using broker::handle::KorvaneBroker;
using test::eventually;

// Threads of this process whose name starts "korv-console".
int console_threads() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  // -1 equals neither the 0 nor the 2 that the tests expect, so an unreadable directory cannot
  // pass as no threads.
  if (tasks == nullptr) return -1;
  while (dirent* entry = ::readdir(tasks)) {
    // Skips the "." and ".." entries; the others are thread ids.
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    // A thread can end between the listing and this read. The name then stays empty and is not
    // counted.
    std::getline(comm, name);
    count += name.starts_with("korv-console");
  }
  ::closedir(tasks);
  return count;
}

TEST(BrokerConsole, AStartedConsoleRunsItsThreadsAndAStopEndsThemWithinTwoSeconds) {
  KorvaneBroker broker = test::start_broker(test::loopback_config(true));
  ASSERT_TRUE(broker.console_state());
  ASSERT_TRUE(broker.console_address());
  EXPECT_EQ(*broker.console_address(), broker.api_address());
  // Polled, so threads that take their name shortly after starting are still counted.
  ASSERT_TRUE(eventually([] { return console_threads() == 2; }));
  const auto& endpoints = broker.console_state()->endpoints();
  EXPECT_EQ(endpoints.message_xsub, broker.message_xsub());
  EXPECT_EQ(endpoints.action_backend, broker.action_backend());
  // The API port is asked for as port 0: what the console shows is the port
  // it resolved to, in its addresses, its document and its start-up event.
  const std::string api = broker.api_address().to_string();
  // Checked first, because the comparisons below would also hold if every address showed port 0.
  ASSERT_NE(broker.api_address().port(), 0);
  EXPECT_EQ(endpoints.web_addr, api);
  EXPECT_EQ(endpoints.ws_addr, "ws://" + api + "/ws");
  EXPECT_TRUE(endpoints.discover.api_url.ends_with(fmt::format(":{}", broker.api_address().port())));
  ASSERT_TRUE(endpoints.discover.console_url.has_value());
  EXPECT_EQ(*endpoints.discover.console_url, endpoints.discover.api_url);
  const auto events = broker.console_state()->events().recent();
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.front().message.starts_with(fmt::format("Console HTTP listening on {} (version ", api)))
      << events.front().message;

  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(broker.stop().has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  // Read once without polling: the threads must already be gone when stop returns.
  EXPECT_EQ(console_threads(), 0);
  EXPECT_FALSE(broker.console_address());
  // A repeated stop must succeed as well.
  EXPECT_TRUE(broker.stop().has_value());
}

// The inner scope destroys the broker, so its destructor alone has to end the threads before the
// count below.
TEST(BrokerConsole, ABrokerDroppedWithoutStopEndsItsConsoleThreads) {
  {
    KorvaneBroker broker = test::start_broker(test::loopback_config(true));
    ASSERT_TRUE(eventually([] { return console_threads() == 2; }));
  }
  EXPECT_EQ(console_threads(), 0);
}

TEST(BrokerConsole, WithoutTheConsoleNoConsoleRunsAndMessagesStillFlow) {
  KorvaneBroker broker = test::start_broker(test::loopback_config(false));
  EXPECT_FALSE(broker.console_state());
  EXPECT_FALSE(broker.console_address());
  EXPECT_EQ(console_threads(), 0);
  test::BusTap listener(broker.message_xpub(), "/t");
  auto publisher = message_bus::Publisher::with_zmq_hwm(std::make_shared<zmq::context_t>(),
                                                        test::connect(broker.message_xsub()), 1000, 1000);
  ASSERT_TRUE(publisher.has_value());
  // ZeroMQ drops messages published before a subscription has reached the publisher, so each
  // attempt publishes again and waits up to 50 ms for one to arrive.
  ASSERT_TRUE(eventually([&] {
    (void)publisher->publish("/t", "x");
    return listener.next(std::chrono::milliseconds(50)).has_value();
  }));
  EXPECT_EQ(broker.document().console_url, std::nullopt);
}

TEST(BrokerConsole, WebSocketUrlOfTheListenAddress) {
  using broker::parse_config::SocketAddress;
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:15570", "ws://127.0.0.1:15570/ws"},
      {"10.1.2.3:80", "ws://10.1.2.3:80/ws"},
      {"[::]:9000", "ws://[::1]:9000/ws"},
  };
  for (const auto& [listen, url] : cases) {
    EXPECT_EQ(broker::handle::console_ws_url(*SocketAddress::parse(listen)), url) << listen;
  }
}

}  // namespace
}  // namespace korvane::console
