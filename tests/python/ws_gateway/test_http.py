"""The API port's HTTP layer against the broker program, console on and off:
where a request ends, absolute-form targets, and the served discovery
document's addresses."""
import json
import re
import signal
import socket

import pytest

from harness import BROKER, start_program

ADVERTISED = "192.168.1.20"


@pytest.fixture(params=["console", "no-console"])
def program(request):
    args = [BROKER, "--no-discovery", "--api-listen", "127.0.0.1:0", "--advertise-host", ADVERTISED]
    if request.param == "no-console":
        args.append("--no-console")
    proc, lines = start_program(args, [], deadline=30)
    port = int(lines["ws"].rsplit(":", 1)[1][: -len("/ws")])
    yield request.param == "console", port
    proc.send_signal(signal.SIGINT)
    out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0, out


def exchange(port, raw):
    """Sends `raw` and reads until the broker closes the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as conn:
        conn.sendall(raw)
        out = b""
        while chunk := conn.recv(65536):
            out += chunk
        return out


def statuses(raw):
    return [int(code) for code in re.findall(rb"(?:^|\n)HTTP/1\.1 (\d{3}) ", raw)]


SMUGGLED = b"GET /api/v1/discover HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


@pytest.mark.parametrize("head", [
    b"Transfer-Encoding: xchunked\r\n",
    b"Transfer-Encoding: chunked, identity\r\n",
    b"Transfer-Encoding: identity\r\n",
    b"Content-Length: 2\r\nContent-Length: 3\r\n",
], ids=["xchunked", "chunked-identity", "identity", "two-lengths"])
def test_a_body_of_uncertain_length_is_refused_and_never_read_as_a_request(program, head):
    _, port = program
    raw = exchange(port, b"POST /api/v1/discover HTTP/1.1\r\nHost: 127.0.0.1\r\n" + head + b"\r\n" + SMUGGLED)
    assert statuses(raw) == [400], raw
    assert b"\r\nConnection: close\r\n" in raw


def test_an_absolute_form_target_is_served_and_the_document_names_the_advertise_host(program):
    console, port = program
    raw = exchange(port, f"GET http://127.0.0.1:{port}/api/v1/discover HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                         "Connection: close\r\n\r\n".encode())
    assert statuses(raw) == [200], raw
    document = json.loads(raw.split(b"\r\n\r\n", 1)[1])
    if console:
        assert document["apiUrl"] == f"http://{ADVERTISED}:{port}"
        assert document["consoleUrl"] == document["apiUrl"]
    else:
        # The listener's own host is one that clients elsewhere can reach.
        assert document["apiUrl"] == f"http://127.0.0.1:{port}"
        assert "consoleUrl" not in document
