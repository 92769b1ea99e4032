/*
 * Turns the console's state into HTTP answers, nearly all of them JSON written field by field in a
 * fixed key order. The status and topics bodies are cached under the views they were built from,
 * and each has an "at once" variant that returns nothing when reused data cannot supply the
 * answer. status_at_once also keeps a body per thread, tried before the shared cache. The other
 * answers are made anew on each call, from shared views that are held while their rows are read.
 */
#include "console/api.hpp"

#include <algorithm>

#include "common/json_writer.hpp"
#include "console/rounding.hpp"
#include "console/status_snapshot.hpp"
#include "console/topology_graph.hpp"
#include "discovery/document.hpp"

namespace korvane::console::api {
namespace {

using common::JsonWriter;

// Used for the rows of the topic list and for the single-topic answer, so both have the same
// shape. A topic without a known type has no typeName key at all, rather than a null.
void write_topic(JsonWriter& json, const bus_publish::MergedTopic& topic) {
  const double rate = round3(topic.rate.msg_per_sec);
  json.begin_object().key("name").string(topic.rate.name);
  if (topic.type_name) json.key("typeName").string(*topic.type_name);
  json.key("msgPerSec").number(rate);
  json.key("bytesPerSec").unsigned_integer(byte_rate(topic.rate.bytes_per_sec));
  json.key("lastSeen").unsigned_integer(topic.rate.last_seen);
  json.key("totalMsgs").unsigned_integer(topic.rate.total_msgs);
  json.key("sparkline").begin_array();
  // Every point repeats the rounded rate from above, so the array has a constant length and agrees
  // with msgPerSec.
  for (std::size_t i = 0; i < bus_publish::kSparklineLength; ++i) json.number(rate);
  json.end_array();
  json.key("subscribers").unsigned_integer(topic.counts.subscribers);
  json.key("publishers").unsigned_integer(topic.counts.publishers);
  json.end_object();
}

// Unicode white space as a topic name can hold it in UTF-8: the ASCII
// spaces, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000. Returns the length of the white space character
// starting at `at`, or 0.
std::size_t space_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Expects at to lie inside text. The bytes left are counted before any later byte is read, so a
  // sequence cut off by the end of the text is taken as no space.
  const std::size_t left = text.size() - at;
  const unsigned char c = byte(at);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (left >= 2 && c == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
  if (left < 3) return 0;
  const unsigned char b1 = byte(at + 1);
  const unsigned char b2 = byte(at + 2);
  if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;
  if (c == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
  if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;
  if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;
  return 0;
}

// The start of the last character of `text[0, end)`.
std::size_t last_char_start(std::string_view text, std::size_t end) {
  // Expects end to be at least 1, since 0 would wrap. The walk back passes over continuation bytes
  // (10xxxxxx) until it meets a lead byte, an ASCII byte or the start of the text.
  std::size_t at = end - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// Trims the front, then the back, and returns a view into the caller's bytes. For C2 A0 2F 61 20
// the first loop moves begin to 2 and the second moves end from 5 to 4, which leaves "/a". Text
// that is all white space ends the first loop at its size and gives an empty view.
std::string_view trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t n = space_at(text, begin);
    if (n == 0) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = last_char_start(text, end);
    // The space must fill the whole last character, so stray continuation bytes stop the trimming.
    // With 20 80 the first loop leaves begin at 1 while the step back lands on 0, and without the
    // start < begin test the view could be cut before its own beginning.
    if (start < begin || space_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The row named `name` of a list sorted by name, or null.
template <class Row>
const Row* find_by_name(const std::vector<Row>& rows, std::string_view name, std::string Row::*field) {
  // A binary search, so rows must be in ascending order of the same field, compared as strings.
  // The pointer returned leads into rows and is good only while that vector lives unchanged.
  const auto found = std::lower_bound(rows.begin(), rows.end(), name,
                                      [field](const Row& row, std::string_view n) { return row.*field < n; });
  // lower_bound yields the first row not less than name, which may be a greater one: looking for
  // "/b" among "/a" and "/c" stops at "/c".
  if (found == rows.end() || (*found).*field != name) return nullptr;
  return &*found;
}

}  // namespace

// Joins the three sources for callers that want rows instead of JSON. Both snapshots stay held in
// locals until the merge has returned.
std::vector<bus_publish::MergedTopic> merge_topics(ConsoleState& state) {
  const auto rates = state.shared_rates();
  const auto types = state.topic_types().shared_snapshot();
  return bus_publish::merge_topic_stats(*rates, *types, state.topology().counts_by_topic());
}

namespace {

// The builder that status() and status_at_once() hand to the same cache, so both give one form of
// body.
std::string status_json(const ConsoleState& state, const StatusViews& views) {
  // The fields the bus message is written from too, in the body's order.
  const StatusSnapshot s = status_snapshot(state, views);
  JsonWriter json;
  json.begin_object();
  json.key("status").string(s.status);
  json.key("version").string(s.version);
  json.key("uptime").unsigned_integer(s.uptime);
  json.key("pid").unsigned_integer(s.pid);
  json.key("grpcAddr").string(s.grpc_addr);
  json.key("webAddr").string(s.web_addr);
  json.key("msgBusXSub").string(s.msg_bus_x_sub);
  json.key("msgBusXPub").string(s.msg_bus_x_pub);
  json.key("svcFE").string(s.svc_fe);
  json.key("svcBE").string(s.svc_be);
  json.key("actFE").string(s.act_fe);
  json.key("actBE").string(s.act_be);
  json.key("msgPerSec").number(s.msg_per_sec);
  json.key("bytesPerSec").unsigned_integer(s.bytes_per_sec);
  json.key("svcCallsPerSec").number(s.svc_calls_per_sec);
  json.key("actRunsPerSec").number(s.act_runs_per_sec);
  json.key("totalMessages").unsigned_integer(s.total_messages);
  json.key("totalErrors").unsigned_integer(s.total_errors);
  json.end_object();
  return json.take();
}

// The rates come from the caller because they are the key the body is cached under; reading them
// again here could file a body under a view it was not built from. Types and counts are read at
// build time and are not part of that key.
std::string topics_json(ConsoleState& state, const std::shared_ptr<const RateView>& rates) {
  const auto types = state.topic_types().shared_snapshot();
  const std::vector<bus_publish::MergedTopic> merged =
      bus_publish::merge_topic_stats(*rates, *types, state.topology().counts_by_topic());
  JsonWriter json;
  json.begin_object().key("topics").begin_array();
  for (const bus_publish::MergedTopic& topic : merged) write_topic(json, topic);
  json.end_array().end_object();
  return json.take();
}

// The body `cache` holds for `key`, built there when it holds another.
template <class Key, class Build>
HttpResponse built(BuiltBody<Key>& cache, Key key, Build build) {
  // The builder receives the key back as its argument, so it works from the very views the body is
  // stored under.
  return HttpResponse::json(cache.get(std::move(key), build));
}

}  // namespace

HttpResponse status(ConsoleState& state) {
  return built(state.status_body(), state.status_views(), [&](const StatusViews& v) { return status_json(state, v); });
}

namespace {

// The status body a thread last answered with, for the stamp it was made
// for. The thread holds a copy of its own: the threads that answer many
// requests then share no reference count, nor any lock while the stamp
// holds.
struct HeldStatus {
  // Replaced together with body, so the two describe the same answer. The body is null until the
  // thread has answered once.
  StatusStamp stamp;
  std::shared_ptr<const std::string> body;
};

}  // namespace

// Tries the cheapest source first: the thread's own body if its stamp still holds, then the shared
// cache with reused views. An empty result means the views were not complete, and the caller has
// to answer another way, as status() does.
std::optional<HttpResponse> status_at_once(ConsoleState& state) {
  thread_local HeldStatus held;
  // View numbers are never reused, by any console: a held body can only
  // match the stamp of the state and moment it was made for.
  if (const StatusStamp stamp = state.status_stamp(state.now()); stamp.complete() && stamp == held.stamp) {
    return HttpResponse::json(held.body);
  }
  auto [views, stamp] = state.reused_status_views();
  if (!stamp.complete()) return std::nullopt;
  // A status body is small: building one here costs less than the hand-over.
  auto body = state.status_body().get(std::move(views), [&](const StatusViews& v) { return status_json(state, v); });
  // make_shared copies the text, not the pointer, which is what gives the thread a reference count
  // of its own. This has to come before the return, where body is moved away.
  held = HeldStatus{stamp, std::make_shared<const std::string>(*body)};
  return HttpResponse::json(std::move(body));
}

HttpResponse topics(ConsoleState& state) {
  return built(state.topics_body(), state.shared_rates(),
               [&](const std::shared_ptr<const RateView>& rates) { return topics_json(state, rates); });
}

std::optional<HttpResponse> topics_at_once(ConsoleState& state) {
  const auto rates = state.reused_rates();
  if (!rates) return std::nullopt;
  // find is given no builder, so a body not yet made is reported as nothing instead of being built
  // on this thread.
  const auto body = state.topics_body().find(rates);
  if (!body) return std::nullopt;
  return HttpResponse::json(body);
}

// Brings the requested name to the form with a leading slash: " chatter " becomes "/chatter" and
// "/chatter" stays as it is. An empty name stays empty and does not turn into "/".
std::string wanted_topic(std::string_view tail) {
  const std::string_view trimmed = trim_unicode(tail);
  if (trimmed.empty() || trimmed.front() == '/') return std::string(trimmed);
  return "/" + std::string(trimmed);
}

HttpResponse topic_info(ConsoleState& state, std::string_view tail) {
  // One topic is looked up in each source; the whole list is never built.
  bus_publish::MergedTopic topic;
  // Set before the lookups because all of them search by it, and because it is the name reported
  // when no rate row exists.
  topic.rate.name = wanted_topic(tail);
  // The views are held while their rows are read: a sample taken meanwhile
  // by another reader replaces them in the cache.
  const auto rates = state.shared_rates();
  const TopicRate* rate = find_by_name(rates->topics, topic.rate.name, &TopicRate::name);
  // Replaces the whole row, name included; the name is equal, so the lookups below still search
  // for the same topic.
  if (rate) topic.rate = *rate;
  const auto types = state.topic_types().shared_snapshot();
  if (const auto* type = find_by_name(*types, topic.rate.name, &std::pair<std::string, std::string>::first)) {
    topic.type_name = type->second;
  }
  topic.counts = state.topology().counts_for_topic(topic.rate.name);
  const bool named = topic.counts.publishers != 0 || topic.counts.subscribers != 0;
  // A topic exists as soon as one source knows it. One with a subscriber but no traffic is
  // answered with its default rate fields, and only a name unknown to all three gives 404.
  if (!rate && !topic.type_name && !named) {
    return HttpResponse::text(404, "text/plain; charset=utf-8", "topic not found");
  }
  JsonWriter json;
  write_topic(json, topic);
  return HttpResponse::json(json.take());
}

HttpResponse services(ConsoleState& state) {
  // Holds the view for the whole function; the reference below would dangle if the pointer were a
  // temporary.
  const auto shared = state.shared_service_rates();
  const ServiceRateView& view = *shared;
  JsonWriter json;
  json.begin_object().key("services").begin_array();
  for (const ServiceRate& service : view.services) {
    json.begin_object();
    json.key("name").string(service.name);
    json.key("calls").unsigned_integer(service.calls);
    // Only the rate is rounded; the counters are integers and go out as they are.
    json.key("callsPerSec").number(round3(service.calls_per_sec));
    json.key("errors").unsigned_integer(service.errors);
    json.key("timeouts").unsigned_integer(service.timeouts);
    json.key("avgLatencyMs").unsigned_integer(service.avg_latency_ms);
    json.key("lastCallAt").unsigned_integer(service.last_call_at);
    json.key("workers").unsigned_integer(service.workers);
    json.end_object();
  }
  json.end_array().end_object();
  return HttpResponse::json(json.take());
}

HttpResponse actions(ConsoleState& state) {
  const auto shared = state.shared_action_rates();
  const ActionRateView& view = *shared;
  JsonWriter json;
  // The array is opened before the loop, so with no actions the body is still {"actions":[]} and
  // the key is present.
  json.begin_object().key("actions").begin_array();
  for (const ActionRate& action : view.actions) {
    json.begin_object();
    json.key("name").string(action.name);
    json.key("runs").unsigned_integer(action.runs);
    json.key("runsPerSec").number(round3(action.runs_per_sec));
    json.key("active").unsigned_integer(action.active);
    json.key("workers").unsigned_integer(action.workers);
    json.key("errors").unsigned_integer(action.errors);
    json.key("avgDurationMs").unsigned_integer(action.avg_duration_ms);
    json.key("lastRunAt").unsigned_integer(action.last_run_at);
    json.end_object();
  }
  json.end_array().end_object();
  return HttpResponse::json(json.take());
}

HttpResponse topology(ConsoleState& state) {
  const TopologyGraph graph = topology_graph(state);
  JsonWriter json;
  json.begin_object().key("nodes").begin_array();
  for (const TopologyGraphNode& node : graph.nodes) {
    json.begin_object().key("id").string(node.id).key("kind").string(node.kind).key("label").string(node.label);
    // Optional fields are left out when unset, so a reader tells an unknown rate from a rate of 0
    // by the missing key.
    if (node.type_name) json.key("typeName").string(*node.type_name);
    // Written as the graph holds it; unlike the service and action rates, it is not rounded here.
    if (node.msg_per_sec) json.key("msgPerSec").number(*node.msg_per_sec);
    json.end_object();
  }
  json.end_array().key("edges").begin_array();
  for (const TopologyGraphEdge& edge : graph.edges) {
    json.begin_object().key("id").string(edge.id).key("source").string(edge.source).key("target").string(edge.target);
    json.key("kind").string(edge.kind).key("topic").string(edge.topic).end_object();
  }
  json.end_array().end_object();
  return HttpResponse::json(json.take());
}

HttpResponse discover(ConsoleState& state) {
  // The body is written by the discovery code from the state's endpoint data, so its format is
  // decided there and not by the JsonWriter calls used elsewhere.
  return HttpResponse::json(discovery::write_discover_json(state.endpoints().discover));
}

HttpResponse console_ui(ConsoleState& state) {
  JsonWriter json;
  // Both flags are written whatever their value, for example
  // {"tankEnabled":true,"docsEnabled":false}.
  json.begin_object().key("tankEnabled").boolean(state.tank_enabled());
  json.key("docsEnabled").boolean(state.docs_enabled()).end_object();
  return HttpResponse::json(json.take());
}

}  // namespace korvane::console::api
