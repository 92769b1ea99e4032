"""The module frame: names and their order, docstrings and signatures, the
endpoint functions, argument refusals and the thread rule."""

import gc
import importlib
import inspect
import sys
import threading

import pytest

import korvane
import korvane._native as native
from korvane._native import Context, KorvaneBroker

# Every name the module adds, in the order it adds them.
MODULE_ORDER = [
    "Publisher", "Subscriber", "Context", "CallbackGroupType", "CallbackGroup",
    "SingleThreadedExecutor", "MultiThreadedExecutor", "Node", "ActionGoalContext",
    "TopicPublisher", "ServiceClient", "ActionClient", "ActionGoalHandle", "ShutdownHandle",
    "TimerHandle", "SubscriptionHandle", "ServiceHandle", "ActionServerHandle", "KorvaneBroker",
    "message_xsub_endpoint", "message_xpub_endpoint", "run_broker", "ros2_available", "__version__",
]


def test_all_lists_every_name_in_the_order_the_module_adds_them():
    names = native.__all__
    assert names == [n for n in MODULE_ORDER if n in names]
    assert names[-5:] == MODULE_ORDER[-5:]
    assert {"Context", "KorvaneBroker"} <= set(names)
    for name in names:
        assert hasattr(native, name), name
    assert korvane.__all__ == names


def test_version_is_the_project_version():
    assert native.__version__ == "2.3.0"
    assert korvane.__version__ == "2.3.0"
    assert native.__doc__ == ""


