"""Helpers for the node, executor and parameter suites: a broker with its
control plane, nodes given its endpoints, and waits on conditions."""

import threading
import time

from korvane._native import Node

import broker_support

DEADLINE = broker_support.DEADLINE


def start_bus(start_broker):
    """A broker whose control plane answers endpoint registrations at once."""
    return start_broker(no_console=False, no_tank=True)


def endpoints(broker):
    connect = broker_support.connect_form
    return {
        "message_xsub": connect(broker.message_xsub_bind),
        "message_xpub": connect(broker.message_xpub_bind),
        "service_frontend": connect(broker.service_frontend_bind),
        "service_backend": connect(broker.service_backend_bind),
        "action_backend": connect(broker.action_backend_bind),
        "action_frontend": connect(broker.action_frontend_bind),
    }


def api_url(broker):
    return "http://" + broker.api_listen


def node_on(broker, name, make=Node):
    return make(name, **endpoints(broker))


def internal_fault_of(call):
    """The BaseException `call` raised that `except Exception` lets through."""
    try:
        call()
    except Exception as error:  # noqa: BLE001
        raise AssertionError(f"expected the internal fault, got {error!r}") from error
    except BaseException as fault:  # noqa: BLE001
        return fault
    raise AssertionError("expected the internal fault")


def publish_until(publisher, condition, payload=b"x", deadline=DEADLINE, interval=0.02):
    """Publishes until `condition()` holds: a subscription reaches the broker
    some time after it is made."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        publisher.publish(payload)
        if condition():
            return
        time.sleep(interval)
    raise AssertionError(f"condition not met within {deadline}s")


def publish_in_background(publisher, payload=b"x", interval=0.02):
    """Publishes from another thread until the returned event is set."""
    stop = threading.Event()

    def run():
        while not stop.is_set():
            publisher.publish(payload)
            time.sleep(interval)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return stop, thread
