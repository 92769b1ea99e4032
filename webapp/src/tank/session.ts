// The tank session over HTTP: acquire (retried), heartbeat, release.
export const ACQUIRE_ATTEMPTS = 5;

export interface TankSession {
  sessionId: string;
  leaseMs: number;
  viewers: number;
}

export class TankHttpError extends Error {}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function acquireOnce(base: string): Promise<TankSession> {
  const response = await fetch(`${base}/api/v1/tank/session`, { method: "POST" });
  if (!response.ok) {
    const body = await response.text().catch(() => "");
    throw new TankHttpError(body || `acquire tank session failed (${response.status})`);
  }
  return (await response.json()) as TankSession;
}

/** Up to 5 attempts; after failed attempt n it waits 300 × n ms. */
export async function acquireSession(base: string, stillWanted: () => boolean): Promise<TankSession> {
  let lastError: unknown;
  for (let attempt = 1; attempt <= ACQUIRE_ATTEMPTS && stillWanted(); attempt++) {
    try {
      return await acquireOnce(base);
    } catch (error) {
      lastError = error;
      if (attempt < ACQUIRE_ATTEMPTS) await sleep(300 * attempt);
    }
  }
  throw lastError instanceof Error ? lastError : new Error(String(lastError));
}

export function heartbeatPeriod(leaseMs: number): number {
  return Math.max(2000, Math.floor(leaseMs / 3));
}

/** The viewer count of the answer, or undefined when the heartbeat failed (logged only). */
export async function heartbeat(base: string, sessionId: string): Promise<number | undefined> {
  try {
    const response = await fetch(`${base}/api/v1/tank/session/${encodeURIComponent(sessionId)}/heartbeat`, { method: "POST" });
    if (!response.ok) {
      console.warn(`tank heartbeat failed (${response.status})`);
      return undefined;
    }
    return ((await response.json()) as TankSession).viewers;
  } catch (error) {
    console.warn("tank heartbeat failed (0)", error);
    return undefined;
  }
}

/** Releases the session; `keepalive` lets the request outlive an unloading page. */
export function releaseSession(base: string, sessionId: string): void {
  fetch(`${base}/api/v1/tank/session/${encodeURIComponent(sessionId)}`, { method: "DELETE", keepalive: true }).catch(() => undefined);
}
