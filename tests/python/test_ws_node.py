"""Nodes of transport "ws" from Python, end to end through a real broker's
gateway: publish, subscribe, spin, one-message waits and the refusals of
the WebSocket mode."""

import sys
import textwrap
import threading
import time

import pytest

from korvane._native import Node

import broker_support
import children
from node_support import api_url, internal_fault_of, node_on, publish_in_background, start_bus

WS_REFUSAL = ("start (use spin / spin_once) is not supported in WebSocket RPC node mode "
              "(client: subscribe / publish / call service / call action; no servers)")


@pytest.fixture
def bus(start_broker):
    return start_bus(start_broker)


def ws_node(broker, name):
    node = Node.ws_at(name, api_url(broker))
    assert node.wait_for_broker(broker_support.DEADLINE)
    return node


def publishing(publisher, payload):
    """Publishes in the background for the length of a with block."""
    class Publishing:
        def __enter__(self):
            self.stop, self.thread = publish_in_background(publisher, payload)

        def __exit__(self, *_):
            self.stop.set()
            self.thread.join()

    return Publishing()


def test_a_ws_node_subscribes_and_spins_until_its_handle_stops_it(bus):
    node = ws_node(bus, "ws-listener")
    talker = node_on(bus, "zmq-talker")
    received = []
    threads = set()

    def on_message(payload):
        received.append(payload)
        threads.add(threading.get_ident())

    handle = node.create_subscription("/ws/in", on_message)
    stop = node.shutdown_handle()
    node.create_timer(0.01, lambda: len(received) >= 3 and stop.shutdown())
    with publishing(talker.create_publisher("/ws/in"), b"to ws"):
        node.spin()
    assert set(received) == {b"to ws"}
    assert threads == {threading.get_ident()}
    assert not stop.is_running()
    handle.destroy()


def test_a_ws_node_publishes_to_zeromq_nodes(bus):
    node = ws_node(bus, "ws-talker")
    listener = node_on(bus, "zmq-listener")
    with publishing(node.create_publisher("/ws/out"), b"from ws"):
        assert listener.wait_for_message("/ws/out", broker_support.DEADLINE) == b"from ws"


def test_wait_for_message_on_a_ws_node_takes_its_topic_only_and_times_out(bus):
    node = ws_node(bus, "ws-waiter")
    talker = node_on(bus, "zmq-talker")
    with publishing(talker.create_publisher("/ws/wait/longer"), b"longer"), \
            publishing(talker.create_publisher("/ws/waiting"), b"prefixed"):
        assert node.wait_for_message("/ws/wait", 1.0) is None
        with publishing(talker.create_publisher("/ws/wait"), b"exact"):
            assert node.wait_for_message("/ws/wait", broker_support.DEADLINE) == b"exact"
    began = time.monotonic()
    assert node.wait_for_message("/ws/never", 0.3) is None
    assert time.monotonic() - began >= 0.3


def test_the_other_subscriptions_of_a_ws_node_are_served_while_it_waits(bus):
    node = ws_node(bus, "ws-busy")
    talker = node_on(bus, "zmq-talker")
    seen = []
    node.create_subscription("/ws/side", seen.append)
    with publishing(talker.create_publisher("/ws/side"), b"side"):
        broker_support.wait_until(lambda: node.wait_for_message("/ws/none", 1.0) is None and seen)
    assert set(seen) == {b"side"}


def test_spin_once_on_a_ws_node_reports_a_delivery(bus):
    node = ws_node(bus, "ws-once")
    talker = node_on(bus, "zmq-talker")
    received = []
    node.create_subscription("/ws/once", received.append)
    with publishing(talker.create_publisher("/ws/once"), b"once"):
        assert broker_support.wait_until(lambda: node.spin_once(0.05))
    assert received


@pytest.mark.parametrize("period", [0, -0.0, 1e-10])
def test_a_zero_period_timer_on_a_ws_node_runs_at_every_pass(bus, period):
    node = ws_node(bus, "ws-zero-timer")
    calls = []
    node.create_timer(period, lambda: calls.append(1))
    for passes in range(1, 4):
        assert node.spin_once(0) is True
        assert len(calls) == passes
    stop = node.shutdown_handle()
    node.create_timer(0, lambda: len(calls) >= 10 and stop.shutdown())
    node.spin()
    assert len(calls) >= 10


def test_the_ws_mode_refusals_and_no_ops(bus):
    node = ws_node(bus, "ws-refusals")
    with pytest.raises(RuntimeError) as refused:
        node.start()
    assert str(refused.value) == WS_REFUSAL
    assert node.wait() is None
    assert "overflow when adding duration to instant" in str(
        internal_fault_of(lambda: node.wait_for_message("/t", 2.0 ** 63)))
    assert "value is negative" in str(internal_fault_of(lambda: node.wait_for_message("/t", -1)))
    stop = node.shutdown_handle()
    stop.shutdown()
    node.spin()  # the stop requested before it ends it at once
    assert node.stop() is None



def test_other_python_threads_run_while_a_ws_publish_waits_for_the_gateway():
    # The node reaches the gateway through a proxy that holds every byte while
    # paused: the publish waits for its answer until the proxy flows again. In
    # a process of its own, since a wait that kept the interpreter lock would
    # freeze every thread there, the proxy's and this test's included.
    script = textwrap.dedent("""
        import socket, threading, time
        from korvane._native import KorvaneBroker, Node

        class Proxy:
            def __init__(self, target):
                self.target = target
                self.flowing = threading.Event()
                self.flowing.set()
                self.listener = socket.create_server(("127.0.0.1", 0))
                self.port = self.listener.getsockname()[1]
                threading.Thread(target=self.accept, daemon=True).start()

            def accept(self):
                while True:
                    client, _ = self.listener.accept()
                    upstream = socket.create_connection(self.target)
                    for source, sink in ((client, upstream), (upstream, client)):
                        threading.Thread(target=self.pump, args=(source, sink), daemon=True).start()

            def pump(self, source, sink):
                try:
                    while data := source.recv(65536):
                        self.flowing.wait()
                        sink.sendall(data)
                    sink.shutdown(socket.SHUT_WR)
                except OSError:
                    pass

        broker = KorvaneBroker.start(no_console=True, api_listen="127.0.0.1:0")
        host, port = broker.api_listen.rsplit(":", 1)
        proxy = Proxy((host, int(port)))
        node = Node("ws-slow", transport="ws", ws_url=f"ws://127.0.0.1:{proxy.port}/ws")
        assert node.wait_for_broker(20)
        publisher = node.create_publisher("/ws/slow")
        publisher.publish(b"through")
        proxy.flowing.clear()
        calling = threading.Event()
        outcome = []
        def publish():
            calling.set()
            publisher.publish(b"held")
            outcome.append("sent")
        waiter = threading.Thread(target=publish)
        waiter.start()
        assert calling.wait(20)
        ticks = 0
        for _ in range(20):
            time.sleep(0.01)
            ticks += 1
        print("ticks", ticks, "while publishing", waiter.is_alive(), flush=True)
        proxy.flowing.set()
        waiter.join(20)
        print(outcome, flush=True)
        node.shutdown()
        broker.stop()
    """)
    result = children.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-2:] == ["ticks 20 while publishing True", "['sent']"], result.stdout
