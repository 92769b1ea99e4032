// Draws the console's main page for a started feed.
import { render } from "preact";
import { App } from "./app";
import type { ConsoleFeed } from "./console/feed";
import { lang } from "./i18n";

export function show(feed: ConsoleFeed, base: string): void {
  document.documentElement.lang = lang.get() === "zh" ? "zh-CN" : "en";
  render(<App feed={feed} base={base} />, document.getElementById("app")!);
}
