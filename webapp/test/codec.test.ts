import { describe, expect, it } from "vitest";
import {
  decodeFrame, decodeSubscribeData, encodeActionData, encodeFrame, encodeSubscribeData, type Frame, FrameError,
} from "../src/v3/codec";

const hex = (s: string) => Uint8Array.from(s.split(" ").filter(Boolean).map((b) => parseInt(b, 16)));
const text = (s: string) => new TextEncoder().encode(s);
const empty = new Uint8Array();

function errorOf(run: () => unknown): FrameError {
  try {
    run();
  } catch (error) {
    if (error instanceof FrameError) return error;
    throw error;
  }
  throw new Error("no error");
}

describe("worked frames", () => {
  const cases: { name: string; frame: Frame; bytes: string }[] = [
    { name: "PING on stream 0", frame: { type: "ping", streamId: 0 }, bytes: "05 00 00 00 00 00 00 00 00" },
    { name: "CANCEL on stream 7", frame: { type: "cancel", streamId: 7 }, bytes: "03 07 00 00 00 00 00 00 00" },
    {
      name: "Publish /a hi",
      frame: { type: "request", streamId: 1, header: { op: "publish", topic: "/a" }, body: text("hi") },
      bytes: "01 01 00 00 00 02 02 00 2F 61 68 69",
    },
    {
      name: "Subscribe /a depth 0",
      frame: { type: "request", streamId: 3, header: { op: "subscribe", topic: "/a", qosDepth: 0 }, body: empty },
      bytes: "01 03 00 00 00 01 02 00 2F 61 00 00 00 00",
    },
    {
      name: "Call /s 1000 r1 x",
      frame: {
        type: "request", streamId: 5, header: { op: "call", serviceName: "/s", timeoutMs: 1000, requestId: "r1" },
        body: text("x"),
      },
      bytes: "01 05 00 00 00 03 02 00 2F 73 E8 03 00 00 02 00 72 31 78",
    },
    {
      name: "SendGoal /g g1 0",
      frame: {
        type: "request", streamId: 7, header: { op: "sendGoal", actionName: "/g", goalId: "g1", timeoutMs: 0 },
        body: empty,
      },
      bytes: "01 07 00 00 00 04 02 00 2F 67 02 00 67 31 00 00 00 00",
    },
    {
      name: "TRAILER 0",
      frame: { type: "trailer", streamId: 3, status: 0, message: "" },
      bytes: "04 03 00 00 00 04 00 00 00 00 00 00 00",
    },
  ];
  it.each(cases)("$name encodes and decodes", ({ frame, bytes }) => {
    expect(encodeFrame(frame)).toEqual(hex(bytes));
    expect(decodeFrame(hex(bytes))).toEqual(frame);
  });

  it("DATA of a Subscribe stream carries the message's topic", () => {
    const bytes = hex("02 03 00 00 00 08 00 00 00 04 00 2F 61 2F 62 78 79");
    expect(encodeSubscribeData(3, "/a/b", text("xy"))).toEqual(bytes);
    const frame = decodeFrame(bytes);
    expect(frame.type).toBe("data");
    if (frame.type !== "data") return;
    expect(decodeSubscribeData(frame.payload)).toEqual({ topic: "/a/b", message: text("xy") });
  });

  it("DATA of a SendGoal stream carries the action kind", () => {
    expect(encodeActionData(7, 2, text("p"))).toEqual(hex("02 07 00 00 00 02 00 00 00 02 70"));
  });
});

describe("decoding at the edges", () => {
  const failures: { name: string; bytes: string; kind: string; text: string }[] = [
    { name: "empty", bytes: "", kind: "Truncated", text: "truncated websocket frame" },
    { name: "4 bytes", bytes: "05 00 00 00", kind: "Truncated", text: "truncated websocket frame" },
    { name: "5-byte REQUEST", bytes: "01 00 00 00 00", kind: "Truncated", text: "truncated websocket frame" },
    { name: "opcode 9", bytes: "01 00 00 00 00 09", kind: "UnknownOpcode", text: "unknown opcode 9" },
    { name: "type 0", bytes: "00 00 00 00 00", kind: "UnknownFrameType", text: "unknown frame type 0" },
    { name: "type 7", bytes: "07 00 00 00 00", kind: "UnknownFrameType", text: "unknown frame type 7" },
    { name: "short DATA", bytes: "02 01 00 00 00 03 00 00 00 61", kind: "Truncated", text: "truncated websocket frame" },
    { name: "TRAILER length 3", bytes: "04 01 00 00 00 03 00 00 00 00 00 00", kind: "Truncated", text: "truncated websocket frame" },
    { name: "TRAILER bad utf-8", bytes: "04 01 00 00 00 05 00 00 00 00 00 00 00 FF", kind: "InvalidUtf8", text: "invalid utf-8 in frame" },
    { name: "topic bad utf-8 before missing body", bytes: "01 01 00 00 00 01 01 00 FF", kind: "InvalidUtf8", text: "invalid utf-8 in frame" },
    { name: "Call without time-out", bytes: "01 01 00 00 00 03 01 00 2F 00 00 00", kind: "Truncated", text: "truncated websocket frame" },
  ];
  it.each(failures)("$name gives $kind", ({ bytes, kind, text: display }) => {
    const error = errorOf(() => decodeFrame(hex(bytes)));
    expect(error.kind).toBe(kind);
    expect(error.message).toBe(display);
  });

  it("decodes the shortest frames and ignores excess bytes", () => {
    expect(decodeFrame(hex("06 02 00 00 00"))).toEqual({ type: "pong", streamId: 2 });
    expect(decodeFrame(hex("01 01 00 00 00 02 00 00"))).toMatchObject({ header: { op: "publish", topic: "" } });
    expect(decodeFrame(hex("02 01 00 00 00 01 00 00 00 61 62"))).toEqual({ type: "data", streamId: 1, payload: text("a") });
    expect(decodeFrame(hex("01 01 00 00 00 01 00 00 FF FF FF FF 01 02"))).toEqual({
      type: "request", streamId: 1, header: { op: "subscribe", topic: "", qosDepth: -1 }, body: empty,
    });
  });

  it("reads a stream id above 2^31 as unsigned", () => {
    expect(decodeFrame(hex("05 FF FF FF FF"))).toEqual({ type: "ping", streamId: 0xffffffff });
  });

  it("subscribe payloads: empty message, truncated topic", () => {
    expect(decodeSubscribeData(hex("02 00 2F 61"))).toEqual({ topic: "/a", message: empty });
    expect(errorOf(() => decodeSubscribeData(hex("05 00 2F 61"))).kind).toBe("Truncated");
  });
});

describe("encoding limits", () => {
  it("takes a 65535-byte string and refuses one byte more", () => {
    const header = (topic: string) => ({ type: "request" as const, streamId: 1, header: { op: "publish" as const, topic }, body: empty });
    expect(encodeFrame(header("a".repeat(65535))).length).toBe(8 + 65535);
    expect(errorOf(() => encodeFrame(header("a".repeat(65536)))).message).toBe("string too long");
    expect(errorOf(() => encodeSubscribeData(1, "a".repeat(65536), empty)).kind).toBe("StringTooLong");
  });
});
