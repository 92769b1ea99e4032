// The console's main page. The feed's socket opens first; the views (the
// larger part of the script) are loaded and drawn once it is open (or has not
// opened within a moment), while the first status is still on its way. The
// socket's opening, and with it the Subscribe, needs the main thread, which
// loading and drawing the views would hold for a while.
import { ConsoleFeed } from "./console/feed";
import { baseUrl } from "./node/baseUrl";
import "./style.css";

const FIRST_DRAW_WAIT_MS = 150;

const base = baseUrl();
const feed = new ConsoleFeed();
feed.start(base);
window.addEventListener("pagehide", () => void feed.stop());
feed.whenOpen(FIRST_DRAW_WAIT_MS).then(() => import("./page")).then((page) => page.show(feed, base));
