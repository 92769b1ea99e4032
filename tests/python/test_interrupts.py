"""Ctrl+C and exits raised by callbacks end the program: a KeyboardInterrupt
or SystemExit raised in a callback stops its executor and is raised on the
main thread, calls that wait there without a limit let a pending Ctrl+C take
effect, and an exit kept by a callback on another thread reaches a main
thread that only sleeps. Each script runs in a subprocess."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import broker_support
import children

DEADLINE = broker_support.DEADLINE
TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = f"""
import sys, threading, time
sys.path.insert(0, {TESTS!r})
from korvane._native import MultiThreadedExecutor, Node, SingleThreadedExecutor
"""


def start_script(body):
    script = PRELUDE + textwrap.dedent(body)
    return children.popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)


def wait_ready(process):
    """Reads the script's output up to its "ready" line (a broker it starts
    prints its banner first)."""
    for line in process.stdout:
        if line.strip() == "ready":
            return
    raise AssertionError("the script ended before it was ready: " + process.stderr.read())


def run_script(body):
    process = start_script(body)
    try:
        out, err = process.communicate(timeout=DEADLINE * 3)
    finally:
        process.kill()
    return process.returncode, out, err


# Each prints "ready" once it waits; Ctrl+C must end it.
WAITS_FOR_CTRL_C = {
    "the README's spin_once loop, Ctrl+C landing in a callback": """
        executor = SingleThreadedExecutor()
        node = executor.create_node("n", transport="inproc")
        def busy():
            if not hasattr(busy, "said"):
                busy.said = print("ready", flush=True)
            time.sleep(0.05)
        node.create_timer(0.01, busy)
        while True:
            executor.spin_once(0.25)
    """,
    "a single-threaded spin whose timer runs on the main thread": """
        executor = SingleThreadedExecutor()
        node = executor.create_node("n", transport="inproc")
        node.create_timer(0.001, lambda: None)
        print("ready", flush=True)
        executor.spin()
    """,
    "a multi-threaded spin whose callbacks keep running": """
        executor = MultiThreadedExecutor(2)
        node = executor.create_node("n", transport="inproc")
        node.create_timer(0.01, lambda: time.sleep(0.005))
        print("ready", flush=True)
        executor.spin()
    """,
    "a node's spin with nothing due": """
        node = Node("n", transport="inproc")
        node.create_timer(1000.0, lambda: None)
        print("ready", flush=True)
        node.spin()
    """,
    "a ws node's spin": """
        import broker_support, node_support
        broker = broker_support.start(no_console=False, no_tank=True)
        node = Node.ws_at("ws", node_support.api_url(broker))
        assert node.wait_for_broker(20)
        node.create_timer(1000.0, lambda: None)
        print("ready", flush=True)
        node.spin()
    """,
    "a node's wait after its start": """
        node = Node("n", transport="inproc")
        node.create_timer(1000.0, lambda: None)
        node.start()
        print("ready", flush=True)
        node.wait()
    """,
    "an executor's wait after its start": """
        executor = SingleThreadedExecutor()
        node = executor.create_node("n", transport="inproc")
        node.create_timer(0.01, lambda: None)
        executor.start()
        print("ready", flush=True)
        executor.wait()
    """,
    "a goal's result and a goal sent and waited for": """
        import broker_support, node_support
        broker = broker_support.start()
        server = node_support.node_on(broker, "server")
        server.create_action_server("/slow", lambda body, ctx: time.sleep(60) or b"late", streaming=True)
        server.start()
        client = node_support.node_on(broker, "client").create_action_client("/slow")
        goal = client.send_goal(b"go")
        try:
            print("ready", flush=True)
            goal.result()
        except KeyboardInterrupt:
            print("ready", flush=True)
            client.send_goal_and_wait(b"again")
    """,
    "a subscriber's receive": """
        import broker_support
        from korvane._native import Subscriber
        broker = broker_support.start()
        subscriber = Subscriber(broker_support.connect_form(broker.message_xpub_bind))
        subscriber.subscribe("/nothing")
        print("ready", flush=True)
        subscriber.receive()
    """,
    "waiting for a service and an action server that never come": """
        import broker_support, node_support
        broker = broker_support.start(no_console=False, no_tank=True)
        node = node_support.node_on(broker, "client")
        try:
            print("ready", flush=True)
            node.create_client("/nobody").wait_for_service()
        except KeyboardInterrupt:
            print("ready", flush=True)
            node.create_action_client("/nobody").wait_for_action_server()
    """,
}

# Two workers of "/stuck" that answer b"ping" and keep any other call for a
# minute; the broker keeps a call that long too. The client's first call
# waits until one answers. `{client}` makes the client's node.
STUCK_CALL_THEN_NO_MESSAGE = """
    import broker_support, node_support
    broker = broker_support.start(no_console=False, no_tank=True, service_pending_timeout_ms=600000)
    def handle(body):
        if body != b"ping":
            time.sleep(60)
        return body
    where = node_support.endpoints(broker)
    # Each on an executor of its own, on worker threads, so that the
    # executor's loop goes on with the worker's heartbeats.
    def serve(name):
        executor = MultiThreadedExecutor(2)
        service = executor.create_node(name, **where).create_service("/stuck", handle)
        executor.spin()
    for name in ("a", "b"):
        threading.Thread(target=serve, args=(name,), daemon=True).start()
    node = {client}
    client = node.create_client("/stuck")
    def answers():
        deadline = time.monotonic() + 20
        while True:
            try:
                if client.call(b"ping", 1.0) == b"ping":
                    return True
            except RuntimeError:
                assert time.monotonic() < deadline
    answers()
    try:
        print("ready", flush=True)
        client.call(b"stuck")
    except KeyboardInterrupt:
        # The call given up leaves the client ready for the next one, which
        # the other worker answers.
        assert answers()
        print("ready", flush=True)
        node.wait_for_message("/nobody")
