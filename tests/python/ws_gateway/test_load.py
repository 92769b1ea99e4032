"""The gateway under load, with readers that do not read, and while the
broker stops."""
import asyncio
import multiprocessing
import os
import time

import pytest
import websockets
import zmq

import children
import v3
from harness import ActionWorker, Broker, ServiceWorker, wait_for
from test_streams import connect, first_success, frames_until_trailer, next_frame, run

SESSIONS = 200
PROCESSES = 4
SECONDS = 10


async def one_session(url, index, stop_at):
    """A Subscribe stream and a Call every 10 ms until `stop_at`; returns
    (calls answered, calls failed)."""
    async with websockets.connect(url, max_size=None, compression=None) as ws:
        await ws.send(v3.subscribe(1, f"/load/{index}", 16))
        answered = failed = 0
        stream_id = 3
        while time.time() < stop_at:
            await ws.send(v3.call(stream_id, "/load", b"%d" % stream_id, timeout_ms=10000))
            while True:
                frame = v3.decode(await asyncio.wait_for(ws.recv(), 30))
                if frame[1] != stream_id:
                    continue
                if frame[0] == "TRAILER":
                    break
                assert frame == ("DATA", stream_id, b"ok:%d" % stream_id)
            if frame[2] == 0:
                answered += 1
            else:
                failed += 1
            stream_id += 2
            await asyncio.sleep(0.01)
        await ws.send(v3.cancel(1))
        await frames_until_trailer(ws, 1, timeout=30)
        return answered, failed


def client_process(url, first, count, stop_at, results):
    async def main():
        return await asyncio.gather(*(one_session(url, first + i, stop_at) for i in range(count)))

    try:
        outcome = asyncio.run(main())
        results.put((sum(a for a, _ in outcome), sum(f for _, f in outcome), len(outcome)))
    except Exception as error:  # noqa: BLE001 - reported to the test
        results.put(("error", repr(error)))


def run_load(broker, seconds):
    """200 sessions in 4 processes for `seconds`; returns (answered, failed,
    sessions that finished)."""
    stop_at = time.time() + seconds
    results = multiprocessing.Queue()
    per = SESSIONS // PROCESSES
    processes = [children.forked(client_process, broker.ws_url, p * per, per, stop_at, results)
                 for p in range(PROCESSES)]
    for process in processes:
        process.start()
    outcomes = [results.get(timeout=seconds + 120) for _ in processes]
    for process in processes:
        process.join(30)
    assert all(outcome[0] != "error" for outcome in outcomes), outcomes
    return tuple(sum(o[i] for o in outcomes) for i in range(3))


def test_two_hundred_sessions_with_subscriptions_and_calls_are_all_answered():
    broker = Broker()
    workers = [ServiceWorker(broker.endpoint("service worker"), "/load", lambda body: b"ok:" + body)
               for _ in range(2)]
    for worker in workers:
        worker.start()
    try:
        async def first_call():
            async with await connect(broker) as ws:
                assert (await first_success(ws, 1, v3.call(1, "/load", b"1")))[-1] == ("TRAILER", 1, 0, "")

        run(first_call())
        # A short round first, so that the buses' and the allocator's pools
        # have grown to their working size before the start is measured.
        assert run_load(broker, 2)[1:] == (0, SESSIONS)
        time.sleep(1)
        start_rss = broker.rss_kib()
        answered, failed, finished = run_load(broker, SECONDS)
        assert (failed, finished) == (0, SESSIONS)
        assert answered >= SESSIONS * 10
        # Everything the sessions held is given back. (A sanitizer keeps freed
        # memory in quarantine, so only a plain build can tell.)
        if not os.environ.get("KORVANE_SANITIZED"):
            assert wait_for(lambda: broker.rss_kib() <= start_rss * 1.10, timeout=20), (start_rss, broker.rss_kib())
    finally:
        for worker in workers:
            worker.close()
        broker.close()


def flood(endpoint, topic, until):
    """Publishes on `topic` until `until` is set; run in a process of its own,
    so that the flood does not share an interpreter lock with the reader."""
    context = zmq.Context()
    pub = context.socket(zmq.PUB)
    pub.linger = 0
    pub.sndhwm = 100000
    pub.connect(endpoint)
    sequence = 0
    while not until.is_set():
        pub.send_multipart([topic, b"%d-" % sequence + b"x" * 1000])
        sequence += 1
        if sequence % 100 == 0:
            time.sleep(0.001)
    pub.close()
    context.term()


