import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))

from harness import Broker  # noqa: E402


@pytest.fixture
def broker():
    # Requests for a service without a worker are answered NO_WORKER soon.
    b = Broker("--service-pending-timeout-ms", "500")
    yield b
    b.close()
