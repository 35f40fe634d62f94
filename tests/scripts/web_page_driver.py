#!/usr/bin/python3
"""The boards page in headless Chromium, driven by Selenium.

    web_page_driver.py SERVER_PROGRAM OUTPUT_DIR
    web_page_driver.py --daemon MQTT_PROGRAM BOARD_PROGRAM OUTPUT_DIR

Starts SERVER_PROGRAM (the web test server: boards in memory, commands on its
standard input), or with --daemon tolvane-mqtt with [web] alone on two lines of
simulated boards (tolvane-board over TCP), opens the page and checks what a person would: the boards appear,
a click on a relay switches the board's relay, an input changed on the board shows
within a second without reload, relays and inputs under their names, a pulse button
switches the relay on and it goes off by itself, a scan finds a board that was added,
a rename shows the new name; then the page on a phone-sized window. Screenshots go to OUTPUT_DIR.

The board side is reached through the class Boards (set_input, hide, relay), so that
the same checks can run against the daemon with simulated boards behind another Boards.
"""
import base64
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT = 20  # seconds; the machine may be busy


class LineProcess:
    """A program driven on its standard input: one command, one line back; "quit" ends it."""

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        return self.process.stdout.readline().strip()

    def close(self):
        try:
            self.command("quit")
        except (BrokenPipeError, OSError):
            pass
        self.process.wait(timeout=10)


class Boards(LineProcess):
    """The test server's command line: one command, one line back."""

    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        first = self.process.stdout.readline().split()
        if len(first) != 2 or first[0] != "port":
            raise RuntimeError("the test server did not start: %r" % first)
        self.url = "http://127.0.0.1:%s/" % first[1]

    def set_input(self, board, k, on):
        assert self.command("input %s %d %s" % (board, k, "on" if on else "off")) == "ok"

    def hide(self, line, board_id):
        assert self.command("hide %s %d" % (line, board_id)) == "ok"

    def relay(self, board, k):
        return self.command("relay %s %d" % (board, k))