def test_a_subscriber_that_does_not_read_loses_its_own_messages_and_slows_no_other(broker):
    context = zmq.Context.instance()
    pub = context.socket(zmq.PUB)
    pub.linger = 0
    pub.connect(broker.endpoint("message pub"))

    async def scenario():
        # max_queue=1: the library stops reading once one message waits.
        stalled = await websockets.connect(broker.ws_url, max_size=None, compression=None, max_queue=1)
        reader = await connect(broker)
        # Far more than the stalled connection's buffers can hold; the
        # reader's queue holds it all, so only the stalled one's loss or a
        # stall it caused could cost the reader anything.
        total = 10000
        await stalled.send(v3.subscribe(1, "/fast", 4))
        await reader.send(v3.subscribe(1, "/fast", total))
        # Wait until the reader's subscription is in place.
        while True:
            pub.send_multipart([b"/fast", b"warm-" + b"x" * 1000])
            try:
                frame = await next_frame(reader, 0.1)
                break
            except asyncio.TimeoutError:
                pass
        received = set()

        async def publish():
            for i in range(total):
                pub.send_multipart([b"/fast", b"%d-" % i + b"x" * 1000])
                if i % 5 == 0:
                    await asyncio.sleep(0.001)

        publisher = asyncio.ensure_future(publish())
        deadline = time.monotonic() + 60
        while len(received) < total and time.monotonic() < deadline:
            try:
                frame = await next_frame(reader, 2)
            except asyncio.TimeoutError:
                if publisher.done():
                    break
                continue
            payload = v3.subscribe_payload(frame[2])[1]
            if not payload.startswith(b"warm"):
                received.add(int(payload.split(b"-")[0]))
        await publisher
        assert len(received) >= total * 0.99, len(received)
        # The stalled client now reads what its stream kept: a PING sent
        # behind it is answered once everything queued before it was written,
        # which also shows that the session lived through the stall.
        await stalled.send(v3.ping(2))
        kept = 0
        while True:
            frame = await next_frame(stalled, 30)
            if frame[0] == "PONG":
                assert frame == ("PONG", 2)
                break
            assert frame[:2] == ("DATA", 1)
            if not v3.subscribe_payload(frame[2])[1].startswith(b"warm"):
                kept += 1
        assert 0 < kept < total, kept
        await stalled.close()
        await reader.close()

    run(scenario())
    pub.close()


def test_the_session_answers_with_its_outbound_queue_full(broker):
    until = multiprocessing.Event()
    flooder = children.forked(flood, broker.endpoint("message pub"), b"/flood", until)

    async def scenario():
        # The library's own keep-alive is off: its pings would wait behind the
        # flood this client leaves unread, which is not what is tested here.
        ws = await websockets.connect(broker.ws_url, max_size=None, compression=None, max_queue=1,
                                      ping_interval=None)
        await ws.send(v3.subscribe(1, "/flood", 1000))
        flooder.start()
        # Not reading: the socket fills, then the outbound queue and the
        # subscription's own queue.
        await asyncio.sleep(2)
        pings = 20
        for i in range(pings):
            await ws.send(v3.ping(1000 + i))
            # A publish's answer comes back while the queue is full too.
            await ws.send(v3.publish(2000 + 2 * i, "/elsewhere", b"x"))
        await ws.send(v3.cancel(1))
        # Reading far slower than the flood arrives: the queue never runs
        # empty, and still every PING and every publish is answered and the
        # CANCEL ends the stream.
        pongs = set()
        published = []
        ended = False
        read = 0
        deadline = time.monotonic() + 60
        while (len(pongs) < pings or len(published) < pings or not ended) and time.monotonic() < deadline:
            frame = await next_frame(ws, 30)
            read += 1
            if read % 5 == 0:
                await asyncio.sleep(0.001)
            if frame[0] == "PONG":
                pongs.add(frame[1])
            elif frame[0] == "TRAILER" and frame[1] >= 2000:
                assert frame[2:] == (0, "")
                published.append(frame[1])
            elif frame[0] == "TRAILER":
                assert frame == ("TRAILER", 1, 0, "")
                ended = True
        assert len(pongs) == pings
        assert sorted(published) == [2000 + 2 * i for i in range(pings)]
        assert ended
        assert flooder.is_alive()
        await ws.close()

    try:
        run(scenario())
    finally:
        until.set()
        if flooder.is_alive():
            flooder.join(10)


@pytest.mark.parametrize("tcp_only", [False, True], ids=["in-process", "tcp-only"])
def test_a_broker_with_open_sessions_and_running_goals_stops_within_the_grace(tcp_only):
    # Untimed calls still on the bus are cut short on either way to it, and
    # in-process the subscription demultiplexer's thread holds the broker's
    # context.
    broker = Broker(tcp_only=tcp_only)
    goals = ActionWorker(broker.endpoint("action worker"), "/forever", lambda send, goal_id, body: None)
    silent = ServiceWorker(broker.endpoint("service worker"), "/silent", lambda body: None)
    goals.start()
    silent.start()
    holder = {}

    async def open_sessions():
        sockets = []
        for i in range(5):
            ws = await connect(broker)
            await ws.send(v3.subscribe(1, "/s", 8))
            await ws.send(v3.send_goal(3, "/forever", b"g", goal_id=f"g{i}"))
            await ws.send(v3.call(5, "/silent", b"x"))
            await ws.send(v3.publish(7, "/s", b"p"))
            sockets.append(ws)
        holder["sockets"] = sockets

    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(open_sessions())
        assert wait_for(lambda: len(goals.seen()) == 5)
        assert wait_for(lambda: len(silent.seen()) == 5)
        elapsed = broker.stop()
        assert elapsed < 1.5, elapsed
    finally:
        for ws in holder.get("sockets", []):
            loop.run_until_complete(ws.close())
        loop.close()
        goals.close()
        silent.close()
        broker.close()
