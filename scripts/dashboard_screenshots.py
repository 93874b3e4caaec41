#!/usr/bin/python3
"""Screenshots of the dashboard for the docs, at the four sizes the page is laid out for: the real
ombrel-fleet fed a small simulated fleet over UDP on loopback, shown in headless Chromium (the
browser tests' support code).

Usage: scripts/dashboard_screenshots.py [BUILD_DIR] [OUT_DIR]   (default build and docs/img)
Debian's python3-selenium is for Debian's own Python, hence /usr/bin/python3."""

import json
import os
import sys
import time
import urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fleet", "browser"))
from dashboard_support import (Fleet, chromium, fleet_position, quit_chromium, report,
                               set_viewport, wait_until)

SIZES = [(1920, 1080), (1400, 900), (800, 1000), (390, 844)]
NAMES = {1: "Ambulance Nord", 2: "Tug Fjord", 3: "Ferry Askøy", 4: "Bus 4", 5: "Taxi Sentrum",
         6: "Van Laksevåg", 7: "Ambulance Sør", 8: "Patrol Bryggen", 9: "Crane Dokken",
         12: "Truck Kokstad"}
FIELDS = "[Fields]\nField2Name=Speed\nField2Unit=km/h\nField2IsSpeed=true\nField5Name=Status\n" \
         "Field6Name=Mode\n"
COUNT = 24


def vehicles(fleet):
    with urllib.request.urlopen(fleet.url + "api/vehicles") as answer:
        return json.load(answer)


def fill(fleet):
    for v in range(1, COUNT + 1):
        lat, lon = fleet_position(v, COUNT)
        fleet.send(report(v, lat, lon, field2=(v * 7) % 80, field5="A" if v % 3 else "B",
                          field6="on duty" if v % 2 else "free", text="#%d ok" % v))
    # Vehicle 12 drives a short track.
    lat, lon = fleet_position(12, COUNT)
    for i in range(12):
        fleet.send(report(12, lat + i * 0.0008, lon + i * 0.0012, field2=30 + i, field5="A",
                          field6="on duty", text="leg %d" % i))
        time.sleep(0.05)


def shoot(driver, fleet, width, height, out, dark=False):
    set_viewport(driver, width, height, dark)
    driver.get(fleet.url)
    wait_until(lambda: driver.execute_script(
        "return document.querySelectorAll('#rows .row:not([hidden])').length") >= 10, 10,
        what="the rows")
    driver.execute_script("selectVehicle(12)")
    wait_until(lambda: driver.execute_script("return state.track.length") >= 12, 5,
               what="vehicle 12's track")
    driver.execute_script("const s = document.getElementById('slider');"
                          "s.value = '8'; s.dispatchEvent(new Event('input'));")
    # Whatever waits for the next frame is drawn before the picture.
    driver.execute_async_script("requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
    time.sleep(0.3)
    driver.save_screenshot(out)
    print(out)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "docs", "img")
    os.makedirs(out, exist_ok=True)
    fleet = Fleet(os.path.join(build, "fleet", "cli", "ombrel-fleet"), vehicle_names=NAMES,
                  settings=FIELDS).wait_serving()
    driver = chromium()
    try:
        fill(fleet)
        wait_until(lambda: len(vehicles(fleet)) == COUNT, 10, what="the fleet")
        for width, height in SIZES:
            shoot(driver, fleet, width, height,
                  os.path.join(out, "dashboard-%dx%d.png" % (width, height)))
        # On a phone, the vehicles' tab too, with the selected vehicle's row open.
        driver.execute_script("state.expanded = 12; showTab('vehicles');")
        driver.execute_async_script(
            "requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
        driver.save_screenshot(os.path.join(out, "dashboard-390x844-vehicles.png"))
        print(os.path.join(out, "dashboard-390x844-vehicles.png"))
        shoot(driver, fleet, 1400, 900, os.path.join(out, "dashboard-dark-1400x900.png"),
              dark=True)
    finally:
        quit_chromium(driver)
        fleet.stop()


if __name__ == "__main__":
    main()
