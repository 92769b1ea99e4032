// Runs one broker from the command line until SIGINT or SIGTERM, the way the
// Python launcher does: the leading arguments that are not options are
// dropped, "--help" prints the usage text, errors print their outermost
// message and exit with status 1.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "broker/handle/broker.hpp"
#include "broker/parse_config/cli.hpp"
#include "broker/parse_config/usage.hpp"
#include "shutdown/shutdown.hpp"

namespace {

void print(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

int fail(const korvane::errors::Error& error) {
  std::fprintf(stderr, "error: %s\n", error.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = broker::parse_config::parse_korvane_config(broker::parse_config::strip_runtime_argv(std::move(args)));
  if (!parsed) return fail(parsed.error());
  if (std::holds_alternative<broker::parse_config::HelpRequested>(*parsed)) {
    print(broker::parse_config::usage_text());
    return 0;
  }

  auto flag = std::make_shared<std::atomic<bool>>(false);
  if (auto installed = shutdown::install(flag); !installed) return fail(errors::Error(installed.error()));
  print("python -m korvane.broker starting message + service + action buses + WebSocket + console\u2026\n");
  auto broker = broker::handle::KorvaneBroker::start(std::get<broker::parse_config::KorvaneConfig>(std::move(*parsed)));
  if (!broker) return fail(broker.error());
  while (!flag->load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (auto stopped = broker->stop(); !stopped) return fail(stopped.error());
  print("python -m korvane.broker stopped\n");
  return 0;
}
