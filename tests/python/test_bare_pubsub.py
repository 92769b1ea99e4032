"""The bare Publisher and Subscriber: raw two-frame messages on a broker's
message bus, without a node."""

import threading

import pytest
import zmq

from korvane._native import Context, Publisher, Subscriber

import broker_support
import node_support

DEADLINE = broker_support.DEADLINE


@pytest.fixture
def bus(start_broker):
    broker = start_broker()
    return (broker_support.connect_form(broker.message_xsub_bind),
            broker_support.connect_form(broker.message_xpub_bind))


def receive_all(subscriber, publisher, topics, wanted, timeout=0.1):
    """Publishes `topics` until every topic in `wanted` has arrived, then
    returns every topic received (none of them is lost: each round sends
    each topic once more)."""
    seen = set()
    end = broker_support.time.monotonic() + DEADLINE
    while broker_support.time.monotonic() < end:
        for topic in topics:
            publisher.publish(topic, b"p")
        try:
            while True:
                topic, payload = subscriber.receive(timeout)
                assert payload == b"p"
                seen.add(topic)
        except RuntimeError:
            pass
        if wanted <= seen:
            return seen
    raise AssertionError(f"received {seen}, wanted {wanted}")


def test_default_endpoints_are_the_local_broker_ports():
    assert Publisher().endpoint == "tcp://localhost:15560"
    assert Subscriber().endpoint == "tcp://localhost:15561"
    assert Publisher.__text_signature__ == "(endpoint=None)"
    assert Subscriber.receive.__doc__ == "Return `(topic, payload)`. `timeout` is seconds; `None` blocks forever."


@pytest.mark.parametrize(
    "prefix, delivered, never",
    [
        ("", {"/a", "/ab", "/a/b", "/b"}, set()),
        ("/a", {"/a", "/ab", "/a/b"}, {"/b"}),
        ("/a/", {"/a/b"}, {"/a", "/ab", "/b"}),
    ],
    ids=["empty-prefix-takes-everything", "byte-prefix", "prefix-with-separator"],
)
def test_a_subscription_delivers_the_topics_its_prefix_begins(bus, prefix, delivered, never):
    xsub, xpub = bus
    publisher, subscriber = Publisher(xsub), Subscriber(xpub)
    subscriber.subscribe(prefix)
    seen = receive_all(subscriber, publisher, ["/a", "/ab", "/a/b", "/b"], delivered)
    assert seen == delivered
    assert not seen & never


def test_a_subscriber_without_subscriptions_receives_nothing(bus):
    xsub, xpub = bus
    publisher, subscriber = Publisher(xsub), Subscriber(xpub)
    listening = Subscriber(xpub)
    listening.subscribe("/t")
    # Messages flow: a subscriber of the topic gets them meanwhile.
    node_support.publish_until(_Topic(publisher, "/t"), lambda: _received(listening))
    for _ in range(3):
        publisher.publish("/t", b"x")
        with pytest.raises(RuntimeError, match=r"^no message within 0\.2s$"):
            subscriber.receive(0.2)


class _Topic:
    """A bare publisher as the one-argument publisher the helpers expect."""

    def __init__(self, publisher, topic):
        self.publisher, self.topic = publisher, topic

    def publish(self, payload):
        self.publisher.publish(self.topic, payload)


def _received(subscriber):
    try:
        subscriber.receive(0.05)
        return True
    except RuntimeError:
        return False


def test_payloads_arrive_as_sent_also_when_empty(bus):
    xsub, xpub = bus
    publisher, subscriber = Publisher(xsub), Subscriber(xpub)
    subscriber.subscribe("/p")
    node_support.publish_until(_Topic(publisher, "/p/ready"), lambda: _received(subscriber))
    publisher.publish("/p/empty", b"")
    publisher.publish("/p/binary", b"\x00\xff\x00")
    got = {}
    while len(got) < 2:
        topic, payload = subscriber.receive(DEADLINE)
        if topic != "/p/ready":
            got[topic] = payload
    assert got == {"/p/empty": b"", "/p/binary": b"\x00\xff\x00"}
    assert all(type(payload) is bytes for payload in got.values())


