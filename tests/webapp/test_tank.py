"""The tank panel in headless chromium: a session, keyboard driving, a click
goal with progress, cancel, and the release of the session on close."""
import math
import time

from playwright.sync_api import expect

from support import Subscriber, read_doubles, read_twist, screenshot, wait_for


def latest_pose(poses):
    """(x, y, theta) of the newest pose seen, waiting for one."""
    got = []
    wait_for(lambda: got.extend(poses.take(0.3)) or bool(got), timeout=30)
    assert got, "no pose on the bus"
    fields = read_doubles(got[-1][1])
    return fields.get(1, 0.0), fields.get(2, 0.0), fields.get(3, 0.0)


def click_arena(page, x, y):
    box = page.locator("[data-testid=arena]").bounding_box()
    page.mouse.click(box["x"] + x / 11 * box["width"], box["y"] + (11 - y) / 11 * box["height"])


def progress(page):
    value = page.locator("[data-testid=progress]").get_attribute("data-value")
    return int(value) if value else None


def test_the_tank_panel_drives_navigates_cancels_and_releases(broker, page):
    poses = Subscriber(broker, "/korvane/tank/pose")
    commands = Subscriber(broker, "/korvane/tank/cmd_vel")
    try:
        page.goto(broker.api + "/#/overview?tank=1")
        expect(page.locator("[data-testid=viewers]")).to_have_text("1")
        expect(page.locator("[data-testid=sim-status]")).to_have_attribute("data-online", "true")
        assert broker.get_json("/api/v1/tank")["viewers"] == 1
        screenshot(page, "tank-en")

        # Holding the up arrow drives forward (heading 0 at the start: +x).
        x0, y0, _ = latest_pose(poses)
        commands.take(0.3)
        page.keyboard.down("ArrowUp")
        assert wait_for(lambda: latest_pose(poses)[0] > x0 + 0.5, timeout=30)
        held = [read_twist(m[1]) for m in commands.take(0.3)]
        assert len(held) >= 3 and set(held) == {(1.5, 0.0)}, held
        page.keyboard.up("ArrowUp")
        # A release is published at once and once more at the next tick, then nothing.
        released = []
        wait_for(lambda: released.extend(read_twist(m[1]) for m in commands.take(0.2)) or
                 (0.0, 0.0) in released, timeout=30)
        released += [read_twist(m[1]) for m in commands.take(1.5)]
        zero_from = released.index((0.0, 0.0))
        assert released[zero_from:] == [(0.0, 0.0), (0.0, 0.0)], released
        stopped = latest_pose(poses)
        time.sleep(0.6)
        after = latest_pose(poses)
        assert abs(after[0] - stopped[0]) < 0.05 and abs(after[1] - stopped[1]) < 0.05

        # A click sets a goal; the tank arrives and the progress shows done
        # (the tank sends a navigation's feedback together with its result).
        target = (3.0, 8.0)
        click_arena(page, *target)
        expect(page.locator("[data-testid=outcome]")).to_contain_text("Done", timeout=90_000)
        assert progress(page) == 100
        x, y, _ = latest_pose(poses)
        assert math.hypot(x - target[0], y - target[1]) < 0.5, (x, y)

        # Cancel stops a running navigation at once.
        click_arena(page, 9.5, 1.5)
        expect(page.locator("[data-testid=outcome]")).to_have_attribute("data-navigating", "true")
        start = latest_pose(poses)
        assert wait_for(lambda: math.hypot(latest_pose(poses)[0] - start[0], latest_pose(poses)[1] - start[1]) > 0.3,
                        timeout=30)
        page.locator("[data-testid=tank-cancel]").click()
        expect(page.locator("[data-testid=outcome]")).to_contain_text("aborted")
        time.sleep(0.5)
        held = latest_pose(poses)
        time.sleep(0.8)
        now = latest_pose(poses)
        assert math.hypot(now[0] - held[0], now[1] - held[1]) < 0.05
        assert math.hypot(now[0] - 9.5, now[1] - 1.5) > 0.5
        screenshot(page, "tank-cancelled-en")

        # Closing the panel releases the session.
        page.locator("[data-testid=tank-close]").click()
        expect(page.locator(".tank-panel")).to_have_count(0)
        assert wait_for(lambda: broker.get_json("/api/v1/tank")["viewers"] == 0, timeout=30)
        assert page.errors == []
    finally:
        poses.close()
        commands.close()


def test_waypoints_and_two_viewers(broker, context):
    first = context.new_page()
    second = context.new_page()
    first.goto(broker.api + "/tank.html")
    expect(first.locator("[data-testid=viewers]")).to_have_text("1")
    second.goto(broker.api + "/#/topics?tank=1")
    expect(second.locator("[data-testid=viewers]")).to_have_text("2")
    first.locator("[data-testid=mode-waypoints]").click()
    for point in ((6.5, 6.5), (7.0, 5.5)):
        click_arena(first, *point)
    expect(first.locator("[data-testid=send-waypoints]")).to_be_enabled()
    first.locator("[data-testid=send-waypoints]").click()
    expect(first.locator("[data-testid=outcome]")).to_contain_text("Done", timeout=90_000)
    first.locator("[data-testid=lang]").click()
    expect(first.locator("[data-testid=outcome]")).to_contain_text("完成")
    screenshot(first, "tank-zh")
    second.close()
    first.close()
    assert wait_for(lambda: broker.get_json("/api/v1/tank")["viewers"] == 0, timeout=30)
