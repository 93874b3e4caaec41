#!/usr/bin/env python3
"""The alerts on the dashboard in a real browser: headless Chromium against the real
ombrel-fleet fed report datagrams over UDP on loopback. The event panel, a notification (the
permission granted over the DevTools protocol, the notification seen through a wrapper installed
around Notification before the page's scripts run), an acknowledgement seen on a second page, a
fence drawn by clicks, and a vehicle in an alarm state.

Usage: alerts_test.py OMBREL_FLEET_BINARY [unittest options]
With OMBREL_SCREENSHOT_DIR set, the fence test leaves events.png there."""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from dashboard_support import BASE_LAT, BASE_LON, Fleet, chromium, quit_chromium, report, wait_until
    from selenium.webdriver.common.action_chains import ActionChains
except ImportError as missing:
    print("SKIP: %s (scripts/test installs python3-selenium)" % missing)
    sys.exit(77)

BINARY = None
SETTINGS = ("[Fields]\nField6Name=Mode\n"
            "[Alerts]\nStatus6=SB\nSB=Alarm\nColours=SB:#d000d0\nFenceMarginMeters=10\n")
# A square of about 1 km north-east of the base.
DEPOT = {"type": "Feature", "properties": {"name": "Depot", "colour": "#1565c0"},
         "geometry": {"type": "Polygon", "coordinates": [[
             [BASE_LON, BASE_LAT], [BASE_LON + 0.018, BASE_LAT], [BASE_LON + 0.018, BASE_LAT + 0.009],
             [BASE_LON, BASE_LAT + 0.009], [BASE_LON, BASE_LAT]]]}}

# Every Notification the page makes, kept in window.__notifications; installed before any script
# of the page runs.
NOTIFICATION_WRAPPER = """
(() => {
  const Real = window.Notification;
  window.__notifications = [];
  class Watched extends Real {
    constructor(title, options) {
      super(title, options);
      window.__notifications.push({title, body: (options || {}).body || ''});
    }
  }
  Object.defineProperty(Watched, 'permission', {get: () => Real.permission});
  Watched.requestPermission = Real.requestPermission.bind(Real);
  window.Notification = Watched;
})();
"""

# Every tone the page starts, counted in window.__tones (a page may only play sound once the user
# clicked it: the count stays 0 before).
AUDIO_WRAPPER = """
(() => {
  const Real = window.AudioContext;
  window.__tones = 0;
  window.AudioContext = class extends Real {
    createOscillator() {
      const o = super.createOscillator();
      const start = o.start.bind(o);
      o.start = (...a) => { window.__tones += 1; return start(...a); };
      return o;
    }
  };
})();
"""

EVENTS_JS = """
return Array.from(document.querySelectorAll('#events-list .event'), (li) => ({
  id: Number(li.dataset.id), kind: li.dataset.kind, unacked: li.classList.contains('unacked'),
  text: Array.from(li.querySelectorAll('span'), (s) => s.textContent)}));
"""


