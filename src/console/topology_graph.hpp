// The graph of the running system: one node per process (node name), topic,
// service and action, and one edge per registered endpoint in the direction
// data or requests flow. Rebuilt from the registries and the rate views on
// every call; every edge's ends are nodes of the same result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "console/state.hpp"

namespace korvane::console {

struct TopologyGraphNode {
  std::string id;    // "node:", "topic:", "service:" or "action:" and the name
  std::string kind;  // "process", "topic", "service" or "action"
  std::string label;
  std::optional<std::string> type_name;  // topics with a registered type
  std::optional<double> msg_per_sec;     // names with a rate row, rounded
};

struct TopologyGraphEdge {
  std::string id;  // the endpoint id
  std::string source;
  std::string target;
  std::string kind;   // the endpoint kind's word
  std::string topic;  // the topic, service or action name
};

struct TopologyGraph {
  // Processes, topics, services, actions; each group by name.
  std::vector<TopologyGraphNode> nodes;
  // By topic, node name, then endpoint id.
  std::vector<TopologyGraphEdge> edges;
};

TopologyGraph topology_graph(ConsoleState& state);

}  // namespace korvane::console
