"""Python publish loop and Python callback delivery of korvane nodes against
pyzmq's send_multipart / recv_multipart, on one broker, in one run.

A broker with the console off runs in this process on loopback ports. Each
round measures, in an order that alternates from round to round:

- publish: a loop of Publisher.publish against a loop of send_multipart on a
  PUB socket set up as the node's (mark 8, immediate, linger 0), both to the
  broker's XSUB, with a subscriber process draining the topic;
- delivery: build/bench/message_feeder floods the topic from a PUB socket
  that both readers connect to, without a broker between: a source that no
  reader outpaces, so that the rate measures the reader (a Python feeder, or
  one broker forwarding for it, caps both readers at the same rate). A
  node's subscription callback on a spinning SingleThreadedExecutor against
  a recv_multipart loop on a SUB socket with the node's marks (8), each
  timed from its first to its last message;
- delivery at depth 1000: the same with the subscription made with
  qos_depth=1000 on an executor of its own (the depth holds from its SUB
  socket's creation) and the SUB socket's marks at 1000;
- delivery on a started executor: the depth-1000 case with the callback on
  the executor's own thread (start()) instead of the spinning caller's.

The medians of the per-round ratios are reported with the load average.

    python bench/python_node_throughput.py [--rounds N] [--count N] [--size B]
"""

import argparse
import os
import socket
import statistics
import threading
import subprocess
import sys
import time

import zmq

from korvane._native import KorvaneBroker, SingleThreadedExecutor

TOPIC = "/bench/py"
HWM = 8
DEEP = 1000

DRAINER = """
import sys, zmq
s = zmq.Context().socket(zmq.SUB)
s.setsockopt(zmq.LINGER, 0)
s.connect(sys.argv[1])
s.setsockopt(zmq.SUBSCRIBE, sys.argv[2].encode())
print("ready", flush=True)
while True:
    s.recv_multipart()
"""

FEEDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bench", "message_feeder")


def connect_form(endpoint):
    return endpoint.replace("tcp://0.0.0.0:", "tcp://127.0.0.1:").replace("tcp://*:", "tcp://127.0.0.1:")


def helper(code, *args):
    process = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process


