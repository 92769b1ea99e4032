"""The processes the tests start: they begin with the signal dispositions
the tests rely on however the suite was started, and end with the process
that started them."""

import ast
import os
import signal
import subprocess
import sys
import textwrap

import broker_support
import children

TESTS = os.path.dirname(os.path.abspath(__file__))
SIGINT, SIGTERM = (1 << (signum - 1) for signum in (signal.SIGINT, signal.SIGTERM))


def through_a_parent(body):
    """Runs `body` in a test child that ignores SIGINT and blocks SIGINT and
    SIGTERM, as a suite started in the background of a shell may; the body
    starts its own children with `children`."""
    script = textwrap.dedent(f"""
        import signal, subprocess, sys
        sys.path.insert(0, {TESTS!r})
        import children
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.pthread_sigmask(signal.SIG_BLOCK, {{signal.SIGINT, signal.SIGTERM}})
    """) + textwrap.dedent(body)
    return children.python("-c", script, stdout=subprocess.PIPE, text=True)


def signal_masks(status):
    """The ignored and blocked signal masks of a /proc/PID/status text."""
    fields = dict(line.split(":\t", 1) for line in status.splitlines() if ":\t" in line)
    return int(fields["SigIgn"], 16), int(fields["SigBlk"], 16)


def test_a_child_starts_with_sigint_and_sigterm_at_their_defaults_whatever_its_parent_set():
    parent = through_a_parent("""
        own = open("/proc/self/status").read()
        print(repr(own))
        child = children.run(["cat", "/proc/self/status"], timeout=60, capture_output=True, text=True)
        print(repr(child.stdout))
    """)
    out, _ = parent.communicate(timeout=broker_support.DEADLINE * 3)
    own, child = (ast.literal_eval(line) for line in out.splitlines())
    ignored, blocked = signal_masks(own)
    assert ignored & SIGINT and blocked & (SIGINT | SIGTERM) == SIGINT | SIGTERM
    ignored, blocked = signal_masks(child)
    assert (ignored | blocked) & (SIGINT | SIGTERM) == 0


def ended(pid):
    """Whether the process is gone or only waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def test_a_child_dies_with_the_process_that_started_it():
    parent = through_a_parent("""
        child = children.popen(["sleep", "600"])
        print(child.pid, flush=True)
        child.wait()
    """)
    child = int(parent.stdout.readline())
    assert not ended(child)
    parent.kill()
    parent.wait()
    broker_support.wait_until(lambda: ended(child))


def test_a_child_whose_parent_ended_before_it_was_tied_exits_at_once():
    gone = children.run([sys.executable, "-c", "import os; print(os.getpid())"], timeout=60,
                        capture_output=True, text=True)
    late = children.run([sys.executable, "-I", "-S", children.LAUNCHER, gone.stdout.strip(), "sleep", "600"],
                        timeout=60)
    assert late.returncode == children.ORPHANED
