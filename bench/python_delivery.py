"""Python message delivery through a broker: what arrives of paced streams,
of unpaced bursts and of a fan-out, korvane against bare pyzmq, in one run.

Every variant is one Python publisher in this process and Python subscriber
processes, all on loopback TCP through a broker process of their own:

- korvane: a broker started as `python -m korvane.broker` would be, at its
  defaults (console on), a publishing node here and subscribing nodes,
  everything at its defaults;
- korvane-qos1000: the same with `qos_depth=1000` on the publisher and on
  every subscription;
- pyzmq-defaults: PUB and SUB sockets through a `zmq.proxy` XSUB/XPUB
  process, everything at libzmq's default marks;
- pyzmq-marks8: the same with korvane's message-bus socket options (marks 8,
  linger 0, immediate on the PUB and the proxy's sockets);
- zenoh: eclipse-zenoh's Python API at its defaults, publisher and
  subscribers in client mode through a router: a zenoh session in router
  mode in a process of its own (the router program itself is not on PyPI).
  Its publisher runs in a child process too. zenoh lives only in the
  benchmark's own environment (--zenoh-python, by default
  build/bench-venv/bin/python, made with
  `python3 -m venv build/bench-venv && build/bench-venv/bin/pip install eclipse-zenoh`);
  without it the variant is left out. Its callbacks count the sample
  without turning the payload into bytes.

Workloads: 64 B and 1 KiB streams paced at 2,000, 10,000, 50,000 and 100,000
msg/s and a 64 KiB stream at 2,000 msg/s (--seconds long), unpaced bursts of
200,000 x 64 B and x 1 KiB, 20,000 x 64 KiB and 2,000 x 1 MiB to one
subscriber, and 100,000 x 1 KiB to four subscribers. A round runs every
workload once on every variant, the variants in an order that turns from
round to round. Reported, as medians over the rounds: delivered % (of what
was published, at the worst subscriber) and delivered msg/s (at the worst
subscriber, first to last arrival), and for each workload the median of the
per-round ratios of korvane's delivered msg/s to pyzmq's at default marks
and to zenoh's.

    build/venv/bin/python bench/python_delivery.py [--rounds N] [--seconds S] [--burst N] [--fanout N]
        [--large-burst N] [--huge-burst N] [--only WORKLOAD_PREFIX] [--taskset CPUS] [--zenoh-python PATH]
"""

import argparse
import inspect
import json
import os
import statistics
import subprocess
import sys
import time

import zmq

from korvane._native import SingleThreadedExecutor

ONE = "/bench/one"
FAN = "/bench/fan"
WARM = "/bench/warm"

KORVANE_BROKER = """
import json, sys, time
from korvane._native import KorvaneBroker
broker = KorvaneBroker.start(api_listen="127.0.0.1:0")
print(json.dumps({"xsub": broker.message_xsub_bind, "xpub": broker.message_xpub_bind}), flush=True)
sys.stdin.read()
broker.stop()
"""

PYZMQ_BROKER = """
import json, sys, zmq
options = json.loads(sys.argv[1])
context = zmq.Context()
xsub = context.socket(zmq.XSUB)
xpub = context.socket(zmq.XPUB)
for socket in (xsub, xpub):
    for option, value in options:
        socket.setsockopt(option, value)
xsub_port = xsub.bind_to_random_port("tcp://127.0.0.1")
xpub_port = xpub.bind_to_random_port("tcp://127.0.0.1")
print(json.dumps({"xsub": f"tcp://127.0.0.1:{xsub_port}", "xpub": f"tcp://127.0.0.1:{xpub_port}"}), flush=True)
zmq.proxy(xsub, xpub)
"""

# Both subscribers count arrivals per topic in `state` and answer commands on
# standard input with this loop: "stats" (counts, first and last arrival
# times) and "reset".
COMMANDS = """
for line in sys.stdin:
    if line.strip() == "reset":
        for row in state.values():
            row[:] = [0, 0.0, 0.0]
    print(json.dumps(state), flush=True)
"""

# The callbacks of korvane's and zenoh's subscribers: counter(topic) makes
# one that counts into `state`.
COUNTER = """
state = {}
clock = time.perf_counter
def counter(topic):
    row = state[topic] = [0, 0.0, 0.0]
    def on_message(_payload):
        now = clock()
        if row[0] == 0:
            row[1] = now
        row[0] += 1
        row[2] = now
    return on_message
"""

KORVANE_SUBSCRIBER = """
import json, sys, time
from korvane._native import SingleThreadedExecutor
xsub, xpub, depth, topics = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
executor = SingleThreadedExecutor()
node = executor.create_node("bench-sub", message_xsub=xsub, message_xpub=xpub)
""" + COUNTER + """
keywords = {"qos_depth": depth} if depth else {}
for topic in topics:
    node.create_subscription(topic, counter(topic), **keywords)
executor.start()
print("ready", flush=True)
""" + COMMANDS + "executor.stop()\n"

