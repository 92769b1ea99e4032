// Number and time forms shown by the views.
export function num(value: number | bigint): string {
  return Number(value).toLocaleString("en-US");
}

export function rate(value: number): string {
  if (!Number.isFinite(value)) return "0";
  if (value === 0) return "0";
  if (value >= 100) return value.toFixed(0);
  if (value >= 10) return value.toFixed(1);
  return value.toFixed(2).replace(/\.?0+$/, "");
}

export function clock(unixMs: number | bigint): string {
  const ms = Number(unixMs);
  if (!ms) return "—";
  return new Date(ms).toLocaleTimeString("en-GB", { hour12: false });
}

export function bytes(perSec: number | bigint): string {
  const v = Number(perSec);
  if (v < 1024) return `${v} B/s`;
  if (v < 1024 * 1024) return `${(v / 1024).toFixed(1)} KiB/s`;
  return `${(v / 1024 / 1024).toFixed(1)} MiB/s`;
}
