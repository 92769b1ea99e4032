"""Python service round trip: a korvane ServiceClient calling a Python
service handler through a korvane broker, against pyzmq REQ/REP through a
bare libzmq ROUTER/DEALER proxy, in one run.

Both sides do the same work in the same layout: the same payload, a Python
handler in a server process of its own that echoes the request, the broker
and the client in this process on one ZeroMQ context (one I/O thread), TCP
on the loopback everywhere.

korvane's service sockets carry marks of 4 (4 and 4 on the client's REQ
and the worker's DEALER, 4 to receive on the broker's ROUTERs), and a
libzmq pipe with a mark of 4 tells its writer every second message that it
has room again: thread wake-ups that a mark of 1000 does not cost. So the
run has two baselines, their rounds alternating with korvane's:

- the same traffic on the same socket configuration: the pyzmq sockets
  carry korvane's options (linger 0, immediate, the same marks). The
  required figure, korvane's cost over bare libzmq, is measured against it;
- a plain pyzmq program at libzmq's default marks, which shows what the
  marks of 4 cost on top.

A third pair puts the broker in a process of its own, as a robot runs it:
korvane through a broker process (`KorvaneBroker.start`, the console off)
against a plain pyzmq REQ through a `zmq.proxy` ROUTER/DEALER process to
the REP server, both at their defaults. For that pair every call is timed
alone and the figure is the median over rounds of the ratio of the two
medians (p50) of a round (required: at most 1.1).

Each round times a burst of sequential calls; a figure is the median over
rounds of korvane's time per call divided by the baseline's. Run it on a
quiet machine:

    build/venv/bin/python bench/python_service_roundtrip.py [--rounds N] [--calls N] [--size BYTES]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import zmq

from korvane._native import Context, KorvaneBroker, SingleThreadedExecutor

KORVANE_SERVER = """
import sys
from korvane._native import SingleThreadedExecutor
endpoints = dict(arg.split("=", 1) for arg in sys.argv[1:])
executor = SingleThreadedExecutor()
node = executor.create_node("bench-server", **endpoints)
node.create_service("/bench", lambda body: body)
print("ready", flush=True)
executor.spin()
"""

KORVANE_BROKER = """
import json, sys
from korvane._native import KorvaneBroker
broker = KorvaneBroker.start(api_listen="127.0.0.1:0", no_console=True)
print(json.dumps({
    "service_frontend": broker.service_frontend_bind, "service_backend": broker.service_backend_bind,
    "message_xsub": broker.message_xsub_bind, "message_xpub": broker.message_xpub_bind,
    "action_backend": broker.action_backend_bind, "action_frontend": broker.action_frontend_bind,
}), flush=True)
sys.stdin.read()
broker.stop()
"""

PYZMQ_PROXY = """
import json, sys, zmq
context = zmq.Context()
frontend = context.socket(zmq.ROUTER)
backend = context.socket(zmq.DEALER)
frontend_port = frontend.bind_to_random_port("tcp://127.0.0.1")
backend_port = backend.bind_to_random_port("tcp://127.0.0.1")
print(json.dumps({"frontend": f"tcp://127.0.0.1:{frontend_port}", "backend": f"tcp://127.0.0.1:{backend_port}"}),
      flush=True)
zmq.proxy(frontend, backend)
"""

PYZMQ_SERVER = """
import json
import sys
import zmq
context = zmq.Context()
rep = context.socket(zmq.REP)
for option, value in json.loads(sys.argv[2]):
    rep.setsockopt(option, value)
rep.connect(sys.argv[1])
print("ready", flush=True)
while True:
    rep.send(rep.recv())
