"""Shared fixtures of the Python suites. They run against the installed
package (scripts/test.sh installs it first)."""

import pytest

import broker_support
import children


@pytest.fixture(autouse=True)
def children_end_with_the_test():
    """Whatever a test started ends with it, however the test ended."""
    yield
    children.end_all()


@pytest.fixture
def start_broker():
    """Starts brokers on loopback with a system-assigned API port and stops
    every one of them at the end of the test."""
    started = []

    def start(**options):
        broker = broker_support.start(**options)
        started.append(broker)
        return broker

    yield start
    for broker in started:
        broker.stop()


@pytest.fixture
def servers():
    """A list the test appends the servers it starts to; each is stopped at
    the end of the test."""
    made = []
    yield made
    for server in made:
        server.stop()


@pytest.fixture(scope="session")
def console_available():
    return broker_support.console_available()
