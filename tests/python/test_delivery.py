"""What nodes at their default settings deliver through a broker: a steady
stream arrives whole, through one broker and through a federated pair, and
a subscriber whose callback stops holds up neither the publisher nor the
other subscribers. The tests count what arrived; they time nothing."""

import socket
import threading
import time

import pytest

from korvane._native import SingleThreadedExecutor

import broker_support
import node_support

RATE = 10_000
COUNT = 5_000
DEADLINE = broker_support.DEADLINE


class Counter:
    """A subscription callback that keeps the numbers it was given."""

    def __init__(self):
        self.numbers = []

    def __call__(self, payload):
        self.numbers.append(int(payload.split(b" ", 1)[0]))


def numbered(n, size):
    return f"{n} ".encode().ljust(size, b"x")


def publish_paced(publisher, count, size, rate=RATE):
    """Messages 0 to count - 1 at a steady rate: each goes when it is due, and
    the loop sleeps until the next one is. A loop that spins instead keeps the
    interpreter's lock, and a subscription in this process waits for it."""
    payloads = [numbered(n, size) for n in range(count)]
    start = time.perf_counter()
    for n, payload in enumerate(payloads):
        ahead = n / rate - (time.perf_counter() - start)
        if ahead > 0:
            time.sleep(ahead)
        publisher.publish(payload)


def settled(counter, count):
    """Waits until `count` messages arrived, or none did for five seconds."""
    last, since = -1, time.monotonic()
    while len(counter.numbers) < count and time.monotonic() - since < 5.0:
        if len(counter.numbers) != last:
            last, since = len(counter.numbers), time.monotonic()
        time.sleep(0.05)
    return counter.numbers


@pytest.fixture
def executors():
    started = []

    def start(node_name, endpoints):
        executor = SingleThreadedExecutor()
        node = executor.create_node(node_name, **endpoints)
        started.append(executor)
        return executor, node

    yield start
    for executor in started:
        executor.stop()


def stream_through(pub_node, sub_node, sub_executor, topic, size):
    """A subscription on `sub_node` that has heard `pub_node`'s publisher."""
    counter = Counter()
    publisher = pub_node.create_publisher(topic)
    sub_node.create_subscription(topic, counter)
    sub_executor.start()
    node_support.publish_until(publisher, lambda: counter.numbers, payload=numbered(-1, size))
    time.sleep(0.2)  # the last warm-ups arrive
    counter.numbers.clear()
    return publisher, counter


@pytest.mark.parametrize("size", [64, 1024], ids=["64B", "1KiB"])
def test_a_steady_stream_through_a_broker_arrives_whole(start_broker, executors, size):
    broker = node_support.start_bus(start_broker)
    _, pub_node = executors("publisher", node_support.endpoints(broker))
    sub_executor, sub_node = executors("subscriber", node_support.endpoints(broker))
    publisher, counter = stream_through(pub_node, sub_node, sub_executor, "/steady", size)

    publish_paced(publisher, COUNT, size)

    assert settled(counter, COUNT) == list(range(COUNT))


def consecutive_free_ports():
    """A port P whose P - 1 is free as well: a message peer is named by its
    XPUB port, and its XSUB is taken to be the port below."""
    for _ in range(100):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        try:
            with socket.socket() as below:
                below.bind(("127.0.0.1", port - 1))
            return port
        except OSError:
            continue
    raise AssertionError("no two free ports side by side")


def test_a_steady_stream_through_a_federated_pair_arrives_whole(start_broker, executors):
    ports = [consecutive_free_ports(), consecutive_free_ports()]
    brokers = []
    for own, other in ((ports[0], ports[1]), (ports[1], ports[0])):
        brokers.append(start_broker(
            no_console=False, no_tank=True, tcp_only=True,
            message_xpub_bind=f"tcp://127.0.0.1:{own}", message_xsub_bind=f"tcp://127.0.0.1:{own - 1}",
            message_peers=[f"tcp://127.0.0.1:{other}"]))
    _, pub_node = executors("publisher", node_support.endpoints(brokers[0]))
    sub_executor, sub_node = executors("subscriber", node_support.endpoints(brokers[1]))
    publisher, counter = stream_through(pub_node, sub_node, sub_executor, "/steady", 1024)

    publish_paced(publisher, COUNT, 1024)

    assert settled(counter, COUNT) == list(range(COUNT))


def test_a_stopped_subscriber_holds_up_neither_the_publisher_nor_another_subscriber(start_broker, executors):
    broker = node_support.start_bus(start_broker)
    _, pub_node = executors("publisher", node_support.endpoints(broker))
    reader_executor, reader_node = executors("reader", node_support.endpoints(broker))
    stuck_executor, stuck_node = executors("stuck", node_support.endpoints(broker))
    publisher, reader = stream_through(pub_node, reader_node, reader_executor, "/stall", 16 * 1024)
    stuck = Counter()
    release = threading.Event()

    def stop_on_first(payload):
        stuck(payload)
        release.wait(DEADLINE)

    stuck_node.create_subscription("/stall", stop_on_first)
    stuck_executor.start()
    node_support.publish_until(publisher, lambda: stuck.numbers, payload=numbered(-1, 16 * 1024))
    time.sleep(0.2)
    reader.numbers.clear()

    count = 2_000
    publish_paced(publisher, count, 16 * 1024, rate=1_000)
    assert settled(reader, count) == list(range(count))

    release.set()
    held = [n for n in settled(stuck, count + 1) if n >= 0]
    # The broker's room for one subscriber (1000 messages), the subscriber's
    # own receive mark (64 while no depth is given) and what the TCP buffers
    # between hold.
    assert len(held) <= 1000 + 64 + 300, f"the stopped subscriber held {len(held)} of {count}"
