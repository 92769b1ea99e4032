// The console's status publisher and rate computation at a large size:
// 10,000 topics with traffic and a registered type, 1,000 services, 1,000
// nodes of 5 endpoints each (publishers and subscribers of those topics, and
// clients and servers of those services).
//
// Three figures:
//   1. one status cycle: the five snapshot encoders one after another, with
//      every rate cache out of date (median over --samples runs);
//   2. one topic-list-sized rate computation: the message rates, the topic
//      types and the endpoint counts merged into one sorted list, out of date
//      and within the 500 ms reuse (medians);
//   3. the status publisher thread itself, run for --cycles cycles against a
//      broker's message bus while a writer keeps the counters moving: its CPU
//      time over the wall time. Required: at most 5% of one core.
//
//   console_status [--cycles N] [--samples N]   defaults: 30 cycles, 15 samples
#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "console_broker.hpp"
#include "console/bus_publish.hpp"
#include "console/state.hpp"

namespace {

using korvane::bench::Clock;
using korvane::bench::median;
using korvane::console::BrokerEndpoints;
using korvane::console::ConsoleMetrics;
using korvane::console::ConsoleState;
using korvane::console::EndpointKind;
using korvane::console::Instant;

constexpr int kTopics = 10000;
constexpr int kServices = 1000;
constexpr int kNodes = 1000;
constexpr int kEndpointsPerNode = 5;
// "korv-console-pub" as the system keeps it: 15 bytes.
constexpr const char* kPublisherThread = "korv-console-pu";

std::string topic_name(int i) { return fmt::format("/robot/{:03}/sensor/{:05}", i % 1000, i); }
std::string service_name(int i) { return fmt::format("/robot/{:03}/service/{:04}", i % 1000, i); }

ConsoleMetrics filled_metrics() {
  ConsoleMetrics metrics{korvane::broker::message_bus::MessageMetrics::create(),
                         korvane::broker::service_bus::ServiceMetrics::create(),
                         korvane::broker::action_bus::ActionMetrics::create()};
  for (int i = 0; i < kTopics; ++i) metrics.message->record(topic_name(i), 64);
  for (int i = 0; i < kServices; ++i) {
    metrics.service->record_call_start(service_name(i), "client", fmt::format("r{}", i));
    metrics.service->counters(service_name(i))->workers.store(1);
  }
  return metrics;
}

// 1,000 nodes of five endpoints: two publishers, two subscribers and one
// service endpoint each; and a type for every topic.
void register_all(ConsoleState& state) {
  std::mt19937 random(7);
  for (int n = 0; n < kNodes; ++n) {
    const std::string node = fmt::format("node_{:04}", n);
    for (int e = 0; e < kEndpointsPerNode; ++e) {
      const std::string id = fmt::format("{}-{}", node, e);
      if (e < 4) {
        state.topology().register_endpoint(id, node, e < 2 ? EndpointKind::Publisher : EndpointKind::Subscriber,
                                           topic_name(static_cast<int>(random() % kTopics)));
      } else {
        state.topology().register_endpoint(id, node, n % 2 ? EndpointKind::ServiceServer : EndpointKind::ServiceClient,
                                           service_name(n % kServices));
      }
    }
  }
  for (int i = 0; i < kTopics; ++i) state.topic_types().register_type(topic_name(i), "sensor_msgs.msg.v1.Reading");
}

std::shared_ptr<ConsoleState> make_state(korvane::console::MonotonicClock clock) {
  auto state = ConsoleState::create(BrokerEndpoints{}, filled_metrics(), nullptr, true, true, std::move(clock));
  register_all(*state);
  return state;
}

double ms_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// Figures 1 and 2 on a state whose clock moves only when told to.
void measure_steps(int samples) {
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  auto state = make_state([now] { return Instant(std::chrono::milliseconds(now->load())); });
  const auto age_caches = [&] { now->fetch_add(600); };
  std::vector<double> cycle, fresh, cached;
  for (int i = 0; i < samples; ++i) {
    age_caches();
    state->metrics().message->record(topic_name(i), 64);
    auto begin = Clock::now();
    std::size_t bytes = 0;
    for (auto encode : {korvane::console::bus_publish::encode_status, korvane::console::bus_publish::encode_topics,
                        korvane::console::bus_publish::encode_services, korvane::console::bus_publish::encode_actions,
                        korvane::console::bus_publish::encode_topology}) {
      bytes += encode(*state).size();
    }
    cycle.push_back(ms_since(begin));
    if (i == 0) fmt::print("one cycle publishes {} bytes in five messages\n", bytes);

    const auto topic_list = [&] {
      const auto rates = state->rates();
      const auto types = state->topic_types().snapshot();
      const auto counts = state->topology().counts_by_topic();
      return korvane::console::bus_publish::merge_topic_stats(rates, types, counts).size();
    };
    age_caches();
    begin = Clock::now();
    const std::size_t rows = topic_list();
    fresh.push_back(ms_since(begin));
    begin = Clock::now();
    (void)state->rates();
    cached.push_back(ms_since(begin));
    if (rows < kTopics) korvane::bench::die("the topic list lost rows");
  }
  fmt::print("status cycle (five encoders, caches out of date): median {:.2f} ms over {} samples\n", median(cycle),
             samples);
  fmt::print("topic list (rates, types, counts merged; out of date): median {:.2f} ms\n", median(fresh));
  fmt::print("message rates within the 500 ms reuse: median {:.3f} ms\n", median(cached));
}

// utime + stime of the named thread of this process, in seconds.
std::optional<double> thread_cpu_seconds(const std::string& name) {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return std::nullopt;
  std::optional<double> seconds;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::ifstream comm(dir + "/comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    std::ifstream stat(dir + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    if (fields.size() > 12) {
      seconds = (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  ::closedir(tasks);
  return seconds;
}

// Figure 3: the real thread, with a subscriber reading everything it sends.
bool measure_publisher(int cycles) {
  auto broker = korvane::bench::start_whole_broker(8, false);
  auto state = make_state(korvane::console::system_monotonic_clock());
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> topology_messages{0};
  std::thread reader([&] {
    zmq::context_t context;
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvtimeo, 100);
    sub.set(zmq::sockopt::subscribe, "/korvane/");
    sub.connect(korvane::bench::loopback(broker.message_xpub()));
    zmq::message_t frame;
    while (!done) {
      if (!sub.recv(frame)) continue;
      if (frame.to_string_view() == "/korvane/topology") ++topology_messages;
      while (frame.more()) (void)sub.recv(frame);
    }
  });
  // Traffic and the nodes' periodic re-registration, as a live system has.
  std::thread writer([&] {
    std::mt19937 random(11);
    auto refresh = Clock::now();
    while (!done) {
      for (int i = 0; i < 100; ++i) state->metrics().message->record(topic_name(static_cast<int>(random() % kTopics)), 64);
      if (Clock::now() - refresh > std::chrono::seconds(10)) {
        register_all(*state);
        refresh = Clock::now();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto handle = korvane::bench::or_die(
      korvane::console::StatusPublisherHandle::start(state, korvane::bench::loopback(broker.message_xsub())),
      "status publisher start failed");
  std::optional<double> cpu_start;
  while (!(cpu_start = thread_cpu_seconds(kPublisherThread))) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto wall_start = Clock::now();
  const std::uint64_t first = topology_messages.load();
  while (topology_messages.load() < first + static_cast<std::uint64_t>(cycles)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::optional<double> cpu_end = thread_cpu_seconds(kPublisherThread);
  const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
  handle.join();
  done = true;
  reader.join();
  writer.join();
  if (auto stopped = broker.stop(); !stopped) korvane::bench::die(stopped.error().chain());
  if (!cpu_end) korvane::bench::die("the publisher thread is gone");
  const double share = (*cpu_end - *cpu_start) / wall;
  fmt::print("status publisher thread over {} cycles: {:.3f} s CPU in {:.1f} s wall = {:.2f}% of one core "
             "(required: at most 5%)\n",
             cycles, *cpu_end - *cpu_start, wall, share * 100);
  return share <= 0.05;
}

}  // namespace

int main(int argc, char** argv) {
  korvane::bench::die_prefix = "console_status: ";
  int cycles = 30;
  int samples = 15;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--cycles") cycles = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--samples") samples = std::max(1, std::atoi(argv[i + 1]));
  }
  fmt::print("console at {} topics, {} services, {} nodes of {} endpoints\n", kTopics, kServices, kNodes,
             kEndpointsPerNode);
  measure_steps(samples);
  std::fflush(stdout);
  return measure_publisher(cycles) ? 0 : 1;
}
