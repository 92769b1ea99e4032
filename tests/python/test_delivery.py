"""What nodes at their default settings deliver through a broker: a steady
stream arrives whole, through one broker and through a federated pair, and
beside Python threads that compute without pause, and a subscriber whose
callback stops holds up neither the publisher nor the other subscribers.
The tests count what arrived; apart from a generous bound on how late a
stream arrives beside computing threads, they time nothing."""

import socket
import statistics
import subprocess
import sys
import threading
import time

import pytest

from korvane._native import SingleThreadedExecutor

import broker_support
import children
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
    send_paced(publisher, [numbered(n, size) for n in range(count)], rate)


def send_paced(publisher, payloads, rate):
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


@pytest.mark.alone
@pytest.mark.parametrize("size", [64, 1024], ids=["64B", "1KiB"])
def test_a_steady_stream_through_a_broker_arrives_whole(start_broker, executors, size):
    broker = node_support.start_bus(start_broker)
    _, pub_node = executors("publisher", node_support.endpoints(broker))
    sub_executor, sub_node = executors("subscriber", node_support.endpoints(broker))
    publisher, counter = stream_through(pub_node, sub_node, sub_executor, "/steady", size)

    publish_paced(publisher, COUNT, size)

    assert settled(counter, COUNT) == list(range(COUNT))


# A bare Publisher on argv[1] that publishes "-1" on topic argv[2] every
# 10 ms until a line arrives on standard input, then messages 0 to
# argv[3] - 1 of 64 bytes at argv[4] a second, each sent when it is due;
# then it prints "done" and stays until standard input closes, so that
# nothing it queued is lost to its exit.
BARE_PUBLISHER = """
import sys, threading, time
from korvane._native import Publisher
publisher = Publisher(sys.argv[1])
topic, count, rate = sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
def numbered(n):
    return f"{n} ".encode().ljust(64, b"x")
go = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), go.set()), daemon=True).start()
while not go.wait(0.01):
    publisher.publish(topic, numbered(-1))
start = time.perf_counter()
for n in range(count):
    ahead = n / rate - (time.perf_counter() - start)
    if ahead > 0:
        time.sleep(ahead)
    publisher.publish(topic, numbered(n))
print("done", flush=True)
sys.stdin.read()
"""


class Stream(Counter):
    """A Counter that keeps only the stream's numbers and notes the warm-ups."""

    def __init__(self):
        super().__init__()
        self.warmed = threading.Event()

    def __call__(self, payload):
        number = int(payload.split(b" ", 1)[0])
        if number < 0:
            self.warmed.set()
        else:
            self.numbers.append(number)


