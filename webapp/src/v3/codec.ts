// The frame codec of the WebSocket RPC protocol (V3): one frame per binary
// WebSocket message, little-endian integers, strings as a u16 length and
// UTF-8 bytes. Pure functions; a decoded frame owns copies of its bytes.

export const FrameType = { Request: 1, Data: 2, Cancel: 3, Trailer: 4, Ping: 5, Pong: 6 } as const;
export const Opcode = { Subscribe: 1, Publish: 2, Call: 3, SendGoal: 4 } as const;
export const ActionKind = { Goal: 1, Feedback: 2, Result: 3, Cancel: 4 } as const;

export type RequestHeader =
  | { op: "subscribe"; topic: string; qosDepth: number }
  | { op: "publish"; topic: string }
  | { op: "call"; serviceName: string; timeoutMs: number; requestId: string }
  | { op: "sendGoal"; actionName: string; goalId: string; timeoutMs: number };

export type Frame =
  | { type: "request"; streamId: number; header: RequestHeader; body: Uint8Array }
  | { type: "data"; streamId: number; payload: Uint8Array }
  | { type: "cancel" | "ping" | "pong"; streamId: number }
  | { type: "trailer"; streamId: number; status: number; message: string };

export type FrameErrorKind = "Truncated" | "UnknownFrameType" | "UnknownOpcode" | "InvalidUtf8" | "StringTooLong";

export class FrameError extends Error {
  constructor(readonly kind: FrameErrorKind, readonly byte?: number) {
    super(frameErrorText(kind, byte));
    this.name = "FrameError";
  }
}

function frameErrorText(kind: FrameErrorKind, byte?: number): string {
  switch (kind) {
    case "Truncated": return "truncated websocket frame";
    case "UnknownFrameType": return `unknown frame type ${byte}`;
    case "UnknownOpcode": return `unknown opcode ${byte}`;
    case "InvalidUtf8": return "invalid utf-8 in frame";
    case "StringTooLong": return "string too long";
  }
}

const MAX_STRING = 0xffff;
const utf8 = new TextEncoder();
const strictUtf8 = new TextDecoder("utf-8", { fatal: true });

function decodeUtf8(bytes: Uint8Array): string {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    throw new FrameError("InvalidUtf8");
  }
}

/** Appends fields to a growing list of parts and joins them once. */
class Writer {
  private parts: Uint8Array[] = [];
  private size = 0;

  u8(value: number): this {
    return this.raw(Uint8Array.of(value));
  }
  u16(value: number): this {
    const b = new Uint8Array(2);
    new DataView(b.buffer).setUint16(0, value, true);
    return this.raw(b);
  }
  u32(value: number): this {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, value >>> 0, true);
    return this.raw(b);
  }
  i32(value: number): this {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setInt32(0, value | 0, true);
    return this.raw(b);
  }
  str(value: string): this {
    const bytes = utf8.encode(value);
    if (bytes.length > MAX_STRING) throw new FrameError("StringTooLong");
    return this.u16(bytes.length).raw(bytes);
  }
  raw(bytes: Uint8Array): this {
    this.parts.push(bytes);
    this.size += bytes.length;
    return this;
  }
  finish(): Uint8Array {
    const out = new Uint8Array(this.size);
    let at = 0;
    for (const part of this.parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }
}

/** Reads fields in order; every read checks the bytes are there. */
class Reader {
  private view: DataView;
  at: number;

  constructor(private bytes: Uint8Array, start: number) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    this.at = start;
  }
  need(n: number): void {
    if (this.bytes.length - this.at < n) throw new FrameError("Truncated");
  }
  u32(): number {
    this.need(4);
    const v = this.view.getUint32(this.at, true);
    this.at += 4;
    return v;
  }
  i32(): number {
    this.need(4);
    const v = this.view.getInt32(this.at, true);
    this.at += 4;
    return v;
  }
  str(): string {
    this.need(2);
    const n = this.view.getUint16(this.at, true);
    this.at += 2;
    this.need(n);
    const s = decodeUtf8(this.bytes.subarray(this.at, this.at + n));
    this.at += n;
    return s;
  }
  rest(): Uint8Array {
    return this.bytes.slice(this.at);
  }
}

const fixedTypes = { cancel: FrameType.Cancel, ping: FrameType.Ping, pong: FrameType.Pong } as const;

export function encodeFrame(frame: Frame): Uint8Array {
  switch (frame.type) {
    case "data":
      return new Writer().u8(FrameType.Data).u32(frame.streamId).u32(frame.payload.length).raw(frame.payload).finish();
    case "cancel":
    case "ping":
    case "pong":
      return new Writer().u8(fixedTypes[frame.type]).u32(frame.streamId).u32(0).finish();
    case "trailer": {
      const message = utf8.encode(frame.message);
      return new Writer().u8(FrameType.Trailer).u32(frame.streamId).u32(4 + message.length).u32(frame.status)
        .raw(message).finish();
    }
    case "request":
      return encodeRequest(frame.streamId, frame.header, frame.body);
  }
}

