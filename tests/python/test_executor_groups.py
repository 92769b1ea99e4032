"""Executors and callback groups from Python: publish/subscribe between
nodes on single- and multi-threaded executors, group rules, spin ended by a
ShutdownHandle, SystemExit in a callback, and the executor's refusals."""

import sys
import textwrap
import threading
import time

import pytest

from korvane._native import (CallbackGroupType, MultiThreadedExecutor, Node, ShutdownHandle,
                             SingleThreadedExecutor)

import broker_support
import children
from node_support import endpoints, internal_fault_of, node_on, publish_until, start_bus

NOTHING = "nothing registered; connect_subscriber, register worker, or create_timer first"


@pytest.mark.parametrize("make", [SingleThreadedExecutor, lambda: MultiThreadedExecutor(2)],
                         ids=["single", "multi"])
def test_publish_and_subscribe_between_nodes_on_an_executor(start_broker, make):
    broker = start_bus(start_broker)
    executor = make()
    listener = executor.create_node("listener", **endpoints(broker))
    talker = node_on(broker, "talker")
    received = []
    threads = set()

    def on_message(payload):
        received.append(payload)
        threads.add(threading.get_ident())

    handle = listener.create_subscription("/chat", on_message)
    publisher = talker.create_publisher("/chat")
    stop = executor.shutdown_handle()
    runner = threading.Thread(target=lambda: publish_until(publisher, lambda: len(received) >= 3, b"hi"))
    runner.start()
    listener.create_timer(0.01, lambda: stop.shutdown() if len(received) >= 3 else None)
    executor.spin()
    runner.join()
    assert set(received) == {b"hi"}
    assert not stop.is_running()
    handle.destroy()
    assert handle.id is None
    handle.destroy()


def test_groups_reentrant_overlaps_and_mutually_exclusive_never(start_broker):
    executor = MultiThreadedExecutor(4)
    node = executor.create_node("n", transport="inproc")
    overlap = {}

    def run_group(kind):
        group = node.create_callback_group(kind)
        state = {"active": 0, "most": 0, "runs": 0}
        lock = threading.Lock()

        def callback():
            with lock:
                state["active"] += 1
                state["most"] = max(state["most"], state["active"])
            time.sleep(0.03)
            with lock:
                state["active"] -= 1
                state["runs"] += 1

        for _ in range(4):
            node.create_timer(0.005, callback, group)
        overlap[int(kind)] = state
        return group

    exclusive = run_group(CallbackGroupType.MutuallyExclusive)
    reentrant = run_group(CallbackGroupType.Reentrant)
    assert exclusive.kind == CallbackGroupType.MutuallyExclusive and reentrant.kind == 1
    assert reentrant.id != exclusive.id
    stop = executor.shutdown_handle()
    end = time.monotonic() + broker_support.DEADLINE

    def watch():
        while time.monotonic() < end:
            if all(s["runs"] >= 8 for s in overlap.values()):
                break
            time.sleep(0.01)
        stop.shutdown()

    watcher = threading.Thread(target=watch)
    watcher.start()
    executor.spin()
    watcher.join()
    assert overlap[0]["most"] == 1
    assert overlap[1]["most"] >= 2


def test_callback_group_type_behaves_like_its_values():
    me, re = CallbackGroupType.MutuallyExclusive, CallbackGroupType.Reentrant
    assert (repr(me), str(re), int(me), int(re)) == (
        "CallbackGroupType.MutuallyExclusive", "CallbackGroupType.Reentrant", 0, 1)
    assert me == 0 and re == 1 and me != re and re != 0 and me != 0.0
    with pytest.raises(TypeError):
        me < re  # noqa: B015
    with pytest.raises(TypeError):
        hash(me)
    for cls in (CallbackGroupType, ShutdownHandle):
        with pytest.raises(TypeError, match="No constructor defined for"):
            cls()


def test_spin_ended_from_a_timer_and_from_another_thread():
    node = Node.inproc("n")
    stop = node.shutdown_handle()
    assert stop.is_running() is False
    ticks = []
    node.create_timer(0.01, lambda: (ticks.append(1), len(ticks) >= 3 and stop.shutdown()))
    node.spin()
    assert len(ticks) >= 3

    other = threading.Timer(0.2, stop.shutdown)
    other.start()
    began = time.monotonic()
    node.spin()
    other.join()
    assert 0.15 < time.monotonic() - began < broker_support.DEADLINE


@pytest.mark.parametrize("make", [SingleThreadedExecutor, lambda: MultiThreadedExecutor(2)],
                         ids=["single", "multi"])
