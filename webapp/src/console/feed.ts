// The console feed: the node "console_ui" subscribes to the six console
// topics (one stream for "/korvane/"), decodes each message with its type and
// keeps the page's state; views read snapshots and are told of changes.
import { fromBinary } from "@bufbuild/protobuf";
import { type ConsoleEvent, ConsoleEventSchema } from "../gen/korvane_interfaces/msg/v1/event_pb";
import {
  type ActionStats,
  ActionStatsListSchema,
  type ServiceStats,
  ServiceStatsListSchema,
  type TopicStats,
  TopicStatsListSchema,
} from "../gen/korvane_interfaces/msg/v1/stats_pb";
import { type BrokerStatus, BrokerStatusSchema } from "../gen/korvane_interfaces/msg/v1/status_pb";
import { type TopologySnapshot, TopologySnapshotSchema } from "../gen/korvane_interfaces/msg/v1/topology_pb";
import { BrowserNode, type NodeOptions } from "../node/node";
import { addEvent, appendRates, emptyEvents, emptyHistory, type EventList, type RateHistory } from "./model";

export const CONSOLE_TOPICS = {
  status: "/korvane/status",
  topics: "/korvane/topics",
  services: "/korvane/services",
  actions: "/korvane/actions",
  topology: "/korvane/topology",
  events: "/korvane/events",
} as const;

/** One decoded console message. */
export type ConsoleMessage =
  | { topic: "status"; value: BrokerStatus }
  | { topic: "topics"; value: TopicStats[] }
  | { topic: "services"; value: ServiceStats[] }
  | { topic: "actions"; value: ActionStats[] }
  | { topic: "topology"; value: TopologySnapshot }
  | { topic: "events"; value: ConsoleEvent };

/** Decodes a message of a console topic; undefined for other topics and for payloads that do not decode. */
export function decodeConsoleMessage(topic: string, payload: Uint8Array): ConsoleMessage | undefined {
  try {
    switch (topic) {
      case CONSOLE_TOPICS.status: return { topic: "status", value: fromBinary(BrokerStatusSchema, payload) };
      case CONSOLE_TOPICS.topics: return { topic: "topics", value: fromBinary(TopicStatsListSchema, payload).topics };
      case CONSOLE_TOPICS.services:
        return { topic: "services", value: fromBinary(ServiceStatsListSchema, payload).services };
      case CONSOLE_TOPICS.actions: return { topic: "actions", value: fromBinary(ActionStatsListSchema, payload).actions };
      case CONSOLE_TOPICS.topology: return { topic: "topology", value: fromBinary(TopologySnapshotSchema, payload) };
      case CONSOLE_TOPICS.events: return { topic: "events", value: fromBinary(ConsoleEventSchema, payload) };
      default: return undefined;
    }
  } catch {
    return undefined;
  }
}

export interface ConsoleState {
  /** The connection was up once and is down now. */
  feedDown: boolean;
  status?: BrokerStatus;
  history: RateHistory;
  topics: TopicStats[];
  services: ServiceStats[];
  actions: ActionStats[];
  topology?: TopologySnapshot;
  events: EventList;
}

export class ConsoleFeed {
  private state: ConsoleState;
  private listeners = new Set<() => void>();
  private node: BrowserNode | undefined;
  private opened = false;
  private openWaiters: (() => void)[] = [];

  constructor(private readonly now: () => number = Date.now) {
    this.state = {
      feedDown: false,
      history: emptyHistory(now()),
      topics: [],
      services: [],
      actions: [],
      events: emptyEvents(),
    };
  }

  get snapshot(): ConsoleState {
    return this.state;
  }

  get(): ConsoleState {
    return this.state;
  }

  listen(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  start(baseUrl: string, options?: NodeOptions): void {
    try {
      const node = new BrowserNode("console_ui", baseUrl, options);
      for (const topic of Object.values(CONSOLE_TOPICS)) {
        node.subscribe(topic, (payload, received) => this.receive(received, payload));
      }
      node.onConnection((up) => {
        if (up) this.settleOpen();
        this.update({ feedDown: !up });
      });
      node.start();
      this.node = node;
    } catch (error) {
      console.error("console feed cannot start", error);
      this.settleOpen();
      this.update({ feedDown: true });
    }
  }

  /** Resolves once the feed's connection has opened (its subscriptions sent), or after `limitMs` without. */
  whenOpen(limitMs: number): Promise<void> {
    if (this.opened) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(resolve, limitMs);
      this.openWaiters.push(() => {
        clearTimeout(timer);
        resolve();
      });
    });
  }

  private settleOpen(): void {
    this.opened = true;
    for (const waiter of this.openWaiters.splice(0)) waiter();
  }

  stop(): Promise<void> {
    return this.node?.shutdown() ?? Promise.resolve();
  }

  receive(topic: string, payload: Uint8Array): void {
    const message = decodeConsoleMessage(topic, payload);
    if (message) this.apply(message);
  }

  apply(message: ConsoleMessage): void {
    switch (message.topic) {
      case "status": {
        const s = message.value;
        const history = appendRates(this.state.history, this.now(), s.msgPerSec, s.svcCallsPerSec, s.actRunsPerSec);
        this.update({ status: s, history, feedDown: false });
        return;
      }
      case "topics": return this.update({ topics: message.value });
      case "services": return this.update({ services: message.value });
      case "actions": return this.update({ actions: message.value });
      case "topology": return this.update({ topology: message.value });
      case "events": {
        const events = addEvent(this.state.events, message.value);
        if (events !== this.state.events) this.update({ events });
        return;
      }
    }
  }

  private update(change: Partial<ConsoleState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }
}
