// @vitest-environment happy-dom
import { create, type MessageInitShape } from "@bufbuild/protobuf";
import { options, render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { type TopicStats, TopicStatsSchema } from "../src/gen/korvane_interfaces/msg/v1/stats_pb";
import { clock, num } from "../src/format";
import { OVERSCAN_ROWS, rowsInView } from "../src/views/rows";
import { ROW_HEIGHT_GUESS, TopicTable } from "../src/views/topics";

const ROW = ROW_HEIGHT_GUESS;
const VIEWPORT = 20 * ROW;

describe("rows in view", () => {
  const rows = [
    { name: "at the top, a screenful and the rows below it", top: 0, count: 1000, window: { first: 0, end: 20 + OVERSCAN_ROWS } },
    { name: "scrolled by 100 rows, with rows on either side", top: -100 * ROW, count: 1000, window: { first: 90, end: 130 } },
    { name: "half a row scrolled still shows that row", top: -ROW / 2, count: 1000, window: { first: 0, end: 31 } },
    { name: "a table starting lower down shows fewer rows", top: 10 * ROW, count: 1000, window: { first: 0, end: 20 } },
    { name: "a table below the viewport shows none", top: 40 * ROW, count: 1000, window: { first: 0, end: 0 } },
    { name: "at the end of the table", top: -990 * ROW, count: 1000, window: { first: 980, end: 1000 } },
    { name: "scrolled past a table that shrank", top: -2000 * ROW, count: 1000, window: { first: 1000, end: 1000 } },
    { name: "a short table", top: 0, count: 3, window: { first: 0, end: 3 } },
    { name: "no rows", top: 0, count: 0, window: { first: 0, end: 0 } },
  ];
  it.each(rows)("$name", ({ top, count, window }) => {
    expect(rowsInView(top, VIEWPORT, ROW, count)).toEqual(window);
  });
});

type TopicInit = MessageInitShape<typeof TopicStatsSchema>;
const topic = (i: number, change: TopicInit = {}) =>
  create(TopicStatsSchema, {
    name: `/t/${String(i).padStart(5, "0")}`,
    msgPerSec: 1,
    sparkline: new Array(20).fill(1),
    totalMsgs: 10n,
    subscribers: 1n,
    lastSeen: 1_700_000_000_000n,
    ...change,
  });
const topics = (count: number, changes: Record<number, TopicInit> = {}) =>
  Array.from({ length: count }, (_, i) => topic(i, changes[i]));

describe("the topic table", () => {
  let box: HTMLDivElement;
  let tableTop = 0;
  const names = () => [...box.querySelectorAll("tr[data-name]")].map((r) => r.getAttribute("data-name"));
  const spacers = () => [...box.querySelectorAll<HTMLElement>("tr.spacer td")].map((td) => td.style.height);
  const scrolled = () => act(() => void window.dispatchEvent(new Event("scroll")));
  const draw = (list: TopicStats[], limit?: number) => act(() => render(<TopicTable topics={list} limit={limit} />, box));

  beforeEach(() => {
    (window as any).happyDOM.setViewport({ width: 1400, height: VIEWPORT });
    box = document.createElement("div");
    document.body.append(box);
    tableTop = 0;
    // The page has no layout here: the table body reports where it would be.
    HTMLTableSectionElement.prototype.getBoundingClientRect = () => ({ top: tableTop }) as DOMRect;
  });
  afterEach(() => {
    render(null, box);
    box.remove();
  });

  it("puts only the rows in view into the page, and spacers for the others", async () => {
    await draw(topics(10_000));
    expect(names()).toEqual(topics(30).map((t) => t.name));
    expect(spacers()).toEqual([`${(10_000 - 30) * ROW}px`]);

    tableTop = -5000 * ROW;
    await scrolled();
    expect(names()).toEqual(topics(5030).slice(4990).map((t) => t.name));
    expect(spacers()).toEqual([`${4990 * ROW}px`, `${(10_000 - 5030) * ROW}px`]);

    tableTop = -9995 * ROW;
    await scrolled();
    expect(names()).toEqual(topics(10_000).slice(9985).map((t) => t.name));
    expect(spacers()).toEqual([`${9985 * ROW}px`]);
  });

  it("follows a list that shrinks under the rows in view", async () => {
    tableTop = -500 * ROW;
    await draw(topics(1000));
    expect(names()[0]).toBe(topic(490).name);
    await draw(topics(5));
    tableTop = 0;
    await scrolled();
    expect(names()).toEqual(topics(5).map((t) => t.name));
    expect(spacers()).toEqual([]);
  });

  it("shows the first rows of a limited table, without spacers", async () => {
    await draw(topics(1000), 12);
    expect(names()).toEqual(topics(12).map((t) => t.name));
    expect(spacers()).toEqual([]);
  });

  it("writes only the cells whose text changed, in place", async () => {
    await draw(topics(1000));
    const rowsBefore = [...box.querySelectorAll("tr[data-name]")];
    const changed: Node[] = [];
    const observer = new MutationObserver((records) => changed.push(...records.map((r) => r.target)));
    observer.observe(box, { subtree: true, childList: true, characterData: true, attributes: true });

    // A fresh list with the same figures: nothing on the page changes.
    await draw(topics(1000));
    await Promise.resolve();
    expect(changed).toEqual([]);

    // Topic 3's rate and sparkline and topic 7's total move; topic 500 is not in view.
    const last = 1_700_000_005_000n;
    await draw(topics(1000, {
      3: { msgPerSec: 2.5, sparkline: [...new Array(19).fill(1), 2.5] },
      7: { totalMsgs: 12_345n, lastSeen: last },
      500: { msgPerSec: 9 },
    }));
    await Promise.resolve();
    observer.disconnect();
    const cellOf = (node: Node) => {
      const el = node instanceof Element ? node : node.parentElement!;
      const row = el.closest("tr")!;
      const cell = el.closest("td")!;
      return `${row.getAttribute("data-name")} ${[...row.children].indexOf(cell)}`;
    };
    expect([...new Set(changed.map(cellOf))].sort()).toEqual([
      `${topic(3).name} 2`, `${topic(3).name} 3`, `${topic(7).name} 6`, `${topic(7).name} 7`,
    ]);
    expect([...box.querySelectorAll("tr[data-name]")]).toEqual(rowsBefore);
    const row = (i: number) => box.querySelector(`tr[data-name='${topic(i).name}']`)!;
    expect(row(3).children[2].textContent).toBe("2.5");
    expect(row(3).querySelector("polyline")!.getAttribute("points")).toMatch(/ 80\.0,2\.0$/);
    expect([row(7).children[6].textContent, row(7).children[7].textContent]).toEqual([num(12_345n), clock(last)]);
  });

  it("draws again only the rows whose texts changed", async () => {
    await draw(topics(1000));
    // Cells of topic rows, not of the spacers.
    const drawnCells: string[] = [];
    const before = options.diffed;
    options.diffed = (vnode) => {
      if (vnode.type === "td" && (vnode.props as { colSpan?: number }).colSpan === undefined) drawnCells.push("td");
      before?.(vnode);
    };
    try {
      await draw(topics(1000));
      await draw(topics(1000, { 3: { subscribers: 2n }, 500: { subscribers: 2n } }));
    } finally {
      options.diffed = before;
    }
    expect(drawnCells.length).toBe(8);
  });
});

describe("shown forms", () => {
  it("times of day and whole numbers read as the browser's own locale forms", () => {
    for (const ms of [1, 1_700_000_000_000, 1_700_000_000_000 + 13 * 3_600_000]) {
      expect(clock(ms)).toBe(new Date(ms).toLocaleTimeString("en-GB", { hour12: false }));
    }
    expect(clock(0)).toBe("—");
    expect([num(0), num(12_345_678n), num(1.5)]).toEqual(["0", "12,345,678", "1.5"]);
  });
});
