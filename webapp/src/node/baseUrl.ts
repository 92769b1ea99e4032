// Where the broker is: a URL fixed when the application is built, else the
// broker's default port on the page's host when the page comes from a
// development server (ports 3000 and 3020), else the page's own origin.
export const DEFAULT_BROKER_URL = "http://127.0.0.1:15570";
const DEV_SERVER_PORTS = new Set(["3000", "3020"]);
const BROKER_PORT = 15570;

export interface PageLocation {
  protocol: string;
  hostname: string;
  port: string;
  origin: string;
}

export function resolveBaseUrl(configured: string | undefined, page: PageLocation | undefined): string {
  if (configured) return configured.endsWith("/") ? configured.slice(0, -1) : configured;
  if (!page) return DEFAULT_BROKER_URL;
  if (DEV_SERVER_PORTS.has(page.port)) {
    return `${page.protocol}//${page.hostname}:${BROKER_PORT}`;
  }
  return page.origin;
}

/** The base URL of this build in this page. */
export function baseUrl(): string {
  const configured = import.meta.env.VITE_KORVANE_BROKER_URL as string | undefined;
  return resolveBaseUrl(configured, typeof window === "undefined" ? undefined : window.location);
}

/** The WebSocket URL of the gateway at a base URL. */
export function wsUrl(base: string): string {
  return base.replace(/^http/, "ws") + "/ws";
}
