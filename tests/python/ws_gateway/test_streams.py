"""Streams of every opcode against a broker started for the test, through a
WebSocket client that this project did not write."""
import asyncio
import glob
import struct
import threading
import time

import pytest
import websockets
import zmq

import v3
from harness import ActionWorker, Broker, HeldServiceWorker, ServiceWorker, wait_for


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


async def connect(broker):
    return await websockets.connect(broker.ws_url, max_size=None, compression=None)


async def next_frame(ws, timeout=10):
    return v3.decode(await asyncio.wait_for(ws.recv(), timeout))


async def frames_until_trailer(ws, stream_id, timeout=10):
    frames = []
    while True:
        frame = await next_frame(ws, timeout)
        if frame[1] != stream_id:
            continue
        frames.append(frame)
        if frame[0] == "TRAILER":
            return frames


async def first_success(ws, stream_id, request):
    """Sends `request` until its stream ends with status 0: the worker's
    READY reaches the broker in the background."""
    frames = None
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        await ws.send(request)
        frames = await frames_until_trailer(ws, stream_id)
        if frames[-1][2] == 0:
            break
        await asyncio.sleep(0.05)
    return frames


def zmq_subscriber(broker, prefix, address=None):
    context = zmq.Context.instance()
    sub = context.socket(zmq.SUB)
    sub.linger = 0
    sub.connect(address or broker.endpoint("message sub"))
    sub.setsockopt(zmq.SUBSCRIBE, prefix)
    return sub

async def probe_until_subscribed(ws, subs, topic, probe=1):
    """Publishes `topic` with the payload b"probe" on odd stream ids from
    `probe` until every one of `subs` has received one: a subscription
    reaches the gateway's publisher in the background."""
    waiting = list(subs)
    while waiting:
        await ws.send(v3.publish(probe, topic, b"probe"))
        assert await frames_until_trailer(ws, probe) == [("TRAILER", probe, 0, "")]
        probe += 2
        waiting = [sub for sub in waiting if not sub.poll(100)]
    return probe



def test_publish_reaches_zeromq_subscribers_over_every_address_and_is_acknowledged_by_one_trailer(call_broker):
    broker = call_broker
    addresses = [a for a in broker.addresses["message sub"] if not a.startswith("inproc://")]
    assert [a.split(":")[0] for a in addresses] == (["tcp"] if "--tcp-only" in broker.proc.args else ["tcp", "ipc"])
    subs = [zmq_subscriber(broker, b"/chat", address) for address in addresses]

    async def scenario():
        async with await connect(broker) as ws:
            await probe_until_subscribed(ws, subs, "/chat/probe", probe=101)
            await ws.send(v3.publish(1, "/chat/room", b"hello"))
            assert await frames_until_trailer(ws, 1) == [("TRAILER", 1, 0, "")]
            await ws.send(v3.publish(3, "", b"x"))
            assert await frames_until_trailer(ws, 3) == [("TRAILER", 3, 3, "topic is required")]

    run(scenario())
    for sub in subs:
        assert bus_payloads(sub, 1, lambda topic, payload: topic == b"/chat/probe") == [b"hello"]
        sub.close()


def test_a_burst_of_in_flight_publishes_all_reach_a_zeromq_subscriber():
    # The broker's own marks are raised so that only the gateway's socket
    # could lose one of the acknowledged messages.
    b = Broker("--message-snd-hwm", "1000", "--message-rcv-hwm", "1000")
    sub = zmq_subscriber(b, b"/burst")
    count = 200

    async def scenario():
        async with await connect(b) as ws:
            await probe_until_subscribed(ws, [sub], "/burst/probe", probe=1001)
            for i in range(count):
                await ws.send(v3.publish(3 + 2 * i, "/burst", b"%d" % i + b"x" * 1024))
            trailers = {}
            while len(trailers) < count:
                frame = await next_frame(ws)
                assert frame[0] == "TRAILER"
                trailers[frame[1]] = frame[2]
            assert set(trailers.values()) == {0}

    try:
        run(scenario())
        received = bus_payloads(sub, count, lambda topic, payload: topic == b"/burst/probe")
        assert [int(payload[: payload.index(b"x")]) for payload in received] == list(range(count))
    finally:
        sub.close()
        b.close()


