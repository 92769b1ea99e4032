"""Every process a test starts goes through here. However the suite was
started (a parent that ignores SIGINT, such as a background job of a
non-interactive shell, nohup or a CI runner, or one that blocks it), the
child begins with SIGINT and SIGTERM at their defaults and unblocked; it is
killed when the process that started it dies (a test worker that is killed
takes its children with it); and the autouse fixture of each conftest ends
whatever a test left running when the test ends.

Run as a program, this file is the launcher: it sets the child's
dispositions, then executes the command in its place."""

import ctypes
import os
import signal
import subprocess
import sys

LAUNCHER = os.path.abspath(__file__)
RELIED_ON = (signal.SIGINT, signal.SIGTERM)
PR_SET_PDEATHSIG = 1
# The launcher's exit code when the test's process ended before the child
# could tie itself to it.
ORPHANED = 125

_started = []


def command(args):
    """`args` run through the launcher, tied to this process."""
    return [sys.executable, "-I", "-S", LAUNCHER, str(os.getpid()), *args]


def popen(args, **kwargs):
    """subprocess.Popen of `args` as a test child. The child dies with the
    thread that calls this, so call it from the test's own thread."""
    process = subprocess.Popen(command(args), **kwargs)
    _started.append(lambda: (process.kill(), process.wait()))
    return process


def run(args, timeout, input=None, capture_output=False, **kwargs):
    """subprocess.run of `args` as a test child; killed when it outlasts
    `timeout` or the call is interrupted."""
    if capture_output:
        kwargs.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    with popen(args, **kwargs) as process:
        try:
            out, err = process.communicate(input, timeout=timeout)
        finally:
            process.kill()
    return subprocess.CompletedProcess(args, process.returncode, out, err)


def python(*args, **kwargs):
    """A test child of this interpreter with unbuffered output."""
    env = dict(kwargs.pop("env", os.environ), PYTHONUNBUFFERED="1")
    return popen([sys.executable, *args], env=env, **kwargs)


def forked(target, *args):
    """A multiprocessing.Process that runs `target(*args)` as a test child."""
    import multiprocessing

    process = multiprocessing.Process(target=_tied_run, args=(os.getpid(), target, *args))
    _started.append(lambda: process.pid is None or (process.kill(), process.join()))
    return process


def _tied_run(parent, target, *args):
    tie_to(parent)
    target(*args)


def end_all():
    """Kills and reaps every child started since the last call."""
    while _started:
        _started.pop()()


def tie_to(parent):
    """In a child: the dispositions the tests rely on, and death with
    `parent`. A child made by fork (multiprocessing) calls this first."""
    for signum in RELIED_ON:
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, RELIED_ON)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_PDEATHSIG)")
    # The parent may have died before the death signal was armed.
    if os.getppid() != parent:
        os._exit(ORPHANED)


if __name__ == "__main__":
    tie_to(int(sys.argv[1]))
    os.execvp(sys.argv[2], sys.argv[2:])
