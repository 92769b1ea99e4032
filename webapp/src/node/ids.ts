// Endpoint and goal ids: version-4 UUIDs where the browser offers them (only
// in secure contexts), else time-based fallbacks.
function randomUuid(): string | undefined {
  const c = globalThis.crypto as Crypto | undefined;
  return typeof c?.randomUUID === "function" ? c.randomUUID() : undefined;
}

function randomHex(digits: number): string {
  let out = "";
  while (out.length < digits) out += Math.floor(Math.random() * 0x100000000).toString(16).padStart(8, "0");
  return out.slice(0, digits);
}

export function endpointId(): string {
  return randomUuid() ?? `web-${Date.now()}-${randomHex(8)}`;
}

export function goalId(): string {
  const uuid = randomUuid();
  return uuid ? uuid.replaceAll("-", "") : `goal-${Date.now()}`;
}
