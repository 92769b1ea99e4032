// The console's main page: header with the broker's status, the views, and
// the tank panel over them.
import { useEffect, useMemo, useState } from "preact/hooks";
import type { ConsoleFeed } from "./console/feed";
import { formatUptime, orDash, statusWord, windowOf, WINDOWS, type ChartWindow } from "./console/model";
import { bytes, num } from "./format";
import { lang, setLang, t, type Key } from "./i18n";
import { useWatch } from "./store";
import { TankPanel } from "./tank/TankPanel";
import { RateChart } from "./views/chart";
import { DocsView } from "./views/docs";
import { ActionTable, EventList, ServiceTable } from "./views/tables";
import { TopicTable } from "./views/topics";
import { TopologyView } from "./views/topology";

type View = "overview" | "topology" | "topics" | "services" | "actions" | "events" | "docs";
const VIEWS: View[] = ["overview", "topology", "topics", "services", "actions", "events", "docs"];

interface Flags {
  docsEnabled: boolean;
  tankEnabled: boolean;
  error?: string;
}

function viewFromHash(): View {
  const name = location.hash.replace(/^#\/?/, "").split("?")[0];
  return (VIEWS as string[]).includes(name) ? (name as View) : "overview";
}

function tankFromHash(): boolean {
  return location.hash.includes("tank=1");
}

async function loadFlags(base: string): Promise<Flags> {
  try {
    const response = await fetch(`${base}/api/v1/console`);
    if (!response.ok) return { docsEnabled: true, tankEnabled: true, error: `console ui flags failed (${response.status})` };
    const body = (await response.json()) as Partial<Flags>;
    return { docsEnabled: body.docsEnabled !== false, tankEnabled: body.tankEnabled !== false };
  } catch {
    return { docsEnabled: true, tankEnabled: true, error: "console ui flags failed (0)" };
  }
}

function StatusPill({ feed }: { feed: ConsoleFeed }) {
  const s = useWatch(feed);
  const word = statusWord(s.status?.status, s.feedDown);
  return (
    <span class={`pill pill-${word.toLowerCase()}`} data-testid="status" data-status={word}>
      <i />
      {t(word)}
    </span>
  );
}

function BrokerCard({ feed }: { feed: ConsoleFeed }) {
  const s = useWatch(feed).status;
  const addresses: [Key, string | undefined][] = [
    ["grpcAddr", s?.grpcAddr], ["webAddr", s?.webAddr],
    ["msgBusXSub", s?.msgBusXSub], ["msgBusXPub", s?.msgBusXPub],
    ["svcFe", s?.svcFe], ["svcBe", s?.svcBe],
    ["actFe", s?.actFe], ["actBe", s?.actBe],
  ];
  return (
    <div class="card broker-card" data-testid="broker-card">
      <div class="facts">
        <div><label>{t("broker")}</label><StatusPill feed={feed} /></div>
        <div><label>{t("version")}</label><strong>{orDash(s?.version)}</strong></div>
        <div><label>{t("uptime")}</label><strong>{s ? formatUptime(Number(s.uptime)) : "—"}</strong></div>
        <div><label>{t("pid")}</label><strong>{s ? s.pid : "—"}</strong></div>
        <div><label>{t("totalMessages")}</label><strong data-testid="total-messages">{s ? num(s.totalMessages) : "—"}</strong></div>
        <div><label>{t("totalErrors")}</label><strong>{s ? num(s.totalErrors) : "—"}</strong></div>
        <div><label>{t("bytesPerSec")}</label><strong>{s ? bytes(s.bytesPerSec) : "—"}</strong></div>
      </div>
      <dl class="addresses">
        {addresses.map(([key, value]) => (
          <div key={key}>
            <dt>{t(key)}</dt>
            <dd>{orDash(value)}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

function Charts({ feed }: { feed: ConsoleFeed }) {
  const h = useWatch(feed).history;
  const [w, setW] = useState<ChartWindow>(1);
  // The page draws on every feed message; a chart redraws only for a new point.
  const shown = useMemo(() => ({
    times: windowOf(h.times, w), messages: windowOf(h.messages, w), calls: windowOf(h.calls, w), runs: windowOf(h.runs, w),
  }), [h, w]);
  return (
    <section>
      <div class="section-head">
        <h2>{t("rate")}</h2>
        <div class="segmented" role="group" aria-label={t("window")}>
          {WINDOWS.map((n) => (
            <button key={n} class={n === w ? "on" : ""} onClick={() => setW(n)} data-window={n}>
              {n} {t("minutes")}
            </button>
          ))}
        </div>
      </div>
      <div class="charts">
        <RateChart title={t("msgRate")} times={shown.times} values={shown.messages} color="#2563eb" />
        <RateChart title={t("svcRate")} times={shown.times} values={shown.calls} color="#d97706" />
        <RateChart title={t("actRate")} times={shown.times} values={shown.runs} color="#9333ea" />
      </div>
    </section>
  );
}

const OVERVIEW_ROWS = 12;

function Overview({ feed, go }: { feed: ConsoleFeed; go: (v: View) => void }) {
  const s = useWatch(feed);
  const more = (view: View, count: number) =>
    count > OVERVIEW_ROWS && <button class="link" onClick={() => go(view)}>{t("showAll")} ({count})</button>;
  return (
    <div class="overview">
      <BrokerCard feed={feed} />
      <Charts feed={feed} />
      <section class="card">
        <div class="section-head"><h2>{t("topics")}</h2>{more("topics", s.topics.length)}</div>
        <TopicTable topics={s.topics} limit={OVERVIEW_ROWS} />
      </section>
      <section class="card">
        <div class="section-head"><h2>{t("services")}</h2></div>
        <ServiceTable services={s.services} />
      </section>
      <section class="card">
        <div class="section-head"><h2>{t("actions")}</h2></div>
        <ActionTable actions={s.actions} />
      </section>
      <section class="card">
        <div class="section-head"><h2>{t("events")}</h2>{more("events", s.events.events.length)}</div>
        <EventList events={s.events.events} limit={OVERVIEW_ROWS} />
      </section>
    </div>
  );
}

function Filtered<T extends { name: string }>({ rows, render }: { rows: T[]; render: (rows: T[]) => preact.JSX.Element }) {
  const [filter, setFilter] = useState("");
  const shown = filter ? rows.filter((r) => r.name.toLowerCase().includes(filter.toLowerCase())) : rows;
  return (
    <section class="card">
      <div class="section-head">
        <input class="filter" placeholder={t("filter")} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        <span class="muted">{shown.length} / {rows.length}</span>
      </div>
      {render(shown)}
    </section>
  );
}

function EventsView({ feed }: { feed: ConsoleFeed }) {
  const events = useWatch(feed).events.events;
  const [level, setLevel] = useState("");
  const levels = [...new Set(events.map((e) => e.level))].sort();
  const shown = level ? events.filter((e) => e.level === level) : events;
  return (
    <section class="card">
      <div class="section-head">
        <div class="segmented">
          <button class={level === "" ? "on" : ""} onClick={() => setLevel("")}>{t("all")}</button>
          {levels.map((l) => (
            <button key={l} class={level === l ? "on" : ""} onClick={() => setLevel(l)}>{l}</button>
          ))}
        </div>
        <span class="muted">{shown.length}</span>
      </div>
      <EventList events={shown} />
    </section>
  );
}

export function App({ feed, base }: { feed: ConsoleFeed; base: string }) {
  useWatch(lang);
  const state = useWatch(feed);
  const [view, setView] = useState<View>(viewFromHash());
  const [tankOpen, setTankOpen] = useState(tankFromHash());
  const [flags, setFlags] = useState<Flags>({ docsEnabled: true, tankEnabled: true });

  useEffect(() => {
    loadFlags(base).then(setFlags);
    const onHash = () => {
      setView(viewFromHash());
      setTankOpen(tankFromHash());
    };
    window.addEventListener("hashchange", onHash);
    return () => window.removeEventListener("hashchange", onHash);
  }, []);

  const go = (next: View) => {
    location.hash = `#/${next}`;
  };
  const offered = VIEWS.filter((v) => v !== "docs" || flags.docsEnabled);
  const current = offered.includes(view) ? view : "overview";
  const tankShown = tankOpen && flags.tankEnabled;

  return (
    <div class="app">
      <header class="top">
        <div class="brand">
          <img src="/icon.svg" alt="" width={26} height={26} />
          <span>{t("brand")}</span>
        </div>
        <nav>
          {offered.map((v) => (
            <a key={v} href={`#/${v}`} class={v === current ? "on" : ""} data-view={v}>
              {t(v)}
            </a>
          ))}
          {flags.tankEnabled && (
            <a href={`#/${current}?tank=1`} class={tankShown ? "on tank-link" : "tank-link"} data-view="tank">
              {t("tank")}
            </a>
          )}
        </nav>
        <div class="top-right">
          <StatusPill feed={feed} />
          <button class="ghost lang" onClick={() => setLang(lang.get() === "en" ? "zh" : "en")} data-testid="lang">
            {t("language")}
          </button>
        </div>
      </header>
      {state.feedDown && <div class="banner" data-testid="reconnecting">{t("reconnecting")}</div>}
      {flags.error && <div class="banner">{flags.error}</div>}
      <main data-current={current}>
        {current === "overview" && <Overview feed={feed} go={go} />}
        {current === "topology" && <TopologyView snapshot={state.topology} />}
        {current === "topics" && <Filtered rows={state.topics} render={(rows) => <TopicTable topics={rows} />} />}
        {current === "services" && <Filtered rows={state.services} render={(rows) => <ServiceTable services={rows} />} />}
        {current === "actions" && <Filtered rows={state.actions} render={(rows) => <ActionTable actions={rows} />} />}
        {current === "events" && <EventsView feed={feed} />}
        {current === "docs" && <DocsView />}
      </main>
      {tankShown && (
        <div class="overlay" onClick={(e) => e.target === e.currentTarget && go(current)}>
          <TankPanel base={base} onClose={() => go(current)} />
        </div>
      )}
    </div>
  );
}
