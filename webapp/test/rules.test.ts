import { describe, expect, it } from "vitest";
import { Backoff } from "../src/node/backoff";
import { resolveBaseUrl } from "../src/node/baseUrl";
import { addEvent, appendRates, emptyEvents, emptyHistory, HISTORY_POINTS, sparklineOf, statusWord, windowOf } from "../src/console/model";
import { create } from "@bufbuild/protobuf";
import { ConsoleEventSchema } from "../src/gen/korvane_interfaces/msg/v1/event_pb";
import { TopicStatsSchema } from "../src/gen/korvane_interfaces/msg/v1/stats_pb";

const page = (url: string) => {
  const u = new URL(url);
  return { protocol: u.protocol, hostname: u.hostname, port: u.port, origin: u.origin };
};

describe("broker base URL", () => {
  const rows: { name: string; configured?: string; page?: string; base: string }[] = [
    { name: "a configured URL wins, its trailing / removed", configured: "http://robot:9000/", page: "http://h:3000/", base: "http://robot:9000" },
    { name: "a page from the broker uses its origin", page: "http://10.0.0.5:15570/tank.html", base: "http://10.0.0.5:15570" },
    { name: "a page from port 3000 talks to 15570 on its host", page: "http://devbox:3000/x", base: "http://devbox:15570" },
    { name: "a page from port 3020 keeps its scheme", page: "https://devbox:3020/", base: "https://devbox:15570" },
    { name: "an IPv6 host stays bracketed", page: "http://[::1]:3000/", base: "http://[::1]:15570" },
    { name: "another port is the page's own origin", page: "http://devbox:8080/", base: "http://devbox:8080" },
    { name: "outside a browser", base: "http://127.0.0.1:15570" },
  ];
  it.each(rows)("$name", ({ configured, page: p, base }) => {
    expect(resolveBaseUrl(configured, p ? page(p) : undefined)).toBe(base);
  });
});

describe("back-off", () => {
  it("starts at 200 ms, doubles up to 5 s and resets", () => {
    const b = new Backoff();
    expect(Array.from({ length: 8 }, () => b.next())).toEqual([200, 400, 800, 1600, 3200, 5000, 5000, 5000]);
    b.reset();
    expect(b.next()).toBe(200);
  });
});

describe("events", () => {
  const event = (n: number, level = "WARN") =>
    create(ConsoleEventSchema, { id: `evt-${n}`, ts: BigInt(n), level, source: "s", message: `m${n}` });

  it("keeps each id once, newest first, with INFO for an empty level", () => {
    let list = emptyEvents();
    list = addEvent(list, event(1));
    list = addEvent(list, event(2, ""));
    const again = addEvent(list, event(1));
    expect(again).toBe(list);
    expect(list.events.map((e) => [e.id, e.level])).toEqual([["evt-2", "INFO"], ["evt-1", "WARN"]]);
  });

  it("keeps the newest 201 and never takes back an id that fell off", () => {
    let list = emptyEvents();
    for (let n = 1; n <= 250; n++) list = addEvent(list, event(n));
    expect(list.events.length).toBe(201);
    expect(list.events[0].id).toBe("evt-250");
    expect(list.events[200].id).toBe("evt-50");
    expect(addEvent(list, event(3))).toBe(list);
  });
});

describe("rate histories", () => {
  it("start with 60 zero points and keep at most 600", () => {
    let h = emptyHistory(1_000_000);
    expect(h.messages).toEqual(new Array(60).fill(0));
    for (let i = 0; i < 700; i++) h = appendRates(h, 1_000_000 + i * 1000, i, 2 * i, 3 * i);
    expect(h.messages.length).toBe(HISTORY_POINTS);
    expect(h.times.length).toBe(HISTORY_POINTS);
    expect(h.messages.at(-1)).toBe(699);
    expect(h.runs.at(-1)).toBe(3 * 699);
    expect(windowOf(h.messages, 3).length).toBe(180);
    expect(windowOf(h.messages, 10).length).toBe(600);
  });
});

describe("shown values", () => {
  it("status words", () => {
    expect(statusWord(undefined, false)).toBe("CONNECTING");
    expect(statusWord("DEGRADED", false)).toBe("DEGRADED");
    expect(statusWord("OFFLINE", false)).toBe("OFFLINE");
    expect(statusWord("STARTING", false)).toBe("ONLINE");
    expect(statusWord("ONLINE", true)).toBe("OFFLINE");
  });

  it("a topic without sparkline values gets 20 copies of its rate", () => {
    expect(sparklineOf(create(TopicStatsSchema, { name: "/t", msgPerSec: 2.5 }))).toEqual(new Array(20).fill(2.5));
    expect(sparklineOf(create(TopicStatsSchema, { name: "/t", msgPerSec: 2.5, sparkline: [1, 2] }))).toEqual([1, 2]);
  });
});
