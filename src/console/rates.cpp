/*
 * Turns counter snapshots of messages, services and actions into views with per-second rates,
 * keeping no state between calls. Each of the three goes through the same steps: a view with zero
 * rates for a lone sample, a delta view for two samples, and a blend of two delta views with
 * different intervals. RateCache drives the steps through its traits and takes dt from
 * interval_seconds. Rows are paired by name between snapshots but by position between views, so
 * each step must keep the order of the rows.
 */
#include "console/rates.hpp"

#include <algorithm>

namespace korvane::console {
namespace {

using broker::action_bus::ActionMetricsSnapshot;
using broker::action_bus::ActionSnapshot;
using broker::message_bus::MessageMetricsSnapshot;
using broker::message_bus::TopicSnapshot;
using broker::service_bus::ServiceMetricsSnapshot;
using broker::service_bus::ServiceSnapshot;

// The counters are unsigned, so a plain subtraction would wrap: 5 - 7 would give a number near
// 2^64 and an absurd rate. A counter that did not grow gives 0.
std::uint64_t saturating_delta(std::uint64_t current, std::uint64_t earlier) {
  return current > earlier ? current - earlier : 0;
}

// These overloads let pair_rows read the name of any row type; a further row type needs its own.
std::string_view row_name(const TopicSnapshot& row) { return row.topic; }
std::string_view row_name(const ServiceSnapshot& row) { return row.name; }
std::string_view row_name(const ActionSnapshot& row) { return row.name; }

// Calls `emit(row, earlier)` for each row of `current` in order, with the
// row of the same name in `earlier` or nullptr. Both lists are sorted by
// name, so one pass over each pairs them.
template <class Row, class Emit>
void pair_rows(const std::vector<Row>& current, const std::vector<Row>& earlier, Emit emit) {
  // The cursor never moves back, which is why both lists must be sorted by the same byte order.
  // With earlier rows a, c and current rows a, b, c, the cursor stops on c while b is handled, so
  // b gets nullptr and c still finds its partner.
  auto e = earlier.begin();
  for (const Row& row : current) {
    while (e != earlier.end() && row_name(*e) < row_name(row)) ++e;
    // The pointer refers into `earlier` and is meant for use during the call only.
    emit(row, e != earlier.end() && row_name(*e) == row_name(row) ? &*e : nullptr);
  }
}

// The window row's rate for each row whose short rate is below the
// threshold; both views were computed from one snapshot, so their rows
// stand in the same order.
template <class Row, class Rate>
void blend_rows(std::vector<Row>& short_rows, const std::vector<Row>& window_rows, Rate Row::*rate) {
  // Rows are matched by index with no look at their names, so views of different snapshots must
  // not be passed. The double bound only keeps the indexes in range.
  for (std::size_t i = 0; i < short_rows.size() && i < window_rows.size(); ++i) {
    if (short_rows[i].*rate < kBlendThreshold) short_rows[i].*rate = window_rows[i].*rate;
  }
}

// The name is copied into a string because the snapshot's topic is a view of text held elsewhere,
// while the rate row may outlive the snapshot. The two closing zeros are the rates, filled in
// later.
TopicRate topic_row(const TopicSnapshot& row) {
  return TopicRate{std::string(row.topic), row.messages, row.bytes, row.last_ms, 0, 0};
}

// The values are positional and must follow the field order of ServiceRate: the 0 is
// calls_per_sec, and pending_timeouts lands in timeouts after it.
ServiceRate service_row(const ServiceSnapshot& row) {
  return ServiceRate{row.name,           row.calls,           row.errors, row.workers,
                     row.avg_latency_ms, row.last_call_at_ms, 0,          row.pending_timeouts};
}

// Positional like service_row; the last 0 is runs_per_sec.
ActionRate action_row(const ActionSnapshot& row) {
  return ActionRate{row.name,    row.runs, row.errors, row.active, row.workers, row.avg_duration_ms,
                    row.last_run_at_ms, 0};
}

// One rate row per row of `current`: its counter's growth since `earlier`
// over dt, 0 for a row new since then.
template <class Row, class Rate, class MakeRate>
std::vector<Rate> counted_rows(const std::vector<Row>& current, const std::vector<Row>& earlier, double dt,
                               std::uint64_t Row::*counter, MakeRate make_rate, double Rate::*rate) {
  std::vector<Rate> rows;
  rows.reserve(current.size());
  pair_rows(current, earlier, [&](const Row& row, const Row* before) {
    Rate out = make_rate(row);
    // A counter going from 40 to 55 with dt 0.5 gives 30 per second. dt is not checked here, so it
    // must be above zero.
    if (before != nullptr) out.*rate = static_cast<double>(saturating_delta(row.*counter, before->*counter)) / dt;
    rows.push_back(std::move(out));
  });
  return rows;
}

}  // namespace

// The floor keeps the divisions by dt finite when two samples carry the same instant, and positive
// should `to` lie before `from`. 500,000,000 ns give 0.5; a zero interval gives 0.001.
double interval_seconds(Instant from, Instant to) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  return std::max(static_cast<double>(ns) / 1e9, 0.001);
}

