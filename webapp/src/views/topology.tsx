// The topology graph: nodes (processes), topics, services and actions laid
// out by d3-force, positions kept across snapshots so the picture stays calm.
import { forceCenter, forceCollide, forceLink, forceManyBody, forceSimulation, forceX, forceY, type SimulationLinkDatum, type SimulationNodeDatum } from "d3-force";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { TopologySnapshot } from "../gen/korvane_interfaces/msg/v1/topology_pb";
import { t, type Key } from "../i18n";
import { rate } from "../format";

interface GraphNode extends SimulationNodeDatum {
  id: string;
  kind: string;
  label: string;
}
type GraphLink = SimulationLinkDatum<GraphNode> & { id: string; kind: string };

const WIDTH = 900;
const HEIGHT = 560;
// Room for a label on either side of a node at the edge.
const MARGIN_X = 110;
const KINDS: { kind: string; label: Key; color: string }[] = [
  { kind: "process", label: "legendNode", color: "#2563eb" },
  { kind: "topic", label: "legendTopic", color: "#059669" },
  { kind: "service", label: "legendService", color: "#d97706" },
  { kind: "action", label: "legendAction", color: "#9333ea" },
];
const colorOf = (kind: string) => KINDS.find((k) => k.kind === kind)?.color ?? "#6b7280";

/** Per node: how many endpoints of each kind it has. */
function endpointCounts(snapshot: TopologySnapshot): Map<string, Map<string, number>> {
  const counts = new Map<string, Map<string, number>>();
  for (const edge of snapshot.edges) {
    const process = edge.source.startsWith("node:") ? edge.source : edge.target;
    const perKind = counts.get(process) ?? new Map<string, number>();
    perKind.set(edge.kind, (perKind.get(edge.kind) ?? 0) + 1);
    counts.set(process, perKind);
  }
  return counts;
}

export function TopologyView({ snapshot }: { snapshot?: TopologySnapshot }) {
  const positions = useRef(new Map<string, { x: number; y: number }>());
  const [, setFrame] = useState(0);
  const nodesKey = snapshot ? snapshot.nodes.map((n) => n.id).join("\n") + "\n\n" + snapshot.edges.map((e) => e.id).join("\n") : "";

  const graph = useMemo(() => {
    const nodes: GraphNode[] = (snapshot?.nodes ?? []).map((n) => ({ id: n.id, kind: n.kind, label: n.label, ...positions.current.get(n.id) }));
    const ids = new Set(nodes.map((n) => n.id));
    const links: GraphLink[] = (snapshot?.edges ?? [])
      .filter((e) => ids.has(e.source) && ids.has(e.target))
      .map((e) => ({ id: e.id, kind: e.kind, source: e.source, target: e.target }));
    return { nodes, links };
  }, [nodesKey]);

  useEffect(() => {
    const simulation = forceSimulation(graph.nodes)
      .force("link", forceLink<GraphNode, GraphLink>(graph.links).id((d) => d.id).distance(90))
      .force("charge", forceManyBody().strength(-260))
      .force("center", forceCenter(WIDTH / 2, HEIGHT / 2))
      .force("collide", forceCollide(28))
      .force("x", forceX(WIDTH / 2).strength(0.04))
      .force("y", forceY(HEIGHT / 2).strength(0.06))
      .alpha(positions.current.size ? 0.3 : 1)
      .on("tick", () => {
        for (const n of graph.nodes) {
          n.x = Math.max(MARGIN_X, Math.min(WIDTH - MARGIN_X, n.x ?? 0));
          n.y = Math.max(30, Math.min(HEIGHT - 30, n.y ?? 0));
          positions.current.set(n.id, { x: n.x, y: n.y });
        }
        setFrame((f) => f + 1);
      });
    return () => simulation.stop();
  }, [graph]);

  const rates = new Map((snapshot?.nodes ?? []).map((n) => [n.id, n.msgPerSec]));
  const counts = snapshot ? endpointCounts(snapshot) : new Map();
  const processes = (snapshot?.nodes ?? []).filter((n) => n.kind === "process");
  const position = (end: string | number | GraphNode) => (typeof end === "object" ? end : graph.nodes.find((n) => n.id === end));

  return (
    <div class="topology">
      <div class="card graph-card">
        <div class="legend">
          {KINDS.map((k) => (
            <span key={k.kind}>
              <i style={{ background: k.color }} />
              {t(k.label)}
            </span>
          ))}
          <span class="muted">
            {graph.nodes.length} {t("nodes")} · {graph.links.length} {t("edges")}
          </span>
        </div>
        <svg class="graph" viewBox={`0 0 ${WIDTH} ${HEIGHT}`} role="img">
          <defs>
            <marker id="arrow" viewBox="0 0 10 10" refX="19" refY="5" markerWidth="7" markerHeight="7" orient="auto-start-reverse">
              <path d="M 0 0 L 10 5 L 0 10 z" fill="#9ca3af" />
            </marker>
          </defs>
          {graph.links.map((l) => {
            const s = position(l.source as string | GraphNode);
            const d = position(l.target as string | GraphNode);
            if (!s || !d) return null;
            return <line key={l.id} class="edge" x1={s.x} y1={s.y} x2={d.x} y2={d.y} marker-end="url(#arrow)" />;
          })}
          {graph.nodes.map((n) => {
            const r = rates.get(n.id);
            return (
              <g key={n.id} class={`gnode gnode-${n.kind}`} data-id={n.id} transform={`translate(${n.x ?? 0},${n.y ?? 0})`}>
                {n.kind === "process" ? (
                  <rect x={-9} y={-9} width={18} height={18} rx={4} fill={colorOf(n.kind)} />
                ) : (
                  <circle r={8} fill={colorOf(n.kind)} />
                )}
                <text y={-14} text-anchor="middle">{n.label}</text>
                {r !== undefined && r > 0 && (
                  <text y={22} text-anchor="middle" class="rate">{rate(r)}/s</text>
                )}
              </g>
            );
          })}
        </svg>
      </div>
      <div class="card">
        <h3>{t("legendNode")}</h3>
        <ul class="node-list">
          {processes.length === 0 && <li class="muted">{t("none")}</li>}
          {processes.map((p) => (
            <li key={p.id} data-node={p.label}>
              <span class="name">{p.label}</span>
              {[...(counts.get(p.id) ?? new Map<string, number>())].map(([kind, n]) => (
                <span key={kind} class="chip" data-kind={kind} data-count={n}>
                  {n} {kind}
                </span>
              ))}
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}
