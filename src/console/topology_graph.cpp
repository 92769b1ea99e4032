#include "console/topology_graph.hpp"

#include <algorithm>
#include <string_view>

#include "console/rounding.hpp"

namespace korvane::console {
namespace {

// One group of resource nodes being gathered: names from the records, then
// the sorted rows of its rate view (and, for topics, the registered types).
struct Group {
  std::vector<std::string_view> names;

  void add(std::string_view name) { names.push_back(name); }
  void sort_unique() {
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
  }
};

// Appends one node per name, in name order. `rows` (sorted by name, later
// rows winning over earlier ones of the same name) give the rates and
// `types` (sorted by topic) the type names; both are walked once alongside.
template <class Row, class Rate>
void add_nodes(std::vector<TopologyGraphNode>& nodes, const Group& group, std::string_view kind,
               std::string_view prefix, const std::vector<Row>& rows, Rate Row::*rate,
               const TopicTypeRegistry::Pairs* types = nullptr) {
  auto row = rows.begin();
  TopicTypeRegistry::Pairs::const_iterator type;
  if (types != nullptr) type = types->begin();
  for (std::string_view name : group.names) {
    TopologyGraphNode node{std::string(prefix).append(name), std::string(kind), std::string(name), std::nullopt,
                           std::nullopt};
    while (row != rows.end() && row->name < name) ++row;
    while (row != rows.end() && row->name == name) node.msg_per_sec = round3((*row++).*rate);
    if (types != nullptr) {
      while (type != types->end() && type->first < name) ++type;
      if (type != types->end() && type->first == name) node.type_name = type->second;
    }
    nodes.push_back(std::move(node));
  }
}

}  // namespace

TopologyGraph topology_graph(ConsoleState& state) {
  const auto types = state.topic_types().shared_snapshot();
  const auto topic_rates = state.shared_rates();
  const auto service_rates = state.shared_service_rates();
  const auto action_rates = state.shared_action_rates();
  const std::vector<EndpointRecord> records = state.topology().snapshot();

  Group processes, topics, services, actions;
  TopologyGraph graph;
  graph.edges.reserve(records.size());
  for (const EndpointRecord& record : records) {
    processes.add(record.node_name);
    const std::string_view resource = record.kind.resource_kind();
    (resource == "topic" ? topics : resource == "service" ? services : actions).add(record.topic);
    std::string process = "node:" + record.node_name;
    std::string target = std::string(resource) + ":" + record.topic;
    // Servers and subscribers receive: the flow runs from the resource.
    const bool inbound = record.kind == EndpointKind::Subscriber || record.kind == EndpointKind::ServiceServer ||
                         record.kind == EndpointKind::ActionServer;
    if (inbound) std::swap(process, target);
    graph.edges.push_back(TopologyGraphEdge{record.id, std::move(process), std::move(target),
                                            std::string(record.kind.name()), record.topic});
  }
  for (const TopicRate& row : topic_rates->topics) topics.add(row.name);
  for (const auto& [topic, type] : *types) topics.add(topic);
  for (const ServiceRate& row : service_rates->services) services.add(row.name);
  for (const ActionRate& row : action_rates->actions) actions.add(row.name);
  for (Group* group : {&processes, &topics, &services, &actions}) group->sort_unique();

  graph.nodes.reserve(processes.names.size() + topics.names.size() + services.names.size() +
                      actions.names.size());
  for (std::string_view name : processes.names) {
    graph.nodes.push_back(
        TopologyGraphNode{"node:" + std::string(name), "process", std::string(name), std::nullopt, std::nullopt});
  }
  add_nodes(graph.nodes, topics, "topic", "topic:", topic_rates->topics, &TopicRate::msg_per_sec, types.get());
  add_nodes(graph.nodes, services, "service", "service:", service_rates->services, &ServiceRate::calls_per_sec);
  add_nodes(graph.nodes, actions, "action", "action:", action_rates->actions, &ActionRate::runs_per_sec);
  return graph;
}

}  // namespace korvane::console
