"""A process that runs out of descriptors: making endpoints fails with an
error that names the limit, and the process keeps running."""

import subprocess

import pytest

import children
import node_support

DEADLINE = node_support.DEADLINE

# Lowers the descriptor limit, then makes clients and publishers until one
# is refused; prints the refusal, then frees a few and makes one more once
# their descriptors are closed (the I/O thread closes them a little later).
UNTIL_REFUSED = """
import resource, sys, time
from korvane._native import Node
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]), resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
node = Node("limited", **eval(sys.argv[2]))
made = []
try:
    while len(made) < 2000:
        name = f"/limited/{len(made)}"
        made.append(node.create_client(name) if len(made) % 2 else node.create_publisher(name))
except RuntimeError as error:
    print(error)
del made[-8:]
end = time.monotonic() + float(sys.argv[3])
while True:
    try:
        node.create_client("/limited/after")
        break
    except RuntimeError:
        if time.monotonic() > end:
            raise
        time.sleep(0.05)
print("running")
"""


def run_to_the_end(script, *args):
    """The lines `script` printed, after it ran to its end and exited 0."""
    child = children.python("-c", script, *map(str, args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True)
    try:
        out, err = child.communicate(timeout=DEADLINE * 6)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    return out.splitlines()


# Opens /dev/null until the process has no descriptor left; `taken` holds
# them, for the script to free one at a time.
TAKE_EVERY_DESCRIPTOR = """
taken = []
try:
    while True:
        taken.append(os.open("/dev/null", os.O_RDONLY))
except OSError:
    pass
"""

# Takes every descriptor but a few, for 0 to argv[2] - 1 left free, and makes each
# kind of object that brings a context of its own; prints what each gave.
NEARLY_FULL = """
import os, resource, sys
from korvane._native import Context, MultiThreadedExecutor, Node, Publisher, Subscriber
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]), resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
made = {
    "Publisher": lambda: Publisher("tcp://127.0.0.1:9"),
    "Subscriber": lambda: Subscriber("tcp://127.0.0.1:9"),
    "Context": Context,
    "Node": lambda: Node("full"),
    "MultiThreadedExecutor": lambda: MultiThreadedExecutor(2),
}
""" + TAKE_EVERY_DESCRIPTOR + """
for free in range(int(sys.argv[2])):
    for name, make in made.items():
        try:
            make()
            print(free, name, "made")
        except RuntimeError as error:
            print(free, name, error)
    os.close(taken.pop())
"""
# Enough rounds for the last to leave room for every object.
ROUNDS = 32


@pytest.mark.parametrize("limit", [128])
def test_objects_made_with_few_descriptors_left_are_made_or_refused_with_the_limit_named(limit):
    lines = run_to_the_end(NEARLY_FULL, limit, ROUNDS)
    assert len(lines) == ROUNDS * 5
    for line in lines:
        if not line.endswith(" made"):
            assert f"the process's descriptor limit (RLIMIT_NOFILE {limit}) is reached" in line, line
    # With enough room, every one is made.
    assert all(line.endswith(" made") for line in lines[-5:])


@pytest.fixture
def bus(start_broker):
    return node_support.start_bus(start_broker)


# Makes a node, then takes every descriptor but a few, as above, and makes
# the node's first publisher, which brings the node's one message socket;
# prints what each round gave.
FIRST_PUBLISHER = """
import os, resource, sys
from korvane._native import Node
resource.setrlimit(resource.RLIMIT_NOFILE, (int(sys.argv[1]), resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
node = Node("first", **eval(sys.argv[2]))
""" + TAKE_EVERY_DESCRIPTOR + """
for free in range(int(sys.argv[3])):
    try:
        node.create_publisher("/first")
        print(free, "made")
    except RuntimeError as error:
        print(free, error)
    os.close(taken.pop())
"""


@pytest.mark.parametrize("limit", [128])
def test_a_nodes_first_publisher_with_few_descriptors_left_is_refused_with_the_limit_named(bus, limit):
    lines = run_to_the_end(FIRST_PUBLISHER, limit, repr(node_support.endpoints(bus)), ROUNDS)
    assert len(lines) == ROUNDS
    assert not lines[0].endswith(" made")
    for line in lines:
        if not line.endswith(" made"):
            assert f"the process's descriptor limit (RLIMIT_NOFILE {limit}) is reached" in line, line
    assert lines[-1].endswith(" made")


@pytest.mark.parametrize("limit", [256])
def test_endpoints_past_the_descriptor_limit_are_refused_with_the_limit_named(bus, limit):
    refusal, running = run_to_the_end(UNTIL_REFUSED, limit, repr(node_support.endpoints(bus)), DEADLINE)
    assert "Too many open files" in refusal
    assert f"the process's descriptor limit (RLIMIT_NOFILE {limit}) is reached" in refusal
    assert running == "running"