class SimulatedLine(LineProcess):
    """One tolvane-board process: boards on one TCP line; its commands act on the first."""

    def __init__(self, program, ids, inputs="0000"):
        self.ids = ids
        self.process = subprocess.Popen(
            [program, "--tcp", "127.0.0.1:0", "--boards", ",".join(str(i) for i in ids), "--inputs", inputs,
             "--quiet"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = None
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("tolvane-board did not start")
            if line.startswith("tcp "):
                self.port = int(line.split()[1].rsplit(":", 1)[1])
            if line.strip() == "ready":
                break

    def bits(self, which):
        found = re.search(which + r"=0x([0-9a-fA-F]+)", self.command("state"))
        return int(found.group(1), 16)


class DaemonBoards:
    """tolvane-mqtt with [web] alone, on two lines of simulated boards: the same boards
    as the test server's (pumps and bus1-2 on bus1, garden on bus2 with IN1 on; the
    names and pulses of pumps), the
    board a scan of bus2 finds at ID 7 already on its line."""

    def __init__(self, daemon, board):
        self.scratch = tempfile.mkdtemp()
        self.lines = {"bus1": SimulatedLine(board, [1, 2]), "bus2": SimulatedLine(board, [5, 7], "0010")}
        self.first = {"pumps": "bus1", "garden": "bus2"}  # the boards the lines' commands reach
        config = os.path.join(self.scratch, "mqtt.toml")
        with open(config, "w") as out:
            out.write('retry_ms = 300\nstate_directory = "%s/state"\n[web]\nlisten = "127.0.0.1:0"\n' % self.scratch)
            for name, line in self.lines.items():
                out.write('[[line]]\nname = "%s"\nhost = "127.0.0.1"\nport = %d\n' % (name, line.port))
            out.write('[[board]]\nname = "pumps"\nid = 1\nline = "bus1"\npoll_ms = 100\n'
                      'relays = ["pump", "", "valve", "door"]\ninputs = ["float", "", "", ""]\n'
                      'pulse_ms = [0, 0, 1500, 2000]\nmomentary = [3]\n'
                      '[[board]]\nname = "garden"\nid = 5\nline = "bus2"\npoll_ms = 100\n')
        self.log = os.path.join(self.scratch, "daemon.log")
        with open(self.log, "w") as log:
            self.process = subprocess.Popen([daemon, "--config", config], stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=log)
        deadline = time.monotonic() + WAIT
        port = None
        while port is None and time.monotonic() < deadline:
            with open(self.log) as log:
                found = re.search(r"the page and the API on http://127\.0\.0\.1:(\d+)/", log.read())
            port = found.group(1) if found else time.sleep(0.05)
        if port is None:
            raise RuntimeError("the daemon did not listen: " + open(self.log).read())
        self.url = "http://127.0.0.1:%s/" % port
        # bus1-2 is a found board (rename, remove): found by a scan of its one ID.
        self.api("POST", "api/scan", {"line": "bus1", "ids": "2"})
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            names = {b["name"]: b["online"] for b in self.api("GET", "api/boards")}
            if names.get("bus1-2") and names.get("pumps") and names.get("garden"):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the boards did not come online: " + open(self.log).read())

    def api(self, method, path, body=None):
        request = urllib.request.Request(self.url + path, method=method,
                                         data=None if body is None else json.dumps(body).encode(),
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return json.loads(answer.read() or b"null")

    def line_of(self, board):
        return self.lines[self.first[board]]

    def set_input(self, board, k, on):
        line = self.line_of(board)
        mask = line.bits("inputs")
        mask = mask | (1 << k) if on else mask & ~(1 << k)
        assert line.command("inputs %s" % format(mask, "04b")) == "ok"

    def hide(self, line, board_id):
        # Already on the line, unknown to the daemon until a scan finds it.
        assert board_id in self.lines[line].ids

    def relay(self, board, k):
        return "on" if self.line_of(board).bits("relays") & (1 << k) else "off"

    def command(self, text):
        # "online NAME yes|no": the board stops answering, or answers again.
        verb, board, value = text.split()
        assert verb == "online"
        return self.line_of(board).command("fault clear" if value == "yes" else "fault no-reply")

    def close(self):
        self.process.terminate()
        try:
            code = self.process.wait(timeout=WAIT)
        finally:
            for line in self.lines.values():
                line.close()
        log = open(self.log).read()
        shutil.rmtree(self.scratch, ignore_errors=True)
        assert code == 0, "the daemon's exit status %d:\n%s" % (code, log)


def browser(width, height, mobile=False):
    options = webdriver.ChromeOptions()
    if mobile:
        # A headless window is at least 500 pixels wide: a phone's screen is emulated.
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": width, "height": height, "pixelRatio": 1.0}})
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=%d,%d" % (width, height), "--force-device-scale-factor=1"):
        options.add_argument(argument)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def card(driver, name):
    found = driver.find_elements(By.ID, "board-" + name)
    return found[0] if found else None


def input_text(board, k):
    return board.find_element(By.CSS_SELECTOR, ".inputs li[data-input='%d'] .state" % k).text


def wait_for(driver, what, condition, seconds=WAIT):
    try:
        # An element the page has just redrawn is looked for again at the next poll.
        return WebDriverWait(driver, seconds, poll_frequency=0.05,
                             ignored_exceptions=[StaleElementReferenceException]).until(lambda _: condition())
    except Exception:
        raise AssertionError("waited %s s for: %s" % (seconds, what))


def save_whole_page(driver, path):
    """The whole page at the window's width, beyond what the window shows."""
    # Laid out beyond the window, the page has no scroll bar: the window's whole width.
    width = driver.execute_script("return window.innerWidth;")
    height = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]["height"]
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": width, "height": height, "scale": 1}})
    with open(path, "wb") as out:
        out.write(base64.b64decode(shot["data"]))


def desktop(boards, output, suffix):
    driver = browser(1280, 800)
    try:
        driver.get(boards.url)
        wait_for(driver, "the three boards", lambda: all(card(driver, n) for n in ("pumps", "bus1-2", "garden")))
        wait_for(driver, "the page live", lambda: "Live" in driver.find_element(By.ID, "connection").text)
        garden = card(driver, "garden")
        assert "online" in garden.find_element(By.CLASS_NAME, "badge").text
        assert input_text(garden, 1) == "on", garden.text
        assert "bus2" in garden.find_element(By.CLASS_NAME, "line").text
        # Rename and remove only for found boards.
        assert not garden.find_element(By.CLASS_NAME, "manage").is_displayed()
        assert card(driver, "bus1-2").find_element(By.CLASS_NAME, "manage").is_displayed()

        # A click on RLY0 of pumps: the board's relay is on and the page says so.
        relay = card(driver, "pumps").find_element(By.CSS_SELECTOR, ".relay[data-relay='0']")
        assert relay.get_attribute("aria-pressed") == "false"
        assert "RLY0" in relay.text, relay.text
        relay.click()
        wait_for(driver, "RLY0 shown on", lambda: relay.get_attribute("aria-pressed") == "true")
        assert boards.relay("pumps", 0) == "on"
        assert "on" in relay.text
        # The keyboard does it too: focus and space.
        second = card(driver, "pumps").find_element(By.CSS_SELECTOR, ".relay[data-relay='1']")
        second.send_keys(Keys.SPACE)
        wait_for(driver, "RLY1 on by keyboard", lambda: second.get_attribute("aria-pressed") == "true")
        assert boards.relay("pumps", 1) == "on"

        # Names, with the number small beside them; the number alone where there is none.
        pumps = card(driver, "pumps")
        def label(selector):
            element = pumps.find_element(By.CSS_SELECTOR, selector)
            number = element.find_element(By.CLASS_NAME, "number")
            return (element.find_element(By.CLASS_NAME, "name").text,
                    number.text if number.is_displayed() else "")
        assert label(".relay[data-relay='0']") == ("pump", "RLY0"), label(".relay[data-relay='0']")
        assert label(".relay[data-relay='1']") == ("RLY1", "")
        assert label(".inputs li[data-input='0']") == ("float", "IN0")
        assert label(".inputs li[data-input='1']") == ("IN1", "")
        # A pulse button beside the switch of a relay with a pulse length, alone for a
        # momentary one (no switch), none for the others.
        shown = lambda kind, k: pumps.find_element(By.CSS_SELECTOR, ".%s[data-relay='%d']" % (kind, k)).is_displayed()
        assert [shown("relay", k) for k in range(4)] == [True, True, True, False]
        assert [shown("pulse", k) for k in range(4)] == [False, False, True, True]
        door = pumps.find_element(By.CSS_SELECTOR, ".pulse[data-relay='3']")
        assert "door" in door.text and "RLY3" in door.text, door.text
        assert "door" in door.get_attribute("aria-label"), door.get_attribute("aria-label")

        # The door's pulse from the keyboard: the relay on, "pulsing" in words, then off by itself.
        door.send_keys(Keys.ENTER)
        pulsing = lambda: "pulsing" in card(driver, "pumps").find_element(By.CSS_SELECTOR, ".pulse[data-relay='3']").text
        wait_for(driver, "the door pulsing", pulsing)
        assert boards.relay("pumps", 3) == "on"
        driver.save_screenshot(output + "/web_page_pulsing%s.png" % suffix)
        wait_for(driver, "the door's pulse over", lambda: not pulsing())
        assert boards.relay("pumps", 3) == "off"
        # Beside a switch: the switch shows the relay on while it pulses.
        valve = card(driver, "pumps").find_element(By.CSS_SELECTOR, ".pulse[data-relay='2']")
        valve.click()
        switch = lambda: card(driver, "pumps").find_element(By.CSS_SELECTOR, ".relay[data-relay='2']")
        wait_for(driver, "the valve pulsing", lambda: switch().get_attribute("aria-pressed") == "true")
        assert "pulsing" in switch().text, switch().text
        wait_for(driver, "the valve's pulse over", lambda: switch().get_attribute("aria-pressed") == "false")
        assert boards.relay("pumps", 2) == "off"

        # An input changed on the board: on the page within a second, no reload.
        driver.execute_script("window.notReloaded = true;")
        boards.set_input("garden", 2, True)
        wait_for(driver, "IN2 on within a second", lambda: input_text(card(driver, "garden"), 2) == "on", 1.0)
        assert "IN2" in card(driver, "garden").find_element(By.CSS_SELECTOR, ".inputs li[data-input='2']").text
        assert driver.execute_script("return window.notReloaded === true;")

        # A scan of bus2 finds the board added at ID 7.
        boards.hide("bus2", 7)
        Select(driver.find_element(By.ID, "scan-line")).select_by_value("bus2")
        ids = driver.find_element(By.ID, "scan-ids")
        ids.clear()
        ids.send_keys("1-12")
        driver.find_element(By.ID, "scan-button").click()
        wait_for(driver, "the found board", lambda: card(driver, "bus2-7") is not None)
        wait_for(driver, "the scan's end", lambda: "done" in driver.find_element(By.ID, "scan-text").text)
        assert "bus2-7" in driver.find_element(By.ID, "scan-found").text
        driver.save_screenshot(output + "/web_page_desktop%s.png" % suffix)
        save_whole_page(driver, output + "/web_page_whole%s.png" % suffix)

        # Rename the found board.
        found = card(driver, "bus2-7")
        field = found.find_element(By.CLASS_NAME, "rename-to")
        field.send_keys("shed")
        field.send_keys(Keys.ENTER)
        wait_for(driver, "the new name", lambda: card(driver, "shed") is not None and card(driver, "bus2-7") is None)
        assert card(driver, "shed").find_element(By.CLASS_NAME, "board-name").text == "shed"

        # A board that goes offline says so in words, and its switches are off limits.
        boards.command("online garden no")
        wait_for(driver, "garden offline", lambda: card(driver, "garden").find_element(By.CLASS_NAME, "badge").text == "offline")
        assert not card(driver, "garden").find_element(By.CSS_SELECTOR, ".relay[data-relay='0']").is_enabled()
        boards.command("online garden yes")
        wait_for(driver, "garden back", lambda: card(driver, "garden").find_element(By.CLASS_NAME, "badge").text == "online")

        # Remove a found board (after the question).
        card(driver, "bus1-2").find_element(By.CLASS_NAME, "remove").click()
        WebDriverWait(driver, WAIT).until(lambda d: d.switch_to.alert).accept()
        wait_for(driver, "bus1-2 gone", lambda: card(driver, "bus1-2") is None)
    finally:
        driver.quit()


def phone(boards, output, suffix):
    driver = browser(390, 844, mobile=True)
    try:
        driver.get(boards.url)
        wait_for(driver, "the boards", lambda: card(driver, "pumps") is not None and card(driver, "shed") is not None)
        # The focus is visible: a relay focused from the keyboard has an outline.
        card(driver, "pumps").find_element(By.CSS_SELECTOR, ".relay[data-relay='0']").send_keys("")
        driver.switch_to.active_element.send_keys(Keys.TAB)
        outline = driver.execute_script("return getComputedStyle(document.activeElement).outlineStyle;")
        assert outline not in ("", "none"), "no visible focus (outline %r)" % outline
        cards = driver.find_elements(By.CSS_SELECTOR, ".board")
        lefts = {c.rect["x"] for c in cards}
        assert len(lefts) == 1, "one column on a phone, found columns at %s" % sorted(lefts)
        width = driver.execute_script("return document.documentElement.clientWidth;")
        assert width <= 400, "the phone's width, found %d" % width
        scroll = driver.execute_script("return document.documentElement.scrollWidth;")
        assert scroll <= width, "nothing wider than the phone (%d > %d)" % (scroll, width)
        driver.save_screenshot(output + "/web_page_phone%s.png" % suffix)
    finally:
        driver.quit()


def main():
    if sys.argv[1] == "--daemon":
        daemon, board, output = sys.argv[2:5]
        boards, suffix, what = DaemonBoards(daemon, board), "_daemon", "the daemon"
    else:
        program, output = sys.argv[1], sys.argv[2]
        boards, suffix, what = Boards(program), "", "the test server"
    try:
        started = time.monotonic()
        desktop(boards, output, suffix)
        phone(boards, output, suffix)
        print("web page test (%s): passed in %.1f s; screenshots in %s" % (what, time.monotonic() - started, output))
    finally:
        boards.close()


if __name__ == "__main__":
    main()
