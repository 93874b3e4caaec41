#!/usr/bin/env python3
"""The Reports view in a real browser: headless Chromium against the real ombrel-fleet, fed a
known trip over UDP on loopback. The trip's distance is known from its coordinates alone (it runs
along a meridian); its stop is made by the clock, with the stop's shortest length a setting.

Usage: reports_test.py OMBREL_FLEET_BINARY [unittest options]
With OMBREL_REPORT_SCREENSHOT=FILE.png it saves the view as it shows the trip."""

import glob
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from dashboard_support import (CHROMEDRIVER, CHROMIUM, Fleet, chromium, quit_chromium, report,
                                   wait_until)
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.keys import Keys
except ImportError as missing:
    print("SKIP: %s (scripts/test installs python3-selenium)" % missing)
    sys.exit(77)

BINARY = None
READ_ODS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "report", "read_ods.py")
EARTH_RADIUS = 6371008.8

# Vehicle 12 drives north along the meridian of 5.32 (the coordinates as the station sends them,
# in 1/100,000 of a degree), then waits at the last point.
TRIP = [(60.39000, 5.32000), (60.39899, 5.32000), (60.40798, 5.32000)]
STOP_SECONDS = 1.5  # longer than StopMinutes below
SETTINGS = "[Reports]\nStopMinutes=0.02\nMaxSpeedKmh=1000000\n"  # 1.2 s; seconds apart are fast


def severe_console(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def stored(fleet, vehicle):
    with urllib.request.urlopen(fleet.url + "api/positions?vehicle=%d" % vehicle) as answer:
        return len(json.loads(answer.read()))


def table_rows(driver, table):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#%s tbody tr'), "
        "(r) => Array.from(r.cells, (c) => c.textContent));" % table)