def test_a_runtime_thread_keeps_what_python_holds_per_thread_between_callbacks(make):
    executor = make()
    node = executor.create_node("n", transport="inproc")
    local = threading.local()
    seen = []
    enough = threading.Event()

    def on_tick():
        if not hasattr(local, "first"):
            local.first = len(seen)
        seen.append((threading.get_ident(), local.first, threading.current_thread()))
        if len(seen) >= 20:
            enough.set()

    node.create_timer(0.001, on_tick)
    if isinstance(executor, SingleThreadedExecutor):
        executor.start()  # callbacks on the executor's own thread
        assert enough.wait(broker_support.DEADLINE)
        executor.stop()
    else:
        stop = executor.shutdown_handle()  # callbacks on the pool's threads
        threading.Thread(target=lambda: (enough.wait(broker_support.DEADLINE), stop.shutdown())).start()
        executor.spin()
        assert enough.is_set()
    by_thread = {}
    for ident, first, thread in seen:
        by_thread.setdefault(ident, set()).add((first, id(thread)))
    assert all(len(values) == 1 for values in by_thread.values()), by_thread


def test_callbacks_that_create_and_destroy_endpoints_do_not_hang(start_broker):
    broker = start_bus(start_broker)
    executor = SingleThreadedExecutor()
    node = executor.create_node("n", **endpoints(broker))
    stop = executor.shutdown_handle()
    done = []

    def churn():
        sub = node.create_subscription("/churn", lambda payload: None)
        timer = node.create_timer(10.0, lambda: None)
        node.cancel_timer(timer)
        sub.destroy()
        done.append(1)
        if len(done) >= 3:
            stop.shutdown()

    node.create_timer(0.01, churn)
    executor.spin()
    assert len(done) >= 3


def test_destroyed_subscriptions_and_cancelled_timers_let_go_of_their_callables(start_broker):
    broker = start_bus(start_broker)
    executor = SingleThreadedExecutor()
    node = executor.create_node("n", **endpoints(broker))

    def on_message(payload):
        pass

    def on_tick():
        pass

    before = (sys.getrefcount(on_message), sys.getrefcount(on_tick))
    for _ in range(100):
        node.create_subscription("/leak", on_message).destroy()
        node.cancel_timer(node.create_timer(10.0, on_tick))
    # What a call let go of without the interpreter lock is released at the
    # next call that takes it.
    node.cancel_timer(node.create_timer(10.0, lambda: None))
    assert (sys.getrefcount(on_message), sys.getrefcount(on_tick)) == before


def test_node_methods_inside_the_nodes_own_spin_are_refused(capfd):
    node = Node.inproc("n")
    stop = node.shutdown_handle()
    errors = []

    def tick():
        try:
            node.create_publisher("/x")
        except RuntimeError as error:
            errors.append(str(error))
        stop.shutdown()

    node.create_timer(0.01, tick)
    node.spin()
    assert errors == ["Already borrowed"]


def test_a_raising_callback_is_reported_and_the_timer_keeps_firing(capfd):
    node = Node.inproc("n")
    stop = node.shutdown_handle()
    calls = []

    def tick():
        calls.append(1)
        if len(calls) >= 3:
            stop.shutdown()
        raise ValueError("tick failed")

    node.create_timer(0.01, tick)
    node.spin()
    assert len(calls) >= 3
    assert capfd.readouterr().err.count("ValueError: tick failed") >= 3


SYSTEM_EXIT = textwrap.dedent("""
    import sys, threading
    from korvane._native import {make}, Node
    executor = {make}()
    node = executor.create_node("n", transport="inproc")
    def tick():
        raise SystemExit(7)
    node.create_timer(0.01, tick)
    try:
        executor.spin()
    except SystemExit as exit:
        print("raised on", threading.current_thread() is threading.main_thread(), exit.code, flush=True)
        sys.exit(3)
    print("spin returned", flush=True)
""")


@pytest.mark.parametrize("make", ["SingleThreadedExecutor", "MultiThreadedExecutor"])
def test_system_exit_in_a_callback_is_raised_from_the_blocking_call(make):
    done = children.run([sys.executable, "-c", SYSTEM_EXIT.format(make=make)], capture_output=True, text=True,
                        timeout=60)
    assert done.stdout.strip() == "raised on True 7", done.stderr
    assert done.returncode == 3


