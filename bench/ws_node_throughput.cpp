// Nodes over the broker's WebSocket gateway against nodes over ZeroMQ, in
// one run on one broker:
//
// - publish throughput, zmq->zmq, ws->zmq and ws->ws: messages per second
//   seen by the subscribing node's callback until the count is in. A ws
//   publication waits for the gateway's acknowledgement, so the publishing
//   node publishes from several threads, as a robot does; every variant
//   uses the same number of threads on the one publisher of its node;
// - service round trip, zmq client and ws client, to a service a ZeroMQ
//   node serves: microseconds per call, with how many times per call the
//   threads of this process (nodes, broker and gateway) went to sleep and
//   how much processor time they used. Each sleep is a wake-up later, which
//   on a virtual machine costs tens of microseconds of processor time: the
//   two figures say whether a call's time goes to hand-overs or to work.
//
// Each round runs every variant, in the reverse order every other round;
// every figure is a median over the rounds, each ratio the median of the
// per-round ratios to zmq->zmq.
//
//   ws_node_throughput [--rounds N] [--messages N] [--size BYTES] [--calls N] [--threads N] [--detail 1]
//   defaults: 5 rounds, 20000 messages of 1024 bytes, 2000 calls, 32 threads
//
// With --detail 1 each stretch of calls also prints, per thread, its
// processor time and sleeps per call, to tell which hand-over costs what.
#include <fmt/format.h>

#include <dirent.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "broker/handle/broker.hpp"
#include "common/uuid.hpp"
#include "runtime/node.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using korvane::bench::die;
using korvane::bench::make_node;
using korvane::bench::median;
using korvane::bench::Arrivals;
using Spinning = korvane::bench::NodeSpinning;
using korvane::runtime::HighWaterMark;
using korvane::runtime::Node;
using korvane::runtime::NodeOptions;

using Args = korvane::bench::NodeBenchArgs;

Args parse(int argc, char** argv) {
  return korvane::bench::parse_node_bench_args(argc, argv, {.messages = 20000, .size = 1024, .calls = 2000, .threads = 32});
}

korvane::broker::parse_config::KorvaneConfig loopback_config() {
  using korvane::broker::parse_config::SocketAddress;
  korvane::broker::parse_config::KorvaneConfig config;
  config.console.console_enabled = false;
  config.gateway.api_listen = *SocketAddress::parse("127.0.0.1:0");
  config.advertise_host = "127.0.0.1";
  config.message.broker_id = korvane::common::uuid_v4_hyphenated();
  config.message.xsub_bind = config.message.xpub_bind = "tcp://127.0.0.1:0";
  config.service.frontend_bind = config.service.backend_bind = "tcp://127.0.0.1:0";
  config.action.frontend_bind = config.action.backend_bind = "tcp://127.0.0.1:0";
  config.message.bind_aliases = false;
  return config;
}

struct Setup {
  NodeOptions zmq;
  NodeOptions ws;
};

double throughput(const Args& args, const NodeOptions& from, const NodeOptions& to, int threads) {
  static int run = 0;
  const std::string topic = fmt::format("/bench/ws/{}", ++run);
  Arrivals arrived;
  Node subscriber = make_node("bench-sub", to, 20s);
  auto counted = korvane::runtime::make_topic_callback([&](std::string_view) { arrived.note(args.messages); });
  if (auto s = subscriber.create_subscription_raw_inner(topic, 1000, counted); !s) die("subscribe: " + s.error().to_string());
  Node publishing = make_node("bench-pub", from, 20s);
  auto publisher = publishing.create_publisher_raw_with_hwm(topic, HighWaterMark{1000, 1000});
  if (!publisher) die("publisher: " + publisher.error().to_string());
  Spinning spin(subscriber);
  const std::string payload(args.size, 'x');
  const auto deadline = Clock::now() + 120s;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!arrived.done(args.messages) && Clock::now() < deadline) (void)publisher->publish(payload);
    });
  }
  for (auto& w : workers) w.join();
  if (!arrived.done(args.messages)) die("throughput run did not receive every message in time");
  return arrived.rate(args.messages);
}

