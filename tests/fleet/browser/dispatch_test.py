#!/usr/bin/env python3
"""Dispatch from the dashboard in a real browser: headless Chromium on the real ombrel-fleet, a
station linked over a real WebSocket (fleet_test_station, a QWebSocket client), reports over UDP
on loopback. A command from the page reaches the station; each outcome shows on the page and in
/api/commands; a view desk has no controls; another origin's page sends nothing.

Usage: dispatch_test.py OMBREL_FLEET_BINARY FLEET_TEST_STATION [unittest options]"""

import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from dashboard_support import (CHROMEDRIVER, CHROMIUM, Fleet, OtherSite, chromium,
                                   quit_chromium, report, wait_until)
except ImportError as missing:
    print("SKIP: %s (scripts/test installs python3-selenium)" % missing)
    sys.exit(77)

BINARY = None
STATION = None
DISPATCH_TOKEN = "n0rth-d1spatch"
VIEW_TOKEN = "l0bby-v1ew"
STATION_TOKEN = "h4rb0ur-st4tion"


def secret(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


class Station:
    """fleet_test_station linked as Harbour: the commands it gets, and the outcome it gives."""

    def __init__(self, fleet, token_file):
        url = "ws://127.0.0.1:%d/api/station" % fleet.http_port
        self.process = subprocess.Popen([STATION, url, "Harbour", token_file],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
        self.events = []
        self.arrivals = []  # time.monotonic() of each command's arrival
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        wait_until(lambda: any("welcomed" in e for e in self.events) or
                   any("closed" in e for e in self.events), 10, what="the station's welcome")
        assert any("welcomed" in e for e in self.events), self.events

    def _read(self):
        for line in self.process.stdout:
            event = json.loads(line)
            if "command" in event:
                self.arrivals.append(time.monotonic())
            self.events.append(event)

    def commands(self):
        return [e["command"] for e in self.events if "command" in e]

    def answer(self, outcome):
        seen = len([e for e in self.events if "outcome" in e])
        self.process.stdin.write((outcome + "\n").encode())
        self.process.stdin.flush()
        wait_until(lambda: len([e for e in self.events if "outcome" in e]) > seen, 5,
                   what="the station to take the outcome %r" % outcome)

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self._reader.join(2)


class Dispatch(unittest.TestCase):
    def setUp(self):
        self.folder = os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                   "ombrel-dispatch.%d.%s" % (os.getpid(), self._testMethodName))
        os.makedirs(self.folder, exist_ok=True)
        self.addCleanup(shutil.rmtree, self.folder, True)
        station_token = secret(self.folder, "harbour.token", STATION_TOKEN + "\n")
        desks = secret(self.folder, "desks", "# the harbour office\nNorth dispatch %s\n"
                       "Lobby view %s\n" % (DISPATCH_TOKEN, VIEW_TOKEN))
        settings = "[Stations]\n127.0.0.1=Harbour\nHarbour=%s\n" % station_token
        self.fleet = Fleet(BINARY, extra=["--desks", desks], settings=settings).wait_serving()
        self.addCleanup(lambda: self.assertEqual(self.fleet.stop(), 0, self.fleet.log_text()))
        self.station = Station(self.fleet, station_token)
        self.addCleanup(self.station.stop)
        # Vehicle 12 is heard from 127.0.0.1 (Harbour, linked); 30 from 127.0.0.2 (no link).
        self.fleet.send(report(12, 60.39, 5.32, text="Idle"))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind(("127.0.0.2", 0))
        self.addCleanup(self.other.close)
        self.other.sendto(report(30, 60.40, 5.33, text="ok"), ("127.0.0.1", self.fleet.udp_port))

    def browser(self):
        driver = chromium()
        self.addCleanup(quit_chromium, driver)
        return driver

    def audit(self):
        request = urllib.request.Request(self.fleet.url + "api/commands",
                                         headers={"Authorization": "Bearer " + VIEW_TOKEN})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    def open_vehicle(self, driver, token, vehicle):
        driver.get(self.fleet.url + "?token=" + token)
        selector = '#rows .row[data-vehicle="%d"]' % vehicle
        wait_until(lambda: driver.execute_script(
            "return document.querySelector(%r) !== null" % selector), 10,
            what="vehicle %d's row" % vehicle)
        driver.execute_script("document.querySelector(%r).click()" % selector)
        wait_until(lambda: driver.execute_script(
            "const d = document.getElementById('dispatch');"
            "return d && !d.hidden && d.dataset.right !== undefined"), 10,
            what="the dispatch panel")

    def outcome(self, driver):
        return driver.execute_script("return document.getElementById('dispatch-outcome').textContent")

    def conversation(self, driver):
        return driver.execute_script(
            "return Array.from(document.querySelectorAll('#conversation li'),"
            " (li) => [li.className, li.querySelector('.what').textContent,"
            " (li.querySelector('.outcome') || {}).textContent || ''])")

    def act(self, driver, button, text=None):
        if text is not None:
            driver.execute_script("document.getElementById('dispatch-text').value = arguments[0]",
                                  text)
        driver.execute_script("document.getElementById(arguments[0]).click()", button)

    def wait_outcome(self, driver, starts, timeout=10):
        return wait_until(lambda: self.outcome(driver).startswith(starts) and self.outcome(driver),
                          timeout, what="the outcome %r (now %r)" % (starts, self.outcome(driver)))

    def test_each_outcome_shows_on_the_page_and_in_the_audit_trail(self):
        driver = self.browser()
        self.open_vehicle(driver, DISPATCH_TOKEN, 12)
        self.assertFalse(driver.execute_script(
            "return document.getElementById('dispatch-controls').hidden"))

        # Poll: the station gets the protocol's command, the page says it was sent.
        self.act(driver, "dispatch-poll")
        self.wait_outcome(driver, "sent by station Harbour at ")
        self.assertEqual(len(self.station.commands()), 1)
        poll = self.station.commands()[0]
        self.assertEqual((poll["kind"], poll["vehicle"], poll["text"], poll["desk"]),
                         ("poll", "12", "", "North"))

        # A message, answered "port closed"; then the vehicle's reply arrives in the conversation.
        self.station.answer("port closed")
        self.act(driver, "dispatch-send", "Return to base")
        self.wait_outcome(driver, "port closed at station Harbour")
        self.assertEqual(self.station.commands()[1]["text"], "Return to base")
        self.fleet.send(report(12, 60.39, 5.32, text="On my way"))
        wait_until(lambda: ["from-vehicle", "On my way", ""] in self.conversation(driver), 10,
                   what="the vehicle's reply in the conversation")
        talk = self.conversation(driver)
        self.assertEqual([t[1] for t in talk[-3:]], ["poll", "Return to base", "On my way"])
        if os.environ.get("OMBREL_DISPATCH_SCREENSHOT"):  # docs/dispatch.png
            driver.save_screenshot(os.environ["OMBREL_DISPATCH_SCREENSHOT"])

        # The station's other answers, each in words.
        for answer, said in (("port busy", "port busy at station Harbour"),
                             ("shutting down", "station Harbour is shutting down"),
                             ("refused: too many commands",
                              "refused by station Harbour: too many commands")):
            self.station.answer(answer)
            self.act(driver, "dispatch-poll")
            self.wait_outcome(driver, said)
        self.assertEqual(len(self.station.commands()), 5)

        # Refused by the fleet's own checks: nothing reaches the station.
        self.act(driver, "dispatch-send", "Kaj \u20ac")
        self.wait_outcome(driver, "refused: text has a character the radio line cannot carry")
        self.act(driver, "dispatch-send", "a\u0085b")
        self.wait_outcome(driver, "refused: text has a control character")
        self.assertEqual(len(self.station.commands()), 5)

        # The station silent: no answer within the fleet's five seconds.
        self.station.answer("none")
        self.act(driver, "dispatch-poll")
        self.wait_outcome(driver, "no answer from station Harbour", timeout=15)

        # A vehicle no linked station hears.
        driver.execute_script("document.querySelector('#rows .row[data-vehicle=\"30\"]').click()")
        wait_until(lambda: self.outcome(driver) == "", 5, what="a fresh panel for vehicle 30")
        self.act(driver, "dispatch-poll")
        self.wait_outcome(driver, "no station hears vehicle 30")

        # The station gone.
        self.station.stop()
        wait_until(lambda: "station link Harbour down" in self.fleet.log_text(), 10,
                   what="the link's loss in the log")
        driver.execute_script("document.querySelector('#rows .row[data-vehicle=\"12\"]').click()")
        wait_until(lambda: self.outcome(driver) == "", 5, what="a fresh panel for vehicle 12")
        self.act(driver, "dispatch-poll")
        self.wait_outcome(driver, "no station hears vehicle 12")

        outcomes = [(c["vehicle"], c["kind"], c["outcome"]) for c in self.audit()]
        self.assertEqual(outcomes, [
            (12, "poll", "sent"),
            (12, "message", "port closed"),
            (12, "poll", "port busy"),
            (12, "poll", "shutting down"),
            (12, "poll", "refused: too many commands"),
            (12, "message", "refused: text has a character the radio line cannot carry"),
            (12, "message", "refused: text has a control character"),
            (12, "poll", "unanswered"),
            (30, "poll", "unreachable: no station hears vehicle 30"),
            (12, "poll", "unreachable: no station hears vehicle 12"),
        ])
        self.assertTrue(all(c["desk"] == "North" for c in self.audit()))

    def test_a_view_desk_sees_the_conversation_without_controls_and_cannot_send(self):
        driver = self.browser()
        self.open_vehicle(driver, VIEW_TOKEN, 12)
        self.assertEqual(driver.execute_script(
            "return document.getElementById('dispatch').dataset.right"), "view")
        self.assertTrue(driver.execute_script(
            "return document.getElementById('dispatch-controls').hidden"))
        status = driver.execute_async_script("""
const done = arguments[arguments.length - 1];
fetch('api/vehicles/12/poll', {method: 'POST', headers: {'Content-Type': 'application/json'},
                               body: '{}'}).then((r) => done(r.status), () => done(-1));""")
        self.assertEqual(status, 403)
        self.assertEqual(self.station.commands(), [])
        self.assertEqual(self.audit(), [])

    def test_a_page_of_another_origin_sends_nothing(self):
        dashboard = self.fleet.url
        host = "127.0.0.1:%d" % self.fleet.http_port
        attacker = OtherSite("""<!doctype html><title>other</title>
<form id="form" method="POST" action="%(d)sapi/vehicles/12/message" enctype="text/plain"
      target="sink"><input name='{"text":"x","a":"' value='"}'></form>
<iframe name="sink" id="sink"></iframe>
<script>
window.results = {};
const note = (key) => (value) => { if (!(key in results)) results[key] = value; };
document.getElementById('sink').onload = () => note('form')('loaded');
document.getElementById('form').submit();
fetch("%(d)sapi/vehicles/12/poll", {method: "POST", mode: "no-cors", credentials: "include",
      headers: {"Content-Type": "text/plain"}, body: "{}"}).then(() => note('simple')('done'),
      () => note('simple')('error'));
fetch("%(d)sapi/vehicles/12/poll", {method: "POST", credentials: "include",
      headers: {"Content-Type": "application/json"}, body: "{}"}).then(
      (r) => note('json')(r.status), () => note('json')('error'));
for (const path of ["/api/station", "/api/live"]) {
  const ws = new WebSocket("ws://%(h)s" + path);
  ws.onopen = () => {
    note(path)('open');
    ws.send(JSON.stringify({type: "hello", version: 1, name: "Harbour", token: "guess"}));
  };
  ws.onclose = () => note(path)('closed');
}
</script>""" % {"d": dashboard, "h": host})
        self.addCleanup(attacker.stop)
        driver = self.browser()
        # The desk's cookie is in this browser, as a dispatcher's would be.
        driver.get(dashboard + "?token=" + DISPATCH_TOKEN)
        wait_until(lambda: driver.execute_script(
            "return document.querySelector('#rows .row') !== null"), 10, what="the dashboard")
        # localhost is another site than 127.0.0.1; another port of 127.0.0.1 is the same site.
        for other in ("localhost", "127.0.0.1"):
            driver.get(attacker.url(other))
            results = wait_until(lambda: driver.execute_script(
                "const r = window.results || {};"
                "return ['form', 'simple', 'json', '/api/station', '/api/live']"
                ".every((k) => k in r) && r"), 15, what="the other page's requests (%s)" % other)
            self.assertEqual(results["/api/station"], "closed", other)
            self.assertEqual(results["/api/live"], "closed", other)
            self.assertNotEqual(results["json"], 200, other)
        self.assertEqual(self.station.commands(), [])
        self.assertEqual(self.audit(), [])
        self.assertEqual(len([e for e in self.station.events if "welcomed" in e]), 1)


def missing_tools():
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(tool):
            return tool
    return None


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    STATION = sys.argv.pop(1)
    if missing_tools():
        print("SKIP: %s is not installed (scripts/test installs it)" % missing_tools())
        sys.exit(77)
    unittest.main(verbosity=2)