// One sample has no growth to measure, so the rates keep their default 0 and only names and totals
// are filled in.
RateView rate_view_zero(const MessageMetricsSnapshot& snap) {
  RateView view;
  view.topics.reserve(snap.rows.size());
  for (const TopicSnapshot& row : snap.rows) view.topics.push_back(topic_row(row));
  view.total_messages = snap.total_messages;
  view.total_bytes = snap.total_bytes;
  return view;
}

// Does its own pairing instead of using counted_rows, because a topic has two rates taken from two
// counters. A topic missing from `earlier` keeps rate 0 until a later pair of samples holds it
// twice.
RateView rate_view_from_delta(const MessageMetricsSnapshot& current, const MessageMetricsSnapshot& earlier,
                              double dt) {
  RateView view;
  view.topics.reserve(current.rows.size());
  pair_rows(current.rows, earlier.rows, [&](const TopicSnapshot& row, const TopicSnapshot* before) {
    TopicRate rate = topic_row(row);
    if (before != nullptr) {
      rate.msg_per_sec = static_cast<double>(saturating_delta(row.messages, before->messages)) / dt;
      rate.bytes_per_sec = static_cast<double>(saturating_delta(row.bytes, before->bytes)) / dt;
    }
    view.topics.push_back(std::move(rate));
  });
  // The overall rates come from the snapshot's own totals, not from adding up the rows, so
  // messages of a topic new since `earlier` can count here while its row still shows 0.
  view.msg_per_sec = static_cast<double>(saturating_delta(current.total_messages, earlier.total_messages)) / dt;
  view.bytes_per_sec = static_cast<double>(saturating_delta(current.total_bytes, earlier.total_bytes)) / dt;
  view.total_messages = current.total_messages;
  view.total_bytes = current.total_bytes;
  return view;
}

RateView rate_view_blended(RateView short_view, const RateView& window) {
  for (std::size_t i = 0; i < short_view.topics.size() && i < window.topics.size(); ++i) {
    TopicRate& row = short_view.topics[i];
    // The message rate decides for both figures, so that messages and bytes of a row describe the
    // same interval. One message in 0.5 s is 2.0 and stays; one in 1 s is 1.0 and gives way to the
    // window's figure.
    if (row.msg_per_sec < kBlendThreshold) {
      row.msg_per_sec = window.topics[i].msg_per_sec;
      row.bytes_per_sec = window.topics[i].bytes_per_sec;
    }
  }
  // The total is judged by itself: three topics at 1 per second each take the window's rates while
  // the total of 3 keeps the short one, so the rows need not add up to it.
  if (short_view.msg_per_sec < kBlendThreshold) {
    short_view.msg_per_sec = window.msg_per_sec;
    short_view.bytes_per_sec = window.bytes_per_sec;
  }
  return short_view;
}

ServiceRateView service_rate_zero(const ServiceMetricsSnapshot& snap) {
  ServiceRateView view;
  view.services.reserve(snap.services.size());
  for (const ServiceSnapshot& row : snap.services) view.services.push_back(service_row(row));
  view.total_calls = snap.total_calls;
  return view;
}

ServiceRateView service_rate_from_delta(const ServiceMetricsSnapshot& current, const ServiceMetricsSnapshot& earlier,
                                        double dt) {
  ServiceRateView view;
  // Only the calls counter becomes a rate; errors, workers, latency and time-outs are passed on as
  // they stand in `current`.
  view.services = counted_rows(current.services, earlier.services, dt, &ServiceSnapshot::calls, service_row,
                               &ServiceRate::calls_per_sec);
  view.calls_per_sec = static_cast<double>(saturating_delta(current.total_calls, earlier.total_calls)) / dt;
  view.total_calls = current.total_calls;
  return view;
}

// `short_view` is taken by value, changed in place and returned; its counters and totals stay,
// since only rates are blended.
ServiceRateView service_rate_blended(ServiceRateView short_view, const ServiceRateView& window) {
  blend_rows(short_view.services, window.services, &ServiceRate::calls_per_sec);
  if (short_view.calls_per_sec < kBlendThreshold) short_view.calls_per_sec = window.calls_per_sec;
  return short_view;
}

ActionRateView action_rate_zero(const ActionMetricsSnapshot& snap) {
  ActionRateView view;
  view.actions.reserve(snap.rows.size());
  for (const ActionSnapshot& row : snap.rows) view.actions.push_back(action_row(row));
  view.total_runs = snap.total_runs;
  return view;
}

ActionRateView action_rate_from_delta(const ActionMetricsSnapshot& current, const ActionMetricsSnapshot& earlier,
                                      double dt) {
  ActionRateView view;
  // Same path as for services, with the runs counter as the source of the rate.
  view.actions =
      counted_rows(current.rows, earlier.rows, dt, &ActionSnapshot::runs, action_row, &ActionRate::runs_per_sec);
  view.runs_per_sec = static_cast<double>(saturating_delta(current.total_runs, earlier.total_runs)) / dt;
  view.total_runs = current.total_runs;
  return view;
}

// Rows and total are compared with the threshold separately, as in the message view.
ActionRateView action_rate_blended(ActionRateView short_view, const ActionRateView& window) {
  blend_rows(short_view.actions, window.actions, &ActionRate::runs_per_sec);
  if (short_view.runs_per_sec < kBlendThreshold) short_view.runs_per_sec = window.runs_per_sec;
  return short_view;
}

}  // namespace korvane::console
