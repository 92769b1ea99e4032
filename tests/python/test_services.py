"""Service servers and clients from Python: round trips on executors and
across processes, what a handler's answer becomes, errors and time-outs,
readiness against the monitoring API, and the same client over "ws"."""

import collections
import contextlib
import resource
import subprocess
import threading
import time

import pytest

from korvane._native import Context, Node

import broker_support
import children
import node_support
import server_support

DEADLINE = node_support.DEADLINE


@pytest.fixture
def bus(start_broker):
    return node_support.start_bus(start_broker)


# By body, set by /slow as each call reaches it. A call of an earlier test
# can reach a server of its own late, so a test waits for its own body.
slow_began = collections.defaultdict(threading.Event)


def slow(body):
    slow_began[body].set()
    time.sleep(float(body or b"0"))
    return b"slept:" + body


# /held answers a body only once the test lets it go: a call that must end
# before its handler does is then shown to end by its own limit, whatever
# the machine's load made of the time in between.
held_began = collections.defaultdict(threading.Event)
held_released = collections.defaultdict(threading.Event)


def held(body):
    held_began[body].set()
    held_released[body].wait(DEADLINE * 3)
    return b"released:" + body


@contextlib.contextmanager
def holding(body):
    held_began[body].clear()
    held_released[body].clear()
    try:
        yield held_began[body]
    finally:
        held_released[body].set()


def answers(node):
    node.create_service("/echo", lambda body: b"re:" + body)
    node.create_service("/slow", slow)
    node.create_service("/held", held)
    node.create_service("/bytearray", lambda body: bytearray(b"ba"))
    node.create_service("/list", lambda body: [112, 111, 110, 103])
    node.create_service("/memoryview", lambda body: memoryview(b"mv"))
    node.create_service("/str", lambda body: "pong")
    node.create_service("/none", lambda body: None)
    node.create_service("/int", lambda body: 7)
    node.create_service("/out-of-range", lambda body: [300])
    node.create_service("/raises", lambda body: 1 / 0)
    node.create_service("/not-callable", object())
    node.create_service("/no-worker-body", lambda body: b"NO_WORKER\x00/elsewhere")
    node.create_service("/mirror", lambda body: body)


@pytest.fixture
def answering(bus, servers):
    server_support.serve(servers, bus, answers)
    return bus


@pytest.mark.parametrize("multi", [True, False], ids=["multi-threaded", "single-threaded"])
def test_a_call_is_answered_by_a_python_handler(bus, servers, multi):
    server_support.serve(servers, bus, lambda n: n.create_service("/echo", lambda b: b"re:" + b), multi=multi)
    client = node_support.node_on(bus, "client").create_client("/echo")
    assert client.service_name == "/echo"
    assert client.call(b"hi", timeout=DEADLINE) == b"re:hi"
    assert client.call(b"", timeout=DEADLINE) == b"re:"


@pytest.mark.parametrize(
    "service, reply",
    [("/bytearray", b"ba"), ("/list", b"pong"), ("/memoryview", b"mv")],
    ids=["bytearray", "list-of-ints", "memoryview"],
)
def test_any_byte_sequence_is_a_reply(answering, service, reply):
    client = node_support.node_on(answering, "client").create_client(service)
    answer = client.call(b"x", timeout=DEADLINE)
    assert answer == reply and type(answer) is bytes


@pytest.mark.parametrize(
    "service, report",
    [
        ("/str", "TypeError"),
        ("/none", "TypeError"),
        ("/int", "TypeError"),
        ("/out-of-range", "ValueError"),
        ("/raises", "ZeroDivisionError"),
        ("/not-callable", "TypeError"),
    ],
    ids=["str", "none", "int", "item-out-of-range", "raises", "not-callable"],
)
def test_a_failed_handler_answers_empty_and_names_its_service_each_time(answering, capfd, service, report):
    client = node_support.node_on(answering, "client").create_client(service)
    for _ in range(2):
        assert client.call(b"x", timeout=DEADLINE) == b""
    err = broker_support.wait_until(lambda: _stderr_lines(capfd, service, report, 2))
    assert err.count(f"service handler for '{service}' failed; answering with an empty body") == 2