"""
WAITS_FOR_CTRL_C.update({
    "a service call that gets no answer, then a message nobody publishes": STUCK_CALL_THEN_NO_MESSAGE.format(
        client='node_support.node_on(broker, "client")'),
    "a ws node's service call that gets no answer, then a message nobody publishes": STUCK_CALL_THEN_NO_MESSAGE.format(
        client='Node.ws_at("ws", node_support.api_url(broker))'),
})


@pytest.mark.parametrize("body", WAITS_FOR_CTRL_C.values(), ids=WAITS_FOR_CTRL_C.keys())
def test_ctrl_c_ends_a_call_that_waits_without_a_limit(body):
    process = start_script(body)
    try:
        # A script that waits twice says "ready" before each wait.
        for _ in range(body.count('print("ready"')):
            wait_ready(process)
            # Lets the script enter its wait; once Ctrl+C takes effect in
            # it, the test passes whenever the signal lands.
            time.sleep(0.5)
            process.send_signal(signal.SIGINT)
        _, err = process.communicate(timeout=DEADLINE)
    finally:
        process.kill()
    assert process.returncode == -signal.SIGINT, err
    assert "\nKeyboardInterrupt\n" in err, err


@pytest.mark.parametrize("make", ["SingleThreadedExecutor", "MultiThreadedExecutor"])
def test_a_keyboard_interrupt_in_a_callback_stops_the_spin_and_is_raised_from_it(make):
    code, out, err = run_script(f"""
        executor = {make}()
        node = executor.create_node("n", transport="inproc")
        calls = []
        def tick():
            calls.append(1)
            if len(calls) == 1:
                raise KeyboardInterrupt
        node.create_timer(0.01, tick)
        try:
            executor.spin()
        except KeyboardInterrupt:
            print("raised on", threading.current_thread() is threading.main_thread(), flush=True)
            sys.exit(3)
    """)
    assert (code, out.strip()) == (3, "raised on True"), err


# A callback on a runtime thread raises SystemExit(7) while the main thread
# is not in any call of the module.
MAIN_THREAD_ELSEWHERE = {
    "asleep": "time.sleep(60)",
    "waiting on an event": "threading.Event().wait(60)",
    "running Python code": """
        end = time.monotonic() + 60
        while time.monotonic() < end:
            pass
    """,
}

EXIT_FROM = {
    "a node's start": """
        node = Node("n", transport="inproc")
        node.create_timer(0.05, tick)
        node.start()
    """,
    "a spin on another thread": """
        def serve():
            executor = MultiThreadedExecutor(2)
            node = executor.create_node("n", transport="inproc")
            node.create_timer(0.05, tick)
            executor.spin()
            print("spin returned", flush=True)
        threading.Thread(target=serve, daemon=True).start()
    """,
}


@pytest.mark.parametrize("main", MAIN_THREAD_ELSEWHERE.values(), ids=MAIN_THREAD_ELSEWHERE.keys())
@pytest.mark.parametrize("source", EXIT_FROM.values(), ids=EXIT_FROM.keys())
def test_system_exit_in_a_callback_ends_the_process_with_its_code(source, main):
    code, out, err = run_script(textwrap.dedent("""
        calls = []
        def tick():
            calls.append(1)
            raise SystemExit(7)
    """) + textwrap.dedent(source) + textwrap.dedent(main) + "\nprint(\"main went on\", flush=True)\n")
    assert code == 7, (code, out, err)
    assert "main went on" not in out
    assert "Traceback" not in err
