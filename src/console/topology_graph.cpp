#include "console/topology_graph.hpp"

#include <map>
#include <set>

#include "console/rounding.hpp"

namespace korvane::console {
namespace {

using RateMap = std::map<std::string, double, std::less<>>;
using NameSet = std::set<std::string, std::less<>>;

template <class Row, class Rate>
RateMap rate_map(const std::vector<Row>& rows, Rate Row::*rate) {
  RateMap rates;
  for (const Row& row : rows) rates.insert_or_assign(row.name, round3(row.*rate));
  return rates;
}

void add_group(std::vector<TopologyGraphNode>& nodes, const NameSet& names, std::string_view kind,
               std::string_view prefix, const RateMap& rates,
               const std::map<std::string, std::string, std::less<>>* types = nullptr) {
  for (const std::string& name : names) {
    TopologyGraphNode node{std::string(prefix) + name, std::string(kind), name, std::nullopt, std::nullopt};
    if (types != nullptr) {
      if (auto it = types->find(name); it != types->end()) node.type_name = it->second;
    }
    if (auto it = rates.find(name); it != rates.end()) node.msg_per_sec = it->second;
    nodes.push_back(std::move(node));
  }
}

}  // namespace

TopologyGraph topology_graph(ConsoleState& state) {
  const auto type_pairs = state.topic_types().snapshot();
  const std::map<std::string, std::string, std::less<>> types(type_pairs.begin(), type_pairs.end());
  const RateView topic_view = state.rates();
  RateMap topic_rates;
  for (const TopicRate& row : topic_view.topics) topic_rates.insert_or_assign(row.name, round3(row.msg_per_sec));
  const RateMap service_rates = rate_map(state.service_rates().services, &ServiceRate::calls_per_sec);
  const RateMap action_rates = rate_map(state.action_rates().actions, &ActionRate::runs_per_sec);
  const std::vector<EndpointRecord> records = state.topology().snapshot();

  NameSet processes, topics, services, actions;
  TopologyGraph graph;
  graph.edges.reserve(records.size());
  for (const EndpointRecord& record : records) {
    processes.insert(record.node_name);
    const std::string_view resource = record.kind.resource_kind();
    (resource == "topic" ? topics : resource == "service" ? services : actions).insert(record.topic);
    std::string process = "node:" + record.node_name;
    std::string target = std::string(resource) + ":" + record.topic;
    // Servers and subscribers receive: the flow runs from the resource.
    const bool inbound = record.kind == EndpointKind::Subscriber || record.kind == EndpointKind::ServiceServer ||
                         record.kind == EndpointKind::ActionServer;
    if (inbound) std::swap(process, target);
    graph.edges.push_back(
        TopologyGraphEdge{record.id, std::move(process), std::move(target), std::string(record.kind.name()),
                          record.topic});
  }
  for (const auto& [name, rate] : topic_rates) topics.insert(name);
  for (const auto& [name, type] : types) topics.insert(name);
  for (const auto& [name, rate] : service_rates) services.insert(name);
  for (const auto& [name, rate] : action_rates) actions.insert(name);

  graph.nodes.reserve(processes.size() + topics.size() + services.size() + actions.size());
  add_group(graph.nodes, processes, "process", "node:", {});
  add_group(graph.nodes, topics, "topic", "topic:", topic_rates, &types);
  add_group(graph.nodes, services, "service", "service:", service_rates);
  add_group(graph.nodes, actions, "action", "action:", action_rates);
  return graph;
}

}  // namespace korvane::console
