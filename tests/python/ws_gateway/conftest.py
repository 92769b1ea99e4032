import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import children  # noqa: E402
from harness import Broker  # noqa: E402


@pytest.fixture(autouse=True)
def children_end_with_the_test():
    yield
    children.end_all()


def started(tcp_only=False):
    # Requests for a service without a worker are answered NO_WORKER soon.
    return Broker("--service-pending-timeout-ms", "500", tcp_only=tcp_only)


@pytest.fixture
def broker():
    b = started()
    yield b
    b.close()


@pytest.fixture(params=["in-process", "tcp-only"])
def call_broker(request):
    """For calls and subscriptions, whose way onto the buses depends on the
    aliases, and publishes, which take TCP either way."""
    b = started(tcp_only=request.param == "tcp-only")
    yield b
    b.close()
