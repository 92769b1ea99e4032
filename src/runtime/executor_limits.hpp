// The executor's figures in one place: how long a round may wait, how often
// workers speak to their broker, and how long each kind of send toward a
// broker may wait for its socket. Sends toward a broker never wait without
// bound: worker sockets set immediate, so while no broker is connected a
// send cannot complete, and every send here either goes within its bound or
// fails.
#pragma once

#include <chrono>
#include <cstdint>

namespace korvane::runtime {

// A round's poll, when neither spin_once nor a timer asks for less.
inline constexpr std::int64_t kDefaultSpinTimeoutMs = 250;

// Between a worker's "HEARTBEAT"s, for workers registered from then on.
inline constexpr std::uint64_t kDefaultHeartbeatMs = 2500;

// After a SUB socket connects: lets its subscriptions reach the broker before
// the first publication that the caller may expect.
inline constexpr std::chrono::milliseconds kSubscriberJoinPause{50};

// "READY" when a worker is created: the broker may still be starting.
inline constexpr std::chrono::milliseconds kReadySendBound{2000};

// How long a reply waits for a broker that is gone before it is dropped.
// While the broker is connected a reply waits for room without limit.
inline constexpr std::chrono::milliseconds kReplyWithoutBrokerBound{100};

// Messages taken from one readable socket per round: a busy stream costs one
// poll per batch, and every other socket, timer and heartbeat still gets its
// turn each round.
inline constexpr int kDispatchBatch = 64;

// How long a round with a reply being computed on another thread yields for
// it before it sleeps in poll: waking a sleeping thread costs tens of
// microseconds on a busy machine, more than most handlers take. Bounded, so
// a long handler costs only this much of one core per round.
inline constexpr std::chrono::microseconds kReplySpin{200};

}  // namespace korvane::runtime
