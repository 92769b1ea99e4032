"""A broker started for one test, and bus peers written against its
ZeroMQ wire: a service worker and an action worker that answer in threads."""
import os
import re
import resource
import signal
import subprocess
import threading
import time

import zmq

import children

BROKER = os.environ.get("KORVANE_TEST_BROKER", "")
BIND = "tcp://127.0.0.1:*"
BUS_BIND_OPTIONS = ("--message-xsub-bind", "--message-xpub-bind", "--service-frontend-bind",
                    "--service-backend-bind", "--action-frontend-bind", "--action-backend-bind")


def start_program(args, extra, deadline, addresses=None, descriptors=None):
    """Starts the broker program with `args`, every bus on a free loopback
    port, then `extra` (which may override any of them), and reads its start
    lines up to the last bus: the process, and the address of each line by
    its label ("ws", "action worker", ...). `addresses`, when given, takes
    every address of each line (the TCP one, then its aliases) by label.
    `descriptors`, when given, is the program's soft descriptor limit."""
    for option in BUS_BIND_OPTIONS:
        args += [option, BIND]
    args += list(extra)

    def limit_descriptors():
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (descriptors, hard))

    proc = children.popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                           preexec_fn=limit_descriptors if descriptors else None)
    lines = {}
    end = time.monotonic() + deadline
    while "action worker" not in lines:
        line = proc.stdout.readline()
        assert line and time.monotonic() < end, f"broker did not start: {lines}"
        match = re.match(r"  (\S+(?: \S+)?)\s{2,}(\S+)", line)
        if match:
            lines[match.group(1)] = match.group(2)
            if addresses is not None:
                addresses[match.group(1)] = line[match.start(2):].split()
    return proc, lines


class Broker:
    """With its default aliases the broker's gateway makes calls and takes
    deliveries in-process; with `tcp_only` over TCP, as any other client. Its
    publishes go over TCP either way."""

    def __init__(self, *extra, tcp_only=False, descriptors=None):
        args = [BROKER, "--no-console", "--no-discovery", "--api-listen", "127.0.0.1:0",
                "--advertise-host", "127.0.0.1"]
        if tcp_only:
            args.append("--tcp-only")
        self.addresses = {}
        self.proc, self.lines = start_program(args, extra, deadline=30, addresses=self.addresses,
                                              descriptors=descriptors)
        self.ws_url = self.lines["ws"].replace("http://", "ws://")
        self.api = self.lines["ws"][: -len("/ws")]
        self.host, self.port = self.api[len("http://") :].rsplit(":", 1)
        self.port = int(self.port)

    def endpoint(self, label):
        return self.lines[label]

    def stop(self):
        """SIGTERM; returns the seconds until the broker said it stopped."""
        started = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=30)
        elapsed = time.monotonic() - started
        assert self.proc.returncode == 0, out
        return elapsed

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Peer(threading.Thread):
    """A DEALER on a broker backend that serves in a thread until closed."""

    def __init__(self, endpoint, name):
        super().__init__(daemon=True)
        self.context = zmq.Context()
        self.socket = self.context.socket(zmq.DEALER)
        self.socket.linger = 0
        self.socket.connect(endpoint)
        self.service = name.encode()
        self.running = True
        self.received = []
        self.lock = threading.Lock()

    def run(self):
        self.socket.send_multipart([b"READY", self.service])
        last_beat = time.monotonic()
        while self.running:
            if self.socket.poll(20):
                frames = self.socket.recv_multipart()
                with self.lock:
                    self.received.append(frames)
                self.handle(frames)
            self.idle()
            if time.monotonic() - last_beat > 0.5:
                self.socket.send_multipart([b"HEARTBEAT", self.service])
                last_beat = time.monotonic()
        self.socket.send_multipart([b"DISCONNECT", self.service])
        self.socket.close()
        self.context.term()

    def seen(self):
        with self.lock:
            return list(self.received)

    def handle(self, frames):
        pass

    def idle(self):
        pass

    def close(self):
        self.running = False
        self.join(5)


class ServiceWorker(Peer):
    """Answers [client][service][id][payload] with reply(payload)."""

    def __init__(self, endpoint, name, reply):
        super().__init__(endpoint, name)
        self.reply = reply

    def handle(self, frames):
        answer = self.reply(frames[3])
        if answer is not None:
            self.socket.send_multipart(frames[:3] + [answer])


class HeldServiceWorker(Peer):
    """Echoes "ping" at once and holds every other request until told to
    answer: release(n) answers the n held longest (in arrival order),
    answer_all() those held and every later one at once."""

    def __init__(self, endpoint, name):
        super().__init__(endpoint, name)
        self.held = []
        self.to_release = 0
        self.answering = False

    def handle(self, frames):
        if frames[3] == b"ping":
            self.socket.send_multipart(frames)
        else:
            self.held.append(frames)

    def idle(self):
        with self.lock:
            count = len(self.held) if self.answering else min(self.to_release, len(self.held))
            self.to_release -= min(self.to_release, count)
        for frames in self.held[:count]:
            self.socket.send_multipart(frames[:3] + [b"held:" + frames[3]])
        del self.held[:count]

    def release(self, count):
        with self.lock:
            self.to_release += count

    def answer_all(self):
        with self.lock:
            self.answering = True


class ActionWorker(Peer):
    """Calls on_goal(send, goal id, body) for each GOAL; send(kind, body)
    answers the goal's client."""

    def __init__(self, endpoint, name, on_goal):
        super().__init__(endpoint, name)
        self.on_goal = on_goal

    def handle(self, frames):
        client, action, goal_id, kind, body = frames
        if kind == b"GOAL":
            self.on_goal(lambda k, b: self.socket.send_multipart([client, action, goal_id, k, b]), goal_id, body)

    def cancels(self):
        return [f for f in self.seen() if f[3] == b"CANCEL"]


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.01)
    return condition()