def test_frames_from_other_clients_are_checked_and_decoded(bus):
    xsub, xpub = bus
    subscriber = Subscriber(xpub)
    subscriber.subscribe("")
    context = zmq.Context()
    raw = context.socket(zmq.PUB)
    raw.setsockopt(zmq.LINGER, 0)
    raw.connect(xsub)
    try:
        def arrived():
            raw.send_multipart([b"/raw/\xff\xfe-x", b"bytes", b"extra"])
            try:
                return subscriber.receive(0.05)
            except RuntimeError:
                return None

        topic, payload = broker_support.wait_until(arrived)
        # Invalid UTF-8 becomes U+FFFD per maximal invalid part; frames after
        # the second are dropped.
        assert (topic, payload) == ("/raw/\ufffd\ufffd-x", b"bytes")
        raw.send(b"/lonely")
        while True:
            try:
                subscriber.receive(DEADLINE)
            except RuntimeError as error:
                assert str(error) == "expected multipart [topic][payload], got 1 frames"
                break
        # A failed receive leaves the subscriber usable.
        assert broker_support.wait_until(arrived)[1] == b"bytes"
    finally:
        raw.close()
        context.term()


def test_unsubscribe_removes_one_subscription_of_the_prefix(bus):
    xsub, xpub = bus
    publisher, subscriber = Publisher(xsub), Subscriber(xpub)
    subscriber.subscribe("/u")
    subscriber.subscribe("/u")
    node_support.publish_until(_Topic(publisher, "/u"), lambda: _received(subscriber))
    subscriber.unsubscribe("/u")
    publisher.publish("/u", b"still")
    broker_support.wait_until(lambda: _received(subscriber))
    subscriber.unsubscribe("/u")
    # Once the broker has seen the unsubscription nothing more arrives.
    def silent():
        publisher.publish("/u", b"gone")
        return not _received(subscriber) and not _received(subscriber)

    broker_support.wait_until(silent)


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda p, s: p.publish("/t", "text"), TypeError, "argument 'payload': "),
        (lambda p, s: p.publish(b"/t", b"x"), TypeError, "argument 'topic': "),
        (lambda p, s: s.subscribe(b"/t"), TypeError, "argument 'topic': "),
        (lambda p, s: Publisher(5), TypeError, "argument 'endpoint': "),
        (lambda p, s: Subscriber(endpoint=Context()), TypeError, "argument 'endpoint': "),
        (lambda p, s: Publisher(context=Context()), TypeError, "unexpected keyword argument 'context'"),
        (lambda p, s: Publisher("bogus://x"), RuntimeError, "zmq error: "),
    ],
    ids=["str-payload", "bytes-topic", "bytes-subscription", "int-endpoint", "context-endpoint",
         "context-keyword", "unknown-scheme"],
)
def test_wrong_arguments_are_refused(bus, call, error, text):
    xsub, xpub = bus
    with pytest.raises(error) as raised:
        call(Publisher(xsub), Subscriber(xpub))
    assert str(raised.value).startswith(text) or text in str(raised.value)


def test_time_outs_are_converted_like_every_other(bus):
    _, xpub = bus
    subscriber = Subscriber(xpub)
    fault = node_support.internal_fault_of(lambda: subscriber.receive(-1))
    assert str(fault) == "cannot convert float seconds to Duration: value is negative"
    with pytest.raises(RuntimeError, match=r"^no message within 0s$"):
        subscriber.receive(0)


def test_publishing_to_nobody_loses_the_message_quietly(bus):
    xsub, _ = bus
    assert Publisher(xsub).publish("/nobody", b"x") is None


def test_both_belong_to_the_thread_that_made_them(bus):
    xsub, xpub = bus
    publisher, subscriber = Publisher(xsub), Subscriber(xpub)
    faults = []

    def misuse():
        faults.append(node_support.internal_fault_of(lambda: publisher.publish("/t", b"x")))
        faults.append(node_support.internal_fault_of(lambda: subscriber.subscribe("/t")))

    thread = threading.Thread(target=misuse)
    thread.start()
    thread.join()
    assert [str(f) for f in faults] == [
        "Publisher is unsendable, but sent to another thread",
        "Subscriber is unsendable, but sent to another thread",
    ]
    publisher.publish("/t", b"x")
