"""Action servers and clients from Python: batch and streaming servers,
feedback, cancel, results with and without time-outs, goals whose broker is
missing, and the same client over "ws"."""

import os
import threading
import time

import pytest

from korvane._native import Node

import broker_support
import node_support
import server_support

DEADLINE = node_support.DEADLINE
# Feedback messages of a "flood" goal: at a few milliseconds a callback,
# many seconds of callbacks.
FLOOD = 3000


def batch_phases(body):
    return {
        b"mixed": [("FEEDBACK", b"f1"), ("RESULT", b"r"), ("FEEDBACK", b"f2")],
        b"cases": [("Feedback", b"f"), ("result", b"r1"), ("other", b"skipped"), ("RESULT", b"r2")],
        b"lists": [["FEEDBACK", b"f"], ["RESULT", b"r"]],
        b"empty": [],
    }.get(body) or 1 / 0


def streaming(body, ctx):
    if body.startswith(b"sleep:"):
        time.sleep(float(body[6:]))
        return b"slept"
    if body == b"flood":
        for i in range(FLOOD):
            ctx.publish_feedback(b"f%d" % i)
        return b"flooded"
    if body == b"until-cancelled":
        # Said once the handler waits: a cancel sent before the goal has
        # reached it would end the goal without it.
        ctx.publish_feedback(b"waiting")
        end = time.monotonic() + DEADLINE
        while not ctx.cancel_requested() and time.monotonic() < end:
            time.sleep(0.01)
        return b"cancelled:%d" % ctx.cancel_requested()
    for i in range(3):
        ctx.publish_feedback(b"p%d" % i)
        time.sleep(0.05)
    return b"done:" + ctx.goal_id().encode()


def actions(node):
    node.create_action_server("/batch", batch_phases)
    node.create_action_server("/live", streaming, streaming=True)


@pytest.fixture
def bus(start_broker):
    return start_broker(no_console=False, no_tank=True, action_pending_timeout_ms=500)


@pytest.fixture
def serving(bus, servers):
    server_support.serve(servers, bus, actions)
    return bus


def client_of(broker, action, name="client"):
    return node_support.node_on(broker, name).create_action_client(action)


def kinds(messages):
    return [(m["kind"], m["body"]) for m in messages]


@pytest.mark.parametrize(
    "goal, expected",
    [
        (b"mixed", [("FEEDBACK", b"f1"), ("FEEDBACK", b"f2"), ("RESULT", b"r")]),
        (b"cases", [("FEEDBACK", b"f"), ("RESULT", b"r2")]),
        (b"lists", [("RESULT", b"")]),
        (b"empty", [("RESULT", b"")]),
        (b"raises", [("RESULT", b"")]),
    ],
    ids=["feedback-after-result-still-first", "phases-in-any-case", "lists-instead-of-tuples", "empty-list",
         "raises"],
)
def test_a_batch_server_sends_its_feedback_then_one_result(serving, goal, expected):
    messages = client_of(serving, "/batch").send_goal_and_wait(goal, timeout=DEADLINE)
    assert kinds(messages) == expected
    message = messages[-1]
    assert list(message) == ["kind", "body", "goal_id", "action_name"]
    assert message["action_name"] == "/batch" and len(message["goal_id"]) == 32
    assert all(type(m["body"]) is bytes for m in messages)


def test_a_failed_batch_handler_names_its_action(serving, capfd):
    client_of(serving, "/batch").send_goal_and_wait(b"raises", timeout=DEADLINE)
    err = broker_support.wait_until(lambda: capfd.readouterr().err or None)
    assert "action handler for '/batch' failed; answering with an empty body" in err
    assert "ZeroDivisionError" in err


@pytest.mark.parametrize("multi", [True, False], ids=["multi-threaded", "single-threaded"])
def test_a_streaming_server_sends_feedback_as_it_goes(bus, servers, multi):
    server_support.serve(servers, bus, actions, multi=multi)
    feedback = []
    goal = client_of(bus, "/live").send_goal(b"go", goal_id="my-goal", feedback_callback=feedback.append)
    assert (goal.goal_id, goal.action_name) == ("my-goal", "/live")
    assert goal.result(DEADLINE) == b"done:my-goal"
    assert feedback == [b"p0", b"p1", b"p2"]