def test_import_again_gives_the_same_module_and_classes():
    first = importlib.import_module("korvane._native")
    broker_class = first.KorvaneBroker
    del sys.modules["korvane._native"]
    again = importlib.import_module("korvane._native")
    assert again is first
    assert again.KorvaneBroker is broker_class


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: native.message_xsub_endpoint(), "tcp://localhost:15560"),
        (lambda: native.message_xpub_endpoint("10.0.0.5"), "tcp://10.0.0.5:15561"),
        (lambda: native.message_xpub_endpoint(" odd host "), "tcp:// odd host :15561"),
        (lambda: native.message_xsub_endpoint(transport="inproc"), "inproc://korvane/message_bus/xsub"),
        (lambda: native.message_xpub_endpoint("ignored", "ipc"), "ipc:///tmp/korvane/message_bus_xpub.ipc"),
    ],
    ids=["xsub-default", "xpub-host", "host-unchanged", "xsub-inproc", "xpub-ipc"],
)
def test_endpoint_functions(call, expected):
    assert call() == expected


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: native.message_xsub_endpoint(transport="TCP"), RuntimeError, 'unknown transport: "TCP"'),
        (lambda: native.message_xsub_endpoint(transport='a"b'), RuntimeError, 'unknown transport: "a\\"b"'),
        (lambda: native.message_xsub_endpoint(host=5), TypeError, "argument 'host': "),
        (lambda: native.message_xsub_endpoint(host=None), TypeError, "argument 'host': "),
        (lambda: native.message_xpub_endpoint("h", "tcp", "x"), TypeError,
         "message_xpub_endpoint() takes from 0 to 2 positional arguments but 3 were given"),
        (lambda: native.message_xpub_endpoint("h", host="h"), TypeError,
         "message_xpub_endpoint() got multiple values for argument 'host'"),
        (lambda: native.ros2_available(1), TypeError, "korvane._native.ros2_available() takes no arguments"),
        (lambda: KorvaneBroker(), TypeError, "No constructor defined for KorvaneBroker"),
        (lambda: Context(1), TypeError, "Context() takes 0 positional arguments but 1 was given"),
    ],
    ids=["transport-case", "transport-quoted", "host-int", "host-none", "too-many", "twice",
         "ros2-arg", "no-constructor", "context-arg"],
)
def test_refusals(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(text)


def test_ros2_is_never_available():
    assert native.ros2_available() is False


@pytest.mark.parametrize(
    "obj, signature, doc",
    [
        (native.message_xsub_endpoint, "(host='localhost', transport='tcp')", ""),
        (native.message_xpub_endpoint, "(host='localhost', transport='tcp')", ""),
        (native.ros2_available, "()", ""),
        (Context, "()", ""),
        (KorvaneBroker.stop, "(self, /)",
         "Stop all buses (and gRPC) and join their threads. Safe to call more than once."),
        (KorvaneBroker.__exit__, "(self, /, _exc_type, _exc_value, _traceback)", ""),
    ],
    ids=["xsub", "xpub", "ros2", "Context", "stop", "exit"],
)
def test_signatures_and_docstrings(obj, signature, doc):
    assert str(inspect.signature(obj)) == signature
    assert (obj.__doc__ or "") == doc


def test_run_broker_docstring():
    assert native.run_broker.__text_signature__ == "()"
    first, _, rest = native.run_broker.__doc__.partition("\n\n")
    assert first == "Blocking CLI entry: start broker and wait for Ctrl+C (or Unix SIGTERM)."
    assert "python -m korvane.broker" in rest and "sys.argv" in rest


def test_start_signature_lists_every_keyword_with_its_default():
    parameters = inspect.signature(KorvaneBroker.start).parameters
    assert len(parameters) == 39
    assert all(p.kind is inspect.Parameter.KEYWORD_ONLY for p in parameters.values())
    assert list(parameters)[:2] == ["context", "message_xsub_bind"]
    assert list(parameters)[-3:] == ["no_discovery", "advertise_host", "peers"]
    defaults = {name: p.default for name, p in parameters.items()}
    assert defaults["tcp_only"] is False and defaults["domain_id"] == 0 and defaults["peers"] is None
    assert KorvaneBroker.start.__doc__ == (
        "Start all buses (and the WebSocket RPC API). Keyword args override [`KorvaneConfig`] defaults.")
    assert KorvaneBroker.__doc__ == (
        "In-process broker: message + service + action buses + WebSocket RPC API on background threads.")


def test_context_is_usable_from_any_thread(start_broker):
    made = []
    thread = threading.Thread(target=lambda: made.append(Context()))
    thread.start()
    thread.join()
    broker = start_broker(context=made[0])
    assert broker.api_listen.startswith("127.0.0.1:")


def internal_fault_of(call):
    """Runs `call`, returns the BaseException it raised that `except Exception`
    does not catch."""
    try:
        try:
            call()
        except Exception as error:  # noqa: BLE001 - the point of the test
            pytest.fail(f"caught as Exception: {error!r}")
    except BaseException as fault:  # noqa: BLE001
        return fault
    pytest.fail("nothing raised")


def test_a_thread_bound_object_used_from_another_thread_raises_the_internal_fault(start_broker, capfd):
    broker = start_broker()
    faults = []

    def use_elsewhere():
        faults.append(internal_fault_of(lambda: broker.api_listen))
        faults.append(internal_fault_of(broker.stop))

    thread = threading.Thread(target=use_elsewhere)
    thread.start()
    thread.join()
    for fault in faults:
        assert type(fault).__bases__ == (BaseException,)
        assert "KorvaneBroker is unsendable, but sent to another thread" in str(fault)
        assert fault.args == (str(fault),)
    assert "KorvaneBroker is unsendable, but sent to another thread" in capfd.readouterr().err
    # Nothing changed: the owner still uses it.
    assert broker.api_listen.startswith("127.0.0.1:")
    broker.stop()


def test_a_thread_bound_object_released_on_another_thread_is_reported_and_left_running(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", reports.append)
    holder = [KorvaneBroker.start(no_console=True, api_listen="127.0.0.1:0")]
    endpoint = holder[0].api_listen
    thread = threading.Thread(target=holder.clear)
    thread.start()
    thread.join()
    gc.collect()
    assert len(reports) == 1
    assert isinstance(reports[0].exc_value, RuntimeError)
    assert "KorvaneBroker is unsendable, but is being dropped on another thread" in str(reports[0].exc_value)
    # The broker it held still answers; the module stops it at exit.
    import broker_support
    host, port = endpoint.split(":")
    assert broker_support.get_json(f"http://{host}:{port}/api/v1/discover")["apiUrl"]
