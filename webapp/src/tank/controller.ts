// What the tank view does while open: holds a session, drives the node
// "tank_viz" (velocity commands, navigation goals, reset) and keeps what the
// panel shows. The panel only renders `state` and forwards input here.
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { type Pose2D, Pose2DSchema, TwistSchema } from "../gen/geometry_msgs/msg/v1/geometry_pb";
import {
  MultiWaypointNavigationGoalSchema,
  PointNavigationFeedbackSchema,
  PointNavigationGoalSchema,
  PointNavigationResultSchema,
} from "../gen/korvane_interfaces/action/v1/navigation_pb";
import { ResetRequestSchema, ResetResponseSchema } from "../gen/korvane_interfaces/srv/v1/reset_pb";
import { BrowserNode, type Goal } from "../node/node";
import { signalLike } from "../store";
import { acquireSession, heartbeat, heartbeatPeriod, releaseSession } from "./session";

export const TICK_MS = 50;
export const POSE_FRESH_MS = 1500;
const LINEAR_SPEED = 1.5;
const ANGULAR_SPEED = 1.8;
const POINT_TIMEOUT_MS = 120_000;
const WAYPOINTS_TIMEOUT_MS = 300_000;
const STOP_TIMEOUT_MS = 5_000;
const RESET_TIMEOUT_MS = 5_000;

export type DriveKey = "forward" | "back" | "left" | "right";
export interface Waypoint {
  x: number;
  y: number;
  theta: number;
}

export interface TankViewState {
  phase: "acquiring" | "ready" | "unavailable";
  error?: string;
  viewers?: number;
  pose?: Pose2D;
  poseAt: number;
  held: Record<DriveKey, boolean>;
  /** The running goal's progress in percent, its outcome text. */
  progress?: number;
  outcome?: string;
  navigating: boolean;
  waypoints: Waypoint[];
  message?: string;
}

const TOPIC = {
  cmdVel: "/korvane/tank/cmd_vel",
  pose: "/korvane/tank/pose",
  point: "/korvane/tank/point_navigation",
  waypoints: "/korvane/tank/multi_waypoint_navigation",
  reset: "/korvane/tank/reset",
};

const released = (): Record<DriveKey, boolean> => ({ forward: false, back: false, left: false, right: false });

export class TankController {
  readonly state = signalLike<TankViewState>({ phase: "acquiring", poseAt: 0, held: released(), navigating: false, waypoints: [] });
  private open = true;
  private sessionId: string | undefined;
  private node: BrowserNode | undefined;
  private publisher: { publish(m: Uint8Array): Promise<void> } | undefined;
  private point: ReturnType<BrowserNode["actionClient"]> | undefined;
  private multi: ReturnType<BrowserNode["actionClient"]> | undefined;
  private reset: ReturnType<BrowserNode["serviceClient"]> | undefined;
  private intervals: ReturnType<typeof setInterval>[] = [];
  private goal: Goal | undefined;
  private repeatOnce = false;
  private readonly onUnload = () => this.sessionId && releaseSession(this.base, this.sessionId);

  constructor(private readonly base: string) {}

  private patch(change: Partial<TankViewState>): void {
    this.state.set({ ...this.state.get(), ...change });
  }

  async start(): Promise<void> {
    let session;
    try {
      session = await acquireSession(this.base, () => this.open);
    } catch (error) {
      if (this.open) this.patch({ phase: "unavailable", error: (error as Error).message });
      return;
    }
    if (!this.open) {
      releaseSession(this.base, session.sessionId);
      return;
    }
    this.sessionId = session.sessionId;
    window.addEventListener("pagehide", this.onUnload);
    this.patch({ phase: "ready", viewers: session.viewers });
    this.intervals.push(setInterval(() => this.beat(), heartbeatPeriod(session.leaseMs)));
    this.startNode();
  }

  private async beat(): Promise<void> {
    if (!this.sessionId) return;
    const viewers = await heartbeat(this.base, this.sessionId);
    if (viewers !== undefined && this.open) this.patch({ viewers });
  }

  private startNode(): void {
    const node = new BrowserNode("tank_viz", this.base);
    this.publisher = node.publisher(TOPIC.cmdVel, "geometry_msgs.msg.v1.Twist");
    this.point = node.actionClient(TOPIC.point);
    this.multi = node.actionClient(TOPIC.waypoints);
    this.reset = node.serviceClient(TOPIC.reset);
    node.subscribe(TOPIC.pose, (payload) => {
      try {
        this.patch({ pose: fromBinary(Pose2DSchema, payload), poseAt: Date.now() });
      } catch {
        // a pose that does not decode is dropped
      }
    }, { typeName: "geometry_msgs.msg.v1.Pose2D" });
    node.start();
    this.node = node;
    this.publishCommand();
    this.intervals.push(setInterval(() => this.tick(), TICK_MS));
    // Re-renders the online flag as poses stop arriving.
    this.intervals.push(setInterval(() => this.patch({}), 500));
  }