def _stderr_lines(capfd, service, report, count, seen=[]):  # noqa: B006
    seen.append(capfd.readouterr().err)
    text = "".join(seen)
    if text.count(f"'{service}' failed") >= count and text.count(report) >= count:
        seen.clear()
        return text
    return None


def test_an_error_reply_body_becomes_its_bus_error(answering):
    client = node_support.node_on(answering, "client").create_client("/no-worker-body")
    with pytest.raises(RuntimeError, match=r"^no worker for '/elsewhere'$"):
        client.call(b"x", timeout=DEADLINE)


@pytest.mark.parametrize(
    ("body", "text"),
    [
        (b"NO_WORKER\x00/a", "no worker for '/a'"),
        (b"WORKER_DIED\x00/b", "worker died for '/b'"),
        (b"CANCELLED\x00/c", "cancelled '/c'"),
        (b"NO_GOAL\x00g-1", "no goal 'g-1'"),
        (b"NO_WORKER\x00\xff", "no worker for '\ufffd'"),
    ],
    ids=["no-worker", "worker-died", "cancelled", "no-goal", "invalid-utf8"],
)
def test_every_error_code_a_reply_carries_raises_its_text(answering, body, text):
    client = node_support.node_on(answering, "client").create_client("/mirror")
    with pytest.raises(RuntimeError) as raised:
        client.call(body, timeout=DEADLINE)
    assert str(raised.value) == text
    # Bodies that only resemble an error code are plain replies.
    for plain in (b"NO_WORKER", b"NO_WORKER/a", b"no_worker\x00/a", b"\x00NO_WORKER\x00/a"):
        assert client.call(plain, timeout=DEADLINE) == plain


def test_a_timed_out_call_leaves_the_client_clean_for_the_next(answering):
    client = node_support.node_on(answering, "client").create_client("/slow")
    with pytest.raises(RuntimeError, match=r"^service '/slow' timed out after 0\.2s$"):
        client.call(b"1.0", timeout=0.2)
    # The late reply of the abandoned call is not taken for this one's.
    assert client.call(b"0", timeout=DEADLINE) == b"slept:0"
    with pytest.raises(RuntimeError, match=r"^service '/slow' timed out after 0s$"):
        client.call(b"1.0", timeout=0)
    assert client.call(b"0.01", timeout=DEADLINE) == b"slept:0.01"


@pytest.mark.parametrize("timeout, shown", [(0, "0"), (1e-4, "0.0001")])
def test_a_fresh_client_out_of_time_before_its_connection_gives_the_time_out(answering, timeout, shown):
    node = node_support.node_on(answering, "client")
    for _ in range(5):
        with pytest.raises(RuntimeError, match=rf"^service '/slow' timed out after {shown}s$"):
            node.create_client("/slow").call(b"1.0", timeout=timeout)


def test_a_time_out_counts_from_the_start_of_the_call(answering):
    client = node_support.node_on(answering, "client").create_client("/held")
    answers = []
    with holding(b"first") as began:
        holder = threading.Thread(target=lambda: answers.append(client.call(b"first", timeout=DEADLINE * 2)))
        holder.start()
        assert began.wait(DEADLINE)
        # The first call holds the client's socket until it is let go; this
        # one gives up at its own time instead of waiting for it first.
        with pytest.raises(RuntimeError, match=r"^service '/held' timed out after 0\.3s$"):
            client.call(b"second", timeout=0.3)
        assert holder.is_alive()
    holder.join(DEADLINE)
    assert answers == [b"released:first"]


def test_wrong_arguments_are_refused_before_anything_is_sent(answering):
    node = node_support.node_on(answering, "client")
    client = node.create_client("/echo")
    with pytest.raises(TypeError, match="^argument 'body': "):
        client.call("text")
    with pytest.raises(TypeError, match="^argument 'body': "):
        client.call(bytearray(b"x"))
    fault = node_support.internal_fault_of(lambda: client.call(b"x", timeout=-1))
    assert str(fault) == "cannot convert float seconds to Duration: value is negative"
    with pytest.raises(TypeError, match="^argument 'service_name': "):
        node.create_service(b"/x", lambda b: b)
    with pytest.raises(TypeError, match="^argument 'qos_depth': "):
        node.create_client("/x", qos_depth=1.5)
    assert client.call(b"ok", timeout=DEADLINE) == b"re:ok"


