"""A process that forks while its node runs: the child refuses the objects it
inherited, releases them without waiting on the parent's threads, makes and
uses a node of its own, and ends, by sys.exit as well; the parent goes on as
before. Both run in a process of their own, which reaps its child within a
deadline (killing it if it has not ended by then) and is reaped in turn."""

import subprocess

import pytest

import children
import node_support
import server_support

DEADLINE = node_support.DEADLINE

FORKING = """
import multiprocessing, os, signal, sys, time
from korvane._native import Context, Node, SingleThreadedExecutor
how, uses, endpoints, deadline = sys.argv[1], sys.argv[2] == "uses", eval(sys.argv[3]), float(sys.argv[4])
INHERITED = "{} was made before os.fork() and cannot be used in the forked child; make a new one there"

# Runtime threads that take their locks all the time: a timer, a
# subscription, a service client's socket.
shared = Context()
executor = SingleThreadedExecutor(context=shared)
node = executor.create_node("parent", **endpoints)
node.create_timer(0.001, lambda: None)
node.create_subscription("/parent", lambda payload: None)
client = node.create_client("/echo")
assert client.call(b"up", timeout=deadline) == b"re:up"
executor.start()

def refused(kind, use):
    try:
        use()
    except RuntimeError as error:
        assert str(error) == INHERITED.format(kind), error
    else:
        raise AssertionError(kind + " worked in the child")

def child():
    global node, client, executor
    if not uses:
        del node, client, executor
        return
    refused("Node", lambda: node.create_publisher("/x"))
    refused("ServiceClient", lambda: client.call(b"x", timeout=2))
    refused("SingleThreadedExecutor", executor.stop)
    refused("Context", lambda: Node.inproc_with_context(shared, "c"))
    own = Node("child", **endpoints).create_client("/echo")
    assert own.call(b"child", timeout=deadline) == b"re:child"

def reap(pid):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

if how == "multiprocessing":
    process = multiprocessing.get_context("fork").Process(target=child)
    process.start()
    process.join(deadline)
    if process.is_alive():
        process.kill()
        process.join()
        print("child hung", flush=True)
    else:
        print("child", process.exitcode, flush=True)
else:
    pid = os.fork()
    if pid == 0:
        try:
            child()
        except BaseException:
            import traceback
            traceback.print_exc()
            os._exit(1)
        # What the child inherited is released as the interpreter ends.
        sys.exit(0)
    print("child", reap(pid), flush=True)
assert client.call(b"after", timeout=deadline) == b"re:after"
print("parent ok", flush=True)
"""


def run_parent(script, *args):
    """Runs `script` in a process of its own: what it printed, and its exit code."""
    parent = children.python("-c", script, *args, stdout=subprocess.PIPE, text=True)
    try:
        out, _ = parent.communicate(timeout=3 * DEADLINE)
    finally:
        parent.kill()
        parent.wait()
    return out, parent.returncode


@pytest.mark.parametrize("uses", ["uses", "releases"])
@pytest.mark.parametrize("how", ["os.fork", "multiprocessing"])
def test_a_forked_child_refuses_what_it_inherited_makes_its_own_and_ends(start_broker, servers, how, uses):
    broker = node_support.start_bus(start_broker)
    server_support.serve(servers, broker, lambda n: n.create_service("/echo", lambda b: b"re:" + b))
    out, returncode = run_parent(FORKING, how, uses, repr(node_support.endpoints(broker)), str(DEADLINE))
    assert out.splitlines() == ["child 0", "parent ok"]
    assert returncode == 0


FORK_ON_A_THREAD = """
import os, sys, threading, time
from korvane._native import SingleThreadedExecutor
endpoints, deadline = eval(sys.argv[1]), float(sys.argv[2])

def in_child():
    # The forking thread is the child's main thread: an exit raised in a
    # callback ends the child's spin there.
    executor = SingleThreadedExecutor()
    node = executor.create_node("child", **endpoints)
    node.create_timer(0.01, lambda: sys.exit(3))
    try:
        executor.spin()
    except SystemExit as exit:
        os._exit(exit.code)
    os._exit(1)

def fork():
    pid = os.fork()
    if pid == 0:
        in_child()
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child", os.waitstatus_to_exitcode(status), flush=True)
            return
        time.sleep(0.02)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung", flush=True)

thread = threading.Thread(target=fork)
thread.start()
thread.join()
"""


def test_a_child_forked_on_another_thread_ends_by_an_exit_its_callback_raises(start_broker):
    broker = node_support.start_bus(start_broker)
    out, _ = run_parent(FORK_ON_A_THREAD, repr(node_support.endpoints(broker)), str(DEADLINE))
    assert out.splitlines() == ["child 3"]
