"""A broker with its console started for one test, bus peers on its
ZeroMQ wire, and a headless chromium (the system's, never a downloaded one)."""
import os
import shutil
import signal
import subprocess
import threading
import time
import urllib.request

import zmq

from harness import BROKER, start_program

SCREENSHOT_DIR = os.environ.get("KORVANE_SCREENSHOT_DIR", "")


def chromium_path():
    for candidate in (os.environ.get("KORVANE_CHROMIUM", ""), "/usr/bin/chromium", "/usr/bin/chromium-browser"):
        if candidate and shutil.which(candidate):
            return candidate
    raise RuntimeError("no system chromium: run scripts/setup.sh")


class Broker:
    """The broker program with its console on 127.0.0.1; `port` 0 takes a free one."""

    def __init__(self, *extra, port=0):
        args = [BROKER, "--tcp-only", "--no-discovery", "--api-listen", f"127.0.0.1:{port}",
                "--advertise-host", "127.0.0.1"]
        self.proc, self.lines = start_program(args, extra, deadline=60)
        # Keep reading so that a chatty broker never blocks on a full pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()
        self.api = self.lines["ws"][: -len("/ws")]
        self.port = int(self.api.rsplit(":", 1)[1])

    def endpoint(self, label):
        return self.lines[label]

    def get_json(self, path):
        import json
        with urllib.request.urlopen(self.api + path, timeout=10) as reply:
            return json.loads(reply.read())

    def request(self, method, path):
        import json
        req = urllib.request.Request(self.api + path, method=method)
        with urllib.request.urlopen(req, timeout=30) as reply:
            return json.loads(reply.read())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Publisher(threading.Thread):
    """Publishes `payload` on `topic` every `period` seconds until closed, with
    a subscriber of its own draining the topic: a publisher's socket sends
    nothing nobody subscribed to."""

    def __init__(self, broker, topic, period=0.02, payload=b"x" * 32):
        super().__init__(daemon=True)
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.PUB)
        self.socket.linger = 0
        self.socket.connect(broker.endpoint("message pub"))
        self.reader = self.context.socket(zmq.SUB)
        self.reader.linger = 0
        self.reader.connect(broker.endpoint("message sub"))
        self.reader.setsockopt(zmq.SUBSCRIBE, topic.encode())
        self.topic = topic.encode()
        self.period = period
        self.payload = payload
        self.running = True

    def publish(self):
        self.socket.send_multipart([self.topic, self.payload])

    def run(self):
        while self.running:
            self.publish()
            while self.reader.poll(0):
                self.reader.recv_multipart()
            time.sleep(self.period)
        self.reader.close()
        self.socket.close()
        self.context.term()

    def close(self):
        self.running = False
        self.join(5)


class ManyTopics(Publisher):
    """Publishes on each of `count` topics under `prefix` once a `period`."""

    def __init__(self, broker, prefix, count, period=0.5):
        super().__init__(broker, prefix, period)
        self.topics = [f"{prefix}{i:04d}".encode() for i in range(count)]

    def publish(self):
        for topic in self.topics:
            self.socket.send_multipart([topic, self.payload])


class Subscriber:
    """A SUB on the broker's XPUB collecting the messages of one topic."""

    def __init__(self, broker, topic):
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.SUB)
        self.socket.linger = 0
        self.socket.connect(broker.endpoint("message sub"))
        self.socket.setsockopt(zmq.SUBSCRIBE, topic.encode())

    def take(self, timeout=0.2):
        out = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not self.socket.poll(int(left * 1000) + 1):
                return out
            out.append(self.socket.recv_multipart())

    def close(self):
        self.socket.close()
        self.context.term()


def proto_string(field, text):
    data = text.encode()
    assert len(data) < 128
    return bytes([field << 3 | 2, len(data)]) + data


def proto_doubles(fields):
    """A message of double fields: {field number: value}."""
    import struct
    return b"".join(bytes([n << 3 | 1]) + struct.pack("<d", v) for n, v in sorted(fields.items()))


def read_doubles(data):
    """The double fields of a flat message, {field number: value}; other fields skipped."""
    import struct
    out, i = {}, 0
    while i < len(data):
        tag = data[i]
        i += 1
        if tag & 7 == 1:
            out[tag >> 3] = struct.unpack_from("<d", data, i)[0]
            i += 8
        elif tag & 7 == 2:
            n = data[i]
            i += 1 + n
        else:
            break
    return out


def read_twist(data):
    """(linear x, angular z) of a Twist: two nested messages of doubles."""
    out, i = {}, 0
    while i + 1 < len(data):
        field, n = data[i] >> 3, data[i + 1]
        out[field] = read_doubles(data[i + 2 : i + 2 + n])
        i += 2 + n
    return out.get(1, {}).get(1, 0.0), out.get(2, {}).get(3, 0.0)


def wait_for(condition, timeout=30.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(interval)
    return condition()


def screenshot(page, name):
    """Saved for a person to look at; never committed."""
    if SCREENSHOT_DIR:
        os.makedirs(SCREENSHOT_DIR, exist_ok=True)
        page.screenshot(path=os.path.join(SCREENSHOT_DIR, f"{name}.png"), full_page=True)