// Processor time this process has used so far, in microseconds.
double cpu_us_so_far() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto us = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
  };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

// Per thread of this process: its name, processor time (ns) and sleeps so far.
struct ThreadSample {
  std::string name;
  std::uint64_t cpu_ns = 0;
  std::uint64_t sleeps = 0;
};

std::map<std::string, ThreadSample> threads_so_far() {
  std::map<std::string, ThreadSample> out;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return out;
  constexpr std::string_view kField = "voluntary_ctxt_switches:";
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ThreadSample sample;
    std::ifstream comm(fmt::format("/proc/self/task/{}/comm", entry->d_name));
    std::getline(comm, sample.name);
    std::ifstream sched(fmt::format("/proc/self/task/{}/schedstat", entry->d_name));
    sched >> sample.cpu_ns;
    std::ifstream status(fmt::format("/proc/self/task/{}/status", entry->d_name));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(kField)) sample.sleeps = std::strtoull(line.c_str() + kField.size(), nullptr, 10);
    }
    out.emplace(entry->d_name, std::move(sample));
  }
  closedir(dir);
  return out;
}

// How often the threads of this process have gone to sleep so far, all
// added up; threads that ended since are not counted, so a figure is taken
// over a stretch in which none ends.
std::uint64_t sleeps_so_far() {
  std::uint64_t total = 0;
  for (const auto& [tid, sample] : threads_so_far()) total += sample.sleeps;
  return total;
}

// Which part of the process a thread belongs to, by when it appeared: the
// bench's own thread makes the calls, then come the broker's and the
// serving node's; any later one is the calling node's.
std::map<std::string, std::string> thread_owner;

void note_thread_owner(const std::string& owner) {
  for (const auto& [tid, sample] : threads_so_far()) thread_owner.try_emplace(tid, owner);
}

// Per thread that lived through the stretch since `before`: processor time
// and sleeps per call.
void print_thread_detail(const std::map<std::string, ThreadSample>& before, int calls) {
  std::map<std::string, std::pair<double, double>> by_thread;
  for (const auto& [tid, after] : threads_so_far()) {
    const auto was = before.find(tid);
    if (was == before.end()) continue;
    const auto owner = thread_owner.find(tid);
    const std::string& part = owner == thread_owner.end() ? std::string("caller node") : owner->second;
    auto& sum = by_thread[fmt::format("{} {}/{}", part, after.name, tid)];
    sum.first += static_cast<double>(after.cpu_ns - was->second.cpu_ns) / 1e3 / calls;
    sum.second += static_cast<double>(after.sleeps - was->second.sleeps) / calls;
  }
  for (const auto& [thread, sum] : by_thread) {
    if (sum.first < 0.5 && sum.second < 0.01) continue;
    fmt::print("    {:<36} {:>7.1f} cpu us/call {:>6.2f} sleeps/call\n", thread, sum.first, sum.second);
  }
}

// --detail 1: after each stretch of calls, the figures of every thread.
bool args_detail = false;

struct RoundTrip {
  double us = 0;
  double sleeps = 0;
  double cpu_us = 0;
};

RoundTrip round_trip(const Args& args, const NodeOptions& from) {
  Node caller = make_node("bench-caller", from, 20s);
  auto client = caller.create_client_raw("/bench/echo");
  if (!client) die("client: " + client.error().to_string());
  for (int i = 0; i < 100; ++i) {
    if (!client->call("warm", 5s)) die("warm-up call failed");
  }
  const auto detail = threads_so_far();
  const std::uint64_t slept = sleeps_so_far();
  const double cpu = cpu_us_so_far();
  const auto start = Clock::now();
  for (int i = 0; i < args.calls; ++i) {
    if (auto r = client->call("ping", 5s); !r) die("call: " + r.error().to_string());
  }
  const auto elapsed = Clock::now() - start;
  if (args_detail) {
    fmt::print("  {} calls:\n", from.message_xsub ? "zmq" : "ws");
    print_thread_detail(detail, args.calls);
  }
  return RoundTrip{std::chrono::duration<double, std::micro>(elapsed).count() / args.calls,
                   static_cast<double>(sleeps_so_far() - slept) / args.calls, (cpu_us_so_far() - cpu) / args.calls};
}

}  // namespace

