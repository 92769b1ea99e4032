"""What a client can make the broker program hold, measured as the growth of
its resident memory (VmRSS):

  KORVANE_TEST_BROKER=build/programs/korvane_broker python3 bench/console_memory.py [listeners=50]

1. Registrations of 1 MiB: 64 topic-type registrations with a type name of
   1 MiB each, sent as a WebSocket client can send them, published on the
   topic "/korvane/topic_type/register" through the gateway; then 64 more as
   Calls of the service of that name; then 64 endpoint registrations with a
   node name of 1 MiB by Call. After each round and a few status cycles: the
   growth since the start against what was sent in all. Required: less
   than 3 times. Then, for comparison, 64 MiB of endpoint registrations at
   the largest size the console keeps (three texts of 1 KiB each).
2. Event listeners: the event log filled with 500 events of the largest
   registrations the console keeps (topic and type name of 1 KiB each), then
   `listeners` GETs of "/api/v1/events" that read the backlog and stay idle,
   and as many that send their request and never read: the growth per
   listener. Required for the idle reader: less than 1 MiB.
3. A registry flood: 64 MiB of endpoint registrations at the largest fields
   accepted (three texts of 1 KiB), published on "/korvane/topology/register"
   through the gateway, while one console page reads "/korvane/topology" and
   "/korvane/topics". The peak growth (VmHWM) against what was sent, required
   at most 3 times; then the growth once the records expired (30 s).
4. Long topics: 1,024 one-byte publishes on distinct topics of 65,535 bytes
   (64 MiB of names, once), with the same console page: the peak growth
   against what was sent (at most 3 times), and what the page then receives
   of "/korvane/topics" per second, while a recorder reads every topic
   ("/"): the bus drops what nobody subscribed to before the broker counts it.

With KORVANE_BASELINE_BROKER set to another broker program, cases 3 and 4
run against it first, then against KORVANE_TEST_BROKER, in one run.
"""
import asyncio
import os
import sys
import time

import websockets

for room in ("python", os.path.join("python", "ws_gateway")):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", room))
import v3  # noqa: E402
from harness import BROKER, start_program  # noqa: E402

MIB = 1024 * 1024
ROUND = 64
SETTLE_S = 3.0
BACKLOG = 500
# Past the console's 30 s expiry of an endpoint, and a status cycle more.
EXPIRY_S = 33.0
FEED_S = 5.0
BASELINE = os.environ.get("KORVANE_BASELINE_BROKER", "")


def field(number, data):
    """One length-delimited protobuf field."""
    key = bytes([(number << 3) | 2])
    size = len(data)
    varint = bytearray()
    while True:
        byte = size & 0x7F
        size >>= 7
        varint.append(byte | (0x80 if size else 0))
        if not size:
            break
    return key + bytes(varint) + data


def topic_type_register(topic, type_name):
    return field(1, topic) + field(2, type_name)


def topology_register(endpoint_id, node, kind, topic):
    return field(1, endpoint_id) + field(2, node) + field(3, kind) + field(4, topic)


class BrokerProgram:
    def __init__(self, program=BROKER):
        args = [program, "--tcp-only", "--no-discovery", "--api-listen", "127.0.0.1:0",
                "--advertise-host", "127.0.0.1"]
        self.proc, self.lines = start_program(args, [], deadline=60)
        self.ws_url = self.lines["ws"].replace("http://", "ws://")
        self.port = int(self.lines["ws"][: -len("/ws")].rsplit(":", 1)[1])

    def status_mib(self, field):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def rss_mib(self):
        return self.status_mib("VmRSS")

    def peak_mib(self):
        return self.status_mib("VmHWM")

    def settled_rss_mib(self):
        time.sleep(SETTLE_S)
        return self.rss_mib()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)


async def until_trailer(ws, stream_id):
    while True:
        frame = v3.decode(await asyncio.wait_for(ws.recv(), 60))
        if frame[0] == "TRAILER" and frame[1] == stream_id:
            return frame


async def send_round(url, make_request, bodies):
    """Sends each body as its own stream, one after another, each awaited."""
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        stream_id = 1
        for body in bodies:
            await ws.send(make_request(stream_id, body))
            await until_trailer(ws, stream_id)
            stream_id += 2


