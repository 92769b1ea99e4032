"""KorvaneBroker from Python: a whole broker in this process, reached over
real sockets by pyzmq and HTTP."""

import gc
import http.server
import json
import re
import threading
import time
import uuid

import pytest
import zmq

from korvane._native import Context, KorvaneBroker

import broker_support
from broker_support import connect_form, get_json, wait_until

ENDPOINT = re.compile(r"^tcp://0\.0\.0\.0:([1-9][0-9]*)$")


@pytest.fixture
def zmq_context():
    context = zmq.Context()
    yield context
    context.destroy(linger=0)


def pub_sub_round_trip(context, broker, topic=b"/chatter"):
    """Publishes until the subscriber has one message; returns it."""
    sub = context.socket(zmq.SUB)
    sub.connect(connect_form(broker.message_xpub_bind))
    sub.subscribe(topic)
    pub = context.socket(zmq.PUB)
    pub.connect(connect_form(broker.message_xsub_bind))

    def received():
        pub.send_multipart([topic, b"hello"])
        if sub.poll(50):
            return sub.recv_multipart()
        return None

    return wait_until(received)


def serve_one_request(context, broker, service, reply):
    """A worker on the backend that answers one request with `reply`."""
    worker = context.socket(zmq.DEALER)
    worker.connect(connect_form(broker.service_backend_bind))
    worker.send_multipart([b"READY", service])

    def run():
        if worker.poll(int(broker_support.DEADLINE * 1000)):
            client, name, request_id, body = worker.recv_multipart()
            worker.send_multipart([client, name, request_id, reply + body])
        worker.close(linger=0)

    thread = threading.Thread(target=run)
    thread.start()
    return thread


def call(context, broker, service, body):
    client = context.socket(zmq.DEALER)
    client.connect(connect_form(broker.service_frontend_bind))
    request_id = uuid.uuid4().hex.encode()

    def answered():
        client.send_multipart([service, request_id, body])
        if client.poll(200):
            return client.recv_multipart()
        return None

    try:
        return wait_until(answered)
    finally:
        client.close(linger=0)


def test_keyword_options_start_a_broker_that_carries_messages_and_calls(start_broker, zmq_context):
    broker = start_broker(snd_hwm=16, rcv_hwm=16, service_pending_timeout_ms=10_000, broker_id="py-a",
                          domain_id=7, tcp_only=True)
    assert pub_sub_round_trip(zmq_context, broker) == [b"/chatter", b"hello"]

    worker = serve_one_request(zmq_context, broker, b"/add", b"sum:")
    reply = call(zmq_context, broker, b"/add", b"1+2")
    worker.join()
    assert reply[0] == b"/add" and reply[2] == b"sum:1+2"

    document = get_json(f"http://{broker.api_listen}/api/v1/discover")
    assert document["brokerId"] == "py-a"
    assert document["domainId"] == 7
    assert "ipcDir" not in document and "inprocPrefix" not in document


def test_properties_report_the_bound_endpoints(start_broker):
    broker = start_broker(message_xsub_bind="127.0.0.1:0")
    assert re.match(r"^tcp://127\.0\.0\.1:[1-9][0-9]*$", broker.message_xsub_bind)
    for name in ("message_xpub_bind", "service_frontend_bind", "service_backend_bind",
                 "action_frontend_bind", "action_backend_bind"):
        assert ENDPOINT.match(getattr(broker, name)), name
    host, port = broker.api_listen.rsplit(":", 1)
    assert host == "127.0.0.1" and int(port) > 0
    assert broker.console_listen is None
    assert KorvaneBroker.api_listen.__doc__ is None


def test_stop_twice_and_properties_after_stop(start_broker):
    broker = start_broker()
    assert broker.stop() is None
    assert broker.stop() is None
    for name in ("message_xsub_bind", "action_backend_bind", "api_listen", "console_listen"):
        with pytest.raises(RuntimeError, match="^broker already stopped$"):
            getattr(broker, name)
    assert broker.__enter__() is broker


def test_context_manager_stops_and_lets_the_exception_through():
    with pytest.raises(KeyError):
        with broker_support.start() as broker:
            assert broker.api_listen
            raise KeyError("inside")
    with pytest.raises(RuntimeError, match="broker already stopped"):
        broker.api_listen
    assert broker.__exit__(None, None, None) is False
    with pytest.raises(TypeError):
        broker.__exit__(None, None)


def test_brokers_on_one_context_share_its_in_process_endpoints(start_broker):
    shared = Context()
    start_broker(context=shared)
    # Every broker binds the same in-process names: on one context the
    # second finds them taken, on a context of its own it does not.
    with pytest.raises(RuntimeError, match="message bus failed to report bound endpoints"):
        broker_support.start(context=shared)
    start_broker(context=Context())


def test_a_broker_released_without_stop_stops_through_its_release():
    broker = broker_support.start()
    api_listen = broker.api_listen
    del broker
    gc.collect()
    broker_support.start(api_listen=api_listen).stop()


def test_a_released_context_leaves_its_broker_working(start_broker, zmq_context):
    shared = Context()
    broker = start_broker(context=shared)
    del shared
    gc.collect()
    assert pub_sub_round_trip(zmq_context, broker, b"/after") == [b"/after", b"hello"]