def import_fences(fleet, features):
    path = os.path.join(fleet.dir, "fences.geojson")
    with open(path, "w") as f:
        json.dump({"type": "FeatureCollection", "features": features}, f)
    env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(fleet.dir, "config"))
    subprocess.run([BINARY, "fences", "import", path, "--db", fleet.db], check=True, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class Alerts(unittest.TestCase):
    def start(self, fences=()):
        fleet = Fleet(BINARY, extra=["--local-dispatch"], settings=SETTINGS).wait_serving()
        self.addCleanup(lambda: self.assertEqual(fleet.stop(), 0, fleet.log_text()))
        if fences:
            # Added beside the running service, which takes them up within a few seconds.
            import_fences(fleet, fences)
            wait_until(lambda: len(fleet.get_json("api/fences")["features"]) == len(fences), 15,
                       what="the service to take up the fences")
        return fleet

    def page(self, fleet, notifications=False):
        driver = chromium()
        self.addCleanup(quit_chromium, driver)
        if notifications:
            driver.execute_cdp_cmd("Browser.grantPermissions", {
                "origin": fleet.url.rstrip("/"), "permissions": ["notifications"]})
            driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                   {"source": NOTIFICATION_WRAPPER + AUDIO_WRAPPER})
        driver.get(fleet.url)
        wait_until(lambda: driver.execute_script(
            "return !!document.getElementById('events-list') && "
            "document.getElementById('connection').textContent === 'live'"), 10,
            what="the event panel and the live connection")
        return driver

    def events(self, driver):
        return driver.execute_script(EVENTS_JS)

    def test_an_event_shows_within_a_second_with_a_notification_and_the_count_in_the_title(self):
        fleet = self.start(fences=[DEPOT])
        fleet.send(report(5, BASE_LAT - 0.01, BASE_LON + 0.009))  # outside
        driver = self.page(fleet, notifications=True)
        wait_until(lambda: "5" in driver.execute_script(
            "return Array.from(state.vehicles.keys()).map(String)"), 5, what="vehicle 5")
        self.assertEqual(driver.execute_script("return Notification.permission"), "granted")
        latencies = []
        for i, lat in enumerate([BASE_LAT + 0.0045, BASE_LAT - 0.01, BASE_LAT + 0.0045]):
            sent = time.monotonic()
            fleet.send(report(5, lat, BASE_LON + 0.009))
            wait_until(lambda: len(self.events(driver)) == i + 1, 1.0, interval=0.005,
                       what="event %d on the page" % (i + 1))
            latencies.append(time.monotonic() - sent)
        shown = self.events(driver)
        self.assertEqual([e["kind"] for e in shown],
                         ["geofence-enter", "geofence-exit", "geofence-enter"])  # newest first
        self.assertTrue(all(e["unacked"] for e in shown))
        self.assertEqual(shown[0]["text"][2:4], ["Entered fence", "Depot"])
        self.assertTrue(driver.title.startswith("(3) "), driver.title)
        notes = wait_until(lambda: (lambda n: n if len(n) == 3 else None)(
            driver.execute_script("return window.__notifications")), 2,
            what="three notifications")
        self.assertEqual(notes[0], {"title": "Vehicle 5: Entered fence", "body": "Depot"})
        # No sound before the first click on the page; a tone for the next event after it.
        self.assertEqual(driver.execute_script("return window.__tones"), 0)
        driver.find_element("css selector", "header h1").click()
        fleet.send(report(5, BASE_LAT - 0.01, BASE_LON + 0.009))
        wait_until(lambda: len(self.events(driver)) == 4, 2, what="the fourth event")
        wait_until(lambda: driver.execute_script("return window.__tones") == 1, 2,
                   what="a tone for the event after the click")
        shown = self.events(driver)
        # A click on an event shows its vehicle and its place.
        driver.execute_script("map.setView([0, 0], 3)")
        driver.find_element("css selector", '#events-list .event[data-id="%d"] .event-detail'
                            % shown[0]["id"]).click()
        wait_until(lambda: driver.execute_script("return state.selected") == 5, 5,
                   what="the event's vehicle selected")
        wait_until(lambda: (lambda c: abs(c[0] - (BASE_LAT - 0.01)) < 1e-4 and
                            abs(c[1] - (BASE_LON + 0.009)) < 1e-4)(
            driver.execute_script("const c = map.getCenter(); return [c.lat, c.lng]")), 5,
            what="the map on the event's place")
        self.assertEqual([e for e in driver.get_log("browser") if e["level"] == "SEVERE"], [])
        print("event latency report -> page: %s ms" % ", ".join("%.0f" % (l * 1000) for l in latencies),
              file=sys.stderr)

    def test_an_acknowledgement_on_one_page_shows_on_another(self):
        fleet = self.start()
        fleet.send(report(8, BASE_LAT, BASE_LON, field6="SB"))
        fleet.send(report(9, BASE_LAT + 0.001, BASE_LON, field6="SB"))
        first, second = self.page(fleet), self.page(fleet)
        for d in (first, second):
            wait_until(lambda: len(self.events(d)) == 2, 5, what="two events on each page")
        target = [e for e in self.events(first) if e["text"][1] == "8"][0]
        first.find_element("css selector",
                           '#events-list .event[data-id="%d"] .event-ack' % target["id"]).click()
        wait_until(lambda: [e["unacked"] for e in self.events(second) if e["id"] == target["id"]] == [False],
                   5, what="the acknowledgement on the second page")
        self.assertTrue(second.title.startswith("(1) "), second.title)
        stored = fleet.get_json("api/events")
        acked = [e for e in stored["events"] if e["id"] == target["id"]][0]
        self.assertEqual(acked["acked_by"], "local")
        self.assertIsNotNone(acked["acked_at"])
        second.find_element("id", "events-ack-all").click()
        wait_until(lambda: not any(e["unacked"] for e in self.events(first)), 5,
                   what="every event acknowledged on the first page")
        wait_until(lambda: not first.title.startswith("("), 5, what="no count in the title")
        self.assertEqual(fleet.get_json("api/events")["unacknowledged"], 0)

    def test_a_fence_drawn_by_clicks_is_saved_and_raises_events(self):
        fleet = self.start()
        fleet.send(report(3, BASE_LAT - 0.02, BASE_LON))
        driver = self.page(fleet)
        driver.execute_script("map.setView([%f, %f], 14)" % (BASE_LAT, BASE_LON))
        driver.find_element("id", "fence-polygon").click()
        map_element = driver.find_element("id", "map")
        # Clicks relative to the map's centre (Selenium 4 offsets are from the centre).
        for dx, dy in [(-120, -80), (120, -80), (120, 80), (-120, 80)]:
            ActionChains(driver).move_to_element_with_offset(map_element, dx, dy).click().perform()
        driver.find_element("id", "fence-name").send_keys("Harbour")
        driver.find_element("id", "fence-save").click()
        fences = wait_until(lambda: fleet.get_json("api/fences")["features"], 5,
                            what="the fence stored")
        self.assertEqual(fences[0]["properties"]["name"], "Harbour")
        self.assertEqual(len(fences[0]["geometry"]["coordinates"][0]), 5)
        wait_until(lambda: driver.execute_script("""
            let n = 0;
            map.eachLayer((l) => { if (l.getTooltip && l.getTooltip() &&
                                      l.getTooltip().getContent() === 'Harbour') n += 1; });
            return n;""") == 1, 5, what="the fence drawn on the map")
        centre = driver.execute_script("const c = map.getCenter(); return [c.lat, c.lng]")
        fleet.send(report(3, centre[0], centre[1]))
        wait_until(lambda: [e["kind"] for e in self.events(driver)] == ["geofence-enter"], 5,
                   what="the vehicle entering the drawn fence")
        directory = os.environ.get("OMBREL_SCREENSHOT_DIR")
        if directory:
            fleet.send(report(4, centre[0] + 0.002, centre[1] + 0.004, field6="SB"))
            wait_until(lambda: len(self.events(driver)) >= 2, 5, what="the alarm's events")
            time.sleep(0.5)  # the map's next redraw, for the picture only
            driver.save_screenshot(os.path.join(directory, "events.png"))

    def test_a_vehicle_in_an_alarm_state_is_drawn_larger_in_its_colour_and_sorted_first(self):
        fleet = self.start()
        fleet.send(report(1, BASE_LAT, BASE_LON, field6="x"))
        fleet.send(report(2, BASE_LAT + 0.003, BASE_LON + 0.006, field6="SB"))
        driver = self.page(fleet)
        wait_until(lambda: driver.execute_script("return state.vehicles.size") == 2, 5,
                   what="two vehicles")
        driver.execute_script("map.setView([%f, %f], 14)" % (BASE_LAT, BASE_LON))

        def pixel(vehicle, dx):
            return driver.execute_script("""
                const v = state.vehicles.get(arguments[0]);
                const p = map.latLngToContainerPoint([v.lat, v.lon]);
                const g = document.querySelector('.vehicle-canvas').getContext('2d');
                const r = window.devicePixelRatio || 1;
                return Array.from(g.getImageData(Math.round((p.x + arguments[1]) * r),
                                                 Math.round(p.y * r), 1, 1).data).slice(0, 3);""",
                                         vehicle, dx)
        # Both read from one drawing: the page may still move the map (fitting the fleet) and draw
        # it anew after the view set here.
        wait_until(lambda: pixel(2, 0) == [0xd0, 0x00, 0xd0] and pixel(2, 8) == [0xd0, 0x00, 0xd0],
                   5, what="the alarm's colour, drawn larger: 8 px out still coloured")
        self.assertNotEqual(pixel(1, 8)[:3], [0xd0, 0x00, 0xd0])
        driver.find_element("css selector", '.thead button[data-key="state"]').click()
        order = wait_until(lambda: (lambda rows: rows if len(rows) == 2 else None)(
            driver.execute_script(
                "return Array.from(document.querySelectorAll('#rows .row:not([hidden])'))"
                ".sort((a, b) => a.offsetTop - b.offsetTop).map((r) => r.dataset.vehicle)")), 5,
            what="the rows sorted by state")
        self.assertEqual(order, ["2", "1"])


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    unittest.main()