"""


# What korvane sets on its service sockets by default: the client's REQ and
# the worker's DEALER, and the broker's two ROUTERs.
PEER_OPTIONS = [(zmq.LINGER, 0), (zmq.SNDHWM, 4), (zmq.RCVHWM, 4), (zmq.IMMEDIATE, 1)]
BROKER_OPTIONS = [(zmq.LINGER, 0), (zmq.SNDHWM, 1000), (zmq.RCVHWM, 4), (zmq.IMMEDIATE, 1)]


def set_options(socket, options):
    for option, value in options:
        socket.setsockopt(option, value)


def connect_form(endpoint):
    return endpoint.replace("tcp://0.0.0.0:", "tcp://127.0.0.1:")


def start_server(script, *args):
    process = subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE)
    assert process.stdout.readline().strip() == b"ready"
    return process


def start_broker_process(script):
    """A broker process and the endpoints it prints (after its ready banner)."""
    process = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    while True:
        line = process.stdout.readline()
        assert line, "the broker process ended before it printed its endpoints"
        if line.startswith(b"{"):
            return process, {k: connect_form(v) for k, v in json.loads(line).items()}


def bare_broker(context, options):
    frontend = context.socket(zmq.ROUTER)
    backend = context.socket(zmq.DEALER)
    set_options(frontend, options)
    set_options(backend, options)
    frontend_port = frontend.bind_to_random_port("tcp://127.0.0.1")
    backend_port = backend.bind_to_random_port("tcp://127.0.0.1")
    thread = threading.Thread(target=lambda: _proxy(frontend, backend), daemon=True)
    thread.start()
    return f"tcp://127.0.0.1:{frontend_port}", f"tcp://127.0.0.1:{backend_port}"


def _proxy(frontend, backend):
    try:
        zmq.proxy(frontend, backend)
    except zmq.ZMQError:
        pass  # the context is destroyed at the end of the run


def per_call(call, payload, calls):
    started = time.perf_counter()
    for _ in range(calls):
        call(payload)
    return (time.perf_counter() - started) / calls


def p50_per_call(call, payload, calls):
    clock = time.perf_counter
    times = []
    for _ in range(calls):
        started = clock()
        call(payload)
        times.append(clock() - started)
    return statistics.median(times)


def wait_served(call, payload):
    # A worker becomes known to its broker a moment after it starts.
    while True:
        try:
            assert call(payload) == payload
            return
        except RuntimeError:
            time.sleep(0.05)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--size", type=int, default=64)
    options = parser.parse_args()
    payload = os.urandom(options.size)

    # Broker and client share one ZeroMQ context, as the proxy and the REQ
    # socket of the baseline do: one I/O thread in this process on each side.
    context = Context()
    broker = KorvaneBroker.start(api_listen="127.0.0.1:0", no_console=True, context=context)
    endpoints = {
        "service_frontend": connect_form(broker.service_frontend_bind),
        "service_backend": connect_form(broker.service_backend_bind),
        "message_xsub": connect_form(broker.message_xsub_bind),
        "message_xpub": connect_form(broker.message_xpub_bind),
        "action_backend": connect_form(broker.action_backend_bind),
        "action_frontend": connect_form(broker.action_frontend_bind),
    }
    korvane_server = start_server(KORVANE_SERVER, *(f"{k}={v}" for k, v in endpoints.items()))
    client_executor = SingleThreadedExecutor(context=context)
    client = client_executor.create_node("bench-client", **endpoints).create_client("/bench")

    # The same through a broker process of its own.
    broker_process, process_endpoints = start_broker_process(KORVANE_BROKER)
    process_server = start_server(KORVANE_SERVER, *(f"{k}={v}" for k, v in process_endpoints.items()))
    process_client = client_executor.create_node("bench-client-p", **process_endpoints).create_client("/bench")
    proxy_process, proxy_endpoints = start_broker_process(PYZMQ_PROXY)

    zmq_context = zmq.Context()
    servers = [korvane_server, process_server, broker_process, proxy_process]
    proxy_server = start_server(PYZMQ_SERVER, proxy_endpoints["backend"], "[]")
    servers.append(proxy_server)
    proxy_req = zmq_context.socket(zmq.REQ)
    proxy_req.connect(proxy_endpoints["frontend"])

    def proxy_call(body):
        proxy_req.send(body)
        return proxy_req.recv()

    baselines = {}
    for name, peer_options, broker_options in (("matched", PEER_OPTIONS, BROKER_OPTIONS), ("defaults", [], [])):
        frontend, backend = bare_broker(zmq_context, broker_options)
        servers.append(start_server(PYZMQ_SERVER, backend, json.dumps(peer_options)))
        req = zmq_context.socket(zmq.REQ)
        set_options(req, peer_options)
        req.connect(frontend)

        def pyzmq_call(body, req=req):
            req.send(body)
            return req.recv()

        baselines[name] = (req, pyzmq_call)

    def korvane_call(body):
        return client.call(body)

    try:
        wait_served(korvane_call, payload)
        wait_served(process_client.call, payload)
        assert proxy_call(payload) == payload
        for call in (process_client.call, proxy_call):
            p50_per_call(call, payload, options.calls // 4)
        for _, call in baselines.values():
            assert call(payload) == payload
            per_call(call, payload, options.calls // 4)
        per_call(korvane_call, payload, options.calls // 4)

        times = {"korvane": [], "matched": [], "defaults": []}
        ratios = {"matched": [], "defaults": []}
        for _ in range(options.rounds):
            ours = per_call(korvane_call, payload, options.calls)
            times["korvane"].append(ours)
            for name, (_, call) in baselines.items():
                base = per_call(call, payload, options.calls)
                times[name].append(base)
                ratios[name].append(ours / base)
        p50 = {"korvane": [], "pyzmq": [], "ratio": []}
        for index in range(options.rounds):
            pair = [("korvane", process_client.call), ("pyzmq", proxy_call)]
            if index % 2:
                pair.reverse()
            for name, call in pair:
                p50[name].append(p50_per_call(call, payload, options.calls))
            p50["ratio"].append(p50["korvane"][-1] / p50["pyzmq"][-1])
        load = os.getloadavg()
        print(f"payload {options.size} B, {options.rounds} rounds of {options.calls} calls, "
              f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
        print(f"korvane ServiceClient.call:                 median {statistics.median(times['korvane']) * 1e6:.1f} us per call")
        print(f"pyzmq REQ/REP, korvane's socket options:    median {statistics.median(times['matched']) * 1e6:.1f} us per call")
        print(f"pyzmq REQ/REP, libzmq default marks:        median {statistics.median(times['defaults']) * 1e6:.1f} us per call")
        matched = statistics.median(ratios["matched"])
        defaults = statistics.median(ratios["defaults"])
        print(f"median ratio korvane/pyzmq, same options:   {matched:.3f} (required <= 1.5) "
              f"[min {min(ratios['matched']):.3f}, max {max(ratios['matched']):.3f}]")
        print(f"median ratio korvane/pyzmq, default marks:  {defaults:.3f} "
              f"[min {min(ratios['defaults']):.3f}, max {max(ratios['defaults']):.3f}]")
        process_ratio = statistics.median(p50["ratio"])
        print(f"broker in a process of its own, p50 per call: korvane {statistics.median(p50['korvane']) * 1e6:.1f} us, "
              f"pyzmq REQ -> ROUTER/DEALER proxy process -> REP {statistics.median(p50['pyzmq']) * 1e6:.1f} us")
        print(f"median ratio of p50 korvane/pyzmq, broker process: {process_ratio:.3f} (required <= 1.1) "
              f"[min {min(p50['ratio']):.3f}, max {max(p50['ratio']):.3f}]")
        return 0 if matched <= 1.5 and process_ratio <= 1.1 else 1
    finally:
        for server in servers:
            server.kill()
            server.wait()
        proxy_req.close(0)
        for req, _ in baselines.values():
            req.close(0)
        zmq_context.destroy(0)
        broker.stop()


if __name__ == "__main__":
    sys.exit(main())
