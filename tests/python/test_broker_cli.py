"""python -m korvane.broker and run_broker(), each in a process of its own:
they install signal handlers that the test process must keep."""

import pathlib
import re
import signal
import subprocess
import sys
import textwrap

import pytest

import broker_support
import children
from broker_support import get_json

STARTING = "python -m korvane.broker starting message + service + action buses + WebSocket + console\u2026\n"
STOPPED = "python -m korvane.broker stopped\n"
WS_LINE = re.compile(r"^  ws +http://127\.0\.0\.1:([0-9]+)/ws$", re.MULTILINE)


def run_module(*args, timeout=60):
    return children.run([sys.executable, "-m", "korvane.broker", *args], capture_output=True, timeout=timeout)


def run_with_stdout_replaced(argv):
    """run_broker with sys.stdout replaced: what it prints reaches fd 1 anyway."""
    script = textwrap.dedent(f"""
        import io, sys
        sys.stdout = io.StringIO()
        sys.argv = {argv!r}
        from korvane._native import run_broker
        assert run_broker() is None
    """)
    return children.run([sys.executable, "-c", script], capture_output=True, timeout=60)


def test_help_prints_the_usage_text_byte_for_byte():
    long_form = run_module("--help")
    assert long_form.returncode == 0, long_form.stderr
    usage = long_form.stdout
    assert usage.endswith(b"\n") and usage.decode("utf-8").count("\n") > 20
    program = pathlib.Path(__file__).resolve().parents[2] / "build" / "programs" / "korvane_broker"
    if program.exists():
        assert children.run([program, "--help"], capture_output=True, timeout=30).stdout == usage
    assert long_form.stderr == b""
    short_form = run_with_stdout_replaced(["x", "-h"])
    assert short_form.returncode == 0, short_form.stderr
    assert short_form.stdout == usage
    for option in (b"--api-listen", b"--console-listen", b"--no-console", b"--peer", b"--tcp-only"):
        assert option in usage


@pytest.mark.parametrize(
    "args, text",
    [
        (["--no-such-option"], "RuntimeError: unknown argument: --no-such-option (try --help)"),
        (["--api-listen"], "RuntimeError: --api-listen requires a value"),
        (["--api-listen", "localhost:1"], "RuntimeError: invalid --api-listen localhost:1"),
    ],
    ids=["unknown", "missing-value", "bad-address"],
)
def test_a_bad_command_line_gives_its_text_and_exit_status(args, text):
    result = run_module(*args)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.decode().rstrip().endswith(text)


@pytest.mark.parametrize("stop_signal", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_the_broker_serves_until_a_signal_and_stops_cleanly(stop_signal, console_available):
    args = ["extra", "--api-listen", "127.0.0.1:0"] + ([] if console_available else ["--no-console"])
    process = children.python("-m", "korvane.broker", *args, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert process.stdout.readline() == STARTING
        lines = []
        while not (match := WS_LINE.match(lines[-1].rstrip("\n") if lines else "")):
            line = process.stdout.readline()
            assert line, "the broker ended before its banner"
            lines.append(line)
        assert lines[0].startswith("korvane 2.3.0 ready  id=")
        port = match.group(1)
        document = get_json(f"http://127.0.0.1:{port}/api/v1/discover")
        assert document["apiUrl"] == f"http://127.0.0.1:{port}"
        if console_available:
            assert document["consoleUrl"] == document["apiUrl"]
            assert any(line.startswith("  web console ") for line in lines)
        process.send_signal(stop_signal)
        out, err = process.communicate(timeout=30)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 0, err
    assert out.endswith(STOPPED)
    assert "Traceback" not in err


def test_a_start_that_fails_raises_after_the_starting_line():
    with broker_support.start() as holder:
        taken = holder.api_listen
        result = run_with_stdout_replaced(["x", "--no-console", "--api-listen", taken])
    assert result.returncode == 1
    assert result.stdout == STARTING.encode()
    assert result.stderr.decode().rstrip().endswith(f"RuntimeError: bind API listen {taken}")


def test_keyboard_interrupt_in_the_wait_stops_the_broker_and_ctrl_c_stays_taken():
    script = textwrap.dedent("""
        import _thread, os, signal, sys, threading, time
        sys.argv = ["x", "--no-console", "--api-listen", "127.0.0.1:0"]
        from korvane._native import run_broker
        # A run started in the background by a shell inherits SIGINT ignored,
        # and interrupt_main does nothing then: put Python's handler back.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        threading.Timer(1.0, _thread.interrupt_main).start()
        assert run_broker() is None
        print("returned", flush=True)
        # The broker's own handler stays: Ctrl+C no longer interrupts.
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.3)
        print("still running", flush=True)
    """)
    result = children.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(STARTING)
    assert result.stdout.endswith(STOPPED + "returned\nstill running\n")


def test_an_exception_from_a_python_signal_handler_stops_the_broker_and_propagates():
    port = broker_support.free_port()
    script = textwrap.dedent(f"""
        import os, signal, sys, threading
        sys.argv = ["x", "--no-console", "--api-listen", "127.0.0.1:{port}"]
        from korvane._native import KorvaneBroker, run_broker
        def refuse(signum, frame):
            raise ValueError("from the handler")
        signal.signal(signal.SIGUSR1, refuse)
        threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGUSR1)).start()
        try:
            run_broker()
        except ValueError as error:
            print("raised", error, flush=True)
        # Stopped: the API port is free again at once.
        KorvaneBroker.start(no_console=True, api_listen="127.0.0.1:{port}").stop()
        print("port free", flush=True)
    """)
    result = children.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "raised from the handler\n" in result.stdout and result.stdout.endswith("port free\n")
    assert STOPPED not in result.stdout


def test_an_argv_that_is_not_a_list_of_str_is_refused():
    script = textwrap.dedent("""
        import sys
        from korvane._native import run_broker
        for argv in ("--help", ["x", 3]):
            sys.argv = argv
            try:
                run_broker()
            except TypeError as error:
                print("TypeError", error)
    """)
    result = children.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.count("TypeError argument 'argv': ") == 2


def test_a_signal_watcher_that_cannot_start_is_the_internal_fault_before_anything_runs():
    # Thread stacks take RLIMIT_STACK's size; an address-space limit far below
    # that leaves the interpreter room to go on but none for a new thread.
    script = textwrap.dedent("""
        import resource, sys
        sys.argv = ["x", "--no-console", "--api-listen", "127.0.0.1:0"]
        from korvane._native import run_broker
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
        resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20),) * 2)
        try:
            run_broker()
        except Exception as error:
            print("ordinary", type(error).__name__, error, flush=True)
        except BaseException as fault:
            print("fault", fault, flush=True)
    """)

    def large_thread_stacks():
        import resource
        resource.setrlimit(resource.RLIMIT_STACK, (1 << 30, 1 << 30))

    result = children.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          preexec_fn=large_thread_stacks)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("fault failed to spawn thread"), result.stdout
    assert STARTING not in result.stdout