@pytest.mark.alone
@pytest.mark.parametrize("rate", [10_000, 50_000], ids=["10k", "50k"])
def test_a_steady_stream_from_a_bare_publisher_arrives_whole(start_broker, executors, rate):
    """The publisher runs in a process of its own, as a driver publishing a
    sensor would: in this one, at 50,000 messages a second, it would take
    the interpreter's lock from the subscription's callbacks as well."""
    broker = node_support.start_bus(start_broker)
    endpoints = node_support.endpoints(broker)
    sub_executor, sub_node = executors("subscriber", endpoints)
    stream = Stream()
    sub_node.create_subscription("/bare", stream)
    sub_executor.start()
    count = rate // 2
    publisher = children.python("-c", BARE_PUBLISHER, endpoints["message_xsub"], "/bare", str(count), str(rate),
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert stream.warmed.wait(DEADLINE), "no warm-up message arrived"
        publisher.stdin.write("go\n")
        publisher.stdin.flush()
        assert publisher.stdout.readline().strip() == "done"
        assert settled(stream, count) == list(range(count))
    finally:
        publisher.kill()
        publisher.wait()


class Keeper(Counter):
    """A subscription callback that also keeps whether each payload arrived
    as it was sent."""

    def __init__(self, size):
        super().__init__()
        self.size = size
        self.intact = []

    def __call__(self, payload):
        super().__call__(payload)
        self.intact.append(payload == numbered(self.numbers[-1], self.size))


def test_large_payloads_arrive_intact_and_the_publisher_lets_go_of_them(start_broker, executors):
    size, count = 64 * 1024, 500
    broker = node_support.start_bus(start_broker)
    _, pub_node = executors("publisher", node_support.endpoints(broker))
    sub_executor, sub_node = executors("subscriber", node_support.endpoints(broker))
    keeper = Keeper(size)
    publisher = pub_node.create_publisher("/large")
    sub_node.create_subscription("/large", keeper)
    sub_executor.start()
    node_support.publish_until(publisher, lambda: keeper.numbers, payload=numbered(-1, size))
    time.sleep(0.2)  # the last warm-ups arrive
    keeper.numbers.clear()
    keeper.intact.clear()
    payloads = [numbered(n, size) for n in range(count)]
    held = [sys.getrefcount(p) for p in payloads]

    send_paced(publisher, payloads, 2_000)

    assert settled(keeper, count) == list(range(count))
    assert all(keeper.intact)
    # The payloads went out in place; what the bus's I/O thread let go of is
    # released by the next call into the module.
    deadline = time.monotonic() + DEADLINE
    while [sys.getrefcount(p) for p in payloads] != held and time.monotonic() < deadline:
        publisher.publish(b"x")
        time.sleep(0.05)
    assert [sys.getrefcount(p) for p in payloads] == held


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


@pytest.mark.alone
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


# Publishes "-1 0" every 20 ms until a line arrives on standard input, then
# COUNT numbered messages "n sent_at" at RATE a second, each sent when it is
# due (time.monotonic() is the same clock in every process of a machine).
PACED_PUBLISHER = """
import sys, threading, time
from korvane._native import Node
node = Node("paced", message_xsub=sys.argv[1], message_xpub=sys.argv[2])
publisher = node.create_publisher(sys.argv[3])
count, rate = int(sys.argv[4]), float(sys.argv[5])
go = threading.Event()
threading.Thread(target=lambda: (sys.stdin.readline(), go.set()), daemon=True).start()
while not go.wait(0.02):
    publisher.publish(b"-1 0")
start = time.monotonic()
for n in range(count):
    ahead = start + n / rate - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
    publisher.publish(f"{n} {time.monotonic()}".encode())
sys.stdin.readline()
"""


class Arrivals:
    """A subscription callback that keeps each number with how late it came."""

    def __init__(self):
        self.numbers = []
        self.lags = []

    def __call__(self, payload):
        number, sent_at = payload.split(b" ")
        self.lags.append(time.monotonic() - float(sent_at))
        self.numbers.append(int(number))


def computing(stop):
    """A Python thread that neither blocks nor sleeps until `stop` is set."""
    def run():
        total = 0
        while not stop.is_set():
            total += 1

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


@pytest.mark.parametrize("runner", ["start", "spin"])
def test_a_paced_stream_keeps_up_beside_busy_python_threads(start_broker, runner):
    """The publisher runs in a process of its own: in this one it would wait
    for the interpreter's lock as well. A timer of the reader's executor
    starts two computing threads and the stream once a warm-up message
    arrived, and ends the run once the stream's last message did."""
    count, rate = 2_000, 1_000
    broker = start_broker()
    endpoints = node_support.endpoints(broker)
    executor = SingleThreadedExecutor()
    node = executor.create_node("busy-reader", **endpoints)
    arrivals = Arrivals()
    node.create_subscription("/paced", arrivals)
    publisher = children.python(
        "-c", PACED_PUBLISHER, endpoints["message_xsub"], endpoints["message_xpub"], "/paced", str(count),
        str(rate), stdin=subprocess.PIPE, text=True)
    stop_busy, done = threading.Event(), threading.Event()
    stop_spin = executor.shutdown_handle()
    ends_at = time.monotonic() + 3 * DEADLINE
    busy = []

    def step():
        if arrivals.numbers and not busy:
            busy.extend(computing(stop_busy) for _ in range(2))
            publisher.stdin.write("go\n")
            publisher.stdin.flush()
        if arrivals.numbers[-1:] == [count - 1] or time.monotonic() > ends_at:
            stop_busy.set()
            done.set()
            stop_spin.shutdown()

    node.create_timer(0.02, step)
    try:
        if runner == "start":
            executor.start()
            # As a program's main thread waits for its work: looking now and then.
            while not done.is_set():
                time.sleep(0.01)
        else:
            executor.spin()
    finally:
        stop_busy.set()
        publisher.kill()
        publisher.wait()
        executor.stop()

    stream = [(n, lag) for n, lag in zip(arrivals.numbers, arrivals.lags) if n >= 0]
    assert [n for n, _ in stream] == list(range(count))
    # Each callback that took the lock by itself waited for it up to the
    # switch interval (5 ms), and the stream fell behind by a tenth of a
    # second to seconds. Taken once for the callbacks that are ready, the
    # lock costs a message one switch interval at most.
    median = statistics.median(lag for _, lag in stream)
    assert median < 0.05, f"half the stream arrived more than {median * 1e3:.0f} ms after it was sent"