def client_frame(payload, opcode=0x2, fin=True, key=b"\x5a\x1c\x33\x69"):
    """A client's WebSocket frame, masked with `key`."""
    n = len(payload)
    head = bytes([(0x80 if fin else 0) | opcode])
    if n < 126:
        head += bytes([0x80 | n])
    elif n < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack(">H", n)
    else:
        head += bytes([0x80 | 127]) + struct.pack(">Q", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def bus_payloads(sub, count, is_probe):
    """The payloads `sub` receives, probes left out, until `count` are in or
    none came for 5 s."""
    received = []
    while len(received) < count and sub.poll(5000):
        topic, payload = sub.recv_multipart()
        if not is_probe(topic, payload):
            received.append(payload)
    return received


def test_publishes_read_in_one_write_are_each_answered_and_reach_the_bus_in_order():
    # Small, large and fragmented publishes with a PING and a WebSocket ping
    # among them, all in one write: the session reads the socket in chunks
    # of its own, and frames that cross a chunk's end must come out whole.
    # There are more of them than the session takes without its loop.
    b = Broker("--message-snd-hwm", "1000", "--message-rcv-hwm", "1000")
    sub = zmq_subscriber(b, b"/burst")
    bodies = [b"%d:" % i + b"x" * (40_000 if i == 60 else 1000 + i) for i in range(300)]

    async def scenario():
        async with await connect(b) as ws:
            await probe_until_subscribed(ws, [sub], "/burst")
            wire = b""
            for i, body in enumerate(bodies):
                message = v3.publish(1001 + 2 * i, "/burst", body)
                if i == 90:
                    wire += client_frame(message[:500], fin=False)
                    wire += client_frame(b"are you there", opcode=0x9)
                    wire += client_frame(message[500:], opcode=0x0)
                else:
                    wire += client_frame(message)
                if i == 40:
                    wire += client_frame(v3.ping(5001))
            ws.transport.write(wire)
            answers = {}
            pongs = 0
            while len(answers) < len(bodies) or pongs == 0:
                frame = await next_frame(ws)
                if frame == ("PONG", 5001):
                    pongs += 1
                    continue
                assert frame[0] == "TRAILER", frame
                answers[frame[1]] = frame[2]
            assert answers == {1001 + 2 * i: 0 for i in range(len(bodies))}
            assert pongs == 1

    try:
        run(scenario())
        assert bus_payloads(sub, len(bodies), lambda topic, payload: payload == b"probe") == bodies
    finally:
        sub.close()
        b.close()


def test_publishes_written_in_pieces_from_the_first_on_are_answered_and_reach_the_bus_whole_and_in_order():
    # Every write ends a frame and begins the next one, cut in its header,
    # just after it or inside its payload, so that the session's reads end
    # inside frames of every kind; and the first publishes wait for the
    # gateway's publisher to connect while later ones keep coming.
    b = Broker("--message-snd-hwm", "1000", "--message-rcv-hwm", "1000")
    sub = zmq_subscriber(b, b"/pieces")
    probe = zmq.Context.instance().socket(zmq.PUB)
    probe.linger = 0
    probe.connect(b.endpoint("message pub"))
    bodies = [b"%d:" % i + b"y" * (20_000 if i == 150 else 200 + 7 * i) for i in range(400)]
    frames = []
    for i, body in enumerate(bodies):
        frames.append(client_frame(v3.publish(1 + 2 * i, "/pieces", body), key=bytes([i % 256, 7, 99, 250])))
        if i == 200:
            frames.append(client_frame(b"still there", opcode=0x9))
    cuts = [1, 2, 3, 5, 8, 9, 30, 600, -1]
    pieces = []
    rest = b""
    for i, frame in enumerate(frames):
        cut = cuts[i % len(cuts)] % len(frame)
        pieces.append(rest + frame[:cut])
        rest = frame[cut:]
    pieces.append(rest)

    async def scenario():
        async with await connect(b) as ws:
            for piece in pieces:
                ws.transport.write(piece)
                # Each piece is read on its own, mostly.
                await asyncio.sleep(0.001)
            answers = {}
            while len(answers) < len(bodies):
                frame = await next_frame(ws)
                assert frame[0] == "TRAILER", frame
                answers[frame[1]] = frame[2]
            assert answers == {1 + 2 * i: 0 for i in range(len(bodies))}

    try:
        # The subscription has reached the broker before the first publish.
        assert wait_for(lambda: probe.send_multipart([b"/pieces/probe", b""]) or sub.poll(50))
        run(scenario())
        assert bus_payloads(sub, len(bodies), lambda topic, payload: topic == b"/pieces/probe") == bodies
    finally:
        probe.close()
        sub.close()
        b.close()


def test_a_zeromq_publication_reaches_subscribe_streams_by_prefix_until_cancel(call_broker):
    broker = call_broker
    context = zmq.Context.instance()
    pub = context.socket(zmq.PUB)
    pub.linger = 0
    pub.connect(broker.endpoint("message pub"))

    async def scenario():
        async with await connect(broker) as ws:
            await ws.send(v3.subscribe(1, "/a", 0))
            await ws.send(v3.subscribe(3, "", 5))
            got = {1: [], 3: []}
            deadline = time.monotonic() + 15
            # The subscription takes effect in the background: publish until
            # both streams have seen a message.
            while not (got[1] and got[3]) and time.monotonic() < deadline:
                pub.send_multipart([b"/ab", b"first"])
                pub.send_multipart([b"/b", b"other"])
                try:
                    frame = await next_frame(ws, 0.1)
                except asyncio.TimeoutError:
                    continue
                assert frame[0] == "DATA"
                got[frame[1]].append(v3.subscribe_payload(frame[2]))
            assert ("/ab", b"first") in got[1]
            assert all(topic.startswith("/a") for topic, _ in got[1])
            await ws.send(v3.cancel(1))
            frames = await frames_until_trailer(ws, 1)
            assert frames[-1] == ("TRAILER", 1, 0, "")
            await ws.send(v3.cancel(3))
            assert (await frames_until_trailer(ws, 3))[-1] == ("TRAILER", 3, 0, "")

    run(scenario())
    pub.close()


def publish_paced(pub, topic, count, size, rate):
    """`count` numbered messages of `size` bytes at `rate` a second, on a
    schedule kept from the start rather than by pauses of their own."""
    start = time.monotonic()
    for i in range(count):
        ahead = start + i / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        number = b"%d-" % i
        pub.send_multipart([topic, number + b"x" * (size - len(number))])


@pytest.mark.alone
def test_a_paced_stream_reaches_a_subscribe_stream_whole_and_in_order_between_websocket_pings(call_broker):
    """A second of 1 KiB messages at 10,000 a second, as a ZeroMQ subscriber
    gets them all, reaches one Subscribe stream whole and in order. The
    client pings all the while: the WebSocket layer's pongs go out between
    the session's writes of DATA, never inside one. The stream's queue holds
    the whole second, so a client that a loaded machine runs late loses
    nothing either."""
    broker = call_broker
    context = zmq.Context.instance()
    pub = context.socket(zmq.PUB)
    pub.linger = 0
    pub.sndhwm = 100000
    pub.connect(broker.endpoint("message pub"))
    count = 10000

    async def scenario():
        async with await connect(broker) as ws:
            await ws.send(v3.subscribe(1, "/paced", count))
            while True:
                pub.send_multipart([b"/paced/warm", b"w"])
                try:
                    frame = await next_frame(ws, 0.1)
                    break
                except asyncio.TimeoutError:
                    pass
            publisher = threading.Thread(target=publish_paced, args=(pub, b"/paced/1k", count, 1024, 10000))
            publisher.start()
            numbers = []
            pongs = []
            deadline = time.monotonic() + 30
            while len(numbers) < count and time.monotonic() < deadline:
                if len(numbers) % 500 == 0:
                    pongs.append(await ws.ping())
                try:
                    frame = await next_frame(ws, 5)
                except asyncio.TimeoutError:
                    break
                assert frame[:2] == ("DATA", 1)
                topic, payload = v3.subscribe_payload(frame[2])
                if topic == "/paced/1k":
                    assert len(payload) == 1024
                    numbers.append(int(payload.split(b"-")[0]))
            publisher.join()
            assert numbers == list(range(count))
            await asyncio.wait_for(asyncio.gather(*pongs), 10)

    run(scenario())
    pub.close()


class BusWatch(threading.Thread):
    """An XPUB on the broker's publisher side: it sees the subscriptions the
    broker passes on to its publishers, and publishes `topic` every 10 ms,
    so that the bus is never quiet while it runs."""

    def __init__(self, broker, topic):
        super().__init__(daemon=True)
        self.socket = zmq.Context.instance().socket(zmq.XPUB)
        self.socket.linger = 0
        self.socket.connect(broker.endpoint("message pub"))
        self.topic = topic
        self.seen = []
        self.lock = threading.Lock()
        self.running = True
        self.start()

    def run(self):
        while self.running:
            self.socket.send_multipart([self.topic, b"busy"])
            if self.socket.poll(10):
                with self.lock:
                    self.seen.append(self.socket.recv())

    def has(self, events):
        with self.lock:
            return set(events) <= set(self.seen)

    def close(self):
        self.running = False
        self.join(5)
        self.socket.close()


def test_a_prefix_leaves_the_bus_with_its_last_stream_while_other_topics_keep_the_bus_busy(call_broker):
    broker = call_broker
    watch = BusWatch(broker, b"/busy")
    prefixes = [f"/idle/{i}".encode() for i in range(20)]
    ids = [3 + 2 * i for i in range(len(prefixes))]

    # The broker passes subscriptions on to its publishers within its marks:
    # one at a time, so that none is lost on the way to the watch.
    async def scenario():
        ws = await websockets.connect(broker.ws_url, max_size=None, max_queue=None, compression=None)
        async with ws:
            await ws.send(v3.subscribe(1, "/busy", 1))
            assert wait_for(lambda: watch.has([b"\x01/busy"]))
            assert (await next_frame(ws))[:2] == ("DATA", 1)
            for stream_id, prefix in zip(ids, prefixes):
                await ws.send(v3.subscribe(stream_id, prefix, 1))
                assert wait_for(lambda: watch.has([b"\x01" + prefix]))
            # A second stream on the first prefix keeps it on the bus until
            # both have gone.
            await ws.send(v3.subscribe(1001, prefixes[0], 1))
            for stream_id, prefix in zip(ids, prefixes):
                await ws.send(v3.cancel(stream_id))
                await streams_until_trailers(ws, [stream_id])
                if prefix != prefixes[0]:
                    assert wait_for(lambda: watch.has([b"\x00" + prefix])), f"{prefix} stayed on a busy bus"
            assert not watch.has([b"\x00" + prefixes[0]])
            await ws.send(v3.cancel(1001))
            await streams_until_trailers(ws, [1001])
            assert wait_for(lambda: watch.has([b"\x00" + prefixes[0]]))
            assert not watch.has([b"\x00/busy"])

    try:
        run(scenario())
    finally:
        watch.close()


def test_call_reaches_a_service_worker_and_failures_come_back_as_statuses(call_broker):
    broker = call_broker
    worker = ServiceWorker(broker.endpoint("service worker"), "/echo", lambda body: b"echo:" + body)
    silent = ServiceWorker(broker.endpoint("service worker"), "/silent", lambda body: None)
    worker.start()
    silent.start()

    async def scenario():
        async with await connect(broker) as ws:
            reply = await first_success(ws, 1, v3.call(1, "/echo", b"ping", timeout_ms=2000, request_id="r1"))
            assert reply == [("DATA", 1, b"echo:ping"), ("TRAILER", 1, 0, "")]
            await ws.send(v3.call(3, "/nobody", b"x", timeout_ms=5000))
            assert await frames_until_trailer(ws, 3) == [("TRAILER", 3, 14, "no worker for '/nobody'")]
            await ws.send(v3.call(5, "/silent", b"x", timeout_ms=1500))
            assert await frames_until_trailer(ws, 5) == [
                ("TRAILER", 5, 4, "service '/silent' timed out after 1.5s")
            ]
            await ws.send(v3.call(7, "", b"x"))
            assert await frames_until_trailer(ws, 7) == [("TRAILER", 7, 3, "service_name is required")]
            # A CANCEL on a Call changes nothing.
            await ws.send(v3.call(9, "/echo", b"again", timeout_ms=5000))
            await ws.send(v3.cancel(9))
            assert await frames_until_trailer(ws, 9) == [("DATA", 9, b"echo:again"), ("TRAILER", 9, 0, "")]

    try:
        run(scenario())
    finally:
        worker.close()
        silent.close()


async def streams_until_trailers(ws, stream_ids, timeout=10):
    """The frames of each stream, until every one has ended."""
    frames = {stream_id: [] for stream_id in stream_ids}
    open_ids = set(stream_ids)
    while open_ids:
        frame = await next_frame(ws, timeout)
        if frame[1] in frames:
            frames[frame[1]].append(frame)
            if frame[0] == "TRAILER":
                open_ids.discard(frame[1])
    return frames


def test_nine_calls_share_eight_clients_and_the_ninth_waits_for_a_returned_one(call_broker):
    broker = call_broker
    worker = HeldServiceWorker(broker.endpoint("service worker"), "/held")
    worker.start()

    async def scenario():
        async with await connect(broker) as ws:
            await first_success(ws, 1, v3.call(1, "/held", b"ping", timeout_ms=2000))
            ids = [3 + 2 * i for i in range(9)]
            for i, stream_id in enumerate(ids):
                await ws.send(v3.call(stream_id, "/held", f"n{i}".encode(), timeout_ms=30000))
            assert wait_for(lambda: len(worker.held) == 8)
            await asyncio.sleep(0.3)
            assert len(worker.held) == 8, "a ninth call reached the bus with every client busy"
            # The eight take eight connections to the broker, so they may
            # reach the worker in any order: the one released is whichever
            # came first.
            released = worker.held[0][3]
            worker.release(1)
            first_id = ids[int(released[1:])]
            first = await streams_until_trailers(ws, [first_id])
            assert first[first_id] == [("DATA", first_id, b"held:" + released), ("TRAILER", first_id, 0, "")]
            assert wait_for(lambda: [f[3] for f in list(worker.held)][-1:] == [b"n8"])
            worker.answer_all()
            rest_ids = [stream_id for stream_id in ids if stream_id != first_id]
            rest = await streams_until_trailers(ws, rest_ids)
            for i, stream_id in enumerate(ids):
                if stream_id != first_id:
                    assert rest[stream_id] == [("DATA", stream_id, f"held:n{i}".encode()), ("TRAILER", stream_id, 0, "")]

    try:
        run(scenario())
    finally:
        worker.close()


@pytest.fixture
def held_and_echo(call_broker):
    """A worker for "/held" that answers when told and one for "/echo"."""
    held = HeldServiceWorker(call_broker.endpoint("service worker"), "/held")
    echo = ServiceWorker(call_broker.endpoint("service worker"), "/echo", lambda body: b"echo:" + body)
    held.start()
    echo.start()
    yield held
    held.close()
    echo.close()


async def both_workers_known(ws):
    await first_success(ws, 1, v3.call(1, "/held", b"ping", timeout_ms=2000))
    await first_success(ws, 1, v3.call(1, "/echo", b"ping", timeout_ms=2000))


async def echo_calls_answered(ws, ids, body):
    """Calls "/echo" once on each stream id at once; each gets its own reply."""
    for stream_id in ids:
        await ws.send(v3.call(stream_id, "/echo", body(stream_id), timeout_ms=5000))
    got = await streams_until_trailers(ws, ids)
    for stream_id in ids:
        assert got[stream_id] == [("DATA", stream_id, b"echo:" + body(stream_id)), ("TRAILER", stream_id, 0, "")]


def test_calls_that_time_out_leave_every_client_ready_and_late_replies_are_not_taken_for_new_ones(
    call_broker, held_and_echo
):
    broker = call_broker
    worker = held_and_echo

    async def scenario():
        async with await connect(broker) as ws:
            await both_workers_known(ws)
            # Nine: the ninth takes the first client that timed out.
            ids = [3 + 2 * i for i in range(9)]
            for i, stream_id in enumerate(ids):
                await ws.send(v3.call(stream_id, "/held", f"t{i}".encode(), timeout_ms=300))
            timed_out = await streams_until_trailers(ws, ids)
            for stream_id in ids:
                assert timed_out[stream_id] == [("TRAILER", stream_id, 4, "service '/held' timed out after 0.3s")]
            # The replies to the abandoned requests come back now; each client
            # has a fresh socket, so none of them is read as a new call's reply.
            worker.answer_all()
            assert wait_for(lambda: not worker.held)
            for round_ in range(2):
                await echo_calls_answered(ws, [101 + 2 * i for i in range(8)], lambda i: f"{round_}:{i}".encode())

    run(scenario())


def test_calls_of_a_closed_session_give_their_clients_back_at_once_and_late_replies_are_dropped(
    call_broker, held_and_echo
):
    broker = call_broker
    worker = held_and_echo

    async def scenario():
        async with await connect(broker) as ws:
            await both_workers_known(ws)
            # Eight on the bus without a time limit, two more waiting for a client.
            for i in range(10):
                await ws.send(v3.call(3 + 2 * i, "/held", f"c{i}".encode()))
            assert wait_for(lambda: len(worker.held) == 8)
        # The session is gone and its calls with it: unanswered, every client
        # is back in the pool and serves a new session.
        async with await connect(broker) as ws:
            await echo_calls_answered(ws, [1 + 2 * i for i in range(9)], lambda i: b"again")
            # The replies come late, to sockets that were replaced: none of
            # them is taken for a new call's reply.
            worker.answer_all()
            assert wait_for(lambda: not worker.held)
            await echo_calls_answered(ws, [101 + 2 * i for i in range(9)], lambda i: b"after")
        # The two that waited for a client never reached the bus.
        assert sum(f[3] != b"ping" for f in worker.seen()) == 8

    run(scenario())


def test_one_session_holds_half_the_pool_while_others_wait_and_a_calls_wait_counts_toward_its_time_out(
    call_broker, held_and_echo
):
    broker = call_broker
    worker = held_and_echo

    async def scenario():
        async with await connect(broker) as hog, await connect(broker) as other:
            await both_workers_known(hog)
            # Sixteen without a time limit: eight on the bus, eight waiting.
            for i in range(16):
                await hog.send(v3.call(3 + 2 * i, "/held", f"h{i}".encode()))
            assert wait_for(lambda: len(worker.held) == 8)
            # The other session's calls wait too, within their time-out.
            started = time.monotonic()
            ids = [1 + 2 * i for i in range(8)]
            for stream_id in ids:
                await other.send(v3.call(stream_id, "/echo", b"late", timeout_ms=2000))
            timed_out = await streams_until_trailers(other, ids)
            elapsed = time.monotonic() - started
            for stream_id in ids:
                assert timed_out[stream_id] == [("TRAILER", stream_id, 4, "service '/echo' timed out after 2s")]
            assert 1.9 <= elapsed < 10, elapsed
            # Clients given back go to the waiting session before the one
            # that holds half of the pool: the four released serve its calls.
            ids = [101 + 2 * i for i in range(4)]
            for stream_id in ids:
                await other.send(v3.call(stream_id, "/echo", b"served", timeout_ms=10000))
            await asyncio.sleep(0.2)
            worker.release(4)
            served = await streams_until_trailers(other, ids)
            for stream_id in ids:
                assert served[stream_id] == [("DATA", stream_id, b"echo:served"), ("TRAILER", stream_id, 0, "")]
            # And then the waiting calls of the first session take them.
            assert wait_for(lambda: len(worker.held) == 8)
            worker.answer_all()
            rest = await streams_until_trailers(hog, [3 + 2 * i for i in range(16)], timeout=20)
            assert all(frames[-1][2] == 0 for frames in rest.values())

    run(scenario())


def test_send_goal_streams_feedback_and_result_and_cancels_once(broker):
    def on_goal(send, goal_id, body):
        if body == b"quick":
            send(b"FEEDBACK", b"half")
            send(b"FEEDBACK", b"most")
            send(b"RESULT", b"done")
        elif body == b"missing":
            send(b"RESULT", b"NO_GOAL\x00" + goal_id)

    worker = ActionWorker(broker.endpoint("action worker"), "/nav", on_goal)
    worker.start()

    async def scenario():
        async with await connect(broker) as ws:
            frames = await first_success(ws, 1, v3.send_goal(1, "/nav", b"quick", goal_id="g1"))
            assert frames == [("DATA", 1, b"\x02half"), ("DATA", 1, b"\x02most"), ("DATA", 1, b"\x03done"),
                              ("TRAILER", 1, 0, "")]

            await ws.send(v3.send_goal(3, "/nav", b"missing", goal_id="g3"))
            assert await frames_until_trailer(ws, 3) == [("TRAILER", 3, 5, "no goal 'g3'")]

            # Two CANCELs: one reaches the worker; the stream stays open.
            await ws.send(v3.send_goal(5, "/nav", b"slow", goal_id="g5"))
            assert wait_for(lambda: any(f[2] == b"g5" for f in worker.seen()))
            await ws.send(v3.cancel(5))
            await ws.send(v3.cancel(5))
            assert wait_for(lambda: len([f for f in worker.cancels() if f[2] == b"g5"]) == 1)
            await asyncio.sleep(0.2)
            assert len([f for f in worker.cancels() if f[2] == b"g5"]) == 1

            # A time-out cancels the goal first, then ends the stream with 4.
            await ws.send(v3.send_goal(7, "/nav", b"slow", goal_id="g7", timeout_ms=300))
            assert await frames_until_trailer(ws, 7) == [
                ("TRAILER", 7, 4, "action session timed out waiting for bus reply")
            ]
            assert wait_for(lambda: any(f[2] == b"g7" for f in worker.cancels()))

            await ws.send(v3.send_goal(9, "", b"x"))
            assert await frames_until_trailer(ws, 9) == [("TRAILER", 9, 3, "action_name is required")]

    try:
        run(scenario())
    finally:
        worker.close()


def thread_names(broker):
    names = []
    for comm in glob.glob(f"/proc/{broker.proc.pid}/task/*/comm"):
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # the thread ended while the tasks were listed
    return names


# Thread names are cut to the 15 bytes the kernel keeps.
GOAL_THREAD = "ws-zmq-action-goal"[:15]


def next_subscription_event(observer, timeout=30.0):
    """The next (un)subscription that reached a publisher's XPUB through the
    broker: (True, prefix) for a subscribe, (False, prefix) for an unsubscribe."""
    assert observer.poll(int(timeout * 1000)), "no subscription event"
    event = observer.recv()
    return event[0] == 1, event[1:]


def test_a_client_that_closes_ends_its_streams_and_goal_threads(broker):
    worker = ActionWorker(broker.endpoint("action worker"), "/nav", lambda send, goal_id, body: None)
    worker.start()
    # A publisher's view of the gateway's subscription: the broker passes a
    # subscriber's subscribe and unsubscribe on to every publisher.
    observer = zmq.Context.instance().socket(zmq.XPUB)
    observer.linger = 0
    observer.connect(broker.endpoint("message pub"))

    async def scenario():
        ws = await connect(broker)
        await ws.send(v3.subscribe(1, "/closing", 1))
        await ws.send(v3.send_goal(3, "/nav", b"forever", goal_id="gone"))
        assert await asyncio.to_thread(wait_for, lambda: any(f[2] == b"gone" for f in worker.seen()))
        assert await asyncio.to_thread(next_subscription_event, observer) == (True, b"/closing")
        assert thread_names(broker).count(GOAL_THREAD) == 1
        await ws.close()

    try:
        run(scenario())
        # The goal thread notices its stream is gone, cancels the goal and ends.
        assert wait_for(lambda: any(f[2] == b"gone" for f in worker.cancels()))
        assert wait_for(lambda: GOAL_THREAD not in thread_names(broker), timeout=30)
        # The Subscribe stream ends with the session, and its subscription
        # with it.
        assert next_subscription_event(observer) == (False, b"/closing")
    finally:
        observer.close()
        worker.close()


def goal_thread_wakeups(broker):
    """How often the broker's goal threads have gone to sleep and been woken:
    the sum of their voluntary context switches."""
    total = 0
    for task in glob.glob(f"/proc/{broker.proc.pid}/task/*"):
        try:
            with open(f"{task}/comm") as f:
                if f.read().strip() != GOAL_THREAD:
                    continue
            with open(f"{task}/status") as f:
                total += next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches:"))
        except OSError:
            pass  # the thread ended while the tasks were listed
    return total


def quick_or_held(send, goal_id, body):
    """An action worker that answers b"quick" goals at once and holds the rest."""
    if body == b"quick":
        send(b"RESULT", b"done")


def goals_seen(worker):
    return {f[2] for f in worker.seen() if f[3] == b"GOAL"}


async def open_idle_goals(ws, worker, count, first_stream=1):
    for i in range(count):
        await ws.send(v3.send_goal(first_stream + 2 * i, "/hold", b"idle", goal_id=f"idle{i}"))
    assert await asyncio.to_thread(wait_for, lambda: len(goals_seen(worker) - {b"ready"}) == count, 30)


def test_a_connection_beyond_its_share_of_goals_is_refused_while_another_connections_goals_run():
    # Goals together take at most half of the descriptors, three each; one
    # connection at most half of those.
    descriptors = 1024
    share = descriptors // 2 // 3 // 2
    broker = Broker(descriptors=descriptors)
    worker = ActionWorker(broker.endpoint("action worker"), "/hold", quick_or_held)
    worker.start()

    async def scenario():
        async with await connect(broker) as hog, await connect(broker) as other:
            frames = await first_success(other, 1, v3.send_goal(1, "/hold", b"quick", goal_id="ready"))
            assert frames[-1] == ("TRAILER", 1, 0, "")
            await open_idle_goals(hog, worker, share)
            beyond = 1 + 2 * share
            await hog.send(v3.send_goal(beyond, "/hold", b"idle", goal_id="beyond"))
            assert await frames_until_trailer(hog, beyond) == [
                ("TRAILER", beyond, 8, f"too many goals: a connection runs at most {share} at once")
            ]
            await other.send(v3.send_goal(3, "/hold", b"quick", goal_id="other"))
            assert await frames_until_trailer(other, 3) == [("DATA", 3, b"\x03done"), ("TRAILER", 3, 0, "")]

    try:
        run(scenario())
    finally:
        worker.close()
        broker.close()


def test_idle_goals_leave_their_threads_asleep(broker):
    worker = ActionWorker(broker.endpoint("action worker"), "/hold", quick_or_held)
    worker.start()
    goals = 20

    async def scenario():
        async with await connect(broker) as ws:
            frames = await first_success(ws, 1, v3.send_goal(1, "/hold", b"quick", goal_id="ready"))
            assert frames[-1] == ("TRAILER", 1, 0, "")
            await open_idle_goals(ws, worker, goals, first_stream=3)
            before = goal_thread_wakeups(broker)
            # A window in which nothing has anything for the goals.
            await asyncio.sleep(1.0)
            woken = goal_thread_wakeups(broker) - before
            assert woken < goals, woken

    try:
        run(scenario())
    finally:
        worker.close()