def test_cancel_reaches_the_handler_and_its_result_still_ends_the_goal(serving):
    waiting = threading.Event()
    goal = client_of(serving, "/live").send_goal(b"until-cancelled", feedback_callback=lambda _: waiting.set())
    with pytest.raises(TimeoutError, match="^action result timed out$"):
        goal.result(0.2)
    assert waiting.wait(DEADLINE)
    assert goal.cancel() is None
    assert goal.result(DEADLINE) == b"cancelled:1"
    # The goal's thread has ended with it.
    with pytest.raises(RuntimeError, match="^Executor is closed$"):
        goal.cancel(b"late")


def test_a_timed_result_gives_up_and_a_later_one_returns_the_body(serving):
    goal = client_of(serving, "/live").send_goal(b"sleep:1")
    with pytest.raises(TimeoutError, match="^action result timed out$"):
        goal.result(0.01)
    assert goal.result() == b"slept"
    assert goal.result() == b"slept"
    assert goal.result(0) == b"slept"


REMOTE_SERVERS = """
    def live(body, ctx):
        if body == b"until-cancelled":
            ctx.publish_feedback(b"waiting")
            while not ctx.cancel_requested():
                time.sleep(0.01)
            return b"cancelled"
        for i in range(3):
            ctx.publish_feedback(b"remote-p%d" % i)
        return b"remote:" + body

    node.create_action_server("/remote-batch", lambda body: [("FEEDBACK", b"f:" + body), ("RESULT", b"r:" + body)])
    node.create_action_server("/remote-live", live, streaming=True)
"""


def test_goals_reach_action_servers_in_another_process(bus):
    with server_support.in_another_process(bus, REMOTE_SERVERS):
        batch = client_of(bus, "/remote-batch")
        # The servers become known to the broker shortly after they are made.
        messages = broker_support.wait_until(lambda: _answered(batch, b"x"))
        assert kinds(messages) == [("FEEDBACK", b"f:x"), ("RESULT", b"r:x")]
        live = client_of(bus, "/remote-live", "live-client")
        feedback = []
        assert live.send_goal(b"y", feedback_callback=feedback.append).result(DEADLINE) == b"remote:y"
        assert feedback == [b"remote-p0", b"remote-p1", b"remote-p2"]
        waiting = threading.Event()
        goal = live.send_goal(b"until-cancelled", feedback_callback=lambda _: waiting.set())
        with pytest.raises(TimeoutError):
            goal.result(0.2)
        assert waiting.wait(DEADLINE)
        goal.cancel()
        assert goal.result(DEADLINE) == b"cancelled"


def _answered(client, body):
    try:
        return client.send_goal_and_wait(body, timeout=DEADLINE)
    except RuntimeError as error:
        assert str(error).startswith("no worker for "), error
        return None


def threads_of_this_process():
    return len(os.listdir("/proc/self/task"))


def test_timed_results_leave_no_thread_behind(serving):
    goal = client_of(serving, "/live").send_goal(b"sleep:3")
    before = threads_of_this_process()
    for _ in range(20):
        with pytest.raises(TimeoutError):
            goal.result(0.01)
    assert threads_of_this_process() <= before + 2
    assert goal.result() == b"slept"


def test_a_goals_error_is_kept_for_every_later_wait(bus):
    goal = client_of(bus, "/nobody").send_goal(b"x")
    with pytest.raises(TimeoutError):
        goal.result(0.01)
    # The broker answers NO_WORKER after its pending time-out (0.5 s here).
    for _ in range(3):
        with pytest.raises(RuntimeError, match="^no worker for '/nobody'$"):
            goal.result(DEADLINE)
    with pytest.raises(RuntimeError, match="^no worker for '/nobody'$"):
        client_of(bus, "/nobody", "other").send_goal_and_wait(b"x")


