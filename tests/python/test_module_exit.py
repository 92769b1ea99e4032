"""At interpreter exit the module stops what it started, and native threads
never take the interpreter lock once finalisation has begun."""

import os
import sys
import textwrap

import pytest

import broker_support
import children


def run_script(script, timeout=60):
    return children.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                        timeout=timeout)


def test_a_broker_left_running_is_stopped_at_exit():
    result = run_script("""
        from korvane._native import KorvaneBroker
        broker = KorvaneBroker.start(no_console=True, api_listen="127.0.0.1:0")
        print("ready", broker.api_listen, flush=True)
    """)
    assert result.returncode == 0, result.stderr
    assert "ready 127.0.0.1:" in result.stdout
    assert result.stderr == ""


def test_a_daemon_thread_blocked_in_the_module_at_exit_does_not_crash_the_process():
    # The daemon thread sleeps in run_broker with the lock given up while the
    # main thread ends the interpreter: its broker is stopped by the exit
    # hook, and the thread must not take the lock back as finalisation runs.
    result = run_script("""
        import sys, threading, time
        from korvane._native import run_broker
        sys.argv = ["x", "--no-console", "--api-listen", "127.0.0.1:0"]
        threading.Thread(target=run_broker, daemon=True).start()
        time.sleep(1.0)
        print("exiting", flush=True)
    """)
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert "exiting" in result.stdout
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr


def test_the_exit_hook_stops_a_broker_that_another_thread_still_holds():
    # Dropped on a foreign thread, the broker stays running; exit still ends
    # it, and the API port is free again afterwards.
    port = broker_support.free_port()
    result = run_script(f"""
        import threading
        from korvane._native import KorvaneBroker
        holder = [KorvaneBroker.start(no_console=True, api_listen="127.0.0.1:{port}")]
        threading.Thread(target=holder.clear).start()
    """)
    assert result.returncode == 0, result.stderr
    assert "is being dropped on another thread" in result.stderr
    again = run_script(f"""
        from korvane._native import KorvaneBroker
        KorvaneBroker.start(no_console=True, api_listen="127.0.0.1:{port}").stop()
    """)
    assert again.returncode == 0, again.stderr


def test_exit_goes_on_when_a_callback_stays_blocked_in_a_call_to_the_stopped_broker():
    # The timer's first call waits without a time-out in the broker's pending
    # queue; the exit hook stops that broker, so the call never returns. Exit
    # gives such a callback a few seconds and then ends the process anyway.
    result = run_script("""
        import threading
        from korvane._native import KorvaneBroker, Node
        broker = KorvaneBroker.start(no_console=True, api_listen="127.0.0.1:0",
                                     service_pending_timeout_ms=3_600_000)
        def connect(endpoint):
            return endpoint.replace("tcp://0.0.0.0:", "tcp://127.0.0.1:")
        node = Node("caller", message_xsub=connect(broker.message_xsub_bind),
                    message_xpub=connect(broker.message_xpub_bind),
                    service_frontend=connect(broker.service_frontend_bind),
                    service_backend=connect(broker.service_backend_bind),
                    action_backend=connect(broker.action_backend_bind),
                    action_frontend=connect(broker.action_frontend_bind))
        client = node.create_client("/nobody")
        calling = threading.Event()
        def tick():
            calling.set()
            client.call(b"x")
        node.create_timer(0.01, tick)
        node.start()
        assert calling.wait(20)
        print("exiting", flush=True)
    """)
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert "exiting" in result.stdout
    warnings = [line for line in result.stderr.splitlines() if "still running" in line]
    assert len(warnings) == 1, result.stderr


GOAL_LEFT_RUNNING = """
    import os, sys, threading, time
    sys.path.insert(0, {tests!r})
    import broker_support, node_support
    from korvane._native import MultiThreadedExecutor

    broker = broker_support.start(no_console=True)
    endpoints = node_support.endpoints(broker)
    started = threading.Event()

    def handler(body, ctx):
        started.set()
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if {handler!r} == "polls cancel":
                if ctx.cancel_requested():
                    break
                time.sleep(0.01)
            elif {handler!r} == "sleeps":
                time.sleep(30)
            elif {handler!r} == "sends feedback":
                ctx.publish_feedback(b"f")
                time.sleep(0.001)
        return b"done"

    if {executor!r} == "node start":
        server = node_support.node_on(broker, "server")
        server.create_action_server("/long", handler, streaming=True)
        server.start()
    else:
        def serve():
            executor = MultiThreadedExecutor(2)
            node = executor.create_node("server", **endpoints)
            node.create_action_server("/long", handler, streaming=True)
            executor.spin()
        threading.Thread(target=serve, daemon=True).start()

    client = node_support.node_on(broker, "client").create_action_client("/long")
    deadline = time.monotonic() + 20
    goal = client.send_goal(b"go", feedback_callback=lambda body: None)
    while not started.wait(0.2):
        assert time.monotonic() < deadline, "the goal never reached its handler"
        goal = client.send_goal(b"go", feedback_callback=lambda body: None)
    time.sleep(0.3)
    print("exiting", flush=True)
    sys.exit(5)
"""


@pytest.mark.parametrize("handler, executor", [
    ("polls cancel", "node start"),
    ("sleeps", "node start"),
    ("computes", "multi-threaded spin"),
    ("sends feedback", "multi-threaded spin"),
])
def test_a_script_that_ends_while_its_own_goal_runs_ends_with_its_own_exit_code(handler, executor):
    # The goal outlasts the exit hook's grace; the interpreter then ends its
    # thread during finalisation, which must neither abort nor hang.
    tests = os.path.dirname(os.path.abspath(__file__))
    result = run_script(GOAL_LEFT_RUNNING.format(tests=tests, handler=handler, executor=executor))
    assert result.returncode == 5, (result.returncode, result.stderr)
    assert "exiting" in result.stdout
    assert "Fatal" not in result.stderr and "terminate" not in result.stderr