int main(int argc, char** argv) {
  korvane::bench::die_prefix = "ws_node_throughput: ";
  const Args args = parse(argc, argv);
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--detail") args_detail = std::atoi(argv[i + 1]) != 0;
  }
  note_thread_owner("bench");
  auto broker = korvane::broker::handle::KorvaneBroker::start(loopback_config());
  if (!broker) die("broker: " + broker.error().chain());
  note_thread_owner("broker");
  NodeOptions zmq = NodeOptions::empty_endpoints("127.0.0.1");
  zmq.message_xsub = broker->message_xsub();
  zmq.message_xpub = broker->message_xpub();
  zmq.service_frontend = broker->service_frontend();
  zmq.service_backend = broker->service_backend();
  NodeOptions ws = NodeOptions::ws_at(fmt::format("http://127.0.0.1:{}", broker->api_address().port()));
  ws.service_frontend = broker->service_frontend();

  Node server = make_node("bench-server", zmq, 20s);
  if (auto s = server.create_service_raw_inner(
          "/bench/echo", korvane::runtime::make_service_handler([](std::string_view r) { return std::string(r); }));
      !s) {
    die("service: " + s.error().to_string());
  }
  Spinning serving(server);
  note_thread_owner("server");

  std::vector<double> zz, wz, ww, ratio_wz, ratio_ww, rt_z, rt_w, ratio_rt, sleeps_z, sleeps_w, cpu_z, cpu_w;
  for (int round = 0; round < args.rounds; ++round) {
    double a = 0, b = 0, c = 0;
    RoundTrip d, e;
    if (round % 2 == 0) {
      a = throughput(args, zmq, zmq, args.threads);
      b = throughput(args, ws, zmq, args.threads);
      c = throughput(args, ws, ws, args.threads);
      d = round_trip(args, zmq);
      e = round_trip(args, ws);
    } else {
      e = round_trip(args, ws);
      d = round_trip(args, zmq);
      c = throughput(args, ws, ws, args.threads);
      b = throughput(args, ws, zmq, args.threads);
      a = throughput(args, zmq, zmq, args.threads);
    }
    zz.push_back(a);
    wz.push_back(b);
    ww.push_back(c);
    ratio_wz.push_back(b / a);
    ratio_ww.push_back(c / a);
    rt_z.push_back(d.us);
    rt_w.push_back(e.us);
    ratio_rt.push_back(e.us / d.us);
    sleeps_z.push_back(d.sleeps);
    sleeps_w.push_back(e.sleeps);
    cpu_z.push_back(d.cpu_us);
    cpu_w.push_back(e.cpu_us);
  }
  fmt::print("ws_node_throughput: {} rounds, {} messages of {} bytes, {} publishing threads, {} calls\n",
             args.rounds, args.messages, args.size, args.threads, args.calls);
  fmt::print("publish zmq->zmq  {:>12.0f} msg/s\n", median(zz));
  fmt::print("publish ws->zmq   {:>12.0f} msg/s  ratio to zmq->zmq {:.3f} (required >= 0.5)\n", median(wz),
             median(ratio_wz));
  fmt::print("publish ws->ws    {:>12.0f} msg/s  ratio to zmq->zmq {:.3f}\n", median(ww), median(ratio_ww));
  fmt::print("call zmq->zmq     {:>12.1f} us/call  {:.2f} sleeps/call  {:.1f} cpu us/call\n", median(rt_z),
             median(sleeps_z), median(cpu_z));
  fmt::print(
      "call ws->zmq      {:>12.1f} us/call  {:.2f} sleeps/call  {:.1f} cpu us/call  ratio to zmq {:.3f} "
      "(required <= 1.4)\n",
      median(rt_w), median(sleeps_w), median(cpu_w), median(ratio_rt));
  return 0;
}