def test_the_goals_time_out_runs_from_when_it_was_sent(serving):
    goal = client_of(serving, "/live").send_goal(b"sleep:3", timeout=0.3)
    with pytest.raises(RuntimeError, match=r"^action client timed out after 0\.3s$"):
        goal.result(DEADLINE)


def test_a_goal_with_a_time_out_to_an_unreachable_broker_fails_in_time():
    with broker_support.unreachable_port() as port:
        node = Node("lonely", action_frontend=f"tcp://127.0.0.1:{port}", service_frontend="tcp://127.0.0.1:1")
        client = node.create_action_client("/act")
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^action client timed out after 0\.5s$"):
            client.send_goal(b"x", timeout=0.5)
        assert time.monotonic() - started < 4.0


@pytest.mark.parametrize("transport", ["zmq", "ws"])
def test_a_feedback_callback_may_not_wait_for_its_own_goal(serving, transport):
    if transport == "ws":
        node = Node.ws_at("ws-client", node_support.api_url(serving))
        assert node.wait_for_broker(DEADLINE)
    else:
        node = node_support.node_on(serving, "client")
    seen = []
    holder = {}

    def on_feedback(body):
        try:
            holder["goal"].result(1.0)
        except RuntimeError as error:
            seen.append(str(error))

    started = threading.Event()

    def callback(body):
        started.wait(DEADLINE)
        on_feedback(body)

    goal = node.create_action_client("/live").send_goal(b"go", feedback_callback=callback)
    holder["goal"] = goal
    started.set()
    assert goal.result(DEADLINE).startswith(b"done:")
    assert seen == ["result() called from the goal's own feedback callback: the result cannot arrive while it "
                    "waits"] * 3


def test_a_feedback_callback_that_fails_is_reported_and_the_goal_goes_on(serving, capfd):
    goal = client_of(serving, "/live").send_goal(b"go", feedback_callback=object())
    assert goal.result(DEADLINE).startswith(b"done:")
    err = broker_support.wait_until(lambda: _count(capfd, "TypeError", 3))
    assert "object is not callable" in err


def _count(capfd, word, count, seen=[]):  # noqa: B006
    seen.append(capfd.readouterr().err)
    text = "".join(seen)
    if text.count(word) >= count:
        seen.clear()
        return text
    return None


def test_arguments_are_checked_before_a_goal_is_sent(serving):
    client = client_of(serving, "/live")
    with pytest.raises(TypeError, match="^argument 'body': "):
        client.send_goal("text")
    with pytest.raises(TypeError, match="^argument 'goal_id': "):
        client.send_goal(b"x", goal_id=5)
    fault = node_support.internal_fault_of(lambda: client.send_goal(b"x", timeout=float("nan")))
    assert str(fault) == "cannot convert float seconds to Duration: value is either too big or NaN"
    goal = client.send_goal(b"go")
    with pytest.raises(TypeError, match="^argument 'body': "):
        goal.cancel("text")
    node = node_support.node_on(serving, "n")
    with pytest.raises(TypeError, match="^argument 'streaming': "):
        node.create_action_server("/x", streaming, streaming=1)
    goal.result(DEADLINE)


def test_the_executors_own_action_client_connects_once(serving):
    node = node_support.node_on(serving, "n")
    assert node.connect_action_client() is None
    with pytest.raises(RuntimeError, match="^action client already connected$"):
        node.connect_action_client()


def test_a_destroyed_action_server_handle_reads_none(bus):
    node = node_support.node_on(bus, "server")
    handle = node.create_action_server("/gone", batch_phases)
    assert handle.action_name == "/gone" and type(handle.id) is int
    handle.destroy()
    assert (handle.id, handle.action_name) == (None, None)
    handle.destroy()


def test_readiness_of_an_action_server(bus, servers):
    client = Node.discover("client", api_url=node_support.api_url(bus)).create_action_client("/live")
    assert client.action_server_is_ready() is False
    assert client.wait_for_action_server(timeout=0.2) is False
    server_support.serve(servers, bus, actions)
    assert client.wait_for_action_server(timeout=DEADLINE) is True
    assert client.action_server_is_ready() is True


