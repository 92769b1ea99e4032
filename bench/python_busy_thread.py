"""How late Python callbacks see a paced stream while another Python thread
of the same process computes without pause: a node's subscription on a
started executor (start()) and on the main thread's spin(), against a pyzmq
SUB socket read on a thread of its own, beside the same busy thread, in one
run.

A broker with the console off runs in this process on loopback ports; a
publisher process (a pyzmq PUB connected to the broker's XSUB) sends the
stream, paced by sleeping, each message carrying its number and the moment
it was sent (time.monotonic() is one clock for every process of a machine).
Every reader connects to the broker's XPUB and subscribes before the stream
begins; the busy thread runs from then until the stream has arrived, or has
stopped arriving for a few seconds. A round runs every rate on every reader,
the readers in an order that turns from round to round.

Reported per rate and reader, as medians over the rounds: the lag (arrival
minus sending) at p50, p99 and its maximum, and how many messages were lost;
and the median of the per-round ratios of each node reader's p99 lag to
pyzmq's, with the load average.

    build/venv/bin/python bench/python_busy_thread.py [--rounds N] [--seconds S] [--rates R,R]
"""

import argparse
import os
import statistics
import subprocess
import sys
import threading
import time

import zmq

from korvane._native import KorvaneBroker, SingleThreadedExecutor

TOPIC = "/bench/busy"

# Commands on standard input: "warm" sends "-1 0" every 10 ms until the next
# command; "run RATE COUNT" sends messages 0 to COUNT - 1, each when it is
# due, then prints "done".
PUBLISHER = """
import sys, threading, time, zmq
context = zmq.Context()
pub = context.socket(zmq.PUB)
pub.setsockopt(zmq.LINGER, 0)
pub.connect(sys.argv[1])
topic = sys.argv[2].encode()
warming = threading.Event()

def warm():
    while True:
        warming.wait()
        pub.send_multipart([topic, b"-1 0"])
        time.sleep(0.01)

threading.Thread(target=warm, daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    words = line.split()
    if words[0] == "warm":
        warming.set()
        continue
    warming.clear()
    time.sleep(0.05)
    rate, count = float(words[1]), int(words[2])
    start = time.monotonic()
    for n in range(count):
        ahead = start + n / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        pub.send_multipart([topic, f"{n} {time.monotonic()}".encode()])
    print("done", flush=True)
"""


class Arrivals:
    """What a reader saw: each number with its lag; `warm` once a warm-up
    message came."""

    def __init__(self):
        self.numbers = []
        self.lags = []
        self.warm = threading.Event()

    def __call__(self, payload):
        now = time.monotonic()
        number, sent_at = payload.split(b" ")
        if number == b"-1":
            self.warm.set()
            return
        self.numbers.append(int(number))
        self.lags.append(now - float(sent_at))


class Busy:
    """A Python thread that never blocks and never sleeps, while it runs."""

    def __init__(self):
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        total = 0
        while not self.stop.is_set():
            total += 1

    def end(self):
        self.stop.set()
        self.thread.join()


class Stream:
    """One stream of the publisher to a reader, driven by step() until it
    returns False: warm-up until the reader heard one, then the busy thread
    and the stream, until it arrived or nothing came for three seconds."""

    def __init__(self, publisher, rate, count, arrivals):
        self.publisher, self.rate, self.count, self.arrivals = publisher, rate, count, arrivals
        self.busy = None
        self.seen, self.since = -1, time.monotonic()
        self.command("warm")

    def command(self, line):
        self.publisher.stdin.write(line + "\n")
        self.publisher.stdin.flush()

    def step(self):
        if self.busy is None:
            if self.arrivals.warm.is_set():
                self.busy = Busy()
                self.command(f"run {self.rate} {self.count}")
                self.since = time.monotonic()
            return True
        got = len(self.arrivals.numbers)
        if got != self.seen:
            self.seen, self.since = got, time.monotonic()
        return got < self.count and time.monotonic() - self.since < 3.0

    def end(self):
        if self.busy is not None:
            self.busy.end()
        assert self.publisher.stdout.readline().strip() == "done"


def drive(stream):
    while stream.step():
        time.sleep(0.01)


def read_started(xsub, xpub, stream_of):
    executor = SingleThreadedExecutor()
    node = executor.create_node("busy-started", message_xsub=xsub, message_xpub=xpub)
    arrivals = Arrivals()
    node.create_subscription(TOPIC, arrivals)
    executor.start()
    stream = stream_of(arrivals)
    drive(stream)
    stream.end()
    executor.stop()
    return arrivals