def feeder(endpoint, size):
    if not os.path.exists(FEEDER):
        sys.exit(f"{FEEDER} is missing: build it with scripts/build.sh")
    process = subprocess.Popen([FEEDER, endpoint, TOPIC, str(size)], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def publish_korvane(publisher, payload, count):
    publish = publisher.publish
    began = time.perf_counter()
    for _ in range(count):
        publish(payload)
    return count / (time.perf_counter() - began)


def publish_pyzmq(socket, payload, count):
    frames = [TOPIC.encode(), payload]
    send = socket.send_multipart
    began = time.perf_counter()
    for _ in range(count):
        send(frames)
    return count / (time.perf_counter() - began)


def timed_counter(count, at_last):
    """A callback that times its first and its count-th message, then calls
    at_last; the rate it saw, once it has."""
    state = {"n": 0, "first": 0.0, "last": 0.0}

    def on_message(_payload):
        n = state["n"] = state["n"] + 1
        if n == 1:
            state["first"] = time.perf_counter()
        elif n == count:
            state["last"] = time.perf_counter()
            at_last()

    return on_message, lambda: (count - 1) / (state["last"] - state["first"])


def deliver_korvane(executor, node, count, depth=None):
    stop = executor.shutdown_handle()
    on_message, rate = timed_counter(count, stop.shutdown)
    handle = node.create_subscription(TOPIC, on_message, qos_depth=depth)
    executor.spin()
    handle.destroy()
    return rate()


def deliver_started(executor, node, count, depth):
    done = threading.Event()
    on_message, rate = timed_counter(count, done.set)
    node.create_subscription(TOPIC, on_message, qos_depth=depth)
    executor.start()
    assert done.wait(120), "the started executor's subscription stalled"
    executor.stop()
    return rate()


def deliver_pyzmq(context, xpub, count, hwm=HWM):
    socket = context.socket(zmq.SUB)
    socket.setsockopt(zmq.LINGER, 0)
    socket.setsockopt(zmq.RCVHWM, hwm)
    socket.setsockopt(zmq.SNDHWM, hwm)
    socket.connect(xpub)
    socket.setsockopt(zmq.SUBSCRIBE, TOPIC.encode())
    recv = socket.recv_multipart
    recv()
    first = time.perf_counter()
    for _ in range(count - 1):
        recv()
    rate = (count - 1) / (time.perf_counter() - first)
    socket.close()
    return rate


def alternating_rounds(label, rounds, korvane, pyzmq):
    """Rates per second of both, in an order that alternates; the ratios."""
    ratios = []
    for round_ in range(rounds):
        variants = [korvane, pyzmq]
        order = [0, 1] if round_ % 2 == 0 else [1, 0]
        rates = [0.0, 0.0]
        for i in order:
            rates[i] = variants[i]()
        ratios.append(rates[0] / rates[1])
        print(f"{label} round {round_}: korvane {rates[0]:,.0f}/s  pyzmq {rates[1]:,.0f}/s  "
              f"ratio {rates[0] / rates[1]:.3f}", flush=True)
    return ratios


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=200_000)
    parser.add_argument("--size", type=int, default=64)
    args = parser.parse_args()
    payload = b"x" * args.size

    broker = KorvaneBroker.start(api_listen="127.0.0.1:0", no_console=True)
    xsub = connect_form(broker.message_xsub_bind)
    xpub = connect_form(broker.message_xpub_bind)
    context = zmq.Context()
    pub = context.socket(zmq.PUB)
    for option, value in [(zmq.LINGER, 0), (zmq.IMMEDIATE, 1), (zmq.SNDHWM, HWM), (zmq.RCVHWM, HWM)]:
        pub.setsockopt(option, value)
    pub.connect(xsub)
    executor = SingleThreadedExecutor()
    node = executor.create_node("bench", message_xsub=xsub, message_xpub=xpub)
    publisher = node.create_publisher(TOPIC)

    print(f"load before: {os.getloadavg()}  size {args.size} B, {args.count} messages, {args.rounds} rounds")
    drainer = helper(DRAINER, xpub, TOPIC)
    time.sleep(0.5)
    publish_korvane(publisher, payload, args.count // 10)  # warm-up
    publish_pyzmq(pub, payload, args.count // 10)
    pub_ratios = alternating_rounds("publish", args.rounds,
                                    lambda: publish_korvane(publisher, payload, args.count),
                                    lambda: publish_pyzmq(pub, payload, args.count))
    drainer.kill()
    drainer.wait()

    source = f"tcp://127.0.0.1:{free_port()}"
    flood = feeder(source, args.size)
    reader = SingleThreadedExecutor()
    reader_node = reader.create_node("bench-reader", message_xsub=xsub, message_xpub=source)
    reader_node.create_timer(3600.0, lambda: None)
    deep = SingleThreadedExecutor()
    deep_node = deep.create_node("bench-deep", message_xsub=xsub, message_xpub=source)
    deep_node.create_timer(3600.0, lambda: None)
    time.sleep(0.5)
    cb_ratios = alternating_rounds("delivery", args.rounds,
                                lambda: deliver_korvane(reader, reader_node, args.count),
                                lambda: deliver_pyzmq(context, source, args.count))
    deep_ratios = alternating_rounds("delivery depth 1000", args.rounds,
                                  lambda: deliver_korvane(deep, deep_node, args.count, DEEP),
                                  lambda: deliver_pyzmq(context, source, args.count, DEEP))
    rounds_started = iter(range(args.rounds))

    def started_round():
        # A started executor cannot be started again: one of its own each round.
        started = SingleThreadedExecutor()
        started_node = started.create_node(f"bench-started-{next(rounds_started)}", message_xsub=xsub,
                                           message_xpub=source)
        return deliver_started(started, started_node, args.count, DEEP)

    started_ratios = alternating_rounds("delivery started, depth 1000", args.rounds, started_round,
                                        lambda: deliver_pyzmq(context, source, args.count, DEEP))
    flood.kill()
    flood.wait()

    print(f"median publish ratio  {statistics.median(pub_ratios):.3f} (required >= 1.0)")
    print(f"median delivery ratio {statistics.median(cb_ratios):.3f} (required >= 0.8)")
    print(f"median delivery ratio at depth {DEEP} {statistics.median(deep_ratios):.3f} (required >= 2.0)")
    print(f"median delivery ratio at depth {DEEP}, started {statistics.median(started_ratios):.3f}")
    print(f"load after: {os.getloadavg()}")
    pub.close()
    context.term()
    broker.stop()


if __name__ == "__main__":
    main()
