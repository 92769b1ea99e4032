"""The session: what a client may not send, PING and PONG, the upgrade's
refusals, the size limits, and the mended faults."""
import asyncio
import socket
import threading
import time

import pytest
import websockets
import zmq

import v3
from harness import Broker
from test_streams import connect, frames_until_trailer, next_frame, run


def test_refusals_and_pings_leave_the_session_and_its_streams_running(broker):
    async def scenario():
        async with await connect(broker) as ws:
            await ws.send(v3.subscribe(7, "/live", 1))
            await ws.send(v3.subscribe(7, "/other", 1))
            assert await next_frame(ws) == ("TRAILER", 7, 3, "stream_id 7 already in use")
            await ws.send(v3.data(7, b"x"))
            assert await next_frame(ws) == ("TRAILER", 7, 3, "client must not send DATA/TRAILER")
            await ws.send(v3.trailer(11, 0))
            assert await next_frame(ws) == ("TRAILER", 11, 3, "client must not send DATA/TRAILER")
            await ws.send(b"\x01\x02\x03")
            assert await next_frame(ws) == ("TRAILER", 0, 3, "truncated websocket frame")
            await ws.send(b"\x09\x00\x00\x00\x00")
            assert await next_frame(ws) == ("TRAILER", 0, 3, "unknown frame type 9")
            await ws.send(v3.request(1, 9, b""))
            assert await next_frame(ws) == ("TRAILER", 0, 3, "unknown opcode 9")
            # Nothing answers a text message, a PONG or a CANCEL of no stream.
            await ws.send("text is ignored")
            await ws.send(v3.pong(3))
            await ws.send(v3.cancel(99))
            await ws.send(v3.ping(9))
            assert await next_frame(ws) == ("PONG", 9)
            await ws.send(v3.ping(0))
            assert await next_frame(ws) == ("PONG", 0)
            # A WebSocket ping is answered by the WebSocket layer.
            await asyncio.wait_for(await ws.ping(b"payload"), 10)
            # Stream 0 and even ids are streams like any other.
            await ws.send(v3.publish(0, "/t", b"x"))
            assert await frames_until_trailer(ws, 0) == [("TRAILER", 0, 0, "")]
            await ws.send(v3.cancel(7))
            assert await frames_until_trailer(ws, 7) == [("TRAILER", 7, 0, "")]
            # Once the ended stream is swept, its id is free again.
            for _ in range(100):
                await ws.send(v3.publish(7, "/t", b"again"))
                frame = await next_frame(ws)
                if frame == ("TRAILER", 7, 0, ""):
                    break
                assert frame == ("TRAILER", 7, 3, "stream_id 7 already in use")
            else:
                pytest.fail("stream id 7 never became free")

    run(scenario())


