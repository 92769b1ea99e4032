import { create, toBinary } from "@bufbuild/protobuf";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConsoleFeed, decodeConsoleMessage } from "../src/console/feed";
import { ConsoleEventSchema } from "../src/gen/korvane_interfaces/msg/v1/event_pb";
import { ActionStatsListSchema, ServiceStatsListSchema, TopicStatsListSchema } from "../src/gen/korvane_interfaces/msg/v1/stats_pb";
import { BrokerStatusSchema } from "../src/gen/korvane_interfaces/msg/v1/status_pb";
import { TopologySnapshotSchema } from "../src/gen/korvane_interfaces/msg/v1/topology_pb";

const hex = (s: string) => Uint8Array.from(s.split(" ").filter(Boolean).map((b) => parseInt(b, 16)));

describe("decoding the console topics", () => {
  it("reads BrokerStatus from wire bytes", () => {
    // status "ONLINE" (1), pid 42 (4), msg_per_sec 2.5 (13), total_messages 300 (17)
    const bytes = hex("0A 06 4F 4E 4C 49 4E 45 20 2A 69 00 00 00 00 00 00 04 40 88 01 AC 02");
    const m = decodeConsoleMessage("/korvane/status", bytes);
    expect(m?.topic).toBe("status");
    if (m?.topic !== "status") return;
    expect(m.value.status).toBe("ONLINE");
    expect(m.value.pid).toBe(42);
    expect(m.value.msgPerSec).toBe(2.5);
    expect(m.value.totalMessages).toBe(300n);
    expect(m.value.version).toBe("");
  });

  const rows = [
    {
      topic: "/korvane/topics",
      bytes: toBinary(TopicStatsListSchema, create(TopicStatsListSchema, {
        topics: [{ name: "/a", typeName: "x.T", msgPerSec: 1.5, sparkline: [1, 2], subscribers: 2n }],
      })),
      check: (v: any) => expect([v[0].name, v[0].typeName, v[0].msgPerSec, v[0].sparkline, v[0].subscribers]).toEqual(["/a", "x.T", 1.5, [1, 2], 2n]),
    },
    {
      topic: "/korvane/services",
      bytes: toBinary(ServiceStatsListSchema, create(ServiceStatsListSchema, { services: [{ name: "/s", calls: 7n, workers: 1n }] })),
      check: (v: any) => expect([v[0].name, v[0].calls, v[0].workers]).toEqual(["/s", 7n, 1n]),
    },
    {
      topic: "/korvane/actions",
      bytes: toBinary(ActionStatsListSchema, create(ActionStatsListSchema, { actions: [{ name: "/g", runs: 3n, active: 1n }] })),
      check: (v: any) => expect([v[0].name, v[0].runs, v[0].active]).toEqual(["/g", 3n, 1n]),
    },
    {
      topic: "/korvane/topology",
      bytes: toBinary(TopologySnapshotSchema, create(TopologySnapshotSchema, {
        nodes: [{ id: "node:a", kind: "node", label: "a" }, { id: "topic:/t", kind: "topic", label: "/t", msgPerSec: 0 }],
        edges: [{ id: "e1", source: "node:a", target: "topic:/t", kind: "publishes", topic: "/t" }],
      })),
      check: (v: any) => {
        expect(v.nodes.map((n: any) => n.label)).toEqual(["a", "/t"]);
        expect(v.nodes[1].msgPerSec).toBe(0);
        expect(v.nodes[0].msgPerSec).toBeUndefined();
        expect(v.edges[0].target).toBe("topic:/t");
      },
    },
    {
      topic: "/korvane/events",
      bytes: toBinary(ConsoleEventSchema, create(ConsoleEventSchema, { id: "evt-1", ts: 5n, level: "WARN", source: "s", message: "m" })),
      check: (v: any) => expect([v.id, v.ts, v.level, v.message]).toEqual(["evt-1", 5n, "WARN", "m"]),
    },
  ];
  it.each(rows)("decodes $topic", ({ topic, bytes, check }) => {
    const m = decodeConsoleMessage(topic, bytes);
    expect(m).toBeDefined();
    check(m!.value);
  });

  it("drops payloads that do not decode and topics it does not know", () => {
    expect(decodeConsoleMessage("/korvane/status", hex("0A 09 4F"))).toBeUndefined();
    expect(decodeConsoleMessage("/korvane/topic_demand", new Uint8Array())).toBeUndefined();
    expect(decodeConsoleMessage("/korvane/tank/pose", hex("09 00 00 00 00 00 00 04 40"))).toBeUndefined();
  });
});

describe("the console state", () => {
  it("appends one rate point per status and keeps each event once", () => {
    const feed = new ConsoleFeed(() => 1_000_000);
    const status = create(BrokerStatusSchema, { status: "ONLINE", msgPerSec: 4, svcCallsPerSec: 2, actRunsPerSec: 1 });
    let changes = 0;
    feed.listen(() => changes++);
    feed.receive("/korvane/status", toBinary(BrokerStatusSchema, status));
    const event = toBinary(ConsoleEventSchema, create(ConsoleEventSchema, { id: "evt-9", message: "hello" }));
    feed.receive("/korvane/events", event);
    feed.receive("/korvane/events", event);
    const s = feed.snapshot;
    expect(s.history.messages.length).toBe(61);
    expect([s.history.messages.at(-1), s.history.calls.at(-1), s.history.runs.at(-1)]).toEqual([4, 2, 1]);
    expect(s.events.events.map((e) => [e.id, e.level])).toEqual([["evt-9", "INFO"]]);
    expect(changes).toBe(2);
  });
});

describe("the first drawing of the page", () => {
  afterEach(() => vi.useRealTimers());

  const startedFeed = () => {
    const sockets: { onopen: (() => void) | null; send(): void }[] = [];
    const feed = new ConsoleFeed();
    feed.start("http://broker:15570", {
      socket: () => {
        const socket = { onopen: null, onclose: null, onmessage: null, binaryType: "", send: () => undefined };
        sockets.push(socket);
        return socket as unknown as WebSocket;
      },
      log: () => undefined,
    });
    return { feed, open: () => sockets[0].onopen?.() };
  };
  const settledAfter = async (promise: Promise<void>, step: () => unknown) => {
    let settled = false;
    void promise.then(() => (settled = true));
    await step();
    await Promise.resolve();
    return settled;
  };

  it("waits for the feed's socket to open", async () => {
    vi.useFakeTimers();
    const { feed, open } = startedFeed();
    const opened = feed.whenOpen(150);
    expect(await settledAfter(opened, () => vi.advanceTimersByTimeAsync(100))).toBe(false);
    expect(await settledAfter(opened, open)).toBe(true);
    expect(await settledAfter(feed.whenOpen(150), () => undefined)).toBe(true);
  });

  it("goes ahead without an open socket once the limit has passed", async () => {
    vi.useFakeTimers();
    const { feed } = startedFeed();
    const opened = feed.whenOpen(150);
    expect(await settledAfter(opened, () => vi.advanceTimersByTimeAsync(149))).toBe(false);
    expect(await settledAfter(opened, () => vi.advanceTimersByTimeAsync(1))).toBe(true);
  });
});
