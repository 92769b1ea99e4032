"""A service callback that calls a service of its own executor: the call
ends (answered by a server elsewhere, else with an error that says what it
waits on), and every service of the executor answers again afterwards, on a
single-threaded executor spun or started, on a multi-threaded one with the
node's default, mutually exclusive group, on a pool whose only thread the
callback holds, and through the client of a "ws" node of the executor."""

import queue
import threading
import time

import pytest

from korvane._native import MultiThreadedExecutor, Node, SingleThreadedExecutor

import node_support
import server_support

DEADLINE = node_support.DEADLINE
# The executor's heartbeat interval: within it a dropped worker is back.
HEARTBEAT = 2.5

WAITS_ON_ROUND = ("service '/inner' waits on the round of this callback's own executor, "
                  "which runs its server only after the callback returns")
WAITS_ON_GROUP = ("service '/inner' waits on this callback's own mutually exclusive group, "
                  "which runs its server only after the callback returns")

# Where "/inner" and the client that "/outer" calls it with are: "/inner" on
# the node of "/outer", or on a second node of the executor (another group);
# the client of that node, or of a "ws" node (which has no executor: its
# calls go through the broker's gateway).
ONE_NODE, TWO_NODES, WS_CLIENT = "one node", "two nodes", "ws client"

ROWS = [
    pytest.param(SingleThreadedExecutor, False, WAITS_ON_ROUND, ONE_NODE, id="single-threaded-spin"),
    pytest.param(SingleThreadedExecutor, True, WAITS_ON_ROUND, ONE_NODE, id="single-threaded-start"),
    pytest.param(lambda: MultiThreadedExecutor(2), False, WAITS_ON_GROUP, ONE_NODE, id="multi-threaded-2"),
    pytest.param(lambda: MultiThreadedExecutor(1), False, WAITS_ON_ROUND, TWO_NODES, id="multi-threaded-1-two-nodes"),
    pytest.param(SingleThreadedExecutor, False, WAITS_ON_ROUND, WS_CLIENT, id="single-threaded-ws-client"),
    pytest.param(lambda: MultiThreadedExecutor(2), False, WAITS_ON_GROUP, WS_CLIENT, id="multi-threaded-2-ws-client"),
]


@pytest.fixture
def bus(start_broker):
    return node_support.start_bus(start_broker)


class NestingServer:
    """Nodes on an executor of the row's kind, made and run on a thread of
    its own: "/outer" calls "/inner" of the same executor, laid out as the
    row says, without a time-out and records how that call ended; "/inner"
    and "/other" answer at once."""

    def __init__(self, broker, make, background, layout):
        self.outcomes = queue.Queue()
        self._stop = threading.Event()
        made = queue.Queue()
        endpoints = node_support.endpoints(broker)
        api_url = node_support.api_url(broker)

        def run():
            try:
                executor, node, inner, handles = self._make(endpoints, api_url, make, layout)
            except BaseException as error:  # noqa: BLE001
                made.put(error)
                return
            made.put(executor.shutdown_handle())
            if background:
                executor.start()
                self._stop.wait()
                executor.stop()
            else:
                executor.spin()
            del handles, inner, node, executor

        self._thread = threading.Thread(target=run, daemon=True)
        self._thread.start()
        self._handle = made.get(timeout=DEADLINE)
        if isinstance(self._handle, BaseException):
            raise self._handle

    def _make(self, endpoints, api_url, make, layout):
        executor = make()
        node = executor.create_node("nesting", **endpoints)
        second = node
        if layout == TWO_NODES:
            second = executor.create_node("nested", **endpoints)
        caller = node
        if layout == WS_CLIENT:
            caller = Node.ws_at("nesting-ws", api_url)
            assert caller.wait_for_broker(DEADLINE)
        inner = caller.create_client("/inner")

        def outer(body):
            started = time.monotonic()
            try:
                outcome = inner.call(body)
            except RuntimeError as error:
                outcome = str(error)
            self.outcomes.put((outcome, time.monotonic() - started))
            return b"outer:" + body

        handles = [node.create_service("/outer", outer),
                   second.create_service("/inner", lambda body: b"inner:" + body),
                   node.create_service("/other", lambda body: b"other:" + body)]
        return executor, (node, second, caller), inner, handles

    def stop(self):
        self._stop.set()
        end = time.monotonic() + DEADLINE
        while self._thread.is_alive() and time.monotonic() < end:
            self._handle.shutdown()
            self._thread.join(0.1)
        assert not self._thread.is_alive(), "server thread did not end"


@pytest.fixture
def nesting(bus, servers):
    def start(make, background, layout):
        server = NestingServer(bus, make, background, layout)
        servers.append(server)
        return server
    return start


@pytest.mark.parametrize(("make", "background", "text", "layout"), ROWS)
def test_a_nested_call_that_only_its_own_executor_could_serve_ends_with_what_it_waits_on(
        bus, nesting, make, background, text, layout):
    server = nesting(make, background, layout)
    caller = node_support.node_on(bus, "caller")
    assert caller.create_client("/outer").call(b"x", timeout=DEADLINE) == b"outer:x"
    outcome, took = server.outcomes.get(timeout=DEADLINE)
    assert outcome == text
    assert took < HEARTBEAT
    # Every service of the executor answers again within a heartbeat interval.
    for name in ("/inner", "/other", "/outer"):
        assert caller.create_client(name).call(b"y", timeout=HEARTBEAT) == name[1:].encode() + b":y"
        assert server.outcomes.empty() or name == "/outer"


@pytest.mark.parametrize(("make", "background", "text", "layout"), ROWS)
def test_a_nested_call_is_answered_by_a_server_of_the_name_elsewhere(
        bus, servers, nesting, make, background, text, layout):
    server_support.serve(servers, bus, lambda node: node.create_service("/inner", lambda body: b"elsewhere:" + body))
    server = nesting(make, background, layout)
    outer = node_support.node_on(bus, "caller").create_client("/outer")
    # The broker takes the two servers of "/inner" in turn: some of these
    # calls reach the one that waits for its own caller first.
    for body in (b"1", b"2", b"3", b"4"):
        assert outer.call(body, timeout=DEADLINE) == b"outer:" + body
        outcome, took = server.outcomes.get(timeout=DEADLINE)
        assert outcome == b"elsewhere:" + body
        assert took < HEARTBEAT
