"""Python publish loop and Python callback delivery of korvane nodes against
pyzmq's send_multipart / recv_multipart, on one broker, in one run.

A broker with the console off runs in this process on loopback ports. Each
round measures, in an order that alternates from round to round:

- publish: a loop of Publisher.publish against a loop of send_multipart on a
  PUB socket set up as the node's (mark 8, immediate, linger 0), both to the
  broker's XSUB, with a subscriber process draining the topic;
- delivery: a feeder process floods the topic; a node's subscription callback
  on a spinning SingleThreadedExecutor against a recv_multipart loop on a SUB
  socket with the node's marks (8), each timed from its first to its last
  message;
- delivery at depth 1000: the same with the subscription made with
  qos_depth=1000 on an executor of its own (the depth holds from its SUB
  socket's creation) and the SUB socket's marks at 1000.

The medians of the per-round ratios are reported with the load average.

    python bench/python_node_throughput.py [--rounds N] [--count N] [--size B]
"""

import argparse
import os
import statistics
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

FEEDER = """
import sys, zmq
s = zmq.Context().socket(zmq.PUB)
s.setsockopt(zmq.LINGER, 0)
s.setsockopt(zmq.SNDHWM, 1000)
s.connect(sys.argv[1])
frames = [sys.argv[2].encode(), b"x" * int(sys.argv[3])]
print("ready", flush=True)
send = s.send_multipart
while True:
    for _ in range(1000):
        send(frames)
"""


def connect_form(endpoint):
    return endpoint.replace("tcp://0.0.0.0:", "tcp://127.0.0.1:").replace("tcp://*:", "tcp://127.0.0.1:")


def helper(code, *args):
    process = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], stdout=subprocess.PIPE, text=True)
    assert process.stdout.readline().strip() == "ready"
    return process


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


def deliver_korvane(executor, node, count, depth=None):
    stop = executor.shutdown_handle()
    state = {"n": 0, "first": 0.0, "last": 0.0}

    def on_message(_payload):
        n = state["n"] = state["n"] + 1
        if n == 1:
            state["first"] = time.perf_counter()
        elif n == count:
            state["last"] = time.perf_counter()
            stop.shutdown()

    handle = node.create_subscription(TOPIC, on_message, qos_depth=depth)
    executor.spin()
    handle.destroy()
    return (count - 1) / (state["last"] - state["first"])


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
    node.create_timer(3600.0, lambda: None)
    deep_executor = SingleThreadedExecutor()
    deep_node = deep_executor.create_node("bench-deep", message_xsub=xsub, message_xpub=xpub)
    deep_node.create_timer(3600.0, lambda: None)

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

    feeder = helper(FEEDER, xsub, TOPIC, args.size)
    time.sleep(0.5)
    cb_ratios = alternating_rounds("delivery", args.rounds,
                                lambda: deliver_korvane(executor, node, args.count),
                                lambda: deliver_pyzmq(context, xpub, args.count))
    deep_ratios = alternating_rounds("delivery depth 1000", args.rounds,
                                  lambda: deliver_korvane(deep_executor, deep_node, args.count, DEEP),
                                  lambda: deliver_pyzmq(context, xpub, args.count, DEEP))
    feeder.kill()
    feeder.wait()

    print(f"median publish ratio  {statistics.median(pub_ratios):.3f} (required >= 1.0)")
    print(f"median delivery ratio {statistics.median(cb_ratios):.3f} (required >= 0.8)")
    print(f"median delivery ratio at depth {DEEP} {statistics.median(deep_ratios):.3f} (required >= 2.0)")
    print(f"load after: {os.getloadavg()}")
    pub.close()
    context.term()
    broker.stop()


if __name__ == "__main__":
    main()