def test_a_client_may_be_used_from_several_threads(answering):
    client = node_support.node_on(answering, "client").create_client("/echo", qos_depth=16)
    replies = []

    def calls(tag):
        for i in range(20):
            replies.append(client.call(b"%s%d" % (tag, i), timeout=DEADLINE))

    threads = [threading.Thread(target=calls, args=(t,)) for t in (b"a", b"b", b"c")]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(replies) == sorted(b"re:%s%d" % (t, i) for t in (b"a", b"b", b"c") for i in range(20))


def test_a_destroyed_service_stops_answering(bus):
    node = node_support.node_on(bus, "server")
    handle = node.create_service("/gone", lambda body: b"here")
    assert (handle.service_name, type(handle.id)) == ("/gone", int)
    client = node_support.node_on(bus, "client").create_client("/gone")
    answer = []
    caller = threading.Thread(target=lambda: answer.append(client.call(b"", timeout=DEADLINE)))
    caller.start()
    while caller.is_alive():
        node.spin_once(0.05)
    assert answer == [b"here"]
    handle.destroy()
    assert (handle.id, handle.service_name) == (None, None)
    handle.destroy()
    handle.__del__()
    # The broker has no worker left for it: the call waits in its queue. The
    # worker's goodbye and the call travel on two connections, so the broker
    # may hand the call to the worker before it hears the goodbye, and then
    # answers that the worker died.
    with pytest.raises(RuntimeError, match="^(service '/gone' timed out after 0.5s|no worker for '/gone'|"
                                           "worker died for '/gone')$"):
        client.call(b"", timeout=0.5)


def test_a_service_handle_belongs_to_the_thread_of_its_node(bus):
    node = node_support.node_on(bus, "server")
    handle = node.create_service("/mine", lambda body: body)
    faults = []
    thread = threading.Thread(target=lambda: faults.append(node_support.internal_fault_of(handle.destroy)))
    thread.start()
    thread.join()
    assert str(faults[0]) == "ServiceHandle is unsendable, but sent to another thread"
    assert handle.id is not None
    handle.destroy()


def test_a_call_reaches_a_server_in_another_process(bus):
    setup = 'node.create_service("/remote", lambda body: b"remote:" + body)'
    with server_support.in_another_process(bus, setup):
        client = node_support.node_on(bus, "client").create_client("/remote")
        # The worker becomes known to the broker shortly after it is made.
        assert client.call(b"x", timeout=DEADLINE) == b"remote:x"


def discovered(broker, name):
    return Node.discover(name, api_url=node_support.api_url(broker))


def test_readiness_is_read_from_the_monitoring_api(bus, servers):
    client = discovered(bus, "client").create_client("/ready")
    assert client.service_is_ready() is False
    assert client.wait_for_service(timeout=0.2) is False
    server_support.serve(servers, bus, lambda n: n.create_service("ready", lambda b: b))
    # Listed without the leading slash: the names still match.
    assert client.wait_for_service(timeout=DEADLINE) is True
    assert client.service_is_ready() is True
    assert client.wait_for_service() is True


def test_nothing_is_ready_without_the_console(start_broker, servers):
    broker = start_broker(no_console=True)
    server_support.serve(servers, broker, lambda n: n.create_service("/quiet", lambda b: b"q"))
    client = discovered(broker, "client").create_client("/quiet")
    assert client.call(b"", timeout=DEADLINE) == b"q"
    assert client.service_is_ready() is False
    assert client.wait_for_service(timeout=0.3) is False