function encodeRequest(streamId: number, header: RequestHeader, body: Uint8Array): Uint8Array {
  const w = new Writer().u8(FrameType.Request).u32(streamId);
  switch (header.op) {
    case "subscribe":
      return w.u8(Opcode.Subscribe).str(header.topic).i32(header.qosDepth).finish();
    case "publish":
      return w.u8(Opcode.Publish).str(header.topic).raw(body).finish();
    case "call":
      return w.u8(Opcode.Call).str(header.serviceName).u32(header.timeoutMs).str(header.requestId).raw(body).finish();
    case "sendGoal":
      return w.u8(Opcode.SendGoal).str(header.actionName).str(header.goalId).u32(header.timeoutMs).raw(body)
        .finish();
  }
}

export function decodeFrame(bytes: Uint8Array): Frame {
  if (bytes.length < 5) throw new FrameError("Truncated");
  const type = bytes[0];
  const streamId = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(1, true);
  switch (type) {
    case FrameType.Cancel: return { type: "cancel", streamId };
    case FrameType.Ping: return { type: "ping", streamId };
    case FrameType.Pong: return { type: "pong", streamId };
    case FrameType.Data: {
      const r = new Reader(bytes, 5);
      const length = r.u32();
      r.need(length);
      return { type: "data", streamId, payload: bytes.slice(9, 9 + length) };
    }
    case FrameType.Trailer: {
      const r = new Reader(bytes, 5);
      const length = r.u32();
      r.need(length);
      if (length < 4) throw new FrameError("Truncated");
      const status = r.u32();
      const message = decodeUtf8(bytes.subarray(13, 9 + length));
      return { type: "trailer", streamId, status, message };
    }
    case FrameType.Request:
      return decodeRequest(bytes, streamId);
    default:
      throw new FrameError("UnknownFrameType", type);
  }
}

function decodeRequest(bytes: Uint8Array, streamId: number): Frame {
  if (bytes.length === 5) throw new FrameError("Truncated");
  const opcode = bytes[5];
  if (opcode < Opcode.Subscribe || opcode > Opcode.SendGoal) throw new FrameError("UnknownOpcode", opcode);
  if (bytes.length < 8) throw new FrameError("Truncated");
  const r = new Reader(bytes, 6);
  switch (opcode) {
    case Opcode.Subscribe: {
      const topic = r.str();
      const qosDepth = r.i32();
      return { type: "request", streamId, header: { op: "subscribe", topic, qosDepth }, body: new Uint8Array() };
    }
    case Opcode.Publish: {
      const topic = r.str();
      return { type: "request", streamId, header: { op: "publish", topic }, body: r.rest() };
    }
    case Opcode.Call: {
      const serviceName = r.str();
      r.need(6);
      const timeoutMs = r.u32();
      const requestId = r.str();
      return { type: "request", streamId, header: { op: "call", serviceName, timeoutMs, requestId }, body: r.rest() };
    }
    default: {
      const actionName = r.str();
      const goalId = r.str();
      const timeoutMs = r.u32();
      return { type: "request", streamId, header: { op: "sendGoal", actionName, goalId, timeoutMs }, body: r.rest() };
    }
  }
}

/** A whole DATA frame of a Subscribe stream: the message's topic, then its bytes. */
export function encodeSubscribeData(streamId: number, topic: string, message: Uint8Array): Uint8Array {
  const t = utf8.encode(topic);
  if (t.length > MAX_STRING) throw new FrameError("StringTooLong");
  return new Writer().u8(FrameType.Data).u32(streamId).u32(2 + t.length + message.length).u16(t.length).raw(t)
    .raw(message).finish();
}

export function decodeSubscribeData(payload: Uint8Array): { topic: string; message: Uint8Array } {
  if (payload.length < 2) throw new FrameError("Truncated");
  const n = payload[0] | (payload[1] << 8);
  if (payload.length < 2 + n) throw new FrameError("Truncated");
  return { topic: decodeUtf8(payload.subarray(2, 2 + n)), message: payload.slice(2 + n) };
}

/** A whole DATA frame of a SendGoal stream: the action kind byte, then the body. */
export function encodeActionData(streamId: number, kind: number, body: Uint8Array): Uint8Array {
  return new Writer().u8(FrameType.Data).u32(streamId).u32(1 + body.length).u8(kind).raw(body).finish();
}

export function decodeActionData(payload: Uint8Array): { kind: number; body: Uint8Array } {
  if (payload.length < 1) throw new FrameError("Truncated");
  return { kind: payload[0], body: payload.slice(1) };
}
