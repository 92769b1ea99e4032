"""Helpers for the broker and module tests: brokers on loopback ports,
waits on conditions."""

import contextlib
import json
import socket
import time
import urllib.request

from korvane._native import KorvaneBroker

CONSOLE_MISSING = "the web console is not available yet"
DEADLINE = 20.0


def start(**options):
    options.setdefault("api_listen", "127.0.0.1:0")
    options.setdefault("no_console", True)
    return KorvaneBroker.start(**options)


def console_available():
    try:
        broker = KorvaneBroker.start(api_listen="127.0.0.1:0")
    except RuntimeError as error:
        if CONSOLE_MISSING in str(error):
            return False
        raise
    broker.stop()
    return True


def connect_form(endpoint):
    """tcp://0.0.0.0:PORT as a client on this machine reaches it."""
    return endpoint.replace("tcp://0.0.0.0:", "tcp://127.0.0.1:")


def wait_until(condition, deadline=DEADLINE, interval=0.02):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(interval)
    raise AssertionError(f"condition not met within {deadline}s")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def unreachable_port():
    """A loopback port that refuses every connection while the block runs.
    It stays bound without listening, so neither a broker of a test beside
    this one nor a connection's own source port can take it, as they could
    take a port that was free a moment before."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def get_json(url, timeout=5.0):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return json.loads(answer.read())

