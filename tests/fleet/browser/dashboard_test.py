#!/usr/bin/env python3
"""The dashboard in a real browser: headless Chromium against the real ombrel-fleet, fed report
datagrams over UDP on loopback.

Usage: dashboard_test.py OMBREL_FLEET_BINARY [unittest options]"""

import glob
import os
import subprocess
import shutil
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from dashboard_support import (CHROMEDRIVER, CHROMIUM, ROWS_JS, Fleet, OtherSite, chromium,
                                   fleet_position, quit_chromium, report, wait_until)
    from selenium.common.exceptions import NoAlertPresentException
except ImportError as missing:
    print("SKIP: %s (scripts/test installs python3-selenium)" % missing)
    sys.exit(77)

BINARY = None
HOSTILE = "<img src=x onerror=alert(1)>"
LIVE_GREEN = (0x2E, 0x85, 0x40)


def severe_console(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def rows(driver):
    return driver.execute_script(ROWS_JS)


class Dashboard(unittest.TestCase):
    def start(self, **kwargs):
        fleet = Fleet(BINARY, **kwargs).wait_serving()
        self.addCleanup(lambda: self.assertEqual(fleet.stop(), 0, fleet.log_text()))
        return fleet

    def browser(self, **kwargs):
        driver = chromium(**kwargs)
        self.addCleanup(quit_chromium, driver)
        return driver

    def open(self, driver, url, vehicles):
        driver.get(url)
        wait_until(lambda: len(rows(driver)) == vehicles, 10,
                   what="%d rows (log: %s)" % (vehicles, severe_console(driver)))

    def test_a_simulated_fleet_shows_as_rows_and_markers_without_console_errors(self):
        names = {3: "Tug Fjord", 7: "Ferry Nord"}
        fleet = self.start(vehicle_names=names)
        count = 20
        for v in range(1, count + 1):
            lat, lon = fleet_position(v, count)
            fleet.send(report(v, lat, lon, field2=v, field5="S%d" % v, field6="T", text="car %d" % v))
        driver = self.browser()
        self.open(driver, fleet.url, count)
        shown = rows(driver)
        self.assertEqual(shown["3"][1], "Tug Fjord")
        self.assertEqual(shown["7"][1], "Ferry Nord")
        self.assertEqual(shown["4"][1], "")
        for v in range(1, count + 1):
            cells = shown[str(v)]
            lat, lon = fleet_position(v, count)
            self.assertEqual(cells[2], "live")
            self.assertRegex(cells[3], r"^\d+ s ago$")
            self.assertEqual(cells[4], "%.5f" % lat)
            self.assertEqual(cells[5], "%.5f" % lon)
            self.assertEqual(cells[6:], [str(v), "S%d" % v, "T", "car %d" % v])
        counts = driver.find_element("id", "counts").text
        self.assertEqual(counts, "20 vehicles: 20 live, 0 stale, 0 offline")

        # Each vehicle's marker: a dot in the live colour where the map puts its position.
        def marker_colours():
            return driver.execute_script("""
                const canvas = document.querySelector('.vehicle-canvas');
                const g = canvas.getContext('2d');
                const ratio = window.devicePixelRatio || 1;
                const out = [];
                for (const v of state.vehicles.values()) {
                  const p = map.latLngToContainerPoint([v.lat, v.lon]);
                  out.push(Array.from(g.getImageData(Math.round(p.x * ratio),
                                                     Math.round(p.y * ratio), 1, 1).data));
                }
                return out;""")
        colours = wait_until(lambda: (lambda c: c if all(tuple(x[:3]) == LIVE_GREEN for x in c)
                                      else None)(marker_colours()), 5,
                             what="live-coloured markers at every vehicle")
        self.assertEqual(len(colours), count)
        # Without tiles: the plain background and its graticule, and the scale bar.
        self.assertIn("plain", driver.find_element("id", "map").get_attribute("class"))
        self.assertEqual(len(driver.find_elements("css selector", ".grid-canvas")), 1)
        self.assertEqual(len(driver.find_elements("css selector", ".leaflet-control-scale")), 1)
        self.assertEqual(driver.find_element("id", "connection").text, "live")
        self.assertEqual(severe_console(driver), [])

    def test_a_new_datagram_changes_its_row_within_a_second(self):
        fleet = self.start()
        for v in (1, 2, 3):
            fleet.send(report(v, 60.39 + v * 0.01, 5.32, text="before"))
        driver = self.browser()
        self.open(driver, fleet.url, 3)
        wait_until(lambda: driver.find_element("id", "connection").text == "live", 5,
                   what="the live connection")
        for round_ in range(3):
            text = "moved %d" % round_
            sent = time.monotonic()
            fleet.send(report(2, 60.5 + round_ * 0.01, 5.4, field2=9, text=text))
            wait_until(lambda: rows(driver)["2"][9] == text, 1.0, interval=0.005,
                       what="row 2 to show %r" % text)
            elapsed = time.monotonic() - sent
            self.assertLess(elapsed, 1.0)
            cells = rows(driver)["2"]
            self.assertEqual(cells[4], "%.5f" % (60.5 + round_ * 0.01))
            self.assertEqual(cells[6], "9")
        self.assertEqual(rows(driver)["1"][9], "before")
        # A vehicle never seen before gets a row of its own.
        fleet.send(report(44, 60.4, 5.3, text="newcomer"))
        wait_until(lambda: rows(driver).get("44", [""] * 10)[9] == "newcomer", 1.0,
                   what="the new vehicle's row")
        self.assertEqual(severe_console(driver), [])

    def test_a_quiet_vehicle_turns_stale(self):
        fleet = self.start(stale=0.2)  # twelve seconds
        # Another vehicle opens the page; vehicle 5 reports once the page is live, so that a slow
        # start of the browser on a loaded machine cannot use up its time as live.
        fleet.send(report(6, 60.40, 5.33))
        driver = self.browser()
        self.open(driver, fleet.url, 1)
        wait_until(lambda: driver.find_element("id", "connection").text == "live", 10,
                   what="the live connection")
        fleet.send(report(5, 60.39, 5.32))
        wait_until(lambda: rows(driver).get("5", [""] * 3)[2] == "live", 10, interval=0.05,
                   what="vehicle 5 shown live")
        wait_until(lambda: rows(driver)["5"][2] == "stale", 30, interval=0.1,
                   what="vehicle 5 to turn stale")
        state_cell = driver.find_element("css selector", '#rows .row[data-vehicle="5"] span:nth-child(3)')
        self.assertIn("state-stale", state_cell.get_attribute("class"))
        # The server says the same.
        with urllib.request.urlopen(fleet.url + "api/vehicles") as answer:
            self.assertIn(b'"state":"stale"', answer.read())
        # A new report makes it live again.
        fleet.send(report(5, 60.39, 5.33))
        wait_until(lambda: rows(driver)["5"][2] == "live", 10, what="vehicle 5 live again")
        self.assertEqual(severe_console(driver), [])

    def test_a_hostile_text_shows_as_text(self):
        fleet = self.start()
        fleet.send(report(6, 60.39, 5.32, field5="<b>x</b>", text=HOSTILE))
        driver = self.browser()
        self.open(driver, fleet.url, 1)
        # Once from the first load and once live.
        fleet.send(report(8, 60.40, 5.33, field6="\"'&", text=HOSTILE + "<script>alert(2)</script>"))
        wait_until(lambda: "8" in rows(driver), 2, what="the live row")
        shown = rows(driver)
        self.assertEqual(shown["6"][9], HOSTILE)
        self.assertEqual(shown["6"][7], "<b>x</b>")
        self.assertEqual(shown["8"][9], HOSTILE + "<script>alert(2)</script>")
        self.assertEqual(shown["8"][8], "\"'&")
        driver.find_element("css selector", '#rows .row[data-vehicle="6"]').click()
        wait_until(lambda: "Vehicle 6" in driver.find_element("id", "selection").text, 2)
        # The track and its replay label are in too; nothing of them became markup either.
        wait_until(lambda: driver.execute_script("return state.track.length") == 1, 3,
                   what="vehicle 6's track")
        self.assertEqual(driver.execute_script(
            "return document.querySelectorAll('img, b, script:not([src])').length"), 0)
        with self.assertRaises(NoAlertPresentException):
            driver.switch_to.alert.text
        self.assertEqual(severe_console(driver), [])

    def test_the_download_links_give_files_that_gdal_reads(self):
        fleet = self.start()
        for i in range(5):
            fleet.send(report(3, 60.39 + i * 0.001, 5.32 + i * 0.002, text="point %d" % i))
        fleet.send(report(4, 60.45, 5.40, text=HOSTILE))
        downloads = tempfile.mkdtemp(prefix="ombrel-downloads.")
        self.addCleanup(lambda: shutil.rmtree(downloads, ignore_errors=True))
        driver = self.browser(download_dir=downloads)
        self.open(driver, fleet.url, 2)
        driver.find_element("css selector", '#rows .row[data-vehicle="3"]').click()
        wait_until(lambda: driver.execute_script("return state.track.length") == 5, 3,
                   what="vehicle 3's track")
        expected = {"gpx": "fleet-3.gpx", "kml": "fleet-3.kml", "geojson": "fleet-3.geojson",
                    "csv": "fleet-3.csv"}
        for fmt, name in expected.items():
            driver.find_element("css selector", '.downloads a[data-format="%s"]' % fmt).click()
            path = os.path.join(downloads, name)
            wait_until(lambda: os.path.exists(path) and not glob.glob(downloads + "/*.crdownload"),
                       5, what="the download of " + name)
            info = subprocess.run(["ogrinfo", "-ro", "-al", path], capture_output=True, text=True)
            self.assertEqual(info.returncode, 0, info.stderr)
            if fmt == "csv":
                # One row per position; the coordinates as the columns hold them.
                self.assertIn("Feature Count: 5", info.stdout)
                self.assertIn("60.394", info.stdout)
            elif fmt == "gpx":
                self.assertIn("MULTILINESTRING", info.stdout)
                self.assertIn("5.328 60.394", info.stdout)
            else:
                self.assertIn("LINESTRING", info.stdout)
                self.assertIn("5.328 60.394", info.stdout)
            self.assertNotIn("60.45", info.stdout, fmt)  # vehicle 4 is not shown
        self.assertEqual(severe_console(driver), [])

    def test_with_a_token_the_page_gives_nothing_without_it(self):
        folder = tempfile.mkdtemp(prefix="ombrel-token.")
        self.addCleanup(lambda: shutil.rmtree(folder, ignore_errors=True))
        token_file = os.path.join(folder, "token")
        with open(token_file, "w") as f:
            f.write("Xk2-9qV_token\n")
        fleet = self.start(extra=["--token-file", token_file])
        fleet.send(report(9, 60.39, 5.32, text="secret"))
        for path in ("", "app.js", "api/vehicles", "api/health", "leaflet/leaflet.js"):
            with self.assertRaises(urllib.error.HTTPError) as refused:
                urllib.request.urlopen(fleet.url + path)
            self.assertEqual(refused.exception.code, 401, path)
            self.assertNotIn(b"secret", refused.exception.read())
        driver = self.browser()
        driver.get(fleet.url)
        self.assertEqual(driver.find_elements("id", "rows"), [])
        self.assertNotIn("secret", driver.page_source)
        self.assertEqual(driver.execute_script("return typeof state"), "undefined")
        driver.get_log("browser")  # the 401 itself is logged; what follows must be clean

        # A stale cookie gives way to a valid token in the address, and a path that reads as
        # another host ("//evil.example/") leads back to this server's own page.
        driver.add_cookie({"name": "ombrel_fleet_token", "value": "stale", "path": "/"})
        driver.get(fleet.url + "%2F%2Fevil.example/?token=Xk2-9qV_token")
        wait_until(lambda: rows(driver).get("9", [""] * 10)[9] == "secret", 10,
                   what="the row after the redirect (at %s)" % driver.current_url)
        self.assertEqual(driver.current_url, fleet.url)
        driver.delete_all_cookies()
        driver.get_log("browser")

        driver.get(fleet.url + "?token=Xk2-9qV_token")
        wait_until(lambda: rows(driver).get("9", [""] * 10)[9] == "secret", 10,
                   what="the row with the token")
        self.assertNotIn("token", driver.current_url)  # taken out of the address bar
        wait_until(lambda: driver.find_element("id", "connection").text == "live", 5,
                   what="the live connection with the token's cookie")
        fleet.send(report(9, 60.39, 5.33, text="still secret"))
        wait_until(lambda: rows(driver)["9"][9] == "still secret", 1.0, what="a live update")
        cookies = driver.get_cookies()
        self.assertEqual(len(cookies), 1)
        self.assertTrue(cookies[0]["httpOnly"])
        self.assertEqual(cookies[0]["sameSite"], "Strict")
        self.assertEqual(severe_console(driver), [])

    def test_another_sites_page_reads_nothing_but_a_link_opens_the_page(self):
        fleet = self.start()
        fleet.send(report(5, 60.39, 5.32, text="private"))
        dashboard = fleet.url
        attacker = OtherSite("""<!doctype html><title>other</title>
<img id="img" src="%(d)sapi/positions">
<a id="link" href="%(d)s">the fleet</a>
<script>
window.fetched = 0;
const done = () => { window.fetched += 1; };
fetch("%(d)sapi/vehicles", {mode: "no-cors"}).then(done, done);
fetch("%(d)sapi/health", {mode: "no-cors", credentials: "include"}).then(done, done);
</script>""" % {"d": dashboard})
        self.addCleanup(attacker.stop)
        driver = self.browser()
        before = fleet.health()
        # localhost is another site than 127.0.0.1; another port of 127.0.0.1 is the same site.
        for host in ("localhost", "127.0.0.1"):
            driver.get(attacker.url(host))
            wait_until(lambda: driver.execute_script(
                "return window.fetched === 2 && document.getElementById('img').complete"), 10,
                what="the other page's requests to settle (from %s)" % host)
            self.assertEqual(driver.execute_script(
                "return document.getElementById('img').naturalWidth"), 0)
        after = fleet.health()
        # Served in between: the second health question alone; refused: three per page.
        self.assertEqual(after["http_answered"] - before["http_answered"], 1, after)
        self.assertGreaterEqual(after["http_refused"] - before["http_refused"], 6, after)

        driver.get(attacker.url("localhost"))
        driver.find_element("id", "link").click()
        wait_until(lambda: rows(driver).get("5", [""] * 10)[9] == "private", 10,
                   what="the dashboard opened from the link (%s)" % severe_console(driver))
        self.assertEqual(driver.current_url, dashboard)

    def test_off_loopback_the_service_needs_a_readable_token(self):
        folder = tempfile.mkdtemp(prefix="ombrel-token.")
        self.addCleanup(lambda: shutil.rmtree(folder, ignore_errors=True))
        empty = os.path.join(folder, "empty")
        open(empty, "w").close()
        cases = [
            (["--http", "0.0.0.0:0"], "--token-file"),
            (["--http", "127.0.0.1:0", "--token-file", empty], empty),
            (["--http", "127.0.0.1:0", "--token-file", os.path.join(folder, "missing")],
             "missing"),
        ]
        for args, named in cases:
            fleet = Fleet(BINARY, http="127.0.0.1:0", extra=args)
            code = fleet.process.wait(10)
            fleet._reader.join(2)
            log = fleet.log_text()
            fleet.stop()
            self.assertNotEqual(code, 0, args)
            self.assertIn(named, log)
            self.assertNotIn("serving:", log)


def missing_tools():
    for tool in (CHROMIUM, CHROMEDRIVER, "ogrinfo"):
        if not shutil.which(tool):
            return tool
    return None


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    if missing_tools():
        print("SKIP: %s is not installed (scripts/test installs it)" % missing_tools())
        sys.exit(77)
    unittest.main(verbosity=2)
