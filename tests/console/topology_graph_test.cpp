/*
 * Checks how the topology graph is put together from endpoint registrations, registered topic
 * types and message rates, first on a state filled by hand and then on real nodes talking to a
 * broker. The helpers flatten a graph into plain lists in its own order, so a comparison covers
 * order as well as content, and both filled graphs are also tested for unique nodes and edges
 * without loose ends. The fixture needs no broker and moves its clock by hand; the live test has
 * to wait until registrations have arrived.
 */
#include "console/topology_graph.hpp"

#include <gtest/gtest.h>

#include <set>

#include "console/bus_publish.hpp"
#include "console_fixture.hpp"
#include "generated/codec.hpp"
#include "korvane_interfaces/msg/v1/topology.pb.h"
#include "runtime/control_plane.hpp"
#include "runtime/handlers.hpp"
#include "runtime/node.hpp"
#include "runtime/node_options.hpp"

namespace korvane::console {
namespace {

using broker::handle::KorvaneBroker;
using test::eventually;
using test::ManualClock;

// A plain copy of a graph edge that can be compared and printed, so a failed list comparison shows
// readable edges.
struct Edge {
  std::string id, source, target, kind, topic;
  friend bool operator==(const Edge&, const Edge&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Edge& e) {
    return out << e.id << " " << e.source << " -> " << e.target << " (" << e.kind << " " << e.topic << ")";
  }
};

std::vector<Edge> edges_of(const TopologyGraph& graph) {
  std::vector<Edge> out;
  for (const auto& e : graph.edges) out.push_back({e.id, e.source, e.target, e.kind, e.topic});
  return out;
}

std::vector<std::string> node_ids(const TopologyGraph& graph) {
  std::vector<std::string> out;
  for (const auto& n : graph.nodes) out.push_back(n.id);
  return out;
}

// Node ids are collected in full before an edge is looked at, since an edge may name any node of
// the graph. A repeated id shows as an insert that adds nothing.
void expect_well_formed(const TopologyGraph& graph) {
  std::set<std::string> ids;
  for (const auto& n : graph.nodes) EXPECT_TRUE(ids.insert(n.id).second) << "two nodes " << n.id;
  for (const auto& e : graph.edges) {
    EXPECT_TRUE(ids.contains(e.source)) << e.id << " starts at a missing node " << e.source;
    EXPECT_TRUE(ids.contains(e.target)) << e.id << " ends at a missing node " << e.target;
  }
}

// The clock and the message counters are declared before state_ because its initializer uses them;
// members are built in declaration order. Keeping messages_ lets a test record traffic that the
// state then reports.
class Graph : public testing::Test {
 protected:
  ManualClock clock_;
  std::shared_ptr<broker::message_bus::MessageMetrics> messages_ = broker::message_bus::MessageMetrics::create();
  std::shared_ptr<ConsoleState> state_ = ConsoleState::create(
      BrokerEndpoints{},
      ConsoleMetrics{messages_, broker::service_bus::ServiceMetrics::create(),
                     broker::action_bus::ActionMetrics::create()},
      nullptr, true, true, clock_.clock());
};

TEST_F(Graph, NothingKnownGivesNoNodesAndNoEdges) {
  const TopologyGraph graph = topology_graph(*state_);
  EXPECT_TRUE(graph.nodes.empty());
  EXPECT_TRUE(graph.edges.empty());
}

// Publishers and clients point at the name they use, subscribers and servers are pointed at by it.
// "/img" is both a topic and a service here and becomes two nodes, kept apart by the prefix of
// their ids.
TEST_F(Graph, EdgesRunTheWayDataFlowsAndNamesOfEachKindAreNodesOfTheirOwn) {
  auto& registry = state_->topology();
  // Registered ahead of "e1" on the same topic and node, yet expected after it: the edges follow
  // the id, not the order of registration.
  registry.register_endpoint("e2", "cam", EndpointKind::Subscriber, "/img");
  registry.register_endpoint("e1", "cam", EndpointKind::Publisher, "/img");
  registry.register_endpoint("e3", "viewer", EndpointKind::ServiceServer, "/img");
  registry.register_endpoint("e4", "viewer", EndpointKind::ServiceClient, "/img");
  registry.register_endpoint("e5", "cam", EndpointKind::ActionServer, "/nav");
  registry.register_endpoint("e6", "cam", EndpointKind::ActionClient, "/nav");
  // This topic and "/busy" have no endpoints. A known type or recorded traffic is enough to make a
  // node, with no edge.
  state_->topic_types().register_type("/typed", "pkg.T");
  messages_->record("/busy", 10);

  const TopologyGraph graph = topology_graph(*state_);
  expect_well_formed(graph);
  // Processes come first, then topics, services and actions, each group by name. The bus checks
  // below index into this order: 2 is "/busy", 3 is "/img" and 4 is "/typed".
  EXPECT_EQ(node_ids(graph), (std::vector<std::string>{"node:cam", "node:viewer", "topic:/busy", "topic:/img",
                                                        "topic:/typed", "service:/img", "action:/nav"}));
  EXPECT_EQ(edges_of(graph), (std::vector<Edge>{
                                 {"e1", "node:cam", "topic:/img", "publisher", "/img"},
                                 {"e2", "topic:/img", "node:cam", "subscriber", "/img"},
                                 {"e3", "service:/img", "node:viewer", "service_server", "/img"},
                                 {"e4", "node:viewer", "service:/img", "service_client", "/img"},
                                 {"e5", "action:/nav", "node:cam", "action_server", "/nav"},
                                 {"e6", "node:cam", "action:/nav", "action_client", "/nav"},
                             }));
  // An unknown id gives an empty node, on which the checks for an absent field would pass too;
  // they count because the id list above has shown these nodes to exist.
  const auto node = [&](const std::string& id) {
    for (const auto& n : graph.nodes) {
      if (n.id == id) return n;
    }
    return TopologyGraphNode{};
  };
  EXPECT_EQ(node("topic:/busy").msg_per_sec, 0.0);  // a rate row at 0 still carries its rate
  EXPECT_FALSE(node("topic:/img").msg_per_sec);     // known from registrations only
  EXPECT_EQ(node("topic:/typed").type_name, "pkg.T");
  EXPECT_FALSE(node("node:cam").type_name);
  EXPECT_EQ(node("node:cam").kind, "process");
  EXPECT_EQ(node("service:/img").label, "/img");

  // The bus form keeps both presences.
  auto bus = generated::decode<korvane_interfaces::msg::v1::TopologySnapshot>(bus_publish::encode_topology(*state_));
  ASSERT_TRUE(bus.has_value());
  ASSERT_EQ(bus->nodes_size(), 7);
  // Presence is tested apart from the value, since a rate of 0.0 and a missing rate read the same
  // through the plain getter.
  EXPECT_TRUE(bus->nodes(2).has_msg_per_sec());
  EXPECT_EQ(bus->nodes(2).msg_per_sec(), 0.0);
  EXPECT_FALSE(bus->nodes(3).has_msg_per_sec());
  EXPECT_TRUE(bus->nodes(4).has_type_name());
  EXPECT_EQ(bus->edges(1).source(), "topic:/img");

  // Endpoint records expire at 30 s, and their edges go with them.
  clock_.advance(std::chrono::seconds(30));
  EXPECT_TRUE(topology_graph(*state_).edges.empty());
}

TEST(GraphFromNodes, RealNodesShowAsProcessesTopicsAndServicesWithEveryEdgeBetweenNodesOfTheGraph) {
  // The timing is shared by the whole process, so the former value is kept and put back at the
  // end.
  const auto previous = runtime::control_plane::set_timing({std::chrono::seconds(2), std::chrono::seconds(10)});
  KorvaneBroker broker = test::start_broker(test::loopback_config(true));
  // The addresses are read from the running broker, so it has to be started before the nodes get
  // their options.
  auto options = runtime::NodeOptions::empty_endpoints("127.0.0.1");
  options.message_xsub = broker.message_xsub();
  options.message_xpub = broker.message_xpub();
  options.service_frontend = broker.service_frontend();
  options.service_backend = broker.service_backend();
  options.action_frontend = broker.action_frontend();
  options.action_backend = broker.action_backend();
  // The nodes and their endpoints live in the block below, so they are gone before the timing is
  // put back and the broker is destroyed.
  auto context = std::make_shared<zmq::context_t>();
  {
    auto talker = runtime::Node::with_context_options(context, "talker", options);
    auto listener = runtime::Node::with_context_options(context, "listener", options);
    ASSERT_TRUE(talker.has_value() && listener.has_value());
    auto publisher = talker->create_publisher_raw_with_hwm("/chat");
    ASSERT_TRUE(publisher.has_value());
    ASSERT_TRUE(
        listener->create_subscription_raw_inner("/chat", std::nullopt, runtime::make_topic_callback([](auto) {}))
            .has_value());
    ASSERT_TRUE(listener
                    ->create_service_raw_inner("/chat",
                                               runtime::make_service_handler([](auto) { return std::string(); }))
                    .has_value());
    auto client = talker->create_client_raw("/chat");  // registered while it lives
    ASSERT_TRUE(client.has_value());

    ConsoleState& state = *broker.console_state();
    // Registrations arrive some time after the create calls return. Four are due: publisher,
    // subscription, service and client; a graph taken earlier would lack edges.
    ASSERT_TRUE(eventually([&] { return state.topology().snapshot().size() == 4; }));
    const TopologyGraph graph = topology_graph(state);
    expect_well_formed(graph);
    std::vector<std::string> ids = node_ids(graph);
    for (const char* id : {"node:listener", "node:talker", "topic:/chat", "service:/chat"}) {
      EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
    }
    std::vector<std::string> kinds;
    for (const auto& e : graph.edges) kinds.push_back(e.kind + " " + e.source + " " + e.target);
    // The listener has two endpoints on "/chat", and their order in the graph hangs on ids the
    // test does not choose. Sorting the texts makes the comparison independent of them.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"publisher node:talker topic:/chat",
                                                "service_client node:talker service:/chat",
                                                "service_server service:/chat node:listener",
                                                "subscriber topic:/chat node:listener"}));
    // Edges stand in topic, node name, endpoint id order.
    for (std::size_t i = 1; i < graph.edges.size(); ++i) {
      const auto& a = graph.edges[i - 1];
      const auto& b = graph.edges[i];
      // Not a strict comparison, because neighbours may share a topic, as the four edges here
      // share "/chat".
      EXPECT_LE(a.topic, b.topic);
    }
  }
  runtime::control_plane::set_timing(previous);
}

}  // namespace
}  // namespace korvane::console
