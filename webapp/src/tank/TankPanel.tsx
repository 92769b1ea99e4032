// The tank panel: the arena with the tank, the drive pad, point and
// waypoint navigation, cancel and reset.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../i18n";
import { useWatch } from "../store";
import { type DriveKey, TankController, type Waypoint } from "./controller";

const ARENA = 11;
const SIZE = 440;
const SCALE = SIZE / ARENA;
const MIN_DRAG = 0.15;
const KEYS: Record<string, DriveKey> = { ArrowUp: "forward", ArrowDown: "back", ArrowLeft: "left", ArrowRight: "right" };

const toScreen = (x: number, y: number) => ({ sx: x * SCALE, sy: (ARENA - y) * SCALE });

function arenaPoint(svg: SVGSVGElement, event: PointerEvent): { x: number; y: number } {
  const box = svg.getBoundingClientRect();
  const x = ((event.clientX - box.left) / box.width) * ARENA;
  const y = ARENA - ((event.clientY - box.top) / box.height) * ARENA;
  return { x: Math.max(0, Math.min(ARENA, x)), y: Math.max(0, Math.min(ARENA, y)) };
}

function Arena({ controller, mode }: { controller: TankController; mode: "point" | "waypoints" }) {
  const state = useWatch(controller.state);
  const svg = useRef<SVGSVGElement>(null);
  const [drag, setDrag] = useState<{ start: { x: number; y: number }; end: { x: number; y: number } } | undefined>();
  const [target, setTarget] = useState<Waypoint | undefined>();

  const heading = (d: NonNullable<typeof drag>): number => {
    const dx = d.end.x - d.start.x;
    const dy = d.end.y - d.start.y;
    return Math.hypot(dx, dy) >= MIN_DRAG ? Math.atan2(dy, dx) : (state.pose?.theta ?? 0);
  };

  const down = (e: PointerEvent) => {
    const p = arenaPoint(svg.current!, e);
    svg.current!.setPointerCapture(e.pointerId);
    setDrag({ start: p, end: p });
  };
  const move = (e: PointerEvent) => drag && setDrag({ ...drag, end: arenaPoint(svg.current!, e) });
  const up = () => {
    if (!drag) return;
    const w = { ...drag.start, theta: heading(drag) };
    setDrag(undefined);
    if (mode === "point") {
      setTarget(w);
      controller.sendPoint(w);
    } else {
      controller.addWaypoint(w);
    }
  };

  const pose = state.pose;
  const tank = pose ? toScreen(pose.x, pose.y) : undefined;
  const grid = Array.from({ length: ARENA + 1 }, (_, i) => i * SCALE);
  const marks = mode === "point" ? (target ? [target] : []) : state.waypoints;
  return (
    <svg ref={svg} class="arena" viewBox={`0 0 ${SIZE} ${SIZE}`} onPointerDown={down} onPointerMove={move} onPointerUp={up} data-testid="arena">
      <rect width={SIZE} height={SIZE} class="arena-bg" />
      {grid.map((g) => (
        <g key={g}>
          <line x1={g} y1={0} x2={g} y2={SIZE} class="arena-grid" />
          <line x1={0} y1={g} x2={SIZE} y2={g} class="arena-grid" />
        </g>
      ))}
      {mode === "waypoints" && state.waypoints.length > 1 && (
        <polyline class="route" points={state.waypoints.map((w) => { const s = toScreen(w.x, w.y); return `${s.sx},${s.sy}`; }).join(" ")} />
      )}
      {marks.map((w, i) => {
        const s = toScreen(w.x, w.y);
        return (
          <g key={i} transform={`translate(${s.sx},${s.sy})`} class="goal-mark">
            <circle r={7} />
            <line x1={0} y1={0} x2={16 * Math.cos(w.theta)} y2={-16 * Math.sin(w.theta)} />
            {mode === "waypoints" && <text x={9} y={-9}>{i + 1}</text>}
          </g>
        );
      })}
      {drag && (() => {
        const a = toScreen(drag.start.x, drag.start.y);
        const b = toScreen(drag.end.x, drag.end.y);
        return <line class="drag" x1={a.sx} y1={a.sy} x2={b.sx} y2={b.sy} />;
      })()}
      {tank && pose && (
        <g class="tank" transform={`translate(${tank.sx},${tank.sy}) rotate(${(-pose.theta * 180) / Math.PI})`} data-testid="tank">
          <rect x={-14} y={-10} width={28} height={20} rx={4} />
          <rect x={-14} y={-12} width={28} height={4} rx={2} class="track" />
          <rect x={-14} y={8} width={28} height={4} rx={2} class="track" />
          <line x1={0} y1={0} x2={20} y2={0} class="barrel" />
        </g>
      )}
    </svg>
  );
}

