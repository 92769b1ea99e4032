"""Nodes from Python: construction on every transport, discovery, the link
to the broker and its callbacks, and one-shot message waits."""

import time

import pytest

from korvane._native import Context, KorvaneBroker, Node

import broker_support
from node_support import api_url, internal_fault_of, node_on, publish_in_background, start_bus

NEVER_CONNECTS = ["discovering", "connecting", "reconnecting"]


@pytest.mark.parametrize(
    "make, state",
    [
        (lambda: Node.ipc("n", path="/nonexistent/korvane"), "connected"),
        (lambda: Node.inproc("n", prefix="p"), "connected"),
        (lambda: Node("n", message_xsub="tcp://127.0.0.1:9"), "connected"),
        (lambda: Node("n", transport="udp"), "discovering"),
        (lambda: Node.tcp("n", host="127.0.0.2"), "discovering"),
    ],
    ids=["ipc", "inproc", "explicit-endpoint", "unknown-transport", "tcp-without-broker"],
)
def test_construction_and_the_state_it_reaches(make, state):
    node = make()
    assert node.name == "n"
    if state == "connected":
        assert node.wait_for_broker(broker_support.DEADLINE) is True
    else:
        assert node.wait_for_broker(0.3) is False
    assert node.connection_state == state


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: Node("n", ws_url="ws://h/ws"), RuntimeError, 'ws_url is only valid when transport="ws"'),
        (lambda: Node("n", transport="WS", ws_url="ws://h/ws"), RuntimeError, 'ws_url is only valid'),
        (lambda: Node.discover("n", transport="quic"), RuntimeError, 'unknown transport "quic"'),
        (lambda: Node(5), TypeError, "argument 'name': "),
        (lambda: Node.with_context(5, "n"), TypeError, "argument 'context': "),
        (lambda: Node.tcp("n", host=None), TypeError, "argument 'host': "),
    ],
    ids=["ws-url-without-ws", "transport-compared-exactly", "discover-unknown", "name-type", "context-type",
         "host-none"],
)
def test_construction_refusals(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert text in str(raised.value)


def test_time_out_refusals_raise_the_internal_fault():
    node = Node.inproc("n")
    cases = [
        (lambda: node.wait_for_broker(-1), "value is negative"),
        (lambda: node.wait_for_broker(float("nan")), "value is either too big or NaN"),
        (lambda: node.wait_for_broker(2.0 ** 63), "overflow when adding duration to instant"),
        (lambda: Node.discover("n", timeout=float("inf")), "value is either too big or NaN"),
        (lambda: node.wait_for_message("/t", -1), "value is negative"),
    ]
    for call, text in cases:
        assert text in str(internal_fault_of(call))
    assert node.wait_for_broker(broker_support.DEADLINE) is True
    assert node.wait_for_broker(0) is True


@pytest.mark.parametrize("timeout", [1e10, 2.0 ** 62], ids=["1e10", "2**62"])
def test_a_finite_time_out_past_the_clock_range_waits_saturating(timeout):
    node = Node.inproc("n")
    assert node.wait_for_broker(timeout) is True
    node.create_timer(timeout, lambda: None)
    node.shutdown()
    started = time.monotonic()
    assert node.wait_for_broker(timeout) is False
    assert time.monotonic() - started < broker_support.DEADLINE


def test_discovery_on_every_zeromq_transport_reaches_the_broker(start_broker):
    broker = start_bus(start_broker)
    for transport in ["tcp", "ipc"]:
        talker = Node.discover("talker", transport, api_url=api_url(broker), timeout=0)
        listener = Node.discover("listener", transport, api_url=api_url(broker), broker_id="")
        assert talker.wait_for_broker(broker_support.DEADLINE)
        assert listener.wait_for_broker(broker_support.DEADLINE)
        publisher = talker.create_publisher("/disc/" + transport)
        stop, thread = publish_in_background(publisher, b"hello")
        try:
            assert listener.wait_for_message("/disc/" + transport, broker_support.DEADLINE) == b"hello"
        finally:
            stop.set()
            thread.join()


def test_discovery_failures(start_broker):
    broker = start_bus(start_broker)
    with pytest.raises(RuntimeError, match="discover broker_id mismatch"):
        Node.discover("n", api_url=api_url(broker), broker_id="someone-else")
    with broker_support.unreachable_port() as port, pytest.raises(RuntimeError, match="discover GET"):
        Node.discover("n", api_url=f"http://127.0.0.1:{port}", timeout=0.5)
    tcp_only = start_broker(no_console=False, no_tank=True, tcp_only=True)
    with pytest.raises(RuntimeError, match="has no ipc_dir"):
        Node.discover("n", "ipc", api_url=api_url(tcp_only))


def test_inproc_with_a_shared_context_reaches_a_broker_of_this_process(start_broker):
    context = Context()
    broker = start_broker(context=context)
    node = Node.inproc_with_context(context, "n")
    other = Node.inproc_with_context(context, "m")
    publisher = other.create_publisher("/inproc")
    stop, thread = publish_in_background(publisher, b"here")
    try:
        assert node.wait_for_message("/inproc", broker_support.DEADLINE) == b"here"
    finally:
        stop.set()
        thread.join()
    del broker


def test_connection_events_across_a_broker_stop_and_restart(capfd):
    port = broker_support.free_port()
    listen = f"127.0.0.1:{port}"
    broker = KorvaneBroker.start(api_listen=listen, no_tank=True)
    try:
        node = Node.discover("n", api_url=f"http://{listen}")
        events = []
        node.add_on_connection_event(lambda old, new, reason: events.append((old, new, reason)))
        node.add_on_connection_event(lambda *_: 1 / 0)
        node.add_on_connection_event(42)
        assert node.wait_for_broker(broker_support.DEADLINE)
        broker.stop()
        broker_support.wait_until(lambda: node.connection_state == "reconnecting")
        broker = KorvaneBroker.start(api_listen=listen, no_tank=True)
        broker_support.wait_until(lambda: node.connection_state == "connected")
        node.shutdown()
        assert node.connection_state == "shutdown"
        assert node.wait_for_broker() is False
        seen = len(events)
        time.sleep(0.1)
        assert len(events) == seen
    finally:
        broker.stop()
    assert ("connected", "reconnecting", "liveness lost") in events
    assert ("reconnecting", "connected", "discover ok") in events or \
        ("connecting", "connected", "discover ok") in events
    assert events[-1] == ("connected", "shutdown", "shutdown")
    assert "ZeroDivisionError" not in capfd.readouterr().err


def test_wait_for_message_compares_the_topic_and_times_out(start_broker):
    broker = start_bus(start_broker)
    node = node_on(broker, "listener")
    talker = node_on(broker, "talker")
    longer = talker.create_publisher("/a/b")
    prefixed = talker.create_publisher("/ab")
    stop_longer, t1 = publish_in_background(longer, b"longer")
    stop_prefixed, t2 = publish_in_background(prefixed, b"prefixed")
    try:
        assert node.wait_for_message("/a", 0.5) is None
        exact = talker.create_publisher("/a")
        stop_exact, t3 = publish_in_background(exact, b"exact")
        try:
            assert node.wait_for_message("/a", broker_support.DEADLINE) == b"exact"
        finally:
            stop_exact.set()
            t3.join()
    finally:
        stop_longer.set()
        stop_prefixed.set()
        t1.join()
        t2.join()


def test_wait_for_message_time_out_bounds_a_node_not_yet_connected():
    node = Node.tcp("n", host="127.0.0.2")
    began = time.monotonic()
    with pytest.raises(RuntimeError, match=r"node not connected to broker \(state=discovering\)"):
        node.wait_for_message("/t", 0.3)
    assert time.monotonic() - began < 2.5


def test_release_gives_the_lock_up_while_callbacks_wait_for_it(start_broker):
    broker = start_bus(start_broker)
    calls = []
    for _ in range(3):
        node = node_on(broker, "n")
        node.add_on_connection_event(lambda *event: calls.append(event))
        node.create_timer(0.001, lambda: time.sleep(0.001))
        node.start()
        broker_support.wait_until(lambda: node.connection_state == "connected")
        time.sleep(0.05)
        del node
    assert calls.count(("connected", "shutdown", "shutdown")) == 3
