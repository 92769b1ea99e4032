// A node of the bus that lives in the browser: one WebSocket to the broker's
// gateway carrying Subscribe, Publish, Call and SendGoal streams, kept alive
// with PINGs and reopened with a back-off. It registers its endpoints with
// the console so that it shows in the topology like any other node.
import { create, toBinary } from "@bufbuild/protobuf";
import {
  TopicTypeRegisterSchema,
  TopologyRegisterSchema,
  TopologyUnregisterSchema,
} from "../gen/korvane_interfaces/msg/v1/control_plane_pb";
import { ActionKind, decodeActionData, decodeFrame, decodeSubscribeData, encodeFrame, type Frame, type RequestHeader } from "../v3/codec";
import { Backoff } from "./backoff";
import { endpointId, goalId as newGoalId } from "./ids";
import { planStreams, receiversOf, type StreamPlan } from "./merge";
import { wsUrl } from "./baseUrl";

export type EndpointKind = "publisher" | "subscriber" | "service_client" | "action_client";
export type MessageCallback = (message: Uint8Array, topic: string) => void;

export const PING_INTERVAL_MS = 3000;
export const REGISTER_INTERVAL_MS = 10000;
const REGISTER_TIMEOUT_MS = 2000;
const READINESS_POLL_MS = 50;
const MAX_MISSED_PONGS = 2;

interface Endpoint {
  id: string;
  kind: EndpointKind;
  topic: string;
}

interface Subscription {
  depth: number;
  callbacks: Set<MessageCallback>;
}

/** What a stream does with the frames of its id. */
interface StreamHandler {
  data(payload: Uint8Array): void;
  trailer(status: number, message: string): void;
  /** The connection ended under the stream. */
  lost(): void;
}

export interface GoalOptions {
  timeoutMs?: number;
  goalId?: string;
  onFeedback?: (body: Uint8Array) => void;
}

export interface Goal {
  goalId: string;
  result: Promise<Uint8Array>;
  cancel(): void;
}

export interface NodeOptions {
  /** Makes the WebSocket; tests pass a stand-in. */
  socket?: (url: string) => WebSocket;
  fetch?: typeof fetch;
  log?: (text: string, error?: unknown) => void;
}

export class BrowserNode {
  private socket: WebSocket | undefined;
  private connected = false;
  private started = false;
  private stopped = false;
  private nextStreamId = 1;
  private streams = new Map<number, StreamHandler>();
  private subscriptions = new Map<string, Subscription>();
  private subscribeStreams = new Set<number>();
  private endpoints: Endpoint[] = [];
  private topicTypes = new Map<string, string>();
  private backoff = new Backoff();
  private missedPongs = 0;
  private timers: ReturnType<typeof setInterval>[] = [];
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  private openWaiters: (() => void)[] = [];
  private connectionListeners = new Set<(connected: boolean) => void>();
  private readonly makeSocket: (url: string) => WebSocket;
  private readonly fetchFn: typeof fetch;
  private readonly log: (text: string, error?: unknown) => void;

  constructor(readonly name: string, readonly baseUrl: string, options: NodeOptions = {}) {
    this.makeSocket = options.socket ?? ((url) => new WebSocket(url));
    this.fetchFn = options.fetch ?? ((...args) => fetch(...args));
    this.log = options.log ?? ((text, error) => console.warn(`[${name}] ${text}`, error ?? ""));
  }

  get isConnected(): boolean {
    return this.connected;
  }

  /** Called with true on every open and false on every loss of the connection. */
  onConnection(listener: (connected: boolean) => void): () => void {
    this.connectionListeners.add(listener);
    return () => this.connectionListeners.delete(listener);
  }

  // ---- endpoints ----

  subscribe(topic: string, callback: MessageCallback, options: { depth?: number; typeName?: string } = {}): () => void {
    let entry = this.subscriptions.get(topic);
    const fresh = entry === undefined;
    if (!entry) {
      entry = { depth: options.depth ?? 0, callbacks: new Set() };
      this.subscriptions.set(topic, entry);
    }
    entry.callbacks.add(callback);
    const endpoint = this.addEndpoint("subscriber", topic, options.typeName);
    if (fresh && this.connected) this.openSubscribeStreams();
    return () => {
      entry.callbacks.delete(callback);
      if (entry.callbacks.size === 0) this.subscriptions.delete(topic);
      this.removeEndpoint(endpoint);
      if (this.connected) this.openSubscribeStreams();
    };
  }

