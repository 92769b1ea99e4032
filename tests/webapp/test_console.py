"""The console page in headless chromium against a broker started here."""
import re

from playwright.sync_api import expect

from harness import ActionWorker, ServiceWorker
from support import Broker, ManyTopics, Publisher, proto_string, screenshot, wait_for

VIEWS = ["overview", "topology", "topics", "services", "actions", "events", "docs"]


def status(page):
    return page.locator("[data-testid=status]").first


def topology_chip(page, node, kind):
    return page.locator(f"li[data-node='{node}'] .chip[data-kind='{kind}']")


def test_the_page_goes_online_and_shows_the_broker_live(broker, page):
    publisher = Publisher(broker, "/e2e/chatter")
    service = ServiceWorker(broker.endpoint("service worker"), "/e2e/echo", lambda body: body)
    action = ActionWorker(broker.endpoint("action worker"), "/e2e/move", lambda send, goal_id, body: send(b"RESULT", b""))
    for peer in (publisher, service, action):
        peer.start()
    try:
        page.goto(broker.api + "/")
        expect(status(page)).to_have_attribute("data-status", "ONLINE")
        expect(page.locator("[data-testid=broker-card]")).to_contain_text(broker.endpoint("message pub").split()[0])

        topic_row = page.locator("table[data-table=topics] tr[data-name='/e2e/chatter']")
        expect(topic_row).to_be_visible()
        # The totals move while the publisher runs.
        total = page.locator("[data-testid=total-messages]")
        first = int(total.inner_text().replace(",", ""))
        wait_for(lambda: int(total.inner_text().replace(",", "")) > first + 20)
        assert int(total.inner_text().replace(",", "")) > first + 20
        expect(page.locator("[data-chart] .chart-head strong").first).not_to_have_text("0")

        expect(page.locator("table[data-table=services] tr[data-name='/e2e/echo']")).to_be_visible()
        page.locator("a[data-view=actions]").click()
        expect(page.locator("main[data-current=actions]")).to_be_visible()

        page.locator("a[data-view=topology]").click()
        expect(topology_chip(page, "console_ui", "subscriber")).to_have_attribute("data-count", "6")
        expect(page.locator("g.gnode[data-id='node:console_ui']")).to_have_count(1)

        # A new event shows once, however often the feed repeats it.
        page.locator("a[data-view=events]").click()
        session = broker.request("POST", "/api/v1/tank/session")
        acquired = page.locator("table[data-table=events] tr", has_text=f"session {session['sessionId'][:8]} acquired")
        expect(acquired).to_have_count(1)
        broker.request("DELETE", f"/api/v1/tank/session/{session['sessionId']}")
        expect(page.locator("table[data-table=events] tr", has_text="session released")).to_have_count(1)
        page.wait_for_timeout(2500)
        expect(acquired).to_have_count(1)
        assert page.errors == []
    finally:
        for peer in (publisher, service, action):
            peer.close()


def test_every_view_in_both_languages(broker, page):
    publisher = Publisher(broker, "/e2e/screens")
    publisher.start()
    try:
        page.goto(broker.api + "/")
        expect(status(page)).to_have_attribute("data-status", "ONLINE")
        expect(page.locator("tr[data-name='/e2e/screens']").first).to_be_visible()
        for lang in ("en", "zh"):
            for view in VIEWS:
                page.locator(f"a[data-view={view}]").click()
                expect(page.locator(f"main[data-current={view}]")).to_be_visible()
                page.wait_for_timeout(800 if view == "topology" else 200)
                screenshot(page, f"{view}-{lang}")
            if lang == "en":
                page.locator("[data-testid=lang]").click()
                expect(page.locator("a[data-view=overview]")).to_have_text("总览")
        # The choice is remembered.
        page.reload()
        expect(page.locator("a[data-view=topics]")).to_have_text("话题")
        assert page.errors == []
    finally:
        publisher.close()


