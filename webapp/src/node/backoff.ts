// Reconnect delays: 200 ms, doubling up to 5 s; back to 200 ms after a
// successful open.
export const BACKOFF_START_MS = 200;
export const BACKOFF_MAX_MS = 5000;

export class Backoff {
  private delay = BACKOFF_START_MS;

  /** The delay to wait now; the one after it doubles. */
  next(): number {
    const now = this.delay;
    this.delay = Math.min(this.delay * 2, BACKOFF_MAX_MS);
    return now;
  }

  reset(): void {
    this.delay = BACKOFF_START_MS;
  }
}