  publisher(topic: string, typeName?: string): { publish(message: Uint8Array): Promise<void> } {
    this.addEndpoint("publisher", topic, typeName);
    return {
      publish: (message) => this.request({ op: "publish", topic }, message).then(() => undefined),
    };
  }

  serviceClient(service: string): { call(request: Uint8Array, timeoutMs?: number): Promise<Uint8Array> } {
    this.addEndpoint("service_client", service);
    return { call: (request, timeoutMs) => this.call(service, request, timeoutMs) };
  }

  actionClient(action: string): { sendGoal(goal: Uint8Array, options?: GoalOptions): Goal } {
    this.addEndpoint("action_client", action);
    return { sendGoal: (goal, options) => this.sendGoal(action, goal, options) };
  }

  serviceServer(): never {
    throw new Error("a browser node cannot serve: servers are not available on a WebSocket browser node");
  }

  actionServer(): never {
    throw new Error("a browser node cannot serve: action servers are not available on a WebSocket browser node");
  }

  // ---- lifecycle ----

  start(): void {
    if (this.started) return;
    this.started = true;
    this.connect();
  }

  /** Unregisters every endpoint (bounded by the call time-out) and closes the connection. */
  async shutdown(): Promise<void> {
    if (this.stopped) return;
    const unregister = this.connected
      ? this.endpoints.map((e) =>
          this.call("/korvane/topology/unregister",
            toBinary(TopologyUnregisterSchema, create(TopologyUnregisterSchema, { endpointId: e.id })),
            REGISTER_TIMEOUT_MS).catch(() => undefined))
      : [];
    this.stopped = true;
    clearTimeout(this.reconnectTimer);
    await Promise.allSettled(unregister);
    this.dropSocket();
  }

  // ---- calls and goals ----

  call(service: string, request: Uint8Array, timeoutMs?: number): Promise<Uint8Array> {
    return this.request({ op: "call", serviceName: service, timeoutMs: wholeMs(timeoutMs), requestId: "" }, request);
  }

  sendGoal(action: string, goal: Uint8Array, options: GoalOptions = {}): Goal {
    const id = options.goalId ?? newGoalId();
    let streamId: number | undefined;
    let cancelled = false;
    const result = new Promise<Uint8Array>((resolve, reject) => {
      let outcome: Uint8Array | undefined;
      this.whenOpen().then(() => {
        streamId = this.openStream({ op: "sendGoal", actionName: action, goalId: id, timeoutMs: wholeMs(options.timeoutMs) }, goal, {
          data: (payload) => {
            const { kind, body } = decodeActionData(payload);
            if (kind === ActionKind.Feedback) this.safely("feedback callback", () => options.onFeedback?.(body));
            else if (kind === ActionKind.Result) outcome = body;
          },
          trailer: (status, message) => {
            if (status !== 0) reject(new Error(message || `goal failed (${status})`));
            else if (outcome !== undefined) resolve(outcome);
            else reject(new Error("goal stream ended without a result"));
          },
          lost: () => reject(new Error("connection to the broker lost")),
        });
        if (cancelled) this.sendFrame({ type: "cancel", streamId });
      }, reject);
    });
    return {
      goalId: id,
      result,
      cancel: () => {
        cancelled = true;
        if (streamId !== undefined) this.sendFrame({ type: "cancel", streamId });
      },
    };
  }

  /** Waits until the monitoring API lists the service with a worker, polling every 50 ms. */
  waitForService(service: string, timeoutMs: number): Promise<boolean> {
    return this.waitForServer("/api/v1/services", "services", service, timeoutMs);
  }

  waitForActionServer(action: string, timeoutMs: number): Promise<boolean> {
    return this.waitForServer("/api/v1/actions", "actions", action, timeoutMs);
  }