PYZMQ_SUBSCRIBER = """
import json, sys, threading, time, zmq
xpub, options, topics = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3:]
socket = zmq.Context().socket(zmq.SUB)
for option, value in options:
    socket.setsockopt(option, value)
socket.connect(xpub)
for topic in topics:
    socket.setsockopt(zmq.SUBSCRIBE, topic.encode())
state = {topic: [0, 0.0, 0.0] for topic in topics}
rows = {topic.encode(): row for topic, row in state.items()}
def receive():
    clock = time.perf_counter
    recv = socket.recv_multipart
    while True:
        frames = recv()
        now = clock()
        row = rows.get(frames[0])
        if row is None:
            continue
        if row[0] == 0:
            row[1] = now
        row[0] += 1
        row[2] = now
threading.Thread(target=receive, daemon=True).start()
print("ready", flush=True)
""" + COMMANDS

# zenoh's processes: a session opened in `mode` on one loopback endpoint,
# nothing else changed from its defaults but multicast scouting (off, so
# that nothing outside the benchmark joins). Key expressions have no
# leading slash. They end with os._exit: the sessions' threads may outlive
# the interpreter's shutdown.
ZENOH_SESSION = """
import json, os, socket, sys, time, zenoh
def open_session(mode, endpoint):
    config = zenoh.Config()
    config.insert_json5("mode", json.dumps(mode))
    config.insert_json5("listen/endpoints" if mode == "router" else "connect/endpoints", json.dumps([endpoint]))
    config.insert_json5("scouting/multicast/enabled", "false")
    return zenoh.open(config)
def key(topic):
    return topic.lstrip("/")
"""

ZENOH_ROUTER = ZENOH_SESSION + """
probe = socket.socket()
probe.bind(("127.0.0.1", 0))
port = probe.getsockname()[1]
probe.close()
session = open_session("router", f"tcp/127.0.0.1:{port}")
print(json.dumps({"endpoint": f"tcp/127.0.0.1:{port}"}), flush=True)
sys.stdin.read()
os._exit(0)
"""

ZENOH_SUBSCRIBER = ZENOH_SESSION + """
endpoint, topics = sys.argv[1], sys.argv[2:]
session = open_session("client", endpoint)
""" + COUNTER + """
subscribers = [session.declare_subscriber(key(topic), counter(topic)) for topic in topics]
print("ready", flush=True)
""" + COMMANDS + "os._exit(0)\n"


def zenoh_publisher_code():
    """The zenoh publisher process: runs each workload it is given on standard
    input with this file's own paced and burst loops, and answers when done."""
    return ZENOH_SESSION + inspect.getsource(paced) + inspect.getsource(burst) + """
endpoint, topics = sys.argv[1], sys.argv[2:]
session = open_session("client", endpoint)
publishers = {topic: session.declare_publisher(key(topic)) for topic in topics}
print("ready", flush=True)
for line in sys.stdin:
    command = json.loads(line)
    send = publishers[command["topic"]].put
    payload = os.urandom(command["size"])
    if command["rate"]:
        paced(send, payload, command["rate"], command["count"])
    else:
        burst(send, payload, command["count"])
    print("{}", flush=True)
os._exit(0)
"""


# korvane's message-bus socket options, on the proxy's sockets and the clients.
KORVANE_MARKS = [(zmq.LINGER, 0), (zmq.SNDHWM, 8), (zmq.RCVHWM, 8), (zmq.IMMEDIATE, 1)]
SUB_MARKS = [(zmq.LINGER, 0), (zmq.SNDHWM, 8), (zmq.RCVHWM, 8)]


def connect_form(endpoint):
    return endpoint.replace("tcp://0.0.0.0:", "tcp://127.0.0.1:").replace("tcp://*:", "tcp://127.0.0.1:")


