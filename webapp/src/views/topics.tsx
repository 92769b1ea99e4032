// The topic table. At thousands of topics the page holds only the rows in
// view, and a row is drawn again only when one of its shown texts changed,
// so a new topic list costs the rows on screen rather than the whole list;
// the cells that did change are updated in place. Names go in as text.
import { Component } from "preact";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import type { TopicStats } from "../gen/korvane_interfaces/msg/v1/stats_pb";
import { sparklineOf } from "../console/model";
import { clock, num, rate } from "../format";
import { t } from "../i18n";
import { rowsInView, type RowWindow } from "./rows";
import { Empty } from "./tables";

const COLUMNS = 8;
const SPARK_WIDTH = 80;
const SPARK_HEIGHT = 20;
/** Until a row has been measured in the page. */
export const ROW_HEIGHT_GUESS = 37;

/** The texts a topic row shows, the sparkline as its polyline's points. */
export interface TopicCells {
  name: string;
  type: string;
  rate: string;
  spark: string;
  publishers: string;
  subscribers: string;
  total: string;
  lastSeen: string;
}

export function sparkPoints(values: number[]): string {
  const max = Math.max(...values, 0);
  const step = values.length > 1 ? SPARK_WIDTH / (values.length - 1) : SPARK_WIDTH;
  return values
    .map((v, i) => `${(i * step).toFixed(1)},${(SPARK_HEIGHT - 2 - (max > 0 ? (v / max) * (SPARK_HEIGHT - 4) : 0)).toFixed(1)}`)
    .join(" ");
}

// A topic list is replaced as a whole once a second while the views draw
// several times a second: a topic's texts are worked out once per message.
const cellsOfTopic = new WeakMap<TopicStats, TopicCells>();

export function topicCells(topic: TopicStats): TopicCells {
  let cells = cellsOfTopic.get(topic);
  if (!cells) {
    cells = {
      name: topic.name,
      type: topic.typeName ?? "—",
      rate: rate(topic.msgPerSec),
      spark: sparkPoints(sparklineOf(topic)),
      publishers: num(topic.publishers),
      subscribers: num(topic.subscribers),
      total: num(topic.totalMsgs),
      lastSeen: clock(topic.lastSeen),
    };
    cellsOfTopic.set(topic, cells);
  }
  return cells;
}

export function sameCells(a: TopicCells, b: TopicCells): boolean {
  return (Object.keys(a) as (keyof TopicCells)[]).every((key) => a[key] === b[key]);
}

class TopicRow extends Component<{ cells: TopicCells }> {
  shouldComponentUpdate(next: { cells: TopicCells }): boolean {
    return !sameCells(this.props.cells, next.cells);
  }

  render() {
    const c = this.props.cells;
    return (
      <tr data-name={c.name}>
        <td class="name">{c.name}</td>
        <td class="muted">{c.type}</td>
        <td class="num">{c.rate}</td>
        <td>
          <svg class="spark" width={SPARK_WIDTH} height={SPARK_HEIGHT} viewBox={`0 0 ${SPARK_WIDTH} ${SPARK_HEIGHT}`} aria-hidden="true">
            <polyline points={c.spark} />
          </svg>
        </td>
        <td class="num">{c.publishers}</td>
        <td class="num">{c.subscribers}</td>
        <td class="num">{c.total}</td>
        <td class="num muted">{c.lastSeen}</td>
      </tr>
    );
  }
}

function rows(topics: TopicStats[]) {
  return topics.map((topic) => <TopicRow key={topic.name} cells={topicCells(topic)} />);
}

/** Stands for rows that are not in the page, keeping the table's height. */
function Spacer({ height }: { height: number }) {
  return (
    <tr class="spacer" aria-hidden="true">
      <td colSpan={COLUMNS} style={{ height: `${height}px` }} />
    </tr>
  );
}

function sameWindow(a: RowWindow, b: RowWindow): boolean {
  return a.first === b.first && a.end === b.end;
}

/** The rows of all topics, of which only those in view are in the page. */
function WindowedRows({ topics }: { topics: TopicStats[] }) {
  const body = useRef<HTMLTableSectionElement>(null);
  const [rowHeight, setRowHeight] = useState(ROW_HEIGHT_GUESS);
  const [shown, setShown] = useState<RowWindow>(() => rowsInView(0, window.innerHeight, ROW_HEIGHT_GUESS, topics.length));
  const geometry = useRef({ count: topics.length, rowHeight });
  geometry.current = { count: topics.length, rowHeight };

  const place = () => {
    const el = body.current;
    if (!el) return;
    const { count, rowHeight: height } = geometry.current;
    const next = rowsInView(el.getBoundingClientRect().top, window.innerHeight, height, count);
    setShown((current) => (sameWindow(current, next) ? current : next));
  };

  useLayoutEffect(() => {
    window.addEventListener("scroll", place, { passive: true });
    window.addEventListener("resize", place);
    return () => {
      window.removeEventListener("scroll", place);
      window.removeEventListener("resize", place);
    };
  }, []);

  // After every draw: the list may have grown or shrunk, and the first
  // drawn row tells the real row height (fonts differ between machines).
  useLayoutEffect(() => {
    const measured = body.current?.querySelector("tr[data-name]")?.getBoundingClientRect().height ?? 0;
    if (measured > 0 && Math.abs(measured - rowHeight) > 0.5) setRowHeight(measured);
    place();
  });

  const first = Math.min(shown.first, topics.length);
  const end = Math.min(shown.end, topics.length);
  return (
    <tbody ref={body}>
      {topics.length === 0 && <Empty columns={COLUMNS} />}
      {first > 0 && <Spacer height={first * rowHeight} />}
      {rows(topics.slice(first, end))}
      {end < topics.length && <Spacer height={(topics.length - end) * rowHeight} />}
    </tbody>
  );
}

/** All topics, windowed to the rows in view; or the first `limit` of them. */
export function TopicTable({ topics, limit }: { topics: TopicStats[]; limit?: number }) {
  return (
    <table class="grid" data-table="topics">
      <thead>
        <tr>
          <th>{t("name")}</th>
          <th>{t("type")}</th>
          <th class="num">{t("rate")}</th>
          <th>{t("activity")}</th>
          <th class="num">{t("publishers")}</th>
          <th class="num">{t("subscribers")}</th>
          <th class="num">{t("total")}</th>
          <th class="num">{t("lastSeen")}</th>
        </tr>
      </thead>
      {limit === undefined ? (
        <WindowedRows topics={topics} />
      ) : (
        <tbody>
          {topics.length === 0 && <Empty columns={COLUMNS} />}
          {rows(topics.slice(0, limit))}
        </tbody>
      )}
    </table>
  );
}
