// Which Subscribe streams a node opens for its subscribed topics: one stream
// for a shared prefix of at least 5 characters where the topics allow it,
// else one stream per topic.
export interface Subscribed {
  topic: string;
  depth: number;
}

export interface StreamPlan {
  topic: string;
  qosDepth: number;
}

const MIN_PREFIX = 5;

function commonPrefix(topics: string[]): string {
  let prefix = topics[0];
  for (const topic of topics.slice(1)) {
    let n = 0;
    while (n < prefix.length && n < topic.length && prefix[n] === topic[n]) n++;
    prefix = prefix.slice(0, n);
  }
  return prefix;
}

function mergedTopic(topics: string[]): string | undefined {
  const prefix = commonPrefix(topics);
  if (prefix.length < MIN_PREFIX) return undefined;
  if (prefix.endsWith("/")) return prefix;
  const cut = prefix.slice(0, prefix.lastIndexOf("/") + 1);
  if (cut.length >= MIN_PREFIX && topics.every((t) => t.startsWith(cut))) return cut;
  if (topics.every((t) => t === prefix)) return prefix;
  return undefined;
}

/** The largest positive depth of a subscription the stream covers, 0 when none. */
function depthFor(streamTopic: string, subscribed: Subscribed[]): number {
  let depth = 0;
  for (const s of subscribed) {
    if (s.topic.startsWith(streamTopic) && s.depth > depth) depth = s.depth;
  }
  return depth;
}

export function planStreams(subscribed: Subscribed[]): StreamPlan[] {
  const topics = [...new Set(subscribed.map((s) => s.topic))];
  if (topics.length === 0) return [];
  const merged = mergedTopic(topics);
  const streamTopics = merged === undefined ? topics : [merged];
  return streamTopics.map((topic) => ({ topic, qosDepth: depthFor(topic, subscribed) }));
}

/** The subscribed topics a message of `topic` goes to: its own, and every
 * subscribed prefix ending with "/" that it begins with. */
export function receiversOf(topic: string, subscribedTopics: Iterable<string>): string[] {
  const out: string[] = [];
  for (const s of subscribedTopics) {
    if (s === topic || (s.endsWith("/") && topic.startsWith(s))) out.push(s);
  }
  return out;
}
