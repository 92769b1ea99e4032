// Number and time forms shown by the views. The Intl formatters are made
// once: asking toLocaleString for a locale builds a new one on every call,
// which a table of thousands of cells cannot afford.
const wholeNumber = new Intl.NumberFormat("en-US");
const timeOfDay = new Intl.DateTimeFormat("en-GB", { hour: "numeric", minute: "numeric", second: "numeric", hour12: false });

export function num(value: number | bigint): string {
  return wholeNumber.format(Number(value));
}

export function rate(value: number): string {
  if (!Number.isFinite(value)) return "0";
  if (value === 0) return "0";
  if (value >= 100) return value.toFixed(0);
  if (value >= 10) return value.toFixed(1);
  return value.toFixed(2).replace(/\.?0+$/, "");
}

/** The local time of day (hours, minutes, seconds) of a Unix time in milliseconds. */
export function timeOfDayOf(unixMs: number): string {
  return timeOfDay.format(unixMs);
}

export function clock(unixMs: number | bigint): string {
  const ms = Number(unixMs);
  if (!ms) return "—";
  return timeOfDayOf(ms);
}

export function bytes(perSec: number | bigint): string {
  const v = Number(perSec);
  if (v < 1024) return `${v} B/s`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KiB/s`;
  return `${(v / 1024 / 1024).toFixed(1)} MiB/s`;
}
