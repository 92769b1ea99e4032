// The service, action and event tables. Every name and message from
// the network goes in as a text child, never as markup.
import type { ConsoleEvent } from "../gen/korvane_interfaces/msg/v1/event_pb";
import type { ActionStats, ServiceStats } from "../gen/korvane_interfaces/msg/v1/stats_pb";
import { clock, num, rate } from "../format";
import { t } from "../i18n";

export function Empty({ columns }: { columns: number }) {
  return (
    <tr class="empty">
      <td colSpan={columns}>{t("none")}</td>
    </tr>
  );
}

export function ServiceTable({ services }: { services: ServiceStats[] }) {
  return (
    <table class="grid" data-table="services">
      <thead>
        <tr>
          <th>{t("name")}</th>
          <th class="num">{t("workers")}</th>
          <th class="num">{t("calls")}</th>
          <th class="num">{t("rate")}</th>
          <th class="num">{t("errors")}</th>
          <th class="num">{t("timeouts")}</th>
          <th class="num">{t("latency")}</th>
          <th class="num">{t("lastSeen")}</th>
        </tr>
      </thead>
      <tbody>
        {services.length === 0 && <Empty columns={8} />}
        {services.map((s) => (
          <tr key={s.name} data-name={s.name}>
            <td class="name">{s.name}</td>
            <td class="num">{num(s.workers)}</td>
            <td class="num">{num(s.calls)}</td>
            <td class="num">{rate(s.callsPerSec)}</td>
            <td class="num">{num(s.errors)}</td>
            <td class="num">{num(s.timeouts)}</td>
            <td class="num">{num(s.avgLatencyMs)} ms</td>
            <td class="num muted">{clock(s.lastCallAt)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function ActionTable({ actions }: { actions: ActionStats[] }) {
  return (
    <table class="grid" data-table="actions">
      <thead>
        <tr>
          <th>{t("name")}</th>
          <th class="num">{t("runs")}</th>
          <th class="num">{t("rate")}</th>
          <th class="num">{t("active")}</th>
          <th class="num">{t("errors")}</th>
          <th class="num">{t("duration")}</th>
          <th class="num">{t("lastSeen")}</th>
        </tr>
      </thead>
      <tbody>
        {actions.length === 0 && <Empty columns={7} />}
        {actions.map((a) => (
          <tr key={a.name} data-name={a.name}>
            <td class="name">{a.name}</td>
            <td class="num">{num(a.runs)}</td>
            <td class="num">{rate(a.runsPerSec)}</td>
            <td class="num">{num(a.active)}</td>
            <td class="num">{num(a.errors)}</td>
            <td class="num">{num(a.avgDurationMs)} ms</td>
            <td class="num muted">{clock(a.lastRunAt)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function EventList({ events, limit }: { events: ConsoleEvent[]; limit?: number }) {
  const shown = limit === undefined ? events : events.slice(0, limit);
  return (
    <table class="grid events" data-table="events">
      <thead>
        <tr>
          <th>{t("time")}</th>
          <th>{t("level")}</th>
          <th>{t("source")}</th>
          <th>{t("message")}</th>
        </tr>
      </thead>
      <tbody>
        {shown.length === 0 && <Empty columns={4} />}
        {shown.map((e) => (
          <tr key={e.id} data-id={e.id}>
            <td class="muted nowrap">{clock(e.ts)}</td>
            <td>
              <span class={`level level-${e.level.toLowerCase()}`}>{e.level}</span>
            </td>
            <td class="muted">{e.source}</td>
            <td class="message">{e.message}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