  isOnline(now = Date.now()): boolean {
    return now - this.state.get().poseAt <= POSE_FRESH_MS;
  }

  // ---- driving ----

  command(held = this.state.get().held): { linear: number; angular: number } {
    const n = (b: boolean) => (b ? 1 : 0);
    return {
      linear: LINEAR_SPEED * (n(held.forward) - n(held.back)),
      angular: ANGULAR_SPEED * (n(held.left) - n(held.right)),
    };
  }

  setKey(key: DriveKey, down: boolean): void {
    const held = this.state.get().held;
    if (held[key] === down) return;
    const before = this.command(held);
    const next = { ...held, [key]: down };
    this.patch({ held: next });
    const after = this.command(next);
    if (before.linear !== after.linear || before.angular !== after.angular) {
      this.publishCommand();
      this.repeatOnce = true;
    }
  }

  releaseAll(): void {
    for (const key of ["forward", "back", "left", "right"] as DriveKey[]) this.setKey(key, false);
  }

  private tick(): void {
    const { linear, angular } = this.command();
    if (this.repeatOnce || linear !== 0 || angular !== 0) {
      this.repeatOnce = false;
      this.publishCommand();
    }
  }

  private publishCommand(zero = false): void {
    const { linear, angular } = zero ? { linear: 0, angular: 0 } : this.command();
    const twist = create(TwistSchema, { linear: { x: linear, y: 0, z: 0 }, angular: { x: 0, y: 0, z: angular } });
    this.publisher?.publish(toBinary(TwistSchema, twist)).catch((e) => console.warn("cmd_vel publish failed", e));
  }

  // ---- navigation ----

  sendPoint(target: Waypoint): void {
    if (!this.point) return;
    const body = toBinary(PointNavigationGoalSchema, create(PointNavigationGoalSchema, { pose: target }));
    this.run(this.point.sendGoal(body, { timeoutMs: POINT_TIMEOUT_MS, onFeedback: (b) => this.feedback(b) }));
  }

  addWaypoint(w: Waypoint): void {
    this.patch({ waypoints: [...this.state.get().waypoints, w] });
  }

  removeLastWaypoint(): void {
    this.patch({ waypoints: this.state.get().waypoints.slice(0, -1) });
  }

  clearWaypoints(): void {
    this.patch({ waypoints: [] });
  }

  sendWaypoints(): void {
    const list = this.state.get().waypoints;
    if (!this.multi || list.length === 0) return;
    const poses = list.map((w, i) => ({ x: w.x, y: w.y, theta: i === list.length - 1 ? w.theta : 0 }));
    const body = toBinary(MultiWaypointNavigationGoalSchema, create(MultiWaypointNavigationGoalSchema, { poses }));
    this.run(this.multi.sendGoal(body, { timeoutMs: WAYPOINTS_TIMEOUT_MS, onFeedback: (b) => this.feedback(b) }));
  }

  /** Cancels the running goal and sends the empty waypoint list that stops the tank. */
  cancel(): void {
    this.goal?.cancel();
    if (!this.multi) return;
    const stop = toBinary(MultiWaypointNavigationGoalSchema, create(MultiWaypointNavigationGoalSchema, { poses: [] }));
    this.multi.sendGoal(stop, { timeoutMs: STOP_TIMEOUT_MS }).result.catch(() => undefined);
  }

  async resetTank(): Promise<void> {
    if (!this.reset) return;
    try {
      const reply = await this.reset.call(toBinary(ResetRequestSchema, create(ResetRequestSchema)), RESET_TIMEOUT_MS);
      const response = fromBinary(ResetResponseSchema, reply);
      this.patch({ message: response.success ? undefined : response.msg });
    } catch (error) {
      this.patch({ message: (error as Error).message });
    }
  }

  private run(goal: Goal): void {
    this.goal = goal;
    this.patch({ navigating: true, progress: 0, outcome: undefined });
    goal.result.then(
      (body) => {
        if (this.goal !== goal) return;
        // Both navigation results have the same fields.
        const result = fromBinary(PointNavigationResultSchema, body);
        this.patch(result.success ? { navigating: false, progress: 100, outcome: "done" } : { navigating: false, outcome: result.msg });
      },
      (error: Error) => {
        if (this.goal === goal) this.patch({ navigating: false, outcome: error.message });
      },
    );
  }

  private feedback(body: Uint8Array): void {
    try {
      const f = fromBinary(PointNavigationFeedbackSchema, body);
      this.patch({ progress: Math.round(f.progress * 100) });
    } catch {
      // feedback that does not decode is dropped
    }
  }

  // ---- closing ----

  async close(): Promise<void> {
    if (!this.open) return;
    this.open = false;
    for (const timer of this.intervals.splice(0)) clearInterval(timer);
    window.removeEventListener("pagehide", this.onUnload);
    this.publishCommand(true);
    await this.node?.shutdown();
    if (this.sessionId) releaseSession(this.base, this.sessionId);
    this.sessionId = undefined;
  }
}
