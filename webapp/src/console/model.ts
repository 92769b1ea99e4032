// What the console page keeps of the feed: pure functions over plain data,
// so that the rules (the rate histories, the event list) are tested alone.
import type { ConsoleEvent } from "../gen/korvane_interfaces/msg/v1/event_pb";
import type { TopicStats } from "../gen/korvane_interfaces/msg/v1/stats_pb";

export const HISTORY_POINTS = 600;
export const HISTORY_START_POINTS = 60;
export const WINDOWS = [1, 3, 5, 10] as const;
export type ChartWindow = (typeof WINDOWS)[number];
export const MAX_EVENTS = 201;
export const SPARKLINE_POINTS = 20;

/** The three rate series, one point per status message, with its time (Unix seconds). */
export interface RateHistory {
  times: number[];
  messages: number[];
  calls: number[];
  runs: number[];
}

export function emptyHistory(nowMs: number): RateHistory {
  const start = Math.floor(nowMs / 1000) - HISTORY_START_POINTS;
  const times = Array.from({ length: HISTORY_START_POINTS }, (_, i) => start + i);
  const zeros = () => new Array<number>(HISTORY_START_POINTS).fill(0);
  return { times, messages: zeros(), calls: zeros(), runs: zeros() };
}

export function appendRates(h: RateHistory, nowMs: number, messages: number, calls: number, runs: number): RateHistory {
  const keep = <T,>(series: T[], value: T) => [...series, value].slice(-HISTORY_POINTS);
  return {
    times: keep(h.times, nowMs / 1000),
    messages: keep(h.messages, messages),
    calls: keep(h.calls, calls),
    runs: keep(h.runs, runs),
  };
}

/** The last 60 × w points of a series. */
export function windowOf<T>(series: T[], w: ChartWindow): T[] {
  return series.slice(-60 * w);
}

export interface EventList {
  seen: Set<string>;
  /** Newest first, at most MAX_EVENTS. */
  events: ConsoleEvent[];
}

export function emptyEvents(): EventList {
  return { seen: new Set(), events: [] };
}

/** Adds an event once by its id; the ids stay remembered after the event falls off the list. */
export function addEvent(list: EventList, event: ConsoleEvent): EventList {
  if (list.seen.has(event.id)) return list;
  list.seen.add(event.id);
  const shown = event.level ? event : { ...event, level: "INFO" };
  return { seen: list.seen, events: [shown, ...list.events].slice(0, MAX_EVENTS) };
}

export function sparklineOf(topic: TopicStats): number[] {
  return topic.sparkline.length > 0 ? topic.sparkline : new Array<number>(SPARKLINE_POINTS).fill(topic.msgPerSec);
}

export type StatusWord = "CONNECTING" | "ONLINE" | "DEGRADED" | "OFFLINE";

/** The status word shown: the broker's, read as ONLINE unless it says DEGRADED or OFFLINE. */
export function statusWord(received: string | undefined, feedDown: boolean): StatusWord {
  if (feedDown) return "OFFLINE";
  if (received === undefined) return "CONNECTING";
  return received === "DEGRADED" || received === "OFFLINE" ? received : "ONLINE";
}

/** An empty text as shown. */
export function orDash(text: string | undefined): string {
  return text ? text : "—";
}

export function formatUptime(seconds: number): string {
  const d = Math.floor(seconds / 86400);
  const h = Math.floor((seconds % 86400) / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  const s = Math.floor(seconds % 60);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d > 0 ? `${d}d ` : ""}${two(h)}:${two(m)}:${two(s)}`;
}
