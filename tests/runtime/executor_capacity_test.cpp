// How many workers one executor holds: as many as the process's descriptor
// limit leaves room for, on the context an executor makes for itself; and
// a worker that finds no room says which limit it ran into.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zmq.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "action_bus/client.hpp"
#include "broker/handle/broker.hpp"
#include "runtime/executor.hpp"
#include "service_bus/client.hpp"
#include "support/callback_groups.hpp"
#include "support/loopback_broker.hpp"
#include "support/service_bus_fixture.hpp"
#include "transports/endpoints.hpp"

namespace korvane::runtime {
namespace {

using namespace std::chrono_literals;

constexpr int kServices = 2000;
constexpr int kActionServers = 2000;
// Each worker holds three sockets (its DEALER, its connection monitor and
// the monitor's reader), one descriptor each over in-process connections;
// the rest is room for the broker, the clients and the test itself.
constexpr rlim_t kDescriptorsNeeded = 3 * (kServices + kActionServers) + 2000;

// The first, the last and every 97th index below `count`.
std::vector<int> sampled(int count) {
  std::vector<int> indices;
  for (int i = 0; i < count; i += 97) indices.push_back(i);
  if (indices.back() != count - 1) indices.push_back(count - 1);
  return indices;
}

using test_support::exclusive;

// The soft descriptor limit raised as far as wanted and the hard limit
// allow; the limit it now has.
rlim_t raise_descriptor_limit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur;
}

// A whole broker on the executor's own context, reached in-process: the
// connections then cost no descriptors, and the test measures the
// executor's own.
broker::handle::KorvaneBroker broker_on(std::shared_ptr<zmq::context_t> context) {
  auto config = test::loopback_broker_config();
  config.message.bind_aliases = config.service.bind_all = config.action.bind_all = true;
  testing::internal::CaptureStdout();
  auto started = broker::handle::KorvaneBroker::start_with_context(std::move(context), std::move(config));
  (void)testing::internal::GetCapturedStdout();
  if (!started) {
    ADD_FAILURE() << "broker start: " << started.error().chain();
    std::abort();
  }
  return std::move(*started);
}

// Calls services and sends goals to action servers from all over the list,
// each of which answers as itself.
template <class At>
void serve_samples(const std::shared_ptr<zmq::context_t>& context, const At& at);

TEST(ExecutorCapacity, OneExecutorServesTwoThousandServicesAndTwoThousandActionServers) {
  const rlim_t limit = raise_descriptor_limit(kDescriptorsNeeded);
  if (limit < kDescriptorsNeeded) {
    GTEST_SKIP() << "needs a descriptor limit (RLIMIT_NOFILE) of " << kDescriptorsNeeded
                 << "; the hard limit allows " << limit;
  }
  // Made after the limit was raised: the executor's context takes it.
  auto executor = *SingleThreadedExecutor::create();
  const auto context = executor.lock().value()->context();
  EXPECT_GE(zmq_ctx_get(context->handle(), ZMQ_MAX_SOCKETS), static_cast<int>(kDescriptorsNeeded));
  auto broker = broker_on(context);
  const std::string prefix = *broker.document().inproc_prefix;
  const auto at = [&](std::string_view bus) { return transports::inproc_endpoint_with_prefix(prefix, bus); };

  for (int i = 0; i < kServices; ++i) {
    auto id = executor.register_service(fmt::format("/svc/{}", i), make_service_handler([i](std::string_view r) {
                                          return fmt::format("{}:{}", i, r);
                                        }),
                                        exclusive(), at(transports::kServiceBackend));
    ASSERT_TRUE(id.has_value()) << "service " << i << ": " << id.error().to_string();
  }
  for (int i = 0; i < kActionServers; ++i) {
    auto id = executor.register_action(fmt::format("/act/{}", i), make_batch_action_handler([i](std::string_view g) {
                                         return std::vector<std::pair<std::string, std::string>>{
                                             {"RESULT", fmt::format("{}:{}", i, g)}};
                                       }),
                                       exclusive(), at(transports::kActionBackend));
    ASSERT_TRUE(id.has_value()) << "action server " << i << ": " << id.error().to_string();
  }
  std::thread spinner([&] { EXPECT_TRUE(executor.spin()); });
  serve_samples(context, at);
  EXPECT_TRUE(executor.stop());
  spinner.join();
  EXPECT_TRUE(broker.stop());
}

template <class At>
void serve_samples(const std::shared_ptr<zmq::context_t>& context, const At& at) {
  auto services = service_bus::ServiceClient::with_context_hwm(context, at(transports::kServiceFrontend), 4, 4);
  auto actions = action_bus::ActionClient::with_context_hwm(context, at(transports::kActionFrontend), 8, 8);
  ASSERT_TRUE(services.has_value() && actions.has_value());
  for (int i : sampled(kServices)) {
    auto reply = services->call(fmt::format("/svc/{}", i), "hi", std::nullopt, 10s);
    ASSERT_TRUE(reply.has_value()) << "service " << i << ": " << reply.error().to_string();
    EXPECT_EQ(*reply, fmt::format("{}:hi", i));
  }
  for (int i : sampled(kActionServers)) {
    const std::string goal_id = fmt::format("g{}", i);
    ASSERT_TRUE((*actions)->submit_goal(fmt::format("/act/{}", i), "go", goal_id).has_value());
    auto result = (*actions)->recv_message(10s);
    ASSERT_TRUE(result.has_value()) << "action server " << i << ": " << result.error().to_string();
    EXPECT_EQ(result->goal_id, goal_id);
    EXPECT_EQ(result->body, fmt::format("{}:go", i));
  }
}

// Registers services until one fails, and returns its error's text.
std::string first_refusal(const ExecutorHandle& executor, const std::string& backend) {
  for (int i = 0; i < 100000; ++i) {
    auto id = executor.register_service(fmt::format("/full/{}", i),
                                        make_service_handler([](std::string_view r) { return std::string(r); }),
                                        exclusive(), backend);
    if (!id) return id.error().to_string();
  }
  return "no refusal";
}

TEST(ExecutorCapacity, AWorkerThatFindsNoRoomSaysWhichLimitItReached) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers check memory through a pipe of their own, which a process
  // without a free descriptor cannot open: they then report valid objects as
  // invalid. The normal build runs this test.
  GTEST_SKIP() << "the sanitizers need a free descriptor, which this test takes away";
#endif
  {
    SCOPED_TRACE("the context's socket limit");
    test_support::ServiceBusFixture bus;
    auto context = std::make_shared<zmq::context_t>();
    zmq_ctx_set(context->handle(), ZMQ_MAX_SOCKETS, 40);
    auto executor = *SingleThreadedExecutor::with_context(context);
    EXPECT_EQ(first_refusal(executor, bus.backend("tcp")),
              "zmq error: Too many open files: the ZeroMQ context's socket limit (ZMQ_MAX_SOCKETS 40) is reached");
    EXPECT_TRUE(executor.stop());
  }
  {
    SCOPED_TRACE("the process's descriptor limit");
    test_support::ServiceBusFixture bus;
    auto executor = *SingleThreadedExecutor::with_context(bus.context());
    ASSERT_TRUE(executor.register_service("/warm", make_service_handler([](std::string_view r) {
                                            return std::string(r);
                                          }),
                                          exclusive(), bus.backend("inproc")));
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    // A few dozen descriptors above those open now.
    int open_now = 0;
    for (int fd = 0; fd < static_cast<int>(std::min<rlim_t>(saved.rlim_cur, 1 << 20)); ++fd) {
      if (fcntl(fd, F_GETFD) != -1) open_now = fd + 1;
    }
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(open_now + 40);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::string refusal = first_refusal(executor, bus.backend("inproc"));
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(refusal, fmt::format("zmq error: Too many open files: the process's descriptor limit "
                                   "(RLIMIT_NOFILE {}) is reached",
                                   open_now + 40));
    EXPECT_TRUE(executor.stop());
  }
}

}  // namespace
}  // namespace korvane::runtime