class ReportsView(unittest.TestCase):
    def test_the_reports_view_shows_a_known_trip_and_draws_it_on_the_map(self):
        fleet = Fleet(BINARY, vehicle_names={12: "Tug Fjord"}, settings=SETTINGS).wait_serving()
        self.addCleanup(lambda: self.assertEqual(fleet.stop(), 0, fleet.log_text()))
        # Each report is stored before the next is sent, so that the store's order is the trip's.
        sent = 0
        for lat, lon in TRIP:
            fleet.send(report(12, lat, lon, field2=40))
            sent += 1
            wait_until(lambda: stored(fleet, 12) == sent, 5, what="report %d stored" % sent)
        last = time.monotonic()
        wait_until(lambda: time.monotonic() - last >= STOP_SECONDS, STOP_SECONDS + 1,
                   interval=0.05, what="the stop's length to pass")
        fleet.send(report(12, *TRIP[-1], field2=0))
        wait_until(lambda: stored(fleet, 12) == len(TRIP) + 1, 5, what="the stop's last report")
        fleet.send(report(4, 60.30, 5.20))
        wait_until(lambda: stored(fleet, 4) == 1, 5, what="vehicle 4's report")

        downloads = tempfile.mkdtemp(prefix="ombrel-downloads.")
        self.addCleanup(lambda: shutil.rmtree(downloads, ignore_errors=True))
        driver = chromium(download_dir=downloads)
        self.addCleanup(quit_chromium, driver)
        driver.get(fleet.url)
        wait_until(lambda: driver.execute_script("return globalThis.fleetMap !== undefined"), 10,
                   what="the map (log: %s)" % severe_console(driver))
        wait_until(lambda: driver.find_element("id", "views").is_displayed(), 10,
                   what="the switch to the Reports view")
        driver.find_element("css selector", '#views [data-view="reports"]').click()
        wait_until(lambda: len(table_rows(driver, "report-summary")) == 2, 10,
                   what="the summary of two vehicles (log: %s)" % severe_console(driver))
        self.assertFalse(driver.find_element("id", "side").is_displayed())
        summary = {row[0]: row for row in table_rows(driver, "report-summary")}
        metres = EARTH_RADIUS * math.radians(TRIP[-1][0] - TRIP[0][0])
        self.assertEqual(summary["12"][1], "Tug Fjord")
        self.assertEqual(summary["12"][2], "%.2f" % (metres / 1000))
        self.assertEqual(summary["12"][5:7], ["1", "1"])  # one trip, one stop
        self.assertEqual(summary["4"][2], "0.00")
        self.assertEqual(summary["4"][5], "0")

        # The first vehicle's trips show at first; Enter on another's row (reached with Tab from
        # the one before it) shows that one's.
        self.assertIn("Vehicle 4", driver.find_element("id", "report-detail-title").text)
        driver.execute_script(
            "document.querySelector('#report-summary tr[data-vehicle=\"4\"]').focus()")
        ActionChains(driver).send_keys(Keys.TAB).send_keys(Keys.ENTER).perform()
        wait_until(lambda: "Tug Fjord" in driver.find_element("id", "report-detail-title").text,
                   2, what="vehicle 12's trips")
        trips = table_rows(driver, "report-trips")
        self.assertEqual(len(trips), 1)
        self.assertEqual(trips[0][3], "%.2f" % (metres / 1000))
        self.assertEqual(trips[0][4], "60.3900, 5.3200")
        self.assertEqual(trips[0][5], "60.4080, 5.3200")
        self.assertEqual(len(table_rows(driver, "report-stops")), 1)
        self.assertEqual(table_rows(driver, "report-stops")[0][3], "60.4080, 5.3200")

        # A click on the trip draws its three positions, and the map shows them all.
        driver.find_element("css selector", '#report-trips tr[data-trip="0"]').click()
        wait_until(lambda: driver.execute_script(
            "return fleetReports.trip && fleetReports.layer ? fleetReports.trip.points : null"),
            5, what="the trip on the map")
        points = driver.execute_script("return fleetReports.trip.points")
        self.assertEqual([tuple(p) for p in points], TRIP)
        wait_until(lambda: driver.execute_script(
            "const b = fleetMap.getBounds();"
            "return fleetReports.trip.points.every((p) => b.contains(p));"), 5,
            what="the map to show the whole trip")
        self.assertIn("selected", driver.find_element(
            "css selector", '#report-trips tr[data-trip="0"]').get_attribute("class"))
        screenshot = os.environ.get("OMBREL_REPORT_SCREENSHOT")
        if screenshot:
            # Once the page's canvases have drawn the map where it now is.
            driver.execute_async_script(
                "const done = arguments[0];"
                "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
            driver.save_screenshot(screenshot)

        # The downloads are the same report: CSV with the trip's row, ODS that python3-odf reads.
        # (The trip took the page to the map; the Reports view kept its report.)
        driver.find_element("css selector", '#views [data-view="reports"]').click()
        wait_until(lambda: driver.find_element("id", "reports").is_displayed(), 2)
        self.assertIn("selected", driver.find_element(
            "css selector", '#report-trips tr[data-trip="0"]').get_attribute("class"))
        href = driver.find_element("css selector", '.report-downloads a[data-format="csv"]') \
            .get_attribute("href")
        with urllib.request.urlopen(href) as answer:
            csv = answer.read().decode("utf-8")
        self.assertIn("\r\n12,Tug Fjord,trip,", csv)
        self.assertIn("\r\n12,Tug Fjord,stop,", csv)
        driver.find_element("css selector", '.report-downloads a[data-format="ods"]').click()
        wait_until(lambda: glob.glob(downloads + "/report-*.ods") and
                   not glob.glob(downloads + "/*.crdownload"), 5, what="the spreadsheet")
        path = glob.glob(downloads + "/report-*.ods")[0]
        read = subprocess.run(["/usr/bin/python3", READ_ODS, path], capture_output=True, text=True)
        self.assertEqual(read.returncode, 0, read.stderr)
        sheets = json.loads(read.stdout)["sheets"]
        self.assertEqual([c["text"] for c in sheets["Trips"][1][:2]], ["12", "Tug Fjord"])
        self.assertEqual(severe_console(driver), [])


def missing_tools():
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not shutil.which(tool):
            return tool
    try:
        subprocess.run(["/usr/bin/python3", "-c", "import odf"], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return "python3-odf"
    return None


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    if missing_tools():
        print("SKIP: %s is not installed (scripts/test installs it)" % missing_tools())
        sys.exit(77)
    unittest.main(verbosity=2)