def read_spinning(xsub, xpub, stream_of):
    executor = SingleThreadedExecutor()
    node = executor.create_node("busy-spin", message_xsub=xsub, message_xpub=xpub)
    arrivals = Arrivals()
    node.create_subscription(TOPIC, arrivals)
    stop = executor.shutdown_handle()
    stream = stream_of(arrivals)
    node.create_timer(0.01, lambda: stream.step() or stop.shutdown())
    executor.spin()
    stream.end()
    executor.stop()
    return arrivals


def read_pyzmq(context, xpub, stream_of):
    arrivals = Arrivals()
    socket = context.socket(zmq.SUB)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVTIMEO, 100)
    socket.connect(xpub)
    socket.setsockopt(zmq.SUBSCRIBE, TOPIC.encode())
    reading = threading.Event()
    reading.set()

    def read():
        while reading.is_set():
            try:
                arrivals(socket.recv_multipart()[1])
            except zmq.Again:
                pass

    reader = threading.Thread(target=read)
    reader.start()
    stream = stream_of(arrivals)
    drive(stream)
    stream.end()
    reading.clear()
    reader.join()
    socket.close()
    return arrivals


def figures(arrivals, count):
    lags = sorted(arrivals.lags) or [float("inf")]
    pick = lambda q: lags[min(len(lags) - 1, int(q * len(lags)))]  # noqa: E731
    lost = count - len(set(arrivals.numbers))
    return {"p50": pick(0.5), "p99": pick(0.99), "max": lags[-1], "lost": lost}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument("--rates", default="1000,10000")
    args = parser.parse_args()
    rates = [int(rate) for rate in args.rates.split(",")]

    broker = KorvaneBroker.start(api_listen="127.0.0.1:0", no_console=True)
    xsub = broker.message_xsub_bind.replace("0.0.0.0", "127.0.0.1")
    xpub = broker.message_xpub_bind.replace("0.0.0.0", "127.0.0.1")
    publisher = subprocess.Popen([sys.executable, "-c", PUBLISHER, xsub, TOPIC], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
    assert publisher.stdout.readline().strip() == "ready"
    context = zmq.Context()
    readers = {
        "start": lambda stream_of: read_started(xsub, xpub, stream_of),
        "spin": lambda stream_of: read_spinning(xsub, xpub, stream_of),
        "pyzmq": lambda stream_of: read_pyzmq(context, xpub, stream_of),
    }
    names = list(readers)
    results = {(rate, name): [] for rate in rates for name in names}
    print(f"load before: {os.getloadavg()}  {args.seconds} s a stream, {args.rounds} rounds", flush=True)
    for round_ in range(args.rounds):
        order = names[round_ % len(names):] + names[:round_ % len(names)]
        for rate in rates:
            count = int(rate * args.seconds)
            for name in order:
                arrivals = readers[name](lambda a, r=rate, c=count: Stream(publisher, r, c, a))
                row = figures(arrivals, count)
                results[(rate, name)].append(row)
                print(f"round {round_} {rate}/s {name:6}: p50 {row['p50'] * 1e3:8.1f} ms  "
                      f"p99 {row['p99'] * 1e3:8.1f} ms  max {row['max'] * 1e3:8.1f} ms  lost {row['lost']}",
                      flush=True)
    print()
    for rate in rates:
        for name in names:
            rows = results[(rate, name)]
            median = lambda key: statistics.median(row[key] for row in rows)  # noqa: E731
            print(f"{rate}/s {name:6}: median p50 {median('p50') * 1e3:8.1f} ms  p99 {median('p99') * 1e3:8.1f} ms"
                  f"  max {median('max') * 1e3:8.1f} ms  lost {median('lost'):.0f} (worst {max(r['lost'] for r in rows)})")
        for name in ("start", "spin"):
            ratios = [own["p99"] / base["p99"] for own, base in zip(results[(rate, name)], results[(rate, "pyzmq")])]
            print(f"{rate}/s {name} p99 / pyzmq p99: median {statistics.median(ratios):.3f}")
    print(f"load after: {os.getloadavg()}")
    publisher.kill()
    publisher.wait()
    context.term()
    broker.stop()


if __name__ == "__main__":
    main()
