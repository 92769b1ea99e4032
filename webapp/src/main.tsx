import { render } from "preact";
import { App } from "./app";
import { ConsoleFeed } from "./console/feed";
import { lang } from "./i18n";
import { baseUrl } from "./node/baseUrl";
import "./style.css";

// Drawing the page holds the main thread for a while, and the socket's
// opening, and with it the Subscribe, waits for the main thread: the page is
// drawn once the socket is open (or has not opened within a moment), while
// the first status is still on its way.
const FIRST_DRAW_WAIT_MS = 150;

const base = baseUrl();
const feed = new ConsoleFeed();
feed.start(base);
window.addEventListener("pagehide", () => void feed.stop());
document.documentElement.lang = lang.get() === "zh" ? "zh-CN" : "en";
feed.whenOpen(FIRST_DRAW_WAIT_MS).then(() => render(<App feed={feed} base={base} />, document.getElementById("app")!));
