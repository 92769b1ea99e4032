"""Web console figures in headless chromium against the broker program:
page load until the first status shows, and the browser's main-thread CPU
while the overview (and the topic view) shows a broker with 1,000 topics.

  KORVANE_TEST_BROKER=build/programs/korvane_broker python3 bench/webapp/console_load.py
"""
import os
import statistics
import sys
import threading
import time

import zmq

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "webapp"))
from support import Broker, chromium_path  # noqa: E402

LOADS = 7
TOPICS = 1000
WINDOW_S = 10


def first_status_ms(browser, broker):
    page = browser.new_page()
    started = time.monotonic()
    page.goto(broker.api + "/")
    page.wait_for_selector("[data-testid=status][data-status=ONLINE]", timeout=60_000)
    elapsed = (time.monotonic() - started) * 1000
    page.close()
    return elapsed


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
        self.topics = [b"/bench/topic_%04d" % i for i in range(count)]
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


def main():
    from playwright.sync_api import sync_playwright

    print("load average:", os.getloadavg())
    broker = Broker()
    flood = None
    try:
        with sync_playwright() as p:
            browser = p.chromium.launch(executable_path=chromium_path(), headless=True, args=["--no-sandbox"])
            loads = [first_status_ms(browser, broker) for _ in range(LOADS)]
            print(f"page load to first status: median {statistics.median(loads):.0f} ms "
                  f"(min {min(loads):.0f}, max {max(loads):.0f}, {LOADS} loads)")

            flood = TopicFlood(broker, TOPICS)
            flood.start()
            page = browser.new_page(viewport={"width": 1400, "height": 900})
            page.goto(broker.api + "/")
            page.wait_for_function(f"document.querySelector('[data-testid=status]') && "
                                   f"fetch('/api/v1/topics').then(r => r.json()).then(b => b.topics.length >= {TOPICS})",
                                   timeout=60_000)
            time.sleep(3)
            print(f"overview with {TOPICS} topics: main thread {main_thread_cpu(page, WINDOW_S) * 100:.1f}% of a core")
            page.goto(broker.api + "/#/topics")
            page.wait_for_selector("tr[data-name='/bench/topic_0999']", timeout=60_000)
            time.sleep(2)
            print(f"topic view with {TOPICS} rows: main thread {main_thread_cpu(page, WINDOW_S) * 100:.1f}% of a core")
            browser.close()
    finally:
        if flood:
            flood.close()
        broker.stop()
    print("load average:", os.getloadavg())


if __name__ == "__main__":
    main()
