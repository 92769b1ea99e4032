"""Servers for the service and action suites: a node of their own, made,
spun and released on a thread of their own (nodes and executors belong to
the thread that made them), with the broker's endpoints."""

import contextlib
import queue
import subprocess
import textwrap
import threading
import time

from korvane._native import MultiThreadedExecutor, SingleThreadedExecutor

import broker_support
import children
import node_support

DEADLINE = node_support.DEADLINE


class Server:
    """Runs `setup(node)` on a new node of a new executor on its own thread,
    then spins until stopped. What `setup` returns (handles, say) stays on
    that thread and goes with the spin's end."""

    def __init__(self, broker, setup, multi=True, name="server", **node_options):
        self._made = queue.Queue()
        self._handle = None
        options = node_support.endpoints(broker) if broker is not None else {}
        options.update(node_options)

        def run():
            try:
                executor = MultiThreadedExecutor(4) if multi else SingleThreadedExecutor()
                node = executor.create_node(name, **options)
                made = setup(node)
                handle = executor.shutdown_handle()
            except BaseException as error:  # noqa: BLE001
                self._made.put(error)
                return
            self._made.put(handle)
            executor.spin()
            del made, node, executor

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        result = self._made.get(timeout=DEADLINE)
        if isinstance(result, BaseException):
            raise result
        self._handle = result

    def stop(self):
        if self._handle is None:
            return
        # Asked again until the spin ends: a stop that comes before the spin
        # has begun would be missed.
        end = time.monotonic() + DEADLINE
        while self._thread.is_alive() and time.monotonic() < end:
            self._handle.shutdown()
            self._thread.join(0.1)
        assert not self._thread.is_alive(), "server thread did not end"
        self._handle = None


def serve(servers, broker, setup, **kwargs):
    server = Server(broker, setup, **kwargs)
    servers.append(server)
    return server


REMOTE_SCRIPT = """
import sys, time
from korvane._native import MultiThreadedExecutor
endpoints = dict(arg.split("=", 1) for arg in sys.argv[1:])
executor = MultiThreadedExecutor(2)
node = executor.create_node("remote", **endpoints)
{setup}
print("serving", flush=True)
executor.spin()
"""


@contextlib.contextmanager
def in_another_process(broker, setup):
    """Runs the Python source `setup`, which makes servers on `node`, in a
    process of its own with the broker's endpoints; the process spins until
    the block ends."""
    script = REMOTE_SCRIPT.format(setup=textwrap.dedent(setup))
    args = [f"{k}={v}" for k, v in node_support.endpoints(broker).items()]
    process = children.python("-c", script, *args, stdout=subprocess.PIPE)
    try:
        assert process.stdout.readline().strip() == b"serving"
        yield process
    finally:
        process.kill()
        process.wait()
