import { render } from "preact";
import { App } from "./app";
import { ConsoleFeed } from "./console/feed";
import { lang } from "./i18n";
import { baseUrl } from "./node/baseUrl";
import "./style.css";

const base = baseUrl();
const feed = new ConsoleFeed();
feed.start(base);
window.addEventListener("pagehide", () => void feed.stop());
document.documentElement.lang = lang.get() === "zh" ? "zh-CN" : "en";
render(<App feed={feed} base={base} />, document.getElementById("app")!);