function DrivePad({ controller }: { controller: TankController }) {
  const held = useWatch(controller.state).held;
  const button = (key: DriveKey, label: string) => (
    <button
      class={`pad pad-${key}${held[key] ? " held" : ""}`}
      aria-label={key}
      onPointerDown={() => controller.setKey(key, true)}
      onPointerUp={() => controller.setKey(key, false)}
      onPointerLeave={() => controller.setKey(key, false)}
    >
      {label}
    </button>
  );
  return (
    <div class="drive-pad">
      {button("forward", "▲")}
      {button("left", "◀")}
      {button("back", "▼")}
      {button("right", "▶")}
    </div>
  );
}

export function TankPanel({ base, onClose }: { base: string; onClose?: () => void }) {
  const [controller] = useState(() => new TankController(base));
  const state = useWatch(controller.state);
  const [mode, setMode] = useState<"point" | "waypoints">("point");

  useEffect(() => {
    controller.start();
    const key = (down: boolean) => (e: KeyboardEvent) => {
      const drive = KEYS[e.key];
      if (!drive) return;
      e.preventDefault();
      controller.setKey(drive, down);
    };
    const onDown = key(true);
    const onUp = key(false);
    const onBlur = () => controller.releaseAll();
    const onHidden = () => document.hidden && controller.releaseAll();
    window.addEventListener("keydown", onDown);
    window.addEventListener("keyup", onUp);
    window.addEventListener("blur", onBlur);
    document.addEventListener("visibilitychange", onHidden);
    return () => {
      window.removeEventListener("keydown", onDown);
      window.removeEventListener("keyup", onUp);
      window.removeEventListener("blur", onBlur);
      document.removeEventListener("visibilitychange", onHidden);
      controller.close();
    };
  }, []);

  const online = controller.isOnline();
  const pose = state.pose;
  return (
    <section class="tank-panel" data-phase={state.phase}>
      <header class="tank-head">
        <h2>{t("tankTitle")}</h2>
        <span class={`pill ${online ? "pill-online" : "pill-offline"}`} data-testid="sim-status" data-online={String(online)}>
          {online ? t("simOnline") : t("simOffline")}
        </span>
        <span class="muted">
          {t("viewers")}: <strong data-testid="viewers">{state.viewers ?? "—"}</strong>
        </span>
        {onClose && (
          <button class="ghost" onClick={onClose} data-testid="tank-close">
            {t("close")}
          </button>
        )}
      </header>
      {state.phase === "acquiring" && <p class="muted">{t("acquiring")}</p>}
      {state.phase === "unavailable" && (
        <p class="error" data-testid="tank-unavailable">
          {t("unavailable")}
          {state.error ? `: ${state.error}` : ""}
        </p>
      )}
      {state.phase === "ready" && (
        <div class="tank-body">
          <Arena controller={controller} mode={mode} />
          <div class="tank-side">
            <div class="card">
              <h3>{t("pose")}</h3>
              <p class="pose" data-testid="pose">
                {pose ? `x ${pose.x.toFixed(2)}  y ${pose.y.toFixed(2)}  θ ${pose.theta.toFixed(2)}` : "—"}
              </p>
              <p class="muted small">{t("drive")}</p>
              <DrivePad controller={controller} />
            </div>
            <div class="card">
              <div class="segmented">
                <button class={mode === "point" ? "on" : ""} onClick={() => setMode("point")}>{t("modePoint")}</button>
                <button class={mode === "waypoints" ? "on" : ""} onClick={() => setMode("waypoints")} data-testid="mode-waypoints">
                  {t("modeWaypoints")}
                </button>
              </div>
              <p class="muted small">{mode === "point" ? t("clickHint") : t("waypointHint")}</p>
              {mode === "waypoints" && (
                <div class="row">
                  <span class="muted">{t("waypoints")}: {state.waypoints.length}</span>
                  <button onClick={() => controller.sendWaypoints()} disabled={state.waypoints.length === 0} data-testid="send-waypoints">{t("send")}</button>
                  <button class="ghost" onClick={() => controller.removeLastWaypoint()}>{t("removeLast")}</button>
                  <button class="ghost" onClick={() => controller.clearWaypoints()}>{t("clear")}</button>
                </div>
              )}
              <div class="progress" data-testid="progress" data-value={state.progress ?? ""}>
                <div class="bar" style={{ width: `${state.progress ?? 0}%` }} />
              </div>
              <p class="small" data-testid="outcome" data-navigating={String(state.navigating)}>
                {t("progress")}: {state.progress ?? 0}%{" "}
                {state.navigating ? `· ${t("navigating")}` : state.outcome === "done" ? `· ${t("done")}` : state.outcome ? `· ${state.outcome}` : ""}
              </p>
              <div class="row">
                <button class="danger" onClick={() => controller.cancel()} data-testid="tank-cancel">{t("cancel")}</button>
                <button class="ghost" onClick={() => controller.resetTank()} data-testid="tank-reset">{t("reset")}</button>
              </div>
              {state.message && <p class="error">{state.message}</p>}
            </div>
          </div>
        </div>
      )}
    </section>
  );
}
