#!/usr/bin/env python3
"""Makes the day report screenshot of docs/fleet.md (docs/img/day-report.png): the real
ombrel-fleet, its clock run 500 times fast from 07:00 with libfaketime, fed a working day of three
vehicles over UDP in about 40 seconds, and the Reports view in headless Chromium showing one
vehicle's trips and stops, a trip drawn on the map.

Usage: report_screenshot.py OMBREL_FLEET_BINARY OUTPUT.png"""

import json
import math
import os
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dashboard_support import Fleet, chromium, quit_chromium, report, wait_until  # noqa: E402

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
SPEED = 500          # fake seconds per real second
STEP = 30            # a report every 30 s of the fleet's clock
DAY = "2026-12-23"

# Each vehicle's day: ("park", minutes) or ("drive", minutes, km/h, heading in degrees).
PLANS = {
    12: (60.3935, 5.3200, [("park", 30), ("drive", 18, 42, 20), ("park", 35), ("drive", 22, 48, 110),
                            ("park", 50), ("drive", 26, 45, 235), ("park", 40)]),
    3: (60.3800, 5.3400, [("park", 15), ("drive", 12, 55, 300), ("park", 20), ("drive", 15, 50, 80),
                           ("park", 60), ("drive", 14, 52, 170), ("park", 45)]),
    7: (60.4050, 5.2900, [("park", 45), ("drive", 30, 35, 60), ("park", 25), ("drive", 30, 38, 250),
                           ("park", 80)]),
}


def tracks():
    """{vehicle: [(lat, lon, speed)]}, one every STEP seconds."""
    out = {}
    for vehicle, (lat, lon, plan) in PLANS.items():
        points = []
        for leg in plan:
            steps = int(leg[1] * 60 / STEP)
            if leg[0] == "park":
                points += [(lat, lon, 0)] * steps
                continue
            _, _, kmh, heading = leg
            for k in range(steps):
                # Roads bend: the heading swings a little as the vehicle goes.
                h = math.radians(heading + 25 * math.sin(k / 4))
                metres = kmh / 3.6 * STEP
                lat += metres * math.cos(h) / 111195
                lon += metres * math.sin(h) / (111195 * math.cos(math.radians(lat)))
                points.append((lat, lon, kmh + int(6 * math.sin(k))))
        out[vehicle] = points
    return out


def main(binary, output):
    os.environ.update(LD_PRELOAD=FAKETIME, FAKETIME="@%s 07:00:00 x%d" % (DAY, SPEED),
                      FAKETIME_DONT_FAKE_MONOTONIC="1")
    fleet = Fleet(binary, vehicle_names={3: "Ambulance 3", 7: "Harbour pilot", 12: "Tug Fjord"},
                  settings="[Fields]\nField2Name=Speed\nField2Unit=km/h\nField2IsSpeed=true\n")
    for key in ("LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC"):
        del os.environ[key]
    driver = None
    try:
        fleet.wait_serving()
        all_tracks = tracks()
        longest = max(len(t) for t in all_tracks.values())
        start = time.monotonic()
        for k in range(longest):
            wait_until(lambda: time.monotonic() - start >= k * STEP / SPEED, 5, interval=0.002)
            for vehicle, points in all_tracks.items():
                if k < len(points):
                    lat, lon, speed = points[k]
                    fleet.send(report(vehicle, lat, lon, field2=speed))

        def stored():
            with urllib.request.urlopen(fleet.url + "api/positions?limit=100000") as answer:
                return len(json.loads(answer.read()))
        total = sum(len(t) for t in all_tracks.values())
        wait_until(lambda: stored() == total, 20, interval=0.2, what="every report stored")

        driver = chromium(width=1400, height=860)
        driver.get(fleet.url)
        wait_until(lambda: driver.execute_script("return globalThis.fleetMap !== undefined"), 10)
        driver.find_element("id", "reports-toggle").click()
        driver.execute_script("document.getElementById('report-from').value = arguments[0];"
                              "document.getElementById('report-to').value = arguments[0];", DAY)
        driver.find_element("id", "report-show").click()
        wait_until(lambda: len(driver.find_elements("css selector", "#report-summary tbody tr")) == 3,
                   10, what="the summary")
        driver.find_element("css selector", '#report-summary tr[data-vehicle="12"]').click()
        driver.find_element("css selector", '#report-trips tr[data-trip="1"]').click()
        wait_until(lambda: driver.execute_script("return fleetReports.layer !== null"), 5)
        driver.execute_async_script("const done = arguments[0];"
                                    "requestAnimationFrame(() => requestAnimationFrame(done));")
        driver.save_screenshot(output)
    finally:
        if driver:
            quit_chromium(driver)
        fleet.stop()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
