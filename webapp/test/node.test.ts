import { fromBinary } from "@bufbuild/protobuf";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { TopologyRegisterSchema } from "../src/gen/korvane_interfaces/msg/v1/control_plane_pb";
import { BrowserNode } from "../src/node/node";
import { decodeFrame, encodeActionData, encodeFrame, encodeSubscribeData, type Frame } from "../src/v3/codec";

/** A WebSocket stand-in that records what the node sends. */
class FakeSocket {
  static made: FakeSocket[] = [];
  binaryType = "";
  sent: Frame[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((e: { data: ArrayBuffer }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(bytes: Uint8Array) {
    this.sent.push(decodeFrame(bytes));
  }
  close() {
    this.closed = true;
  }
  open() {
    this.onopen?.();
  }
  fail() {
    this.onclose?.();
  }
  deliver(bytes: Uint8Array) {
    this.onmessage?.({ data: bytes.slice().buffer });
  }
  requests() {
    return this.sent.filter((f): f is Extract<Frame, { type: "request" }> => f.type === "request");
  }
}

const newNode = () =>
  new BrowserNode("console_ui", "http://broker:15570", {
    socket: (url) => new FakeSocket(url) as unknown as WebSocket,
    log: () => undefined,
  });
const last = () => FakeSocket.made[FakeSocket.made.length - 1];

beforeEach(() => {
  FakeSocket.made = [];
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("browser node", () => {
  it("opens one merged stream, registers every subscriber and numbers streams oddly", () => {
    const node = newNode();
    const got: string[] = [];
    for (const t of ["status", "topics", "events"]) node.subscribe(`/korvane/${t}`, (_m, topic) => got.push(topic));
    node.start();
    expect(last().url).toBe("ws://broker:15570/ws");
    last().open();
    const requests = last().requests();
    expect(requests[0].header).toEqual({ op: "subscribe", topic: "/korvane/", qosDepth: 0 });
    const registrations = requests.filter((r) => r.header.op === "call");
    expect(registrations.map((r) => r.header.op === "call" && [r.header.serviceName, r.header.timeoutMs])).toEqual(
      new Array(3).fill(["/korvane/topology/register", 2000]));
    const first = fromBinary(TopologyRegisterSchema, registrations[0].body);
    expect([first.nodeName, first.kind, first.topic]).toEqual(["console_ui", "subscriber", "/korvane/status"]);
    expect(first.endpointId).toMatch(/^[0-9a-f-]{36}$/);
    expect(requests.map((r) => r.streamId)).toEqual([1, 3, 5, 7]);

    last().deliver(encodeSubscribeData(1, "/korvane/status", new Uint8Array([1])));
    last().deliver(encodeSubscribeData(1, "/korvane/tank/pose", new Uint8Array([1])));
    expect(got).toEqual(["/korvane/status"]);

    for (let i = 0; i < 5; i++) {
      vi.advanceTimersByTime(2000);
      last().deliver(encodeFrame({ type: "pong", streamId: 0 }));
    }
    expect(FakeSocket.made.length).toBe(1);
    expect(last().requests().filter((r) => r.header.op === "call").length).toBe(6);
  });

  it("closes after two PINGs without PONG and reconnects with the back-off", () => {
    const node = newNode();
    node.subscribe("/korvane/status", () => undefined);
    node.start();
    last().open();
    vi.advanceTimersByTime(3000);
    last().deliver(encodeFrame({ type: "pong", streamId: 0 }));
    vi.advanceTimersByTime(6000);
    expect(last().sent.filter((f) => f.type === "ping").length).toBe(3);
    expect(last().closed).toBe(false);
    vi.advanceTimersByTime(3000);
    expect(last().closed).toBe(true);
    expect(FakeSocket.made.length).toBe(1);
    vi.advanceTimersByTime(200);
    expect(FakeSocket.made.length).toBe(2);
    last().fail();
    vi.advanceTimersByTime(399);
    expect(FakeSocket.made.length).toBe(2);
    vi.advanceTimersByTime(1);
    expect(FakeSocket.made.length).toBe(3);
    last().open();
    expect(last().requests()[0].header).toEqual({ op: "subscribe", topic: "/korvane/", qosDepth: 0 });
  });

  it("answers the gateway's PING and reopens a subscription that ended", () => {
    const node = newNode();
    node.subscribe("/robot/a", () => undefined, { depth: 8 });
    node.start();
    last().open();
    last().deliver(encodeFrame({ type: "ping", streamId: 0 }));
    expect(last().sent).toContainEqual({ type: "pong", streamId: 0 });
    last().deliver(encodeFrame({ type: "trailer", streamId: 1, status: 14, message: "gone" }));
    vi.advanceTimersByTime(200);
    const subscribes = last().requests().filter((r) => r.header.op === "subscribe");
    expect(subscribes.map((r) => [r.streamId, r.header])).toEqual([
      [1, { op: "subscribe", topic: "/robot/", qosDepth: 8 }],
      [5, { op: "subscribe", topic: "/robot/", qosDepth: 8 }],
    ]);
  });

  it("runs a goal: feedback, result, cancel on its stream", async () => {
    const node = newNode();
    const client = node.actionClient("/korvane/tank/point_navigation");
    node.start();
    last().open();
    const feedback: number[] = [];
    const goal = client.sendGoal(new Uint8Array([9]), { timeoutMs: 120_000, onFeedback: (b) => feedback.push(b[0]) });
    await vi.advanceTimersByTimeAsync(0);
    const request = last().requests().find((r) => r.header.op === "sendGoal")!;
    expect(request.header).toMatchObject({ actionName: "/korvane/tank/point_navigation", timeoutMs: 120000 });
    expect(request.header.op === "sendGoal" && request.header.goalId).toMatch(/^[0-9a-f]{32}$/);
    goal.cancel();
    expect(last().sent.at(-1)).toEqual({ type: "cancel", streamId: request.streamId });
    last().deliver(encodeActionData(request.streamId, 2, new Uint8Array([50])));
    last().deliver(encodeActionData(request.streamId, 3, new Uint8Array([7])));
    last().deliver(encodeFrame({ type: "trailer", streamId: request.streamId, status: 0, message: "" }));
    expect(await goal.result).toEqual(new Uint8Array([7]));
    expect(feedback).toEqual([50]);
  });

  it("fails a call with the trailer's message and refuses servers", async () => {
    const node = newNode();
    node.start();
    last().open();
    const reply = node.call("/missing", new Uint8Array(), 1499.6);
    await vi.advanceTimersByTimeAsync(0);
    const request = last().requests().at(-1)!;
    expect(request.header).toEqual({ op: "call", serviceName: "/missing", timeoutMs: 1500, requestId: "" });
    last().deliver(encodeFrame({ type: "trailer", streamId: request.streamId, status: 14, message: "no worker for '/missing'" }));
    await expect(reply).rejects.toThrow("no worker for '/missing'");
    expect(() => node.serviceServer()).toThrow();
  });
});
