"""Web console figures in headless chromium against the broker program:
page load until the first status shows, with its parts, and the browser's
main-thread CPU while the overview and the topic view show a broker with
1,000 and with 10,000 topics.

  KORVANE_TEST_BROKER=build/programs/korvane_broker python3 bench/webapp/console_load.py
"""
import os
import statistics
import sys
import threading
import time

import zmq

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "webapp"))
# The console's test support starts the broker through the gateway suites' harness.
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "python", "ws_gateway"))
from support import Broker, chromium_path, wait_for  # noqa: E402

LOADS = 15
ROUNDS = (1000, 10000)
WINDOW_S = 10

# Marks, in the page's own clock (ms since navigation started), of the steps
# between navigation and the first status on screen: the page's script
# creating the WebSocket, the socket open, the first frame sent on it (the
# Subscribe), the first status message received, and the status drawn.
MARKS = """
(() => {
  const marks = (window.__loadMarks = {});
  const mark = (name) => { if (!(name in marks)) marks[name] = performance.now(); };
  const Native = window.WebSocket;
  const statusTopic = "/korvane/status";
  window.WebSocket = function (url, protocols) {
    mark("created");
    const socket = new Native(url, protocols);
    socket.addEventListener("open", () => mark("open"));
    const send = socket.send.bind(socket);
    socket.send = (data) => { mark("subscribed"); return send(data); };
    socket.addEventListener("message", (event) => {
      const head = new TextDecoder().decode(new Uint8Array(event.data).subarray(0, 64));
      if (head.includes(statusTopic)) mark("status");
    });
    return socket;
  };
  window.WebSocket.prototype = Native.prototype;
  new MutationObserver(() => {
    if (document.querySelector("[data-testid=status][data-status=ONLINE]")) mark("shown");
  }).observe(document, { subtree: true, childList: true, attributes: true });
})();
"""
PARTS = [
    ("assets and script", None, "created"),
    ("WebSocket open", "created", "open"),
    ("Subscribe sent", "open", "subscribed"),
    ("first status (publisher's cycle)", "subscribed", "status"),
    ("status drawn", "status", "shown"),
]


def page_load(browser, broker):
    """The marks of one page load, in ms since navigation."""
    page = browser.new_page()
    page.add_init_script(MARKS)
    page.goto(broker.api + "/")
    page.wait_for_selector("[data-testid=status][data-status=ONLINE]", timeout=60_000)
    page.wait_for_function("'shown' in window.__loadMarks")
    marks = page.evaluate("window.__loadMarks")
    page.close()
    return marks


def report_page_loads(loads):
    median = lambda values: statistics.median(values)
    totals = [m["shown"] for m in loads]
    print(f"page load to first status: median {median(totals):.0f} ms "
          f"(min {min(totals):.0f}, max {max(totals):.0f}, {len(loads)} loads)")
    for label, start, end in PARTS:
        spans = [m[end] - (m[start] if start else 0) for m in loads]
        print(f"  {label:34s} median {median(spans):6.0f} ms (min {min(spans):.0f}, max {max(spans):.0f})")
    besides_feed = [m["shown"] - (m["status"] - m["subscribed"]) for m in loads]
    print(f"  {'all but the feed':34s} median {median(besides_feed):6.0f} ms (max {max(besides_feed):.0f})")


class TopicFlood(threading.Thread):
    """Each of `count` topics gets a message a second, and a subscriber reads them all."""

    def __init__(self, broker, count):
        super().__init__(daemon=True)
        self.context = zmq.Context()
        self.pub = self.context.socket(zmq.PUB)
        self.pub.connect(broker.endpoint("message pub"))
        self.sub = self.context.socket(zmq.SUB)
        self.sub.connect(broker.endpoint("message sub"))
        self.sub.setsockopt(zmq.SUBSCRIBE, b"/bench/")
        self.topics = [b"/bench/topic_%05d" % i for i in range(count)]
        self.running = True

    def run(self):
        while self.running:
            begun = time.monotonic()
            for topic in self.topics:
                self.pub.send_multipart([topic, b"x" * 16])
                while self.sub.poll(0):
                    self.sub.recv_multipart()
            time.sleep(max(0.0, 1.0 - (time.monotonic() - begun)))

    def close(self):
        self.running = False
        self.join(5)
        self.pub.close(0)
        self.sub.close(0)
        self.context.term()


def main_thread_cpu(page, seconds):
    """Fraction of one core the page's main thread was busy over `seconds`."""
    cdp = page.context.new_cdp_session(page)
    cdp.send("Performance.enable")
    metric = lambda: {m["name"]: m["value"] for m in cdp.send("Performance.getMetrics")["metrics"]}["TaskDuration"]
    before, started = metric(), time.monotonic()
    time.sleep(seconds)
    return (metric() - before) / (time.monotonic() - started)


def load_average():
    return "load average " + " ".join(f"{v:.1f}" for v in os.getloadavg())


def cpu_round(browser, broker, topics):
    flood = TopicFlood(broker, topics)
    flood.start()
    try:
        assert wait_for(lambda: len(broker.get_json("/api/v1/topics")["topics"]) >= topics, timeout=60, interval=0.5)
        page = browser.new_page(viewport={"width": 1400, "height": 900})
        page.goto(broker.api + "/")
        page.wait_for_selector("[data-testid=status][data-status=ONLINE]", timeout=60_000)
        time.sleep(3)
        print(f"overview with {topics} topics: main thread {main_thread_cpu(page, WINDOW_S) * 100:.1f}% of a core"
              f" ({load_average()})")
        page.goto(broker.api + "/#/topics")
        page.wait_for_selector("main[data-current=topics] tr[data-name^='/bench/']", timeout=60_000)
        time.sleep(2)
        print(f"topic view with {topics} topics: main thread {main_thread_cpu(page, WINDOW_S) * 100:.1f}% of a core"
              f" ({load_average()})")
        page.close()
    finally:
        flood.close()


def main():
    from playwright.sync_api import sync_playwright

    print(load_average())
    broker = Broker()
    try:
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path=chromium_path(), headless=True, args=["--no-sandbox"])
            report_page_loads([page_load(browser, broker) for _ in range(LOADS)])
            for topics in ROUNDS:
                cpu_round(browser, broker, topics)
            browser.close()
    finally:
        broker.stop()
    print(load_average())


if __name__ == "__main__":
    main()