class Child:
    """A helper process that answers one line per command."""

    def __init__(self, code, *args, prefix=(), python=sys.executable):
        self.process = subprocess.Popen([*prefix, python, "-c", code, *map(str, args)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        # The broker prints its ready banner before the line it is asked for.
        self.first = ""
        while not self.first.startswith(("{", "ready")):
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("a helper process ended before it was ready")
            self.first = line.strip()

    def ask(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Variant:
    def __init__(self, name, prefix):
        self.name = name
        self.prefix = prefix
        self.children = []
        self.subscribers = []

    def spawn(self, code, *args, python=sys.executable):
        child = Child(code, *args, prefix=self.prefix, python=python)
        self.children.append(child)
        return child

    def run(self, topic, workload, payload):
        send = self.sender(topic)
        if workload["rate"]:
            paced(send, payload, workload["rate"], workload["count"])
        else:
            burst(send, payload, workload["count"])

    def close(self):
        for child in reversed(self.children):
            child.close()


class KorvaneVariant(Variant):
    def __init__(self, name, depth, prefix):
        super().__init__(name, prefix)
        broker = self.spawn(KORVANE_BROKER)
        endpoints = json.loads(broker.first)
        xsub, xpub = connect_form(endpoints["xsub"]), connect_form(endpoints["xpub"])
        for index in range(4):
            topics = [WARM, FAN] + ([ONE] if index == 0 else [])
            self.subscribers.append(self.spawn(KORVANE_SUBSCRIBER, xsub, xpub, depth, *topics))
        self.executor = SingleThreadedExecutor()
        node = self.executor.create_node(f"bench-pub-{name}", message_xsub=xsub, message_xpub=xpub)
        keywords = {"qos_depth": depth} if depth else {}
        self.publishers = {topic: node.create_publisher(topic, **keywords).publish for topic in (ONE, FAN, WARM)}

    def sender(self, topic):
        return self.publishers[topic]


class PyzmqVariant(Variant):
    def __init__(self, name, proxy_options, pub_options, sub_options, prefix):
        super().__init__(name, prefix)
        broker = self.spawn(PYZMQ_BROKER, json.dumps(proxy_options))
        endpoints = json.loads(broker.first)
        for index in range(4):
            topics = [WARM, FAN] + ([ONE] if index == 0 else [])
            self.subscribers.append(self.spawn(PYZMQ_SUBSCRIBER, endpoints["xpub"], json.dumps(sub_options), *topics))
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.PUB)
        for option, value in pub_options:
            self.socket.setsockopt(option, value)
        self.socket.connect(endpoints["xsub"])

    def sender(self, topic):
        send = self.socket.send_multipart
        name = topic.encode()
        return lambda payload: send([name, payload])

    def close(self):
        self.socket.close(0)
        self.context.term()
        super().close()


class ZenohVariant(Variant):
    def __init__(self, name, python, prefix):
        super().__init__(name, prefix)
        router = self.spawn(ZENOH_ROUTER, python=python)
        endpoint = json.loads(router.first)["endpoint"]
        for index in range(4):
            topics = [WARM, FAN] + ([ONE] if index == 0 else [])
            self.subscribers.append(self.spawn(ZENOH_SUBSCRIBER, endpoint, *topics, python=python))
        self.publisher = self.spawn(zenoh_publisher_code(), endpoint, ONE, FAN, WARM, python=python)

    def sender(self, topic):
        return lambda payload: self.run(topic, {"rate": 0, "count": 1, "size": len(payload)}, payload)

    def run(self, topic, workload, payload):
        self.publisher.ask(json.dumps({"topic": topic, "size": len(payload), "rate": workload["rate"],
                                       "count": workload["count"]}))


def warm_up(variant):
    """Publishes on the warm-up topic until every subscriber has one."""
    send = variant.sender(WARM)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        send(b"w")
        time.sleep(0.02)
        if all(sub.ask("stats")[WARM][0] > 0 for sub in variant.subscribers):
            return
    raise RuntimeError(f"{variant.name}: subscribers never received the warm-up topic")


def paced(send, payload, rate, count):
    """Sends `count` messages at `rate` per second: whatever is due goes at
    once, and the loop sleeps while it is ahead by more than half a millisecond."""
    clock = time.perf_counter
    start = clock()
    sent = 0
    while sent < count:
        due = min(count, int((clock() - start) * rate) + 1)
        while sent < due:
            send(payload)
            sent += 1
        ahead = sent / rate - (clock() - start)
        if ahead > 0.0005:
            time.sleep(ahead)


def burst(send, payload, count):
    for _ in range(count):
        send(payload)


def settle(subscribers, topic, expected):
    """Waits until every subscriber has `expected` messages of `topic`, or
    their counts stand still for a second; returns their rows."""
    last = None
    still_since = time.monotonic()
    while True:
        rows = [sub.ask("stats")[topic] for sub in subscribers]
        counts = [row[0] for row in rows]
        if all(c >= expected for c in counts):
            return rows
        if counts != last:
            last = counts
            still_since = time.monotonic()
        elif time.monotonic() - still_since > 1.0:
            return rows
        time.sleep(0.1)


def run_workload(variant, workload):
    topic = FAN if workload["fanout"] else ONE
    subscribers = variant.subscribers if workload["fanout"] else variant.subscribers[:1]
    for sub in variant.subscribers:
        sub.ask("reset")
    variant.run(topic, workload, os.urandom(workload["size"]))
    rows = settle(subscribers, topic, workload["count"])
    delivered = min(row[0] for row in rows)

    def rate(row):
        return (row[0] - 1) / (row[2] - row[1]) if row[0] > 1 and row[2] > row[1] else 0.0

    return 100.0 * delivered / workload["count"], min(rate(row) for row in rows)


def workloads(options):
    rows = []
    for size in (64, 1024):
        for rate in (2_000, 10_000, 50_000, 100_000):
            rows.append({"name": f"paced {rate // 1000}k/s {size} B", "size": size, "rate": rate,
                         "count": int(rate * options.seconds), "fanout": False})
    rows.append({"name": "paced 2k/s 64 KiB", "size": 64 * 1024, "rate": 2_000, "count": int(2_000 * options.seconds),
                 "fanout": False})
    for size in (64, 1024):
        rows.append({"name": f"burst {options.burst} x {size} B", "size": size, "rate": 0, "count": options.burst,
                     "fanout": False})
    rows.append({"name": f"burst {options.large_burst} x 64 KiB", "size": 64 * 1024, "rate": 0,
                 "count": options.large_burst, "fanout": False})
    rows.append({"name": f"burst {options.huge_burst} x 1 MiB", "size": 1024 * 1024, "rate": 0,
                 "count": options.huge_burst, "fanout": False})
    rows.append({"name": f"fan-out 4 x {options.fanout} x 1 KiB", "size": 1024, "rate": 0,
                 "count": options.fanout, "fanout": True})
    return [row for row in rows if row["name"].startswith(options.only)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--burst", type=int, default=200_000)
    parser.add_argument("--fanout", type=int, default=100_000)
    parser.add_argument("--large-burst", type=int, default=20_000)
    parser.add_argument("--huge-burst", type=int, default=2_000)
    parser.add_argument("--only", default="", help="run only the workloads whose name starts with this")
    parser.add_argument("--zenoh-python", default=os.path.join(os.path.dirname(__file__), "..", "build", "bench-venv",
                                                               "bin", "python"),
                        help="a Python with eclipse-zenoh installed; the zenoh variant is left out without one")
    parser.add_argument("--taskset", default="", help="run the helper processes under taskset -c CPUS")
    options = parser.parse_args()
    prefix = ("taskset", "-c", options.taskset) if options.taskset else ()

    variants = [
        KorvaneVariant("korvane", 0, prefix),
        KorvaneVariant("korvane-qos1000", 1000, prefix),
        PyzmqVariant("pyzmq-defaults", [], [], [], prefix),
        PyzmqVariant("pyzmq-marks8", KORVANE_MARKS, KORVANE_MARKS, SUB_MARKS, prefix),
    ]
    if os.path.exists(options.zenoh_python):
        variants.append(ZenohVariant("zenoh", options.zenoh_python, prefix))
    else:
        print(f"no {options.zenoh_python}: the zenoh variant is left out")
    try:
        for variant in variants:
            warm_up(variant)
        table = workloads(options)
        results = {(w["name"], v.name): [] for w in table for v in variants}
        for round_index in range(options.rounds):
            order = variants[round_index % len(variants):] + variants[:round_index % len(variants)]
            for workload in table:
                for variant in order:
                    results[(workload["name"], variant.name)].append(run_workload(variant, workload))
        load = os.getloadavg()
        print(f"{options.rounds} rounds, paced streams {options.seconds:g} s long; "
              f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        names = [v.name for v in variants]
        ratios = [("korvane", "pyzmq-defaults"), ("korvane-qos1000", "pyzmq-defaults")]
        if "zenoh" in names:
            ratios.append(("korvane", "zenoh"))
        short = {"korvane": "korvane", "korvane-qos1000": "qos1000", "pyzmq-defaults": "defaults", "zenoh": "zenoh"}
        print(f"{'workload':<28}" + "".join(f"{n:>30}" for n in names)
              + "".join(f"{short[a] + '/' + short[b]:>18}" for a, b in ratios))
        for workload in table:
            cells = []
            for name in names:
                runs = results[(workload["name"], name)]
                percent = statistics.median(r[0] for r in runs)
                rate = statistics.median(r[1] for r in runs)
                cells.append(f"{percent:9.2f}% {rate:12.0f} msg/s")

            def ratio(name, base_name):
                ours, base = results[(workload["name"], name)], results[(workload["name"], base_name)]
                return statistics.median(o[1] / b[1] if b[1] else 0.0 for o, b in zip(ours, base))

            print(f"{workload['name']:<28}" + "".join(f"{c:>30}" for c in cells)
                  + "".join(f"{ratio(a, b):>18.3f}" for a, b in ratios))
        return 0
    finally:
        for variant in variants:
            variant.close()


if __name__ == "__main__":
    sys.exit(main())
