// The console's JSON monitoring API: one handler per GET route under
// "/api/v1/", each computing its body from the shared state at the moment of
// the request; the status and topic list bodies are built once per set of
// rate views and shared while those views are reused. Bodies are compact
// JSON with keys in a fixed order; rates are rounded to three decimals, byte
// rates to whole numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/bus_publish.hpp"
#include "console/state.hpp"
#include "ws_gateway/router.hpp"

namespace korvane::console::api {

using ws_gateway::HttpResponse;

// Every topic with traffic, a registered type or live publisher and
// subscriber records, each once, by name.
std::vector<bus_publish::MergedTopic> merge_topics(ConsoleState& state);

HttpResponse status(ConsoleState& state);
HttpResponse topics(ConsoleState& state);
// The same answers when they can be given without computing rates or a
// topic list (the bodies of the views in reuse), else nothing: cheap enough
// for a thread that serves many connections.
std::optional<HttpResponse> status_at_once(ConsoleState& state);
std::optional<HttpResponse> topics_at_once(ConsoleState& state);
// `tail` is the path after "/api/v1/topics/", percent-decoded; a name
// without a leading "/" gets one. 404 "topic not found" when unknown.
HttpResponse topic_info(ConsoleState& state, std::string_view tail);
HttpResponse services(ConsoleState& state);
HttpResponse actions(ConsoleState& state);
HttpResponse topology(ConsoleState& state);
HttpResponse discover(ConsoleState& state);
HttpResponse console_ui(ConsoleState& state);

// The name `topic_info` looks for: white space trimmed, "/" put in front
// unless the text is empty or starts with one.
std::string wanted_topic(std::string_view tail);

}  // namespace korvane::console::api
