import { describe, expect, it } from "vitest";
import { planStreams, receiversOf } from "../src/node/merge";

describe("subscription merging", () => {
  const rows: { name: string; subs: [string, number][]; streams: [string, number][] }[] = [
    { name: "no topics, no streams", subs: [], streams: [] },
    {
      name: "the six console topics share /korvane/",
      subs: ["status", "topics", "services", "actions", "topology", "events"].map((t) => [`/korvane/${t}`, 0]),
      streams: [["/korvane/", 0]],
    },
    { name: "a prefix ending with / is taken as it is", subs: [["/robot/a", 0], ["/robot/b", 0]], streams: [["/robot/", 0]] },
    { name: "a common prefix is cut after its last /", subs: [["/robot/arm1", 0], ["/robot/arm2", 0]], streams: [["/robot/", 0]] },
    { name: "one topic is subscribed by its parent", subs: [["/korvane/tank/pose", 0]], streams: [["/korvane/tank/", 0]] },
    { name: "one topic with a short parent stays itself", subs: [["/abcdef", 0]], streams: [["/abcdef", 0]] },
    { name: "short common prefix: one stream each", subs: [["/ab/x", 0], ["/ac/y", 3]], streams: [["/ab/x", 0], ["/ac/y", 3]] },
    { name: "prefix of 5 but cut of 1: one stream each", subs: [["/abcdx", 0], ["/abcdy", 0]], streams: [["/abcdx", 0], ["/abcdy", 0]] },
    { name: "a topic twice is one topic", subs: [["/t", 2], ["/t", 9]], streams: [["/t", 9]] },
    { name: "the largest positive depth wins", subs: [["/robot/a", 5], ["/robot/b", 40], ["/robot/c", -3]], streams: [["/robot/", 40]] },
    { name: "no positive depth gives 0", subs: [["/robot/a", -1], ["/robot/b", 0]], streams: [["/robot/", 0]] },
  ];
  it.each(rows)("$name", ({ subs, streams }) => {
    const plans = planStreams(subs.map(([topic, depth]) => ({ topic, depth })));
    expect(plans.map((p) => [p.topic, p.qosDepth])).toEqual(streams);
  });

  it("delivers a message to its own topic and to every subscribed prefix ending with /", () => {
    const subscribed = ["/korvane/status", "/korvane/", "/korvane", "/korvane/tank/", "/other/"];
    expect(receiversOf("/korvane/status", subscribed)).toEqual(["/korvane/status", "/korvane/"]);
    expect(receiversOf("/korvane/tank/pose", subscribed)).toEqual(["/korvane/", "/korvane/tank/"]);
    expect(receiversOf("/korvane/stats", ["/korvane/status"])).toEqual([]);
  });
});
