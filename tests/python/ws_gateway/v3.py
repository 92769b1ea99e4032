"""The V3 frames of the WebSocket RPC protocol, written out by hand so that
these tests check the gateway against the wire format rather than against
the project's own codec."""
import struct


def wire_string(text):
    if isinstance(text, str):
        text = text.encode()
    return struct.pack("<H", len(text)) + text


def request(stream_id, opcode, header, body=b""):
    return struct.pack("<BIB", 1, stream_id, opcode) + header + body


def subscribe(stream_id, topic, qos_depth=0):
    return request(stream_id, 1, wire_string(topic) + struct.pack("<i", qos_depth))


def publish(stream_id, topic, body):
    return request(stream_id, 2, wire_string(topic), body)


def call(stream_id, service, body, timeout_ms=0, request_id=""):
    return request(stream_id, 3, wire_string(service) + struct.pack("<I", timeout_ms) + wire_string(request_id), body)


def send_goal(stream_id, action, body, goal_id="", timeout_ms=0):
    return request(stream_id, 4, wire_string(action) + wire_string(goal_id) + struct.pack("<I", timeout_ms), body)


def data(stream_id, payload):
    return struct.pack("<BII", 2, stream_id, len(payload)) + payload


def cancel(stream_id):
    return struct.pack("<BII", 3, stream_id, 0)


def ping(stream_id):
    return struct.pack("<BII", 5, stream_id, 0)


def pong(stream_id):
    return struct.pack("<BII", 6, stream_id, 0)


def trailer(stream_id, status, message=b""):
    return struct.pack("<BIII", 4, stream_id, 4 + len(message), status) + message


def decode(message):
    """("DATA", id, payload), ("TRAILER", id, status, text) or ("PONG", id)."""
    kind, stream_id = struct.unpack_from("<BI", message)
    if kind == 2:
        (length,) = struct.unpack_from("<I", message, 5)
        return ("DATA", stream_id, bytes(message[9 : 9 + length]))
    if kind == 4:
        length, status = struct.unpack_from("<II", message, 5)
        return ("TRAILER", stream_id, status, bytes(message[13 : 9 + length]).decode())
    if kind == 6:
        return ("PONG", stream_id)
    raise AssertionError(f"unexpected frame from the gateway: {message!r}")


def subscribe_payload(payload):
    (n,) = struct.unpack_from("<H", payload)
    return payload[2 : 2 + n].decode(), payload[2 + n :]