# ---- a node of transport "ws" -------------------------------------------------

@pytest.fixture
def ws_node(serving):
    node = Node.ws_at("ws-client", node_support.api_url(serving))
    assert node.wait_for_broker(DEADLINE)
    return node


def test_action_servers_are_refused_on_a_ws_node(ws_node):
    refusals = {
        "create_action_server": lambda: ws_node.create_action_server("/x", batch_phases),
        "connect_action_client (use create_action_client)": ws_node.connect_action_client,
    }
    for word, call in refusals.items():
        with pytest.raises(RuntimeError) as refused:
            call()
        assert str(refused.value) == (
            f"{word} is not supported in WebSocket RPC node mode "
            "(client: subscribe / publish / call service / call action; no servers)")


def test_the_action_client_suite_over_ws(ws_node):
    batch = ws_node.create_action_client("/batch")
    assert kinds(batch.send_goal_and_wait(b"mixed", timeout=DEADLINE)) == [
        ("FEEDBACK", b"f1"), ("FEEDBACK", b"f2"), ("RESULT", b"r")]
    live = ws_node.create_action_client("/live")
    feedback = []
    goal = live.send_goal(b"go", goal_id="ws-goal", feedback_callback=feedback.append)
    assert goal.result(DEADLINE) == b"done:ws-goal"
    assert feedback == [b"p0", b"p1", b"p2"]
    assert goal.cancel() is None
    slow = live.send_goal(b"sleep:1")
    with pytest.raises(TimeoutError, match="^action result timed out$"):
        slow.result(0.01)
    assert slow.result(DEADLINE) == b"slept"
    waiting = threading.Event()
    running = live.send_goal(b"until-cancelled", feedback_callback=lambda _: waiting.set())
    with pytest.raises(TimeoutError, match="^action result timed out$"):
        running.result(0.2)
    assert waiting.wait(DEADLINE)
    assert running.cancel() is None
    assert running.result(DEADLINE) == b"cancelled:1"
    with pytest.raises(RuntimeError, match="^no worker for '/nobody'$"):
        ws_node.create_action_client("/nobody").send_goal(b"x").result(DEADLINE)
    with pytest.raises(RuntimeError, match="^action session timed out waiting for bus reply$"):
        live.send_goal(b"sleep:3", timeout=0.3).result(DEADLINE)
    assert live.wait_for_action_server(timeout=DEADLINE) is True
    assert ws_node.create_action_client("/nobody").action_server_is_ready() is False


def flooded(serving):
    """A ws node, its client of /live and a goal flooding it with feedback
    whose callback has run once: a few milliseconds a callback."""
    node = Node.ws_at("ws-flooded", node_support.api_url(serving))
    assert node.wait_for_broker(DEADLINE)
    seen = []
    first = threading.Event()

    def slow_feedback(body):
        seen.append(body)
        first.set()
        time.sleep(0.005)

    client = node.create_action_client("/live")
    goal = client.send_goal(b"flood", feedback_callback=slow_feedback)
    assert first.wait(DEADLINE)
    return node, client, goal, seen


def test_a_released_ws_goal_runs_no_more_callbacks_and_its_node_goes_at_once(serving):
    node, client, goal, seen = flooded(serving)
    del goal, client
    released = len(seen)
    time.sleep(0.3)
    # At most the callback that was running when the goal went.
    assert len(seen) <= released + 1
    started = time.monotonic()
    del node
    assert time.monotonic() - started < 5.0
    assert len(seen) <= released + 1


def test_a_ws_node_released_under_a_held_goal_runs_no_more_of_its_callbacks(serving):
    node, client, goal, seen = flooded(serving)
    started = time.monotonic()
    del node
    assert time.monotonic() - started < 5.0
    released = len(seen)
    time.sleep(0.3)
    assert len(seen) <= released + 1
    del goal, client