class NotAContext:
    """Any object that is not a ZeroMQ context; its repr names the row the
    same way in every process, so that parallel workers collect one list."""

    def __repr__(self):
        return "NotAContext()"


@pytest.mark.parametrize(
    "options, error, text",
    [
        ({"tcp_only": 1}, TypeError, "argument 'tcp_only': "),
        ({"no_console": None}, TypeError, "argument 'no_console': "),
        ({"domain_id": None}, TypeError, "argument 'domain_id': "),
        ({"domain_id": -1}, OverflowError, ""),
        ({"domain_id": 2**32}, OverflowError, ""),
        ({"message_snd_hwm": 2**31}, OverflowError, ""),
        ({"rcv_hwm": -(2**31) - 1}, OverflowError, ""),
        ({"message_snd_hwm": 1.0}, TypeError, "argument 'message_snd_hwm': "),
        ({"service_max_pending": -1}, OverflowError, ""),
        ({"heartbeat_interval_ms": 2**64}, OverflowError, ""),
        ({"api_listen": 8080}, TypeError, "argument 'api_listen': "),
        ({"cors_origins": "http://a"}, TypeError, "argument 'cors_origins': "),
        ({"peers": ["127.0.0.1:1", 3]}, TypeError, "argument 'peers': "),
        ({"context": NotAContext()}, TypeError, "argument 'context': "),
        ({"nope": 1}, TypeError, "KorvaneBroker.start() got an unexpected keyword argument 'nope'"),
        ({"api_listen": "localhost:8080"}, RuntimeError, "invalid api_listen: invalid socket address syntax"),
        ({"console_listen": "nowhere"}, RuntimeError, "invalid console_listen: invalid socket address syntax"),
        ({"message_peers": ["tcp://h:0"]}, RuntimeError, "invalid message peer tcp://h:0"),
        ({"message_xsub_bind": ""}, RuntimeError, "message bus failed to report bound endpoints"),
    ],
    ids=lambda v: repr(v) if isinstance(v, dict) else None,
)
def test_start_refusals(options, error, text):
    with pytest.raises(error) as raised:
        broker_support.start(**options)
    assert type(raised.value) is error
    assert str(raised.value).startswith(text)
    if error is TypeError and text.startswith("argument"):
        assert isinstance(raised.value.__cause__, TypeError)


def test_positional_arguments_are_refused():
    with pytest.raises(TypeError, match=r"^KorvaneBroker\.start\(\) takes 0 positional arguments but 1 was given$"):
        KorvaneBroker.start("x")


def test_a_port_in_use_fails_the_start(start_broker):
    first = start_broker()
    with pytest.raises(RuntimeError, match=f"^bind API listen {re.escape(first.api_listen)}$"):
        broker_support.start(api_listen=first.api_listen)
    port = first.message_xsub_bind.rsplit(":", 1)[1]
    with pytest.raises(RuntimeError, match="^message bus failed to report bound endpoints"):
        broker_support.start(message_xsub_bind=f"127.0.0.1:{port}")


def test_console_listen_sets_the_api_listen_address(console_available):
    if not console_available:
        pytest.skip("this build has no web console yet, and console_listen switches it on")
    with KorvaneBroker.start(api_listen="127.0.0.1:0") as broker:
        assert broker.console_listen == broker.api_listen
    port = broker_support.free_port()
    with KorvaneBroker.start(no_console=True, console_listen=f"127.0.0.1:{port}") as broker:
        assert broker.api_listen == f"127.0.0.1:{port}"
        assert broker.console_listen == broker.api_listen
        assert get_json(f"http://127.0.0.1:{port}/api/v1/discover")["consoleUrl"]
    with KorvaneBroker.start(console_listen=f"127.0.0.1:{port}", api_listen="127.0.0.1:0") as broker:
        assert broker.api_listen != f"127.0.0.1:{port}"


def test_start_and_stop_let_other_python_threads_run():
    ticks = []
    running = threading.Event()
    done = threading.Event()

    def tick():
        running.set()
        while not done.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    running.wait()
    try:
        began = time.monotonic()
        broker = broker_support.start()
        started = time.monotonic()
        broker.stop()
        stopped = time.monotonic()
    finally:
        done.set()
        thread.join()
    assert any(began < t < started for t in ticks), "no Python thread ran during start"
    assert any(started < t < stopped for t in ticks), "no Python thread ran during stop"


class _Discovery(http.server.BaseHTTPRequestHandler):
    document = b""

    def do_GET(self):  # noqa: N802 - the handler's protocol
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(self.document)))
        self.end_headers()
        self.wfile.write(self.document)

    def log_message(self, *args):
        pass


def test_a_peer_served_by_python_in_this_process_is_resolved_at_start(start_broker):
    remote = start_broker(broker_id="remote")
    handler = type("Handler", (_Discovery,), {
        "document": json.dumps(get_json(f"http://{remote.api_listen}/api/v1/discover")).encode()})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever)
    thread.start()
    try:
        local = start_broker(broker_id="local", peers=[f"127.0.0.1:{server.server_address[1]}"])
        assert local.api_listen
    finally:
        server.shutdown()
        thread.join()
        server.server_close()