def test_executor_refusals_and_states():
    executor = SingleThreadedExecutor(context=None)
    with pytest.raises(RuntimeError, match=NOTHING):
        executor.spin()
    with pytest.raises(RuntimeError, match=NOTHING):
        executor.start()
    executor.wait()
    node = executor.create_node("n", transport="inproc")
    node.create_timer(1.0, lambda: None)
    assert executor.spin_once(0) is False
    executor.start()
    executor.start()
    with pytest.raises(RuntimeError, match=r"spin\(\) cannot run while start\(\) is active"):
        executor.spin()
    with pytest.raises(RuntimeError, match=r"spin_once\(\) cannot run while start\(\) is active"):
        executor.spin_once(0)
    executor.stop()
    executor.stop()
    with pytest.raises(RuntimeError, match="Executor is closed"):
        executor.start()
    for timeout, text in [(-1, "value is negative"), (float("nan"), "value is either too big or NaN")]:
        assert text in str(internal_fault_of(lambda: executor.spin_once(timeout)))

    own = Node.inproc("m")
    own.shutdown_handle()
    with pytest.raises(RuntimeError, match="node is already added to an executor"):
        SingleThreadedExecutor().add_node(own)
    for call in [lambda: MultiThreadedExecutor(None), lambda: MultiThreadedExecutor(-1),
                 lambda: SingleThreadedExecutor(5)]:
        with pytest.raises((TypeError, OverflowError)):
            call()
    with pytest.raises(RuntimeError, match='ws_url is only valid'):
        SingleThreadedExecutor().create_node("n", ws_url="ws://h/ws")


def test_add_node_drives_the_node_from_the_executor():
    executor = MultiThreadedExecutor(0)
    node = Node.inproc("n")
    executor.add_node(node)
    stop = executor.shutdown_handle()
    fired = []
    node.create_timer(0.01, lambda: (fired.append(threading.get_ident()), stop.shutdown()))
    executor.spin()
    assert fired and fired[0] != threading.get_ident()


def test_a_node_method_from_a_worker_thread_is_the_internal_fault(capfd):
    executor = MultiThreadedExecutor(1)
    node = executor.create_node("n", transport="inproc")
    stop = executor.shutdown_handle()
    faults = []

    def tick():
        faults.append(internal_fault_of(lambda: node.name))
        stop.shutdown()

    node.create_timer(0.01, tick)
    executor.spin()
    assert "Node is unsendable, but sent to another thread" in str(faults[0])


@pytest.mark.parametrize("request_stop", [
    lambda executor, stop: stop.shutdown(),
    lambda executor, stop: executor.shutdown(),
], ids=["handle", "executor"])
def test_a_stop_requested_before_spin_ends_that_spin_and_is_then_forgotten(request_stop):
    executor = SingleThreadedExecutor()
    node = executor.create_node("n", transport="inproc")
    stop = executor.shutdown_handle()
    ticks = []
    node.create_timer(0.01, lambda: (ticks.append(1), len(ticks) >= 3 and stop.shutdown()))
    request_stop(executor, stop)
    assert stop.is_running() is False
    executor.spin()
    assert ticks == []
    executor.spin()
    assert len(ticks) >= 3


def test_a_stop_from_another_thread_racing_the_start_of_spin_is_never_lost():
    node = Node.inproc("n")
    node.create_timer(3600.0, lambda: None)
    stop = node.shutdown_handle()
    rescued = []
    for _ in range(10):
        go = threading.Event()

        def stop_soon():
            go.wait()
            stop.shutdown()

        stopper = threading.Thread(target=stop_soon)
        stopper.start()
        watchdog = threading.Timer(broker_support.DEADLINE, lambda: (rescued.append(1), stop.shutdown()))
        watchdog.start()
        go.set()
        node.spin()
        watchdog.cancel()
        stopper.join()
        watchdog.join()
    assert rescued == []


# Address space for a few dozen thread stacks only, so that starting the
# pool's threads fails part of the way through.
TOO_MANY_THREADS = textwrap.dedent("""
    import resource
    from korvane._native import MultiThreadedExecutor

    def threads():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

    before = threads()
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    with open("/proc/self/statm") as statm:
        used = int(statm.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + 512 * 1024 * 1024, hard))
    try:
        MultiThreadedExecutor(1_000_000)
    except RuntimeError as error:
        print("error", str(error).split(":")[0], flush=True)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("threads back", threads() == before, flush=True)
    executor = MultiThreadedExecutor(2)
    print("threads later", threads() >= before + 2, flush=True)
""")


def test_num_threads_too_large_to_start_raises_and_stops_the_threads_it_started():
    done = children.run([sys.executable, "-c", TOO_MANY_THREADS], capture_output=True, text=True, timeout=120)
    assert done.stdout.splitlines() == ["error spawn worker pool thread", "threads back True",
                                        "threads later True"], done.stderr
    assert done.returncode == 0


@pytest.mark.parametrize("outer", ["spin", "spin_once"])
def test_a_callback_cannot_spin_the_executor_whose_round_runs_it(outer):
    executor = SingleThreadedExecutor()
    node = executor.create_node("n", transport="inproc")
    stop = executor.shutdown_handle()
    refusals = []

    def tick():
        try:
            node.spin()
        except RuntimeError as error:
            refusals.append(str(error))
        stop.shutdown()

    node.create_timer(0.001, tick)
    if outer == "spin":
        executor.spin()
    else:
        assert broker_support.wait_until(lambda: executor.spin_once(0.05) and refusals)
    assert refusals[0] == "spin() cannot run inside a callback of its executor's round"
    assert not stop.is_running()
