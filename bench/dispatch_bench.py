#!/usr/bin/python3
"""Dispatch's round trip in a real browser (headless Chromium through Selenium) against the real
ombrel-fleet and a station linked over a real WebSocket (fleet_test_station): 100 polls, each
timed from the page's click on Poll to the command arriving at the station, and to the outcome
("sent by station Harbour at ...") showing on the page. Reports p50 and p99 of both.

Usage: bench/dispatch_bench.py [BUILD_DIR]   (default build; the programs from BUILD_DIR)
Debian's python3-selenium is for Debian's own Python, hence /usr/bin/python3."""

import os
import statistics
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fleet", "browser"))
import dispatch_test  # noqa: E402  (its Station, secret and tokens)
from dashboard_support import Fleet, chromium, quit_chromium, report, wait_until  # noqa: E402

POLLS = 100


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build"))
    dispatch_test.STATION = os.path.join(build, "tests/fleet/browser/fleet_test_station")
    folder = tempfile.mkdtemp(prefix="ombrel-dispatch-bench.")
    token = dispatch_test.secret(folder, "harbour.token", dispatch_test.STATION_TOKEN + "\n")
    desks = dispatch_test.secret(folder, "desks", "North dispatch %s\n" % dispatch_test.DISPATCH_TOKEN)
    fleet = Fleet(os.path.join(build, "fleet/cli/ombrel-fleet"), extra=["--desks", desks],
                  settings="[Stations]\n127.0.0.1=Harbour\nHarbour=%s\n" % token).wait_serving()
    station = dispatch_test.Station(fleet, token)
    driver = chromium()
    try:
        fleet.send(report(12, 60.39, 5.32, text="Idle"))
        driver.get(fleet.url + "?token=" + dispatch_test.DISPATCH_TOKEN)
        wait_until(lambda: driver.execute_script(
            "return document.querySelector('#rows .row[data-vehicle=\"12\"]') !== null"), 10)
        driver.execute_script("document.querySelector('#rows .row[data-vehicle=\"12\"]').click()")
        wait_until(lambda: driver.execute_script(
            "return !document.getElementById('dispatch-controls').hidden"), 10)
        # The click and the outcome are timed in the page (performance.now()); the station's
        # arrival on this machine's monotonic clock against the moment the click was asked for.
        to_station, to_page = [], []
        for i in range(POLLS):
            before = len(station.commands())
            driver.execute_script("document.getElementById('dispatch-outcome').textContent = ''")
            asked = time.monotonic()
            clicked = driver.execute_script(
                "const t = performance.now(); document.getElementById('dispatch-poll').click();"
                "return t;")
            wait_until(lambda: len(station.commands()) > before, 10, interval=0.0005)
            arrived = station.arrivals[before]
            shown = wait_until(lambda: driver.execute_script(
                "const o = document.getElementById('dispatch-outcome');"
                "return o.textContent.startsWith('sent by') && performance.now();"), 10,
                interval=0.001)
            to_station.append((arrived - asked) * 1000)
            to_page.append(shown - clicked)
        print("dispatch round trip over %d polls (ms):" % POLLS)
        print("  click -> command at the station: p50 %.1f  p99 %.1f  max %.1f" % (
            percentile(to_station, 50), percentile(to_station, 99), max(to_station)))
        print("  click -> outcome on the page:     p50 %.1f  p99 %.1f  max %.1f (upper bound: "
              "includes the polling of this script)" % (
                  percentile(to_page, 50), percentile(to_page, 99), max(to_page)))
        print("  mean click -> station %.1f" % statistics.mean(to_station))
    finally:
        quit_chromium(driver)
        station.stop()
        fleet.stop()


if __name__ == "__main__":
    main()