def test_the_topic_view_holds_the_rows_in_view_and_follows_the_scroll(broker, page):
    topics = ManyTopics(broker, "/e2e/many/t_", 400)
    topics.start()
    try:
        page.goto(broker.api + "/#/topics")
        expect(status(page)).to_have_attribute("data-status", "ONLINE")
        expect(page.locator("main[data-current=topics] .section-head .muted")).to_have_text(re.compile(r"^40\d / 40\d$"))
        rows = page.locator("table[data-table=topics] tr[data-name]")
        expect(rows.first).to_have_attribute("data-name", "/e2e/many/t_0000")
        # A screenful (900 px) and a few rows on either side, not all 400.
        assert rows.count() < 60
        page.evaluate("window.scrollTo(0, document.body.scrollHeight)")
        expect(page.locator("tr[data-name='/korvane/topology']")).to_be_in_viewport()
        expect(page.locator("tr[data-name='/e2e/many/t_0000']")).to_have_count(0)
        assert rows.count() < 60
        # Row 200, 300 px below the top of the viewport, whatever the row height here.
        page.evaluate("""() => {
            const body = document.querySelector('table[data-table=topics] tbody');
            const height = body.querySelector('tr[data-name]').getBoundingClientRect().height;
            window.scrollTo(0, body.getBoundingClientRect().top + window.scrollY + 200 * height - 300);
        }""")
        expect(page.locator("tr[data-name='/e2e/many/t_0200']")).to_be_in_viewport()
        page.locator("input.filter").fill("t_0123")
        expect(rows).to_have_count(1)
        expect(rows.first).to_have_attribute("data-name", "/e2e/many/t_0123")
        assert page.errors == []
    finally:
        topics.close()


def test_the_page_shows_offline_and_recovers_when_the_broker_returns(page):
    broker = Broker()
    port = broker.port
    try:
        page.goto(broker.api + "/")
        expect(status(page)).to_have_attribute("data-status", "ONLINE")
        broker.stop()
        expect(status(page)).to_have_attribute("data-status", "OFFLINE")
        expect(page.locator("[data-testid=reconnecting]")).to_be_visible()
        screenshot(page, "offline-en")
        broker = Broker(port=port)
        expect(status(page)).to_have_attribute("data-status", "ONLINE", timeout=60_000)
        expect(page.locator("[data-testid=reconnecting]")).to_have_count(0)
    finally:
        broker.stop()


def test_no_docs_and_no_tank_hide_their_views(page):
    broker = Broker("--no-docs", "--no-tank")
    try:
        page.goto(broker.api + "/")
        expect(status(page)).to_have_attribute("data-status", "ONLINE")
        expect(page.locator("a[data-view=topology]")).to_be_visible()
        expect(page.locator("a[data-view=docs]")).to_have_count(0)
        expect(page.locator("a[data-view=tank]")).to_have_count(0)
        page.goto(broker.api + "/#/docs?tank=1")
        expect(page.locator("main[data-current=overview]")).to_be_visible()
        expect(page.locator(".tank-panel")).to_have_count(0)
    finally:
        broker.stop()


MARKUP = "<img src=x onerror=window.__pwned=1>"


def test_outside_text_is_shown_as_text(broker, page):
    topic = f"/e2e/{MARKUP}"
    node = f"node{MARKUP}"
    publisher = Publisher(broker, topic)
    publisher.start()
    # A registration of a node with markup in its name, and a topic type
    # registration, whose event message carries the topic.
    import zmq
    context = zmq.Context()
    pub = context.socket(zmq.PUB)
    pub.linger = 0
    pub.connect(broker.endpoint("message pub"))
    register = (proto_string(1, "e2e-endpoint-1") + proto_string(2, node) + proto_string(3, "publisher")
                + proto_string(4, topic))
    type_register = proto_string(1, topic) + proto_string(2, "e2e.Markup")
    try:
        page.goto(broker.api + "/")
        expect(status(page)).to_have_attribute("data-status", "ONLINE")

        def send_registrations():
            pub.send_multipart([b"/korvane/topology/register", register])
            pub.send_multipart([b"/korvane/topic_type/register", type_register])
            return any(e.get("message", "").endswith("e2e.Markup")
                       for e in broker.get_json("/api/v1/topology").get("nodes", [])) or True

        wait_for(lambda: send_registrations() and
                 any(n.get("label") == node for n in broker.get_json("/api/v1/topology")["nodes"]), timeout=30)
        expect(page.locator("table[data-table=topics] td.name", has_text=topic)).to_be_visible()
        expect(page.locator("table[data-table=events] td.message", has_text=MARKUP).first).to_be_visible()
        page.locator("a[data-view=topology]").click()
        expect(page.locator("li[data-node] .name", has_text=node)).to_be_visible()
        expect(page.locator("g.gnode text", has_text=node)).to_have_count(1)
        screenshot(page, "markup-topology")
        assert page.evaluate("document.querySelectorAll('img[src=x]').length") == 0
        assert page.evaluate("window.__pwned") is None
        assert page.errors == []
    finally:
        pub.close()
        context.term()
        publisher.close()