def http_exchange(broker, request):
    with socket.create_connection((broker.host, broker.port), timeout=10) as conn:
        conn.sendall(request.encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        lines = head.decode().split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = 0 if request.startswith("HEAD") else int(headers.get("content-length", "0"))
        while len(body) < length:
            chunk = conn.recv(4096)
            if not chunk:
                break
            body += chunk
        return int(lines[0].split()[1]), headers, body.decode()


KEY = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"


def upgrade_request(method="GET", connection="Upgrade", upgrade="websocket", key=KEY, version="13", extra="",
                    http="1.1"):
    return (f"{method} /ws HTTP/{http}\r\nHost: 127.0.0.1\r\nConnection: {connection}\r\nUpgrade: {upgrade}\r\n{key}"
            f"Sec-WebSocket-Version: {version}\r\n{extra}\r\n")


REFUSALS = {
    "head": (upgrade_request(method="HEAD"), 405, "Request method must be `GET`"),
    "connection as two lines": (upgrade_request(connection="keep-alive\r\nConnection: Upgrade"), 400,
                                "Connection header did not include 'upgrade'"),
    "no upgrade header value": (upgrade_request(upgrade="h2c"), 400, "`Upgrade` header did not include 'websocket'"),
    "no key": (upgrade_request(key=""), 400, "`Sec-WebSocket-Key` header missing"),
    "version 8": (upgrade_request(version="8"), 400, "`Sec-WebSocket-Version` header did not include '13'"),
    # An HTTP/1.0 connection cannot be switched to another protocol.
    "http 1.0": (upgrade_request(http="1.0"), 426,
                 "WebSocket request couldn't be upgraded since no upgrade state was present"),
}


@pytest.mark.parametrize("case", list(REFUSALS))
def test_upgrade_refusals_carry_their_status_and_text(broker, case):
    request, status, text = REFUSALS[case]
    got_status, headers, body = http_exchange(broker, request)
    assert got_status == status
    if case != "head":
        assert body == text
        assert headers["content-type"] == "text/plain; charset=utf-8"


def test_an_upgrade_with_keep_alive_and_mixed_case_is_accepted(broker):
    status, headers, _ = http_exchange(broker, upgrade_request(connection="keep-alive, Upgrade", upgrade="WebSocket"))
    assert status == 101
    assert headers["sec-websocket-accept"] == "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
    assert headers["upgrade"].lower() == "websocket"


ORIGIN_CASES = {
    # name: (broker arguments, Origin or None, Host (PORT is the broker's port), status)
    "no origin, by address": ((), None, "127.0.0.1:PORT", 101),
    "no origin, by localhost": ((), None, "localhost:PORT", 101),
    "no origin, by machine name": ((), None, f"{socket.gethostname()}:PORT", 101),
    "no origin, by name with .local": ((), None, f"{socket.gethostname().split('.')[0]}.local", 101),
    "own page": ((), "http://127.0.0.1:PORT", "127.0.0.1:PORT", 101),
    "own page by another loopback name": ((), "http://localhost:PORT", "127.0.0.1:PORT", 101),
    "own page by machine name": ((), f"http://{socket.gethostname()}:PORT", f"{socket.gethostname()}:PORT", 101),
    "another site at the defaults": ((), "http://evil.example", "127.0.0.1:PORT", 403),
    "own host on another port": ((), "http://localhost:PORT1", "127.0.0.1:PORT", 403),
    # A page whose name was rebound to this broker: its Host header names
    # the page's own site.
    "rebound name": ((), "http://evil.example:PORT", "evil.example:PORT", 421),
    "rebound name without origin": ((), None, "evil.example:PORT", 421),
    "configured": (("--cors-origin", "http://allowed.example"), "http://allowed.example", "127.0.0.1:PORT", 101),
    "configured origin's host": (("--cors-origin", "http://allowed.example"), None, "allowed.example:PORT", 101),
    "another site beside a configured one": (("--cors-origin", "http://allowed.example"), "http://evil.example",
                                             "127.0.0.1:PORT", 403),
    "advertise host": (("--advertise-host", "robot.example"), "http://robot.example:PORT", "robot.example:PORT", 101),
    "any origin when asked for": (("--cors-origin", "*"), "http://evil.example", "127.0.0.1:PORT", 101),
    "any origin, still no rebound name": (("--cors-origin", "*"), "http://evil.example:PORT", "evil.example:PORT",
                                          421),
}


@pytest.mark.parametrize("args", sorted({case[0] for case in ORIGIN_CASES.values()}))
def test_an_upgrade_is_refused_for_a_page_of_another_site_or_a_rebound_name(args):
    broker = Broker(*args)
    try:
        port = broker.port
        for case, (case_args, origin, host, status) in ORIGIN_CASES.items():
            if case_args != args:
                continue
            extra = f"Origin: {origin}\r\n" if origin else ""
            request = upgrade_request(extra=extra).replace("Host: 127.0.0.1", f"Host: {host}")
            request = request.replace("PORT1", str(port + 1)).replace("PORT", str(port))
            assert http_exchange(broker, request)[0] == status, case
    finally:
        broker.close()


def masked(message):
    """A client's binary WebSocket frame: FIN, opcode 2, masked (the mask
    of zeros leaves the payload as it is)."""
    assert len(message) < 126
    return bytes([0x82, 0x80 | len(message)]) + bytes(4) + message


def test_frames_sent_in_the_same_write_as_the_upgrade_request_are_served(broker):
    with socket.create_connection((broker.host, broker.port), timeout=10) as conn:
        conn.sendall(upgrade_request().encode() + masked(v3.ping(41)) + masked(v3.ping(42)))
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            assert chunk, "the connection closed before the upgrade was answered"
            data += chunk
        head, _, data = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 ")
        pongs = []
        while len(pongs) < 2:
            while len(data) < 2 or len(data) < 2 + data[1]:
                chunk = conn.recv(4096)
                assert chunk, f"the connection closed after {pongs}"
                data += chunk
            assert data[0] == 0x82 and data[1] < 126
            pongs.append(v3.decode(data[2 : 2 + data[1]]))
            data = data[2 + data[1] :]
        assert pongs == [("PONG", 41), ("PONG", 42)]


def test_messages_up_to_64_mib_in_frames_of_16_mib_are_accepted_and_larger_ones_end_the_session(broker):
    async def scenario():
        async with await connect(broker) as ws:
            body = b"x" * (64 * 1024 * 1024 - 12)
            message = v3.publish(1, "/big", body)
            assert len(message) == 64 * 1024 * 1024
            chunk = 16 * 1024 * 1024
            await ws.send(message[i : i + chunk] for i in range(0, len(message), chunk))
            assert await frames_until_trailer(ws, 1, timeout=60) == [("TRAILER", 1, 0, "")]
        too_big = v3.publish(3, "/big", b"x" * (64 * 1024 * 1024 - 11))
        chunk = 16 * 1024 * 1024
        oversized = (
            (too_big[i : i + chunk] for i in range(0, len(too_big), chunk)),  # one byte over the message limit
            v3.publish(5, "/big", b"x" * (16 * 1024 * 1024 + 1 - 12)),  # one frame one byte over its limit
        )
        for message in oversized:
            async with await connect(broker) as ws:
                with pytest.raises(websockets.ConnectionClosed):
                    await ws.send(message)
                    await next_frame(ws, 60)

    run(scenario())


def test_a_single_frame_bus_message_is_skipped_and_subscriptions_go_on(broker):
    context = zmq.Context.instance()
    pub = context.socket(zmq.PUB)
    pub.linger = 0
    pub.connect(broker.endpoint("message pub"))

    async def scenario():
        async with await connect(broker) as ws:
            await ws.send(v3.subscribe(1, "", 64))
            seen = []
            deadline = time.monotonic() + 15
            while len(seen) < 3 and time.monotonic() < deadline:
                pub.send(b"/lonely-frame")
                pub.send_multipart([b"/ok", str(len(seen)).encode()])
                try:
                    frame = await next_frame(ws, 0.2)
                except asyncio.TimeoutError:
                    continue
                assert frame[0] == "DATA", frame
                seen.append(v3.subscribe_payload(frame[2]))
            assert len(seen) == 3
            assert all(topic == "/ok" for topic, _ in seen)
            # Later Subscribe streams are still served.
            await ws.send(v3.subscribe(3, "/ok", 4))
            while True:
                pub.send_multipart([b"/ok", b"later"])
                try:
                    frame = await next_frame(ws, 0.2)
                except asyncio.TimeoutError:
                    continue
                if frame[1] == 3:
                    assert frame[0] == "DATA"
                    break

    run(scenario())
    pub.close()


def test_a_client_that_closes_amid_a_stream_of_frames_gets_every_frame_and_the_close_answered(broker):
    # The session gathers queued frames into one socket write; the answer to
    # the client's close may be gathered with them, and must still go out,
    # after them, before the connection is torn down.
    stop = threading.Event()

    def flood():
        pub = zmq.Context.instance().socket(zmq.PUB)
        pub.linger = 0
        pub.connect(broker.endpoint("message pub"))
        while not stop.is_set():
            for _ in range(100):
                pub.send_multipart([b"/flood", b"x" * 20])
            time.sleep(0.001)
        pub.close()

    async def close_amid_frames():
        ws = await websockets.connect(broker.ws_url, max_size=None, max_queue=None, compression=None,
                                      close_timeout=10)
        await ws.send(v3.subscribe(1, "/flood"))
        for _ in range(200):
            assert (await next_frame(ws))[:2] == ("DATA", 1)
        await ws.close()
        return ws.close_code

    async def scenario():
        codes = [await close_amid_frames() for _ in range(40)]
        assert codes == [1000] * len(codes)

    publisher = threading.Thread(target=flood)
    publisher.start()
    try:
        run(scenario())
    finally:
        stop.set()
        publisher.join()