  private async waitForServer(path: string, key: string, name: string, timeoutMs: number): Promise<boolean> {
    const wanted = name.replace(/^\//, "");
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      try {
        const response = await this.fetchFn(this.baseUrl + path);
        if (response.ok) {
          const body = (await response.json()) as Record<string, { name: string; workers: number }[]>;
          if ((body[key] ?? []).some((e) => e.name.replace(/^\//, "") === wanted && e.workers > 0)) return true;
        }
      } catch {
        // A failing request counts as not ready.
      }
      if (Date.now() >= deadline) return false;
      await new Promise((r) => setTimeout(r, READINESS_POLL_MS));
    }
  }

  // ---- the connection ----

  private connect(): void {
    if (this.stopped) return;
    let socket: WebSocket;
    try {
      socket = this.makeSocket(wsUrl(this.baseUrl));
    } catch (error) {
      this.log("cannot open the WebSocket", error);
      this.scheduleReconnect();
      return;
    }
    socket.binaryType = "arraybuffer";
    this.socket = socket;
    socket.onopen = () => this.opened();
    socket.onclose = () => this.lost(socket);
    socket.onerror = () => undefined;
    socket.onmessage = (event: MessageEvent) => {
      if (event.data instanceof ArrayBuffer) this.receive(new Uint8Array(event.data));
    };
  }

  private opened(): void {
    this.connected = true;
    this.backoff.reset();
    this.missedPongs = 0;
    this.timers.push(setInterval(() => this.ping(), PING_INTERVAL_MS));
    this.timers.push(setInterval(() => this.registerAll(), REGISTER_INTERVAL_MS));
    this.openSubscribeStreams();
    this.registerAll();
    for (const waiter of this.openWaiters.splice(0)) waiter();
    for (const listener of this.connectionListeners) this.safely("connection listener", () => listener(true));
  }

  private lost(socket: WebSocket): void {
    if (socket !== this.socket) return;
    const wasConnected = this.connected;
    this.socket = undefined;
    this.connected = false;
    for (const timer of this.timers.splice(0)) clearInterval(timer);
    const streams = [...this.streams.values()];
    this.streams.clear();
    this.subscribeStreams.clear();
    for (const stream of streams) stream.lost();
    if (wasConnected) {
      for (const listener of this.connectionListeners) this.safely("connection listener", () => listener(false));
    }
    this.scheduleReconnect();
  }

  /** Closes the socket and handles the loss at once, without waiting for the close handshake. */
  private dropSocket(): void {
    const socket = this.socket;
    if (!socket) return;
    socket.onopen = socket.onmessage = socket.onclose = null;
    try {
      socket.close();
    } catch {
      // already closing
    }
    this.lost(socket);
  }

  private scheduleReconnect(): void {
    if (this.stopped) return;
    this.reconnectTimer = setTimeout(() => this.connect(), this.backoff.next());
  }

  private ping(): void {
    if (this.missedPongs >= MAX_MISSED_PONGS) {
      this.log("no PONG for two PINGs: reconnecting");
      this.dropSocket();
      return;
    }
    this.missedPongs++;
    this.sendFrame({ type: "ping", streamId: 0 });
  }

  private receive(bytes: Uint8Array): void {
    let frame: Frame;
    try {
      frame = decodeFrame(bytes);
    } catch (error) {
      this.log("undecodable frame dropped", error);
      return;
    }
    switch (frame.type) {
      case "ping":
        this.sendFrame({ type: "pong", streamId: frame.streamId });
        return;
      case "pong":
        this.missedPongs = 0;
        return;
      case "data":
        this.streams.get(frame.streamId)?.data(frame.payload);
        return;
      case "trailer": {
        const stream = this.streams.get(frame.streamId);
        if (stream) {
          this.streams.delete(frame.streamId);
          stream.trailer(frame.status, frame.message);
        } else if (frame.streamId === 0) {
          this.log(`gateway refused a frame: ${frame.message}`);
        }
        return;
      }
      default:
        return;
    }
  }

  private sendFrame(frame: Frame): boolean {
    if (!this.connected || !this.socket) return false;
    this.socket.send(encodeFrame(frame) as Uint8Array<ArrayBuffer>);
    return true;
  }

  private whenOpen(): Promise<void> {
    if (this.stopped) return Promise.reject(new Error("node is shut down"));
    if (this.connected) return Promise.resolve();
    return new Promise((resolve) => this.openWaiters.push(resolve));
  }

  private openStream(header: RequestHeader, body: Uint8Array, handler: StreamHandler): number {
    const streamId = this.nextStreamId;
    this.nextStreamId = (this.nextStreamId + 2) >>> 0;
    this.streams.set(streamId, handler);
    try {
      this.sendFrame({ type: "request", streamId, header, body });
    } catch (error) {
      this.streams.delete(streamId);
      throw error;
    }
    return streamId;
  }

  /** A stream that answers with at most one DATA and its TRAILER; sent at once when connected. */
  private request(header: RequestHeader, body: Uint8Array): Promise<Uint8Array> {
    const run = () =>
      new Promise<Uint8Array>((resolve, reject) => {
        let reply: Uint8Array = new Uint8Array();
        this.openStream(header, body, {
          data: (payload) => (reply = payload),
          trailer: (status, message) => (status === 0 ? resolve(reply) : reject(new Error(message || `status ${status}`))),
          lost: () => reject(new Error("connection to the broker lost")),
        });
      });
    return this.connected ? run() : this.whenOpen().then(run);
  }

  // ---- subscriptions ----

  private openSubscribeStreams(): void {
    for (const streamId of this.subscribeStreams) {
      this.streams.delete(streamId);
      this.sendFrame({ type: "cancel", streamId });
    }
    this.subscribeStreams.clear();
    const plans = planStreams([...this.subscriptions].map(([topic, s]) => ({ topic, depth: s.depth })));
    for (const plan of plans) this.openSubscribeStream(plan, new Backoff());
  }

  private openSubscribeStream(plan: StreamPlan, backoff: Backoff): void {
    if (!this.connected) return;
    const socket = this.socket;
    const streamId = this.openStream({ op: "subscribe", topic: plan.topic, qosDepth: plan.qosDepth }, new Uint8Array(), {
      data: (payload) => this.deliver(payload),
      trailer: (status, message) => {
        this.subscribeStreams.delete(streamId);
        this.log(`subscription of ${plan.topic} ended (${status} ${message}); reopening`);
        setTimeout(() => {
          if (this.socket === socket && this.connected) {
            this.openSubscribeStream(plan, backoff);
          }
        }, backoff.next());
      },
      lost: () => undefined,
    });
    this.subscribeStreams.add(streamId);
  }

  private deliver(payload: Uint8Array): void {
    let topic: string;
    let message: Uint8Array;
    try {
      ({ topic, message } = decodeSubscribeData(payload));
    } catch (error) {
      this.log("undecodable subscription data dropped", error);
      return;
    }
    for (const subscribed of receiversOf(topic, this.subscriptions.keys())) {
      for (const callback of this.subscriptions.get(subscribed)?.callbacks ?? []) {
        this.safely(`callback of ${subscribed}`, () => callback(message, topic));
      }
    }
  }

  // ---- registration with the console ----

  private addEndpoint(kind: EndpointKind, topic: string, typeName?: string): Endpoint {
    const endpoint = { id: endpointId(), kind, topic };
    this.endpoints.push(endpoint);
    if (typeName) this.topicTypes.set(topic, typeName);
    if (this.connected) this.register(endpoint);
    return endpoint;
  }

  private removeEndpoint(endpoint: Endpoint): void {
    this.endpoints = this.endpoints.filter((e) => e !== endpoint);
    if (this.connected) {
      this.call("/korvane/topology/unregister",
        toBinary(TopologyUnregisterSchema, create(TopologyUnregisterSchema, { endpointId: endpoint.id })),
        REGISTER_TIMEOUT_MS).catch(() => undefined);
    }
  }

  private registerAll(): void {
    for (const endpoint of this.endpoints) this.register(endpoint);
    for (const [topic, typeName] of this.topicTypes) {
      const body = toBinary(TopicTypeRegisterSchema, create(TopicTypeRegisterSchema, { topic, typeName }));
      this.call("/korvane/topic_type/register", body, REGISTER_TIMEOUT_MS).catch(() => undefined);
    }
  }

  private register(endpoint: Endpoint): void {
    const body = toBinary(TopologyRegisterSchema, create(TopologyRegisterSchema, {
      endpointId: endpoint.id, nodeName: this.name, kind: endpoint.kind, topic: endpoint.topic,
    }));
    this.call("/korvane/topology/register", body, REGISTER_TIMEOUT_MS).catch(() => undefined);
  }

  private safely(what: string, run: () => void): void {
    try {
      run();
    } catch (error) {
      this.log(`${what} failed`, error);
    }
  }
}

function wholeMs(timeoutMs: number | undefined): number {
  if (timeoutMs === undefined || !(timeoutMs > 0)) return 0;
  return Math.min(Math.round(timeoutMs), 0xffffffff);
}