def registrations(broker):
    big = b"t" * MIB
    rounds = [
        ("published type registrations", lambda sid, body: v3.publish(sid, "/korvane/topic_type/register", body),
         [topic_type_register(b"/big/%d" % i, big) for i in range(ROUND)]),
        ("called type registrations",
         lambda sid, body: v3.call(sid, "/korvane/topic_type/register", body, timeout_ms=10000),
         [topic_type_register(b"/big/call/%d" % i, big) for i in range(ROUND)]),
        ("called endpoint registrations",
         lambda sid, body: v3.call(sid, "/korvane/topology/register", body, timeout_ms=10000),
         [topology_register(b"e-%d" % i, big, b"pub", b"/big/endpoint") for i in range(ROUND)]),
    ]
    start = broker.settled_rss_mib()
    print(f"broker at rest: {start:.1f} MiB")
    sent = 0
    for name, make_request, bodies in rounds:
        asyncio.run(send_round(broker.ws_url, make_request, bodies))
        sent += sum(len(b) for b in bodies) / MIB
        grown = broker.settled_rss_mib() - start
        print(f"  after {ROUND} {name}: +{grown:.1f} MiB for {sent:.0f} MiB sent in all "
              f"({grown / sent:.2f} x; required < 3)")
    # For comparison, 64 MiB of endpoint registrations at the largest size
    # accepted, three texts of 1 KiB each (kept up to the registry's bound).
    kib = b"k" * 1020
    many = [topology_register(b"%08d" % i + kib[:1016], b"%08d" % (i // 4) + kib[:1016], b"pub",
                              b"%08d" % (i // 2) + kib[:1016])
            for i in range(64 * MIB // (3 * 1024))]
    before = broker.settled_rss_mib()
    asyncio.run(send_round(broker.ws_url,
                           lambda sid, body: v3.call(sid, "/korvane/topology/register", body, timeout_ms=10000), many))
    sent = sum(len(b) for b in many) / MIB
    grown = broker.settled_rss_mib() - before
    print(f"  then {len(many)} endpoint registrations of three 1 KiB texts ({sent:.0f} MiB): "
          f"+{grown:.1f} MiB ({grown / sent:.2f} x)")


async def listener(port, reads, marker, ready):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(b"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    await writer.drain()
    if reads:
        seen = b""
        while marker not in seen:
            chunk = await reader.read(1 << 16)
            if not chunk:
                raise RuntimeError("event stream ended")
            seen = seen[-len(marker):] + chunk
    ready.set()
    return reader, writer


async def hold_listeners(broker, count, reads, marker):
    before = broker.rss_mib()
    events = [asyncio.Event() for _ in range(count)]
    held = await asyncio.gather(*(listener(broker.port, reads, marker, e) for e in events))
    await asyncio.sleep(SETTLE_S)
    grown = broker.rss_mib() - before
    for _, writer in held:
        writer.close()
    return grown


def listeners(broker, count):
    # The largest registrations kept: each event holds a topic and a type
    # name of 1 KiB.
    async def fill():
        pad = b"p" * 1000
        bodies = [topic_type_register(b"/fill/%04d/" % i + pad[: 1024 - 11], b"T" * 1024) for i in range(BACKLOG)]
        await send_round(broker.ws_url,
                         lambda sid, body: v3.call(sid, "/korvane/topic_type/register", body, timeout_ms=10000),
                         bodies)

    asyncio.run(fill())
    marker = b"/fill/%04d/" % (BACKLOG - 1)
    broker.settled_rss_mib()
    for reads, name in ((True, "idle listeners that read the backlog"),
                        (False, "listeners that never read")):
        grown = asyncio.run(hold_listeners(broker, count, reads, marker))
        required = " (required < 1 MiB)" if reads else ""
        print(f"  {count} {name}: +{grown:.1f} MiB, {grown * 1024 / count:.0f} KiB each{required}")
        time.sleep(SETTLE_S)


class Reader:
    """Subscribes over /ws to each of `prefixes` and reads all, counting the
    bytes received per prefix."""

    def __init__(self, url, prefixes):
        self.url = url
        self.prefixes = prefixes
        self.received = dict.fromkeys(prefixes, 0)

    async def run(self, ready):
        async with websockets.connect(self.url, max_size=None, compression=None) as ws:
            for i, prefix in enumerate(self.prefixes):
                await ws.send(v3.subscribe(2 * i + 1, prefix))
            ready.set()
            while True:
                frame = v3.decode(await ws.recv())
                if frame[0] == "DATA":
                    self.received[self.prefixes[(frame[1] - 1) // 2]] += len(frame[2])


# What a browser's console page reads, and a recorder of every topic.
CONSOLE_PAGE = ("/korvane/topology", "/korvane/topics")
RECORDER = ("/",)


async def with_readers(broker, work, recorder):
    page = Reader(broker.ws_url, CONSOLE_PAGE)
    readers = [page] + ([Reader(broker.ws_url, RECORDER)] if recorder else [])
    ready = [asyncio.Event() for _ in readers]
    tasks = [asyncio.create_task(r.run(e)) for r, e in zip(readers, ready)]
    await asyncio.wait_for(asyncio.gather(*(e.wait() for e in ready)), 30)
    try:
        return await work(page)
    finally:
        for task in tasks:
            task.cancel()


async def publish_round(url, topic_and_bodies):
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        stream_id = 1
        for topic, body in topic_and_bodies:
            await ws.send(v3.publish(stream_id, topic, body))
            await until_trailer(ws, stream_id)
            stream_id += 2


def registry_flood(broker):
    kib = b"k" * 1016
    body = topology_register(b"%08d" % 0 + kib, b"%08d" % 0 + kib, b"pub", b"%08d" % 0 + kib)
    count = 64 * MIB // len(body)
    bodies = [(b"/korvane/topology/register",
               topology_register(b"%08d" % i + kib, b"%08d" % (i // 4) + kib, b"pub", b"%08d" % (i // 2) + kib))
              for i in range(count)]
    start = broker.settled_rss_mib()

    async def work(page):
        await publish_round(broker.ws_url, bodies)
        await asyncio.sleep(SETTLE_S)
        held = broker.rss_mib() - start
        await asyncio.sleep(EXPIRY_S)
        return held, broker.rss_mib() - start

    held, expired = asyncio.run(with_readers(broker, work, recorder=False))
    sent = count * len(body) / MIB
    peak = broker.peak_mib() - start
    print(f"  {count} registrations ({sent:.0f} MiB): peak +{peak:.1f} MiB ({peak / sent:.2f} x; required <= 3), "
          f"held +{held:.1f} MiB, after expiry +{expired:.1f} MiB")


def long_topics(broker):
    topics = [(b"/%05d/" % i + b"n" * (65535 - 7), b"x") for i in range(1024)]
    start = broker.settled_rss_mib()

    async def work(page):
        await publish_round(broker.ws_url, topics)
        await asyncio.sleep(SETTLE_S)
        before = page.received["/korvane/topics"]
        began = time.monotonic()
        await asyncio.sleep(FEED_S)
        return (page.received["/korvane/topics"] - before) / (time.monotonic() - began) / MIB

    feed = asyncio.run(with_readers(broker, work, recorder=True))
    sent = sum(len(t) + len(b) for t, b in topics) / MIB
    peak = broker.peak_mib() - start
    held = broker.rss_mib() - start
    print(f"  {len(topics)} publishes on topics of 65,535 bytes ({sent:.0f} MiB): peak +{peak:.1f} MiB "
          f"({peak / sent:.2f} x; required <= 3), held +{held:.1f} MiB, "
          f"\"/korvane/topics\" to one page {feed:.2f} MiB/s")


def floods(label, program):
    for name, case in (("registry flood", registry_flood), ("long topics", long_topics)):
        broker = BrokerProgram(program)
        try:
            print(f"{label}, {name}:")
            case(broker)
        finally:
            broker.stop()


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    if not BROKER:
        sys.exit("set KORVANE_TEST_BROKER to the broker program")
    print(f"load average: {os.getloadavg()[0]:.2f} {os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f}")
    if BASELINE:
        floods(f"baseline {BASELINE}", BASELINE)
    floods(f"system {BROKER}", BROKER)
    broker = BrokerProgram()
    try:
        registrations(broker)
    finally:
        broker.stop()
    broker = BrokerProgram()
    try:
        print(f"event log of {BACKLOG} events of 2 KiB texts:")
        listeners(broker, count)
    finally:
        broker.stop()


if __name__ == "__main__":
    main()