def test_a_client_on_a_shared_context_works_in_process_and_ends_with_it(start_broker):
    shared = Context()
    broker = start_broker(context=shared)
    server = Node.inproc_with_context(shared, "server")
    server.create_service("/inproc", lambda body: b"in:" + body)
    client = Node.inproc_with_context(shared, "client").create_client("/inproc")
    elsewhere = Node.inproc("other").create_client("/inproc")
    answer = []

    def call_once_served():
        # The worker's READY reaches the broker in the background; until it
        # does, the broker answers that nobody serves the name.
        deadline = time.monotonic() + DEADLINE
        while True:
            try:
                answer.append(client.call(b"x", timeout=DEADLINE))
                return
            except RuntimeError as error:
                if str(error) != "no worker for '/inproc'" or time.monotonic() > deadline:
                    raise
                time.sleep(0.02)

    caller = threading.Thread(target=call_once_served)
    caller.start()
    while caller.is_alive():
        server.spin_once(0.05)
    assert answer == [b"in:x"]
    # A node on a context of its own does not reach the in-process broker.
    with pytest.raises(RuntimeError, match="timed out"):
        elsewhere.call(b"x", timeout=0.3)
    del shared
    broker.stop()
    started = time.monotonic()
    # With no broker to take the request, the send runs out of time.
    with pytest.raises(RuntimeError, match=r"^service '/inproc' timed out after 0\.3s$"):
        client.call(b"x", timeout=0.3)
    # Each of the three endpoints waits up to 2 s for its unregistration,
    # which no control plane answers any more; none waits longer.
    del client, server, elsewhere
    assert time.monotonic() - started < 12.0


# ---- a node of transport "ws" -------------------------------------------------

# Raises its descriptor limit, then makes the clients on one Context.
MANY_CLIENTS = """
import resource, sys
from korvane._native import Context, SingleThreadedExecutor
limit, count, endpoints = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
node = SingleThreadedExecutor(context=Context()).create_node("many", **eval(endpoints))
clients = []
try:
    while len(clients) < count:
        clients.append(node.create_client("/many"))
except RuntimeError as error:
    print(error)
print(len(clients))
"""


def test_a_shared_context_holds_as_many_clients_as_the_descriptor_limit_allows(bus):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = 8192 if hard == resource.RLIM_INFINITY else min(hard, 8192)
    if limit < 4096:
        pytest.skip(f"a hard descriptor limit of {hard} leaves no room for 1200 clients")
    child = children.python("-c", MANY_CLIENTS, str(limit), "1200", repr(node_support.endpoints(bus)),
                                  stdout=subprocess.PIPE, text=True)
    try:
        out, _ = child.communicate(timeout=DEADLINE * 3)
    finally:
        child.kill()
        child.wait()
    assert out.splitlines() == ["1200"]


@pytest.fixture
def ws_node(answering):
    node = Node.ws_at("ws-client", node_support.api_url(answering))
    assert node.wait_for_broker(DEADLINE)
    return node


def test_servers_are_refused_on_a_ws_node_at_once(ws_node):
    started = time.monotonic()
    with pytest.raises(RuntimeError) as refused:
        ws_node.create_service("/x", lambda body: body)
    assert str(refused.value) == (
        "create_service is not supported in WebSocket RPC node mode "
        "(client: subscribe / publish / call service / call action; no servers)")
    assert time.monotonic() - started < 1.0


def test_the_client_suite_over_ws(ws_node):
    client = ws_node.create_client("/echo")
    assert client.call(b"ws", timeout=DEADLINE) == b"re:ws"
    with pytest.raises(RuntimeError, match=r"^no worker for '/elsewhere'$"):
        ws_node.create_client("/no-worker-body").call(b"", timeout=DEADLINE)
    slow_client = ws_node.create_client("/slow")
    with pytest.raises(RuntimeError, match=r"^service '/slow' timed out after 0\.2s$"):
        slow_client.call(b"1.0", timeout=0.2)
    assert slow_client.call(b"0", timeout=DEADLINE) == b"slept:0"
    assert ws_node.create_client("/list").call(b"", timeout=DEADLINE) == b"pong"
    # Readiness is read from the monitoring API of the broker the node reached.
    assert client.wait_for_service(timeout=DEADLINE) is True
    assert client.service_is_ready() is True
    assert ws_node.create_client("/absent").wait_for_service(timeout=0.3) is False


def test_a_ws_time_out_below_a_millisecond_still_limits_the_call(ws_node):
    client = ws_node.create_client("/held")
    with holding(b"ws"):
        # The limit goes out as 1 ms, the least the gateway takes; the
        # handler answers only once the test lets it go, after the call.
        with pytest.raises(RuntimeError, match=r"^service '/held' timed out after 0\.001s$"):
            client.call(b"ws", timeout=0.0001)
