#!/usr/bin/env python3
"""The real station linked to the real fleet, driven from the dashboard in headless Chromium.

ombrel (offscreen, its own config home) has Com1 on a pseudo-terminal this test holds, so the test
plays the radio modem: it writes a vehicle's report to the line and reads the exact bytes the
station writes back. ombrel-fleet follows the station's folder (its daily logs), knows the station
by [Stations] Harbour=<token file> and serves a dispatch desk. A poll and a message from the page
reach the line as the menu's frames; /api/commands has both as sent; with the station closed the
next command fails in words on the page.

Usage: station_link_test.py OMBREL_FLEET_BINARY OMBREL_BINARY [unittest options]"""

import json
import os
import pty
import shutil
import subprocess
import sys
import tempfile
import termios
import threading
import tty
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from dashboard_support import (CHROMEDRIVER, CHROMIUM, Fleet, chromium, quit_chromium,
                                   report, wait_until)
except ImportError as missing:
    print("SKIP: %s (scripts/test installs python3-selenium)" % missing)
    sys.exit(77)

FLEET = None
STATION = None
DISPATCH_TOKEN = "qu4y-d1spatch"
STATION_TOKEN = "st4tion-l1nk-9c3e"


def secret(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)
    return path


class Line:
    """A pseudo-terminal the station opens as Com1: everything it writes is kept, in order."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave, termios.TCSANOW)  # no echo, no CR/LF translation
        self.path = os.ttyname(self.slave)
        self.received = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.master, 4096)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self.received += data

    def bytes(self):
        with self._lock:
            return bytes(self.received)

    def write(self, data):
        os.write(self.master, data)

    def close(self):
        # The slave first: the reader then sees the hang-up (EIO) and ends.
        os.close(self.slave)
        self._reader.join(5)
        os.close(self.master)


class Station:
    """The real ombrel, offscreen, in a working folder and config home of its own."""

    def __init__(self, root, port, url, token_file):
        self.work = os.path.join(root, "work")
        config = os.path.join(root, "config")
        os.makedirs(os.path.join(config, "Velmarin Ombrel"), exist_ok=True)
        os.makedirs(self.work, exist_ok=True)
        with open(os.path.join(config, "Velmarin Ombrel", "Velmarin Ombrel.conf"), "w") as f:
            f.write("[Ports]\nCom1=%s\n\n[Fleet]\nUrl=%s\nTokenFile=%s\nName=Harbour\n"
                    % (port, url, token_file))
        self.env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=config,
                        XDG_DATA_HOME=os.path.join(root, "data"))
        self.log = []
        self.process = None

    def start(self):
        self.process = subprocess.Popen([STATION], cwd=self.work, env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        return self

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line.decode("utf-8", "replace").rstrip("\n"))

    def log_text(self):
        return "\n".join(self.log)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self._reader.join(5)
            self.process.stderr.close()


class StationLink(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ombrel-station-link.")
        self.addCleanup(shutil.rmtree, self.root, True)
        token_file = secret(self.root, "harbour.token", STATION_TOKEN + "\n")
        desks = secret(self.root, "desks", "Quay dispatch %s\n" % DISPATCH_TOKEN)

        self.line = Line()
        self.addCleanup(self.line.close)
        work = os.path.join(self.root, "work")
        os.makedirs(work)
        self.fleet = Fleet(FLEET, extra=["--desks", desks, "--follow", work],
                           settings="[Stations]\nHarbour=%s\n" % token_file).wait_serving()
        self.addCleanup(lambda: self.assertEqual(self.fleet.stop(), 0, self.fleet.log_text()))
        url = "ws://127.0.0.1:%d/api/station" % self.fleet.http_port
        self.station = Station(self.root, self.line.path, url, token_file).start()
        self.addCleanup(self.no_token_in_the_logs)
        self.addCleanup(self.station.stop)

    def no_token_in_the_logs(self):
        self.assertNotIn(STATION_TOKEN, self.station.log_text())
        self.assertNotIn(STATION_TOKEN, self.fleet.log_text())

    def api(self, path):
        request = urllib.request.Request(self.fleet.url + path,
                                         headers={"Authorization": "Bearer " + DISPATCH_TOKEN})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    def audit(self):
        return self.api("api/commands")

    def outcome(self, driver):
        return driver.execute_script(
            "return document.getElementById('dispatch-outcome').textContent")

    def act(self, driver, button, text=None):
        if text is not None:
            driver.execute_script("document.getElementById('dispatch-text').value = arguments[0]",
                                  text)
        # The last outcome blanked first, so that what shows next is this command's.
        driver.execute_script("document.getElementById('dispatch-outcome').textContent = '';"
                              "document.getElementById(arguments[0]).click()", button)

    def wait_outcome(self, driver, condition, what, timeout=15):
        return wait_until(lambda: condition(self.outcome(driver)) and self.outcome(driver),
                          timeout, what="%s (the page says %r)" % (what, self.outcome(driver)))

    def test_the_page_polls_and_messages_a_vehicle_through_the_real_station(self):
        work = self.station.work
        wait_until(lambda: "station link Harbour up" in self.fleet.log_text()
                   or self.station.process.poll() is not None, 30,
                   what="the station's link")
        self.assertIsNone(self.station.process.poll(), self.station.log_text())
        wait_until(lambda: "fleet link up" in self.station.log_text(), 10,
                   what="the station to say its link is up")

        # The radio modem hands the station a report: its daily log has it, the fleet follows it
        # there and so knows the station that hears vehicle 12.
        self.line.write(report(12, 60.39, 5.32, text="Idle"))
        heard = wait_until(lambda: [v for v in self.api("api/vehicles") if v["vehicle"] == 12],
                           30, what="vehicle 12 at the fleet")
        self.assertEqual(os.path.realpath(heard[0]["station"]), os.path.realpath(work))

        driver = chromium()
        self.addCleanup(quit_chromium, driver)
        driver.get(self.fleet.url + "?token=" + DISPATCH_TOKEN)
        row = '#rows .row[data-vehicle="12"]'
        wait_until(lambda: driver.execute_script(
            "return document.querySelector(%r) !== null" % row), 15, what="vehicle 12's row")
        driver.execute_script("document.querySelector(%r).click()" % row)
        wait_until(lambda: driver.execute_script(
            "const d = document.getElementById('dispatch');"
            "return d && !d.hidden && d.dataset.right === 'dispatch'"), 15,
            what="the dispatch panel with its controls")
        before = len(self.line.bytes())

        self.act(driver, "dispatch-poll")
        said = self.wait_outcome(driver, lambda o: o.startswith("sent by station Harbour at "),
                                 "the poll's outcome")
        self.assertRegex(said, r"^sent by station Harbour at \S")
        wait_until(lambda: len(self.line.bytes()) - before >= 5, 10, what="the poll on the line")
        self.assertEqual(self.line.bytes()[before:], b"12W\r\n")

        self.act(driver, "dispatch-send", "Return to base")
        self.wait_outcome(driver, lambda o: o.startswith("sent by station Harbour at "),
                          "the message's outcome")
        wait_until(lambda: len(self.line.bytes()) - before >= 24, 10, what="the message on the line")
        self.assertEqual(self.line.bytes()[before:], b"12W\r\n12mReturn to base\r\n")

        outcomes = [(c["vehicle"], c["kind"], c["text"], c["outcome"], c["station"], c["desk"])
                    for c in self.audit()]
        self.assertEqual(outcomes, [(12, "poll", "", "sent", "Harbour", "Quay"),
                                    (12, "message", "Return to base", "sent", "Harbour", "Quay")])

        # The station closed: the next command fails, and the page says why in words.
        self.station.stop()
        wait_until(lambda: "station link Harbour down" in self.fleet.log_text(), 15,
                   what="the link's loss in the fleet's log")
        self.act(driver, "dispatch-poll")
        failure = self.wait_outcome(
            driver, lambda o: o != "" and not o.startswith(("sent", "polling", "waiting")),
            "a failure after the station closed")
        self.assertRegex(failure, "no station hears vehicle 12|station Harbour is not linked|"
                                  "no answer from station Harbour")
        self.assertEqual(self.line.bytes()[before:], b"12W\r\n12mReturn to base\r\n")
        self.assertEqual([c["outcome"] for c in self.audit()][2:],
                         ["unreachable: no station hears vehicle 12"])


def missing_tools():
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not os.path.exists(tool):
            return tool
    return None


if __name__ == "__main__":
    FLEET = sys.argv.pop(1)
    STATION = sys.argv.pop(1)
    if missing_tools():
        print("SKIP: %s is not installed (scripts/test installs it)" % missing_tools())
        sys.exit(77)
    unittest.main(verbosity=2)
