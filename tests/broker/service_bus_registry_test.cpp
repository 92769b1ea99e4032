/*
 * Checks which worker the registry picks for a service and when it forgets one. Each service has a
 * list of bindings, local or federated, and a cursor that moves through it with every selection;
 * registering again moves a binding to the end. Liveness belongs to the identity, not the binding,
 * and is refreshed by registration and heartbeats. The time is passed in as an argument, so the
 * sweeps are tested to the millisecond without sleeping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "broker/worker_registry.hpp"

namespace korvane::broker::service_bus {
namespace {

using Clock = WorkerRegistry::Clock;
using std::chrono::milliseconds;

// Makes n selections in a row, each moving the cursor. A "-" stands for no worker, so a miss shows
// up in the compared list instead of throwing.
std::vector<std::string> picks(WorkerRegistry& r, const std::string& service, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(r.select_worker(service).value_or("-"));
  return out;
}

// The same for selection with a path, a comma-separated list of hops the chosen worker must not
// lead back to.
std::vector<std::string> picks_avoiding(WorkerRegistry& r, const std::string& service, const std::string& path,
                                        int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(r.select_worker_avoiding_hops(service, path).value_or("-"));
  return out;
}

TEST(WorkerRegistryTest, LocalWorkersAreChosenRoundRobinAndReRegistrationMovesToTheEnd) {
  WorkerRegistry r;
  const auto now = Clock::now();
  r.register_local("W1", "svc", now);
  r.register_local("W2", "svc", now);
  r.register_local("W3", "svc", now);
  EXPECT_EQ(picks(r, "svc", 4), (std::vector<std::string>{"W1", "W2", "W3", "W1"}));
  // Cursor is at 1; the list is now W1, W3, W2.
  r.register_local("W2", "svc", now);
  // The cursor survives the re-registration: index 1 is now W3, index 2 is W2, and then it wraps
  // to W1.
  EXPECT_EQ(picks(r, "svc", 3), (std::vector<std::string>{"W3", "W2", "W1"}));
  EXPECT_EQ(r.worker_count("svc"), 3u);
}

TEST(WorkerRegistryTest, WorkerAnnouncingAnotherServiceLeavesTheFirst) {
  WorkerRegistry r;
  const auto now = Clock::now();
  r.register_local("W", "A", now);
  // A local worker serves one service at a time, so this takes it out of A. A federated identity
  // may be bound to several.
  r.register_local("W", "B", now);
  EXPECT_EQ(r.worker_count("A"), 0u);
  EXPECT_FALSE(r.select_worker("A"));
  EXPECT_EQ(r.select_worker("B"), "W");
  EXPECT_EQ(r.services_of("W"), (std::vector<std::string>{"B"}));
}

TEST(WorkerRegistryTest, LocalBindingsWinOverFederatedOnes) {
  WorkerRegistry r;
  const auto now = Clock::now();
  r.register_federated("fed/F1", "svc", now, "F1", "F1", "F1");
  r.register_local("L", "svc", now);
  r.register_federated("fed/F2", "svc", now, "F2", "F2", "F2");
  // One federated binding was added before L and one after, so the preference for L does not come
  // from list order.
  EXPECT_EQ(picks(r, "svc", 3), (std::vector<std::string>{"L", "L", "L"}));
  // The path rules out both federated peers, while a local worker has no hops to check.
  EXPECT_EQ(picks_avoiding(r, "svc", "F1,F2", 2), (std::vector<std::string>{"L", "L"}));
  r.remove("L");
  // With the last local binding gone, the federated ones take turns in the order they were
  // registered.
  EXPECT_EQ(picks(r, "svc", 3), (std::vector<std::string>{"fed/F1", "fed/F2", "fed/F1"}));
  EXPECT_EQ(r.worker_count("svc"), 2u);
}

TEST(WorkerRegistryTest, AvoidingHopsSkipsBindingsWhosePeerOrOriginIsOnThePath) {
  struct Row {
    const char* name;
    std::string peer, origin;
    bool chosen;
  };
  const std::vector<Row> rows = {
      {"peer on path", "b2", "b9", false},
      {"origin on path", "b9", "b1", false},
      {"neither on path", "b3", "b4", true},
      {"prefix of an element is not on path", "b", "b", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WorkerRegistry r;
    r.register_federated("fed/" + row.peer, "svc", Clock::now(), row.peer, row.origin, "x");
    EXPECT_EQ(r.select_worker_avoiding_hops("svc", "b1,b2").has_value(), row.chosen);
    // Plain selection ignores the path, so the binding is still found where the selection above
    // refused it.
    EXPECT_TRUE(r.select_worker("svc"));
  }
}

TEST(WorkerRegistryTest, SweepKeepsExactlyTheTimeoutAndRemovesOneMillisecondMore) {
  WorkerRegistry r;
  const auto t0 = Clock::now();
  r.register_local("old", "svc", t0);
  r.register_local("edge", "svc", t0 + milliseconds(1));
  std::vector<std::string> lost;
  // At 7501 ms "old" has been silent for 7501, one more than allowed, and "edge" for exactly 7500,
  // which is still within the limit. The names of the services that lost a worker go into the
  // optional list.
  EXPECT_EQ(r.sweep_dead(t0 + milliseconds(7501), milliseconds(7500), &lost), (std::vector<std::string>{"old"}));
  EXPECT_EQ(lost, (std::vector<std::string>{"svc"}));
  EXPECT_TRUE(r.sweep_dead(t0 + milliseconds(7501), milliseconds(7500)).empty());
  EXPECT_FALSE(r.is_alive("old"));
  EXPECT_TRUE(r.is_alive("edge"));
}

TEST(WorkerRegistryTest, HeartbeatRefreshesABoundWorkerAndCreatesNothing) {
  WorkerRegistry r;
  const auto t0 = Clock::now();
  r.heartbeat("stranger", t0);
  EXPECT_FALSE(r.is_alive("stranger"));
  r.register_local("W", "svc", t0);
  r.heartbeat("W", t0 + milliseconds(5000));
  // Silent for 5000 ms since the heartbeat. Counted from the registration it would be 10000, and
  // the worker would be swept.
  EXPECT_TRUE(r.sweep_dead(t0 + milliseconds(10000), milliseconds(7500)).empty());
  EXPECT_EQ(r.sweep_dead(t0 + milliseconds(20000), milliseconds(7500)), (std::vector<std::string>{"W"}));
}

TEST(WorkerRegistryTest, FederatedIdentityLivesUntilItsLastBindingGoes) {
  WorkerRegistry r;
  const auto now = Clock::now();
  r.register_federated("fed/B", "S1", now, "B", "B", "B");
  r.register_federated("fed/B", "S2", now, "B", "B", "B");
  r.remove_service_binding("fed/B", "S1");
  // The binding to S2 still holds the identity, so removing S1 must not end it.
  EXPECT_TRUE(r.is_alive("fed/B"));
  EXPECT_EQ(r.worker_count("S2"), 1u);
  r.remove_service_binding("fed/B", "S2");
  EXPECT_FALSE(r.is_alive("fed/B"));
  // A leftover last-heard time would be swept here and report an identity that no longer has any
  // binding.
  EXPECT_TRUE(r.sweep_dead(now + std::chrono::hours(1), milliseconds(1)).empty());
}

TEST(WorkerRegistryTest, RepeatedAdvertisementReplacesTheBindingAtTheEnd) {
  WorkerRegistry r;
  const auto now = Clock::now();
  r.register_federated("fed/A", "svc", now, "A", "A", "A");
  r.register_federated("fed/B", "svc", now, "B", "B", "B");
  // The same identity and service with a new origin and path: the old binding is replaced, not
  // kept beside the new one.
  r.register_federated("fed/A", "svc", now, "A", "C", "C,A");
  const auto& list = r.workers().find(std::string("svc"))->second;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].identity, "fed/B");
  EXPECT_EQ(list[1].identity, "fed/A");
  // The source must carry the values of the latest advertisement, since selection by path compares
  // the peer and the origin.
  EXPECT_EQ(std::get<FederatedSource>(list[1].source), (FederatedSource{"A", "C", "C,A"}));
}

TEST(WorkerRegistryTest, CursorStartsAgainWhenAServiceLosesItsLastBinding) {
  WorkerRegistry r;
  const auto now = Clock::now();
  r.register_local("W1", "svc", now);
  r.register_local("W2", "svc", now);
  // Moves the cursor to 1.
  EXPECT_EQ(r.select_worker("svc"), "W1");
  r.remove("W1");
  r.remove("W2");
  r.register_local("W3", "svc", now);
  r.register_local("W4", "svc", now);
  // Had the cursor stayed at 1 while the list was empty, this would pick W4.
  EXPECT_EQ(r.select_worker("svc"), "W3");
}

}  // namespace
}  // namespace korvane::broker::service_bus
