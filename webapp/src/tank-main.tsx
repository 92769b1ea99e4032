// The tank demo on a page of its own.
import { render } from "preact";
import { lang, setLang, t } from "./i18n";
import { baseUrl } from "./node/baseUrl";
import { useWatch } from "./store";
import { TankPanel } from "./tank/TankPanel";
import "./style.css";

function TankPage() {
  useWatch(lang);
  return (
    <div class="app">
      <header class="top">
        <a class="brand" href="/">
          <img src="/icon.svg" alt="" width={26} height={26} />
          <span>{t("brand")}</span>
        </a>
        <div class="top-right">
          <button class="ghost lang" onClick={() => setLang(lang.get() === "en" ? "zh" : "en")} data-testid="lang">{t("language")}</button>
        </div>
      </header>
      <main class="tank-page">
        <TankPanel base={baseUrl()} />
      </main>
    </div>
  );
}

render(<TankPage />, document.getElementById("app")!);
