#!/usr/bin/env python3
"""The dashboard as a desk: the filter, the layouts at four screen sizes, keyboard use, the dark
theme, the field names and times, replay, and map tiles of this machine. Headless Chromium against
the real ombrel-fleet, fed report datagrams over UDP on loopback.

Usage: desk_test.py OMBREL_FLEET_BINARY FLEET_MAKE_MBTILES_BINARY [unittest options]"""

import datetime
import json
import math
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from dashboard_support import (CHROMEDRIVER, CHROMIUM, ROWS_JS, SHOWN_ROWS_JS, Fleet,
                                   chromium, fleet_position, quit_chromium, report, screen_pixel,
                                   set_viewport, wait_until)
    from selenium.webdriver.common.keys import Keys
except ImportError as missing:
    print("SKIP: %s (scripts/test installs python3-selenium)" % missing)
    sys.exit(77)

BINARY = None
MAKE_MBTILES = None
SIZES = [(1920, 1080), (1400, 900), (800, 1000), (390, 844)]
FIELDS = "[Fields]\nField2Name=Speed\nField2Unit=km/h\nField5Name=Status\n"

# Every element whose text is cut (wider than its box, in a box that does not scroll) without a
# tooltip on it or around it; and the controls that cannot be reached: not laid out is skipped,
# laid out but off the page sideways, or covered by something else at its centre once scrolled
# into view.
CUT_JS = """
const out = [];
for (const e of document.querySelectorAll('body *')) {
  if (e.getClientRects().length === 0 || e.closest('.leaflet-pane') ||
      e.classList.contains('leaflet-container')) continue;
  const style = getComputedStyle(e);
  if (style.overflowX === 'visible' || style.overflowX === 'auto' || style.overflowX === 'scroll')
    continue;
  if (e.scrollWidth <= e.clientWidth + 1 || !e.textContent.trim()) continue;
  if (e.closest('[title]') && e.closest('[title]').title) continue;
  out.push((e.id || e.className || e.tagName) + ': ' + e.textContent.slice(0, 40));
}
return out;
"""
CONTROLS_JS = """
const controls = Array.from(document.querySelectorAll(
  'button, input, select, textarea, a[href], [tabindex="0"]'));
const reached = [], unreachable = [];
for (const c of controls) {
  if (c.getClientRects().length === 0) continue;
  c.scrollIntoView({ block: 'center', inline: 'center' });
  const r = c.getBoundingClientRect();
  const x = r.left + r.width / 2, y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  const name = c.id || c.dataset.key || c.dataset.tab || c.dataset.format || c.dataset.speed ||
    c.dataset.vehicle || c.className || c.textContent.trim() || c.tagName;
  if (r.left < 0 || r.right > innerWidth + 1 || !hit || !(hit === c || c.contains(hit)))
    unreachable.push(name + ' at ' + Math.round(x) + ',' + Math.round(y) + ' under ' +
                     (hit ? hit.id || hit.className || hit.tagName : 'nothing'));
  else
    reached.push(c);
}
window.scrollTo(0, 0);
for (const e of document.querySelectorAll('*')) if (e.scrollLeft) e.scrollLeft = 0;
return { reached: reached.length, unreachable,
         all: controls.filter((c) => !c.closest('#reports, #views')).length,
         names: reached.map((c) => c.id || c.dataset.key || c.dataset.tab || c.dataset.format ||
                                   c.dataset.speed || (c.dataset.vehicle ? 'row' : '') ||
                                   c.className || c.textContent.trim()) };
"""


def severe_console(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def luminance(colour):
    values = [int(v) for v in re.findall(r"[\d.]+", colour)[:3]]
    return sum(w * v / 255 for w, v in zip((0.2126, 0.7152, 0.0722), values))


def tile_of(lat, lon, zoom):
    """The tile (x, y from the north) holding a place at a zoom, as slippy maps count them."""
    n = 2 ** zoom
    x = int((lon + 180) / 360 * n)
    y = int((1 - math.asinh(math.tan(math.radians(lat))) / math.pi) / 2 * n)
    return x, y


class Desk(unittest.TestCase):
    def start(self, **kwargs):
        fleet = Fleet(BINARY, **kwargs).wait_serving()
        self.addCleanup(lambda: self.assertEqual(fleet.stop(), 0, fleet.log_text()))
        return fleet

    def browser(self, width=1400, height=900, dark=None):
        driver = chromium(width=width, height=height)
        self.addCleanup(quit_chromium, driver)
        set_viewport(driver, width, height, dark)
        return driver

    def open(self, driver, url, vehicles):
        driver.get(url)
        wait_until(lambda: driver.execute_script(
            "return document.getElementById('counts').textContent.startsWith(arguments[0])",
            "%d vehicles" % vehicles), 10,
            what="%d vehicles (log: %s)" % (vehicles, severe_console(driver)))

    def fill(self, fleet, count, names=None):
        for v in range(1, count + 1):
            lat, lon = fleet_position(v, count)
            fleet.send(report(v, lat, lon, field2=v, field5="S", field6="T", text="#%d ok" % v))
        wait_until(lambda: len(vehicles_json(fleet)) == count, 10, what="%d vehicles" % count)

    def test_the_filter_shows_the_rows_that_match_and_no_others(self):
        names = {12: "Ambulance Nord", 21: "Ferry 7", 33: "Tug-boat Vest"}
        fleet = self.start(vehicle_names=names)
        count = 75
        self.fill(fleet, count)
        driver = self.browser(1400, 1600)  # every row of a short list in view
        self.open(driver, fleet.url, count)
        box = driver.find_element("id", "filter")
        cases = [
            ("7", [7, 21, 70, 71, 72, 73, 74, 75]),  # never 17, 27, ... nor "#7" in a text
            ("75", [75]),
            ("ambu", [12]),
            ("NORD", [12]),
            ("ord", []),               # words match from their start
            ("boat", [33]),
            ("tug vest", [33]),        # every word must match
            ("tug 12", []),
            ("text:#25", [25]),
            ("2 text:ok", [2] + list(range(20, 30))),
            ("text:#7 ok", [7]),
            ("5", [5] + list(range(50, 60))),
            ("stale", []),
            ("live 6", [6] + list(range(60, 70))),
            ("127.0.0.1 text:#25", [25]),  # the station, by its address
            ("127.0.0.2", []),
            ("12", [12]),                  # not the start of the station's address
        ]
        for typed, expected in cases:
            # From the whole list each time: rows that showed before must not linger.
            box.clear()
            box.send_keys(Keys.SPACE, Keys.BACKSPACE)
            wait_until(lambda: len(driver.execute_script(SHOWN_ROWS_JS)) >= 60, 3,
                       what="the whole list again")
            box.send_keys(typed)
            shown = wait_until(lambda: (lambda s: (s,) if sorted(s) == expected else None)(
                driver.execute_script(SHOWN_ROWS_JS)), 3,
                what="the rows for %r to be %s (showing %s)" % (
                    typed, expected, driver.execute_script(SHOWN_ROWS_JS)))[0]
            self.assertEqual(shown, sorted(expected), typed)  # in order, each once
            # The rows shown hold what the server says of their vehicle, not a row reused.
            cells = driver.execute_script(ROWS_JS)
            for v in expected:
                self.assertEqual(cells[str(v)][0], str(v))
                self.assertEqual(cells[str(v)][9], "#%d ok" % v)
        self.assertEqual(severe_console(driver), [])

    def test_every_size_shows_everything_reachable_uncut_and_without_sideways_scroll(self):
        fleet = self.start(vehicle_names={1: "Ambulance Nordnes distrikt", 2: "Tug Fjord"},
                           settings=FIELDS)
        self.fill(fleet, 30)
        fleet.send(report(3, 60.39, 5.32, text="a long text " * 20))
        wait_until(lambda: len(positions(fleet, 3)) == 2, 5, what="vehicle 3's long text")
        for width, height in SIZES:
            with self.subTest(size="%dx%d" % (width, height)):
                driver = self.browser(width, height)
                self.open(driver, fleet.url, 30)
                # A selected vehicle shows its history and replay controls too.
                driver.execute_script("selectVehicle(3)")
                wait_until(lambda: driver.execute_script("return state.track.length") >= 1, 5,
                           what="vehicle 3's track")
                phone = width < 600
                tabs = ["map", "vehicles", "events"] if phone else [None]
                self.assertEqual(driver.find_element("id", "tabs").is_displayed(), phone)
                names = set()
                for tab in tabs:
                    if tab:
                        driver.find_element("css selector", '#tabs [data-tab="%s"]' % tab).click()
                        wait_until(lambda: driver.execute_script(
                            "return document.body.dataset.tab") == tab, 2)
                    driver.execute_async_script(
                        "requestAnimationFrame(() => requestAnimationFrame(arguments[0]))")
                    where = "%dx%d %s" % (width, height, tab or "")
                    self.assertLessEqual(
                        driver.execute_script("return document.documentElement.scrollWidth"),
                        width, "sideways scroll at " + where)
                    self.assertEqual(driver.execute_script(CUT_JS), [], "cut at " + where)
                    result = driver.execute_script(CONTROLS_JS)
                    self.assertEqual(result["unreachable"], [], where)
                    names.update(result["names"])
                    if tab != "events":
                        # The table's columns fit its width: nothing hidden to the right.
                        self.assertLessEqual(
                            driver.execute_script("const t = document.getElementById('table');"
                                                  "return t.scrollWidth - t.clientWidth"), 1,
                            "the table scrolls sideways at " + where)
                needed = ["filter", "vehicle", "last_seen", "day", "from", "to", "show", "clear",
                          "slider", "pause", "gpx", "csv", "row"]
                if not phone:
                    needed += ["lat", "field2", "text"]  # on a phone, in a row once opened
                for needed in needed:
                    self.assertIn(needed, names, "%dx%d" % (width, height))
                self.assertEqual(severe_console(driver), [])

    def test_on_a_phone_a_row_shows_four_cells_and_opens_on_a_tap(self):
        fleet = self.start(settings=FIELDS)
        self.fill(fleet, 12)
        driver = self.browser(390, 844)
        driver.get(fleet.url)
        driver.find_element("css selector", '#tabs [data-tab="vehicles"]').click()
        wait_until(lambda: len(driver.execute_script(SHOWN_ROWS_JS)) == 12, 10, what="12 rows")
        visible_cells = """
            const row = document.querySelector('#rows .row[data-vehicle="' + arguments[0] + '"]');
            return Array.from(row.children).filter((c) => c.getClientRects().length > 0)
              .map((c) => c.textContent);"""
        cells = driver.execute_script(visible_cells, 4)
        self.assertEqual(cells[0:3], ["4", "", "live"])
        self.assertRegex(cells[3], r"^\d+ s ago$")
        self.assertEqual(len(cells), 4)
        row = driver.find_element("css selector", '#rows .row[data-vehicle="4"]')
        below = driver.find_element("css selector", '#rows .row[data-vehicle="5"]')
        row.click()
        wait_until(lambda: row.get_attribute("aria-expanded") == "true", 2, what="row 4 open")
        lat, lon = fleet_position(4, 12)
        cells = wait_until(lambda: (lambda c: c if len(c) == 10 else None)(
            driver.execute_script(visible_cells, 4)), 2, what="row 4's cells")
        self.assertEqual(cells[4:], ["%.5f" % lat, "%.5f" % lon, "4", "S", "T", "#4 ok"])
        labels = driver.execute_script("""
            const row = document.querySelector('#rows .row[data-vehicle="4"]');
            return Array.from(row.children).slice(4).map(
              (c) => getComputedStyle(c, '::before').content);""")
        self.assertEqual(labels[2], '"Speed (km/h): "')
        # The rows after it move down: nothing overlaps.
        wait_until(lambda: below.rect["y"] >= row.rect["y"] + row.rect["height"] - 1, 2,
                   what="row 5 below the open row 4")
        self.assertIn("Vehicle 4", driver.find_element("id", "selection").get_attribute(
            "textContent"))
        row.click()
        wait_until(lambda: row.get_attribute("aria-expanded") == "false", 2, what="row 4 closed")
        self.assertEqual(len(driver.execute_script(visible_cells, 4)), 4)
        self.assertEqual(severe_console(driver), [])

    def test_the_keyboard_reaches_the_rows_in_order_and_enter_selects_one(self):
        fleet = self.start()
        self.fill(fleet, 5)
        driver = self.browser(1400, 900)
        self.open(driver, fleet.url, 5)
        driver.find_element("id", "filter").click()
        order = []
        for _ in range(30):
            driver.switch_to.active_element.send_keys(Keys.TAB)
            e = driver.switch_to.active_element
            order.append(e.get_attribute("id") or e.get_attribute("data-key") or
                         ("row " + e.get_attribute("data-vehicle")
                          if e.get_attribute("data-vehicle") else e.tag_name))
            if order[-1] == "row 1":
                break
        self.assertEqual(order[:10], ["vehicle", "name", "state", "last_seen", "lat", "lon",
                                      "field2", "field5", "field6", "text"])
        self.assertEqual(order[-1], "row 1")
        focused = driver.switch_to.active_element
        outline = driver.execute_script(
            "const s = getComputedStyle(arguments[0]); return [s.outlineStyle, s.outlineWidth]",
            focused)
        self.assertNotEqual(outline[0], "none")
        self.assertGreaterEqual(float(outline[1].rstrip("px")), 2)
        focused.send_keys(Keys.ARROW_DOWN)
        wait_until(lambda: driver.switch_to.active_element.get_attribute("data-vehicle") == "2",
                   2, what="the focus on row 2")
        driver.switch_to.active_element.send_keys(Keys.ENTER)
        wait_until(lambda: driver.find_element("id", "selection").text.startswith("Vehicle 2"), 2,
                   what="vehicle 2 selected")
        wait_until(lambda: driver.execute_script("return state.track.length") == 1, 3,
                   what="vehicle 2's track")
        # The table is one stop: on from its row, the history's controls.
        driver.switch_to.active_element.send_keys(Keys.TAB)
        self.assertEqual(driver.switch_to.active_element.get_attribute("id"), "day")
        driver.switch_to.active_element.send_keys(Keys.SHIFT, Keys.TAB)
        self.assertEqual(driver.switch_to.active_element.get_attribute("data-vehicle"), "2")
        self.assertEqual(severe_console(driver), [])

    def test_the_places_for_events_dispatch_and_reports_take_what_is_put_there(self):
        fleet = self.start()
        self.fill(fleet, 3)
        driver = self.browser(1400, 900)
        self.open(driver, fleet.url, 3)
        # Empty, the place for commands takes no room; the events panel (events.js) and the Reports
        # view (reports.js) are filled, and the Reports view is offered.
        for empty in ("dispatch",):
            self.assertEqual(driver.execute_script(
                "return document.getElementById(arguments[0]).getClientRects().length", empty), 0,
                empty)
        self.assertTrue(driver.find_element("id", "views").is_displayed())
        driver.execute_script("""
            for (const [id, text] of [['events', 'an event'], ['dispatch', 'a command'],
                                      ['reports', 'a report']]) {
              const p = document.createElement('p');
              p.textContent = text;
              const place = document.getElementById(id);
              place.appendChild(p);
              place.hidden = false; // dispatch.js shows its place only with a vehicle selected
            }""")
        rect = lambda id: driver.find_element("id", id).rect
        wait_until(lambda: driver.find_element("id", "views").is_displayed(), 2,
                   what="the Reports view offered")
        # Events under the map, commands under the selected vehicle's history.
        self.assertGreaterEqual(rect("events")["y"], rect("map")["y"] + rect("map")["height"] - 1)
        self.assertLess(rect("events")["x"], rect("side")["x"])
        self.assertGreater(rect("dispatch")["y"], rect("replay-time")["y"])
        self.assertGreaterEqual(rect("dispatch")["x"], rect("side")["x"])
        driver.find_element("css selector", '#views [data-view="reports"]').click()
        wait_until(lambda: driver.find_element("id", "reports").is_displayed(), 2)
        self.assertFalse(driver.find_element("id", "desk").is_displayed())
        driver.find_element("css selector", '#views [data-view="desk"]').click()
        wait_until(lambda: driver.find_element("id", "desk").is_displayed(), 2)
        self.assertFalse(driver.find_element("id", "reports").is_displayed())
        # On a phone the events are a tab of their own.
        set_viewport(driver, 390, 844)
        driver.find_element("css selector", '#tabs [data-tab="events"]').click()
        wait_until(lambda: driver.find_element("id", "events").is_displayed(), 2)
        self.assertFalse(driver.find_element("id", "map").is_displayed())
        self.assertEqual(severe_console(driver), [])

    def test_the_dark_theme_follows_the_system(self):
        fleet = self.start()
        self.fill(fleet, 3)
        for dark in (False, True):
            driver = self.browser(1400, 900, dark=dark)
            self.open(driver, fleet.url, 3)
            colours = driver.execute_script("""
                const c = (s, p) => getComputedStyle(document.querySelector(s))[p];
                return [c('body', 'backgroundColor'), c('body', 'color'),
                        c('.thead button', 'backgroundColor'), c('#filter', 'backgroundColor'),
                        c('#rows .row span', 'color')];""")
            background, text, heading, field, cell = (luminance(c) for c in colours)
            if dark:
                self.assertLess(background, 0.15, colours)
                self.assertLess(heading, 0.2, colours)
                self.assertLess(field, 0.15, colours)
                self.assertGreater(text, 0.7, colours)
                self.assertGreater(cell, 0.7, colours)
            else:
                self.assertGreater(background, 0.95, colours)
                self.assertLess(text, 0.2, colours)
                self.assertLess(cell, 0.2, colours)
            self.assertEqual(severe_console(driver), [])

    def test_headers_times_an_empty_window_and_the_replay_as_it_plays(self):
        fleet = self.start(settings=FIELDS)
        track = [(60.39 + i * 0.001, 5.32 + i * 0.002) for i in range(5)]
        for i, (lat, lon) in enumerate(track):
            fleet.send(report(3, lat, lon, field2=40 + i, field5="A%d" % i, field6="m",
                              text="leg %d" % i))
            wait_until(lambda: len(positions(fleet, 3)) == i + 1, 5, what="position %d" % i)
        driver = self.browser(1400, 900)
        self.open(driver, fleet.url, 1)
        headers = [b.text for b in driver.find_elements("css selector", ".thead button")]
        self.assertEqual(headers[6:9], ["Speed (km/h)", "Status", "Status 2"])

        driver.find_element("css selector", '#rows .row[data-vehicle="3"]').click()
        wait_until(lambda: driver.execute_script("return state.track.length") == 5, 3,
                   what="vehicle 3's track")
        self.assertEqual(driver.find_element("id", "track-note").text, "")
        driver.find_element("css selector", '.play[data-speed="100"]').click()
        wait_until(lambda: driver.execute_script(
            "return document.getElementById('slider').value") == "4", 10, what="the replay's end")
        last = positions(fleet, 3)[-1]
        shown = driver.find_element("id", "replay-time").get_attribute("textContent")
        local = datetime.datetime.fromisoformat(last["time"].replace("Z", "+00:00")).astimezone()
        self.assertTrue(shown.startswith(local.strftime("%Y-%m-%d %H:%M:%S") + "  (5 of 5)"), shown)
        for part in ("%.5f, %.5f" % track[-1], "Speed (km/h) 44", "Status A4", "Status 2 m",
                     "leg 4"):
            self.assertIn(part, shown)
        info = driver.find_element("id", "replay-info").text
        self.assertIn("%.5f, %.5f" % track[-1], info)
        # The replay's point is drawn over the vehicle's own dot, where the track ends (once the
        # map has come to rest after fitting the track).
        replay = driver.execute_script("return getComputedStyle(document.documentElement)"
                                       ".getPropertyValue('--replay').trim()")
        expected = tuple(int(replay[i:i + 2], 16) for i in (1, 3, 5))

        def at_the_end():
            x, y = driver.execute_script(
                "if (map._animatingZoom || map._panAnim && map._panAnim._inProgress) return [-1, -1];"
                "const p = map.latLngToContainerPoint(arguments[0]);"
                "const r = document.getElementById('map').getBoundingClientRect();"
                "return [Math.round(r.left + p.x), Math.round(r.top + p.y)];", list(track[-1]))
            return (x, y, screen_pixel(driver, x, y) if x >= 0 else None)

        def replay_coloured():
            x, y, c = at_the_end()
            return c and max(abs(a - b) for a, b in zip(c, expected)) < 30
        wait_until(replay_coloured, 5, what="the replay's colour at the track's end (%s)" %
                   (at_the_end(),))
        # Last seen tells its time on a tooltip, in the same form.
        title = driver.find_element(
            "css selector", '#rows .row[data-vehicle="3"] span:nth-child(4)').get_attribute(
            "title")
        self.assertRegex(title, r"^\d+ s ago, \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$")

        # A window without positions says so.
        hour = datetime.datetime.now().hour
        start = "00:00:00" if hour >= 12 else "23:00:00"
        end = "00:00:01" if hour >= 12 else "23:00:01"
        for field, value in (("from", start), ("to", end)):
            box = driver.find_element("id", field)
            box.clear()
            box.send_keys(value)
        driver.find_element("id", "show").click()
        wait_until(lambda: driver.find_element("id", "track-note").text ==
                   "No positions in this window.", 3, what="the empty window's note")
        self.assertEqual(driver.execute_script("return state.track.length"), 0)
        self.assertEqual(driver.find_element("id", "replay-time").text, "")
        # A time the window cannot take is said, not asked.
        box = driver.find_element("id", "from")
        box.clear()
        box.send_keys("7pm")
        driver.find_element("id", "show").click()
        wait_until(lambda: "HH:MM:SS" in driver.find_element("id", "track-note").text, 3,
                   what="the note on the window")
        self.assertEqual(severe_console(driver), [])

    def test_the_browsers_own_time_format_when_the_settings_ask_for_it(self):
        fleet = self.start(settings="[Page]\nTimeFormat=locale\n")
        fleet.send(report(3, 60.39, 5.32))
        driver = self.browser(1400, 900)
        self.open(driver, fleet.url, 1)
        self.assertEqual(driver.find_element("id", "from").get_attribute("type"), "time")
        self.assertEqual(driver.find_element("id", "day").get_attribute("type"), "date")
        driver.find_element("css selector", '#rows .row[data-vehicle="3"]').click()
        wait_until(lambda: driver.execute_script("return state.track.length") == 1, 3)
        expected = driver.execute_script(
            "return new Date(Date.parse(state.track[0].time)).toLocaleString()")
        self.assertTrue(driver.find_element("id", "replay-time").text.startswith(expected))

    def test_tiles_of_this_machine_show_where_they_belong_with_their_credit(self):
        folder = tempfile.mkdtemp(prefix="ombrel-tiles.")
        self.addCleanup(lambda: shutil.rmtree(folder, ignore_errors=True))
        zoom = 12
        x, y = tile_of(60.393, 5.324, zoom)  # the map's first view, with no vehicles to fit
        file = os.path.join(folder, "bergen.mbtiles")
        made = subprocess.run([MAKE_MBTILES, file, "--meta", "format=png",
                               "--meta", "minzoom=10", "--meta", "maxzoom=12", "--meta",
                               "attribution=<a href='https://maps.example'>&copy; Fjord "
                               "Maps</a>", "%d/%d/%d=#c81e28" % (zoom, x, y),
                               "%d/%d/%d=#1e3cd2" % (zoom, x + 1, y)],
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        fleet = self.start(tiles="mbtiles:" + file)
        driver = self.browser(1400, 900)
        driver.get(fleet.url)
        wait_until(lambda: driver.execute_script(
            "return document.querySelectorAll('.leaflet-tile-loaded').length") >= 2, 10,
            what="the tiles (log: %s)" % severe_console(driver))
        self.assertEqual(driver.execute_script("return map.getZoom()"), zoom)

        def at_tile(tx, ty):
            return driver.execute_script("""
                const pane = map.latLngToContainerPoint(map.unproject(
                  L.point((arguments[0] + 0.5) * 256, (arguments[1] + 0.5) * 256), map.getZoom()));
                const r = document.getElementById('map').getBoundingClientRect();
                return [Math.round(r.left + pane.x), Math.round(r.top + pane.y)];""", tx, ty)

        # Once they have faded in.
        for tile, colour in (((x, y), (0xC8, 0x1E, 0x28)), ((x + 1, y), (0x1E, 0x3C, 0xD2))):
            wait_until(lambda: screen_pixel(driver, *at_tile(*tile)) == colour, 5,
                       what="%s at tile %s (showing %s)" % (
                           colour, tile, screen_pixel(driver, *at_tile(*tile))))
        # Where the file has no tile: the plain map under it (the graticule's background).
        plain = driver.execute_script(
            "return getComputedStyle(document.getElementById('map')).backgroundColor")
        below = screen_pixel(driver, *at_tile(x, y + 1))
        self.assertEqual("rgb(%d, %d, %d)" % below, plain)
        self.assertEqual(driver.execute_script(
            "return fetch('tiles/%d/%d/%d').then((a) => a.status)" % (zoom, x, y + 1)), 204)
        self.assertEqual(driver.find_element("css selector", ".credit").text, "\u00a9 Fjord Maps")
        self.assertEqual(driver.find_elements("css selector", ".credit a"), [])
        self.assertEqual(len(driver.find_elements("css selector", ".grid-canvas")), 1)
        self.assertEqual(severe_console(driver), [])

    def test_the_graticule_alone_has_no_credit(self):
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))  # bound, never listening: every tile is refused
        self.addCleanup(closed.close)
        unreachable = "http://127.0.0.1:%d/{z}/{x}/{y}.png" % closed.getsockname()[1]
        for tiles in ("none", unreachable):
            fleet = self.start(tiles=tiles)
            driver = self.browser(1400, 900)
            driver.get(fleet.url)
            wait_until(lambda: driver.find_elements("css selector", ".grid-canvas"), 10,
                       what="the graticule with --tiles " + tiles)
            wait_until(lambda: driver.find_element("css selector", ".credit").text == "", 5,
                       what="no credit with --tiles " + tiles)
            self.assertEqual(driver.find_elements("css selector", ".leaflet-tile-pane img"), [])
            self.assertEqual(
                driver.find_elements("css selector", ".leaflet-control-attribution"), [])

    def test_vector_tiles_and_a_taken_port_are_refused_at_start_saying_why(self):
        folder = tempfile.mkdtemp(prefix="ombrel-tiles.")
        self.addCleanup(lambda: shutil.rmtree(folder, ignore_errors=True))
        vector = os.path.join(folder, "vector.mbtiles")
        subprocess.run([MAKE_MBTILES, vector, "--meta", "format=pbf", "1/0/0=#000000"],
                       check=True)
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        self.addCleanup(taken.close)
        cases = [
            (dict(tiles="mbtiles:" + vector), ["--tiles", "vector tiles", "pbf"]),
            (dict(tiles="dir:" + os.path.join(folder, "missing")), ["--tiles", "no such folder"]),
            (dict(http="127.0.0.1:%d" % taken.getsockname()[1]),
             ["cannot listen", "--http"]),
        ]
        for kwargs, said in cases:
            fleet = Fleet(BINARY, **kwargs)
            code = fleet.process.wait(10)
            fleet._reader.join(2)
            log = fleet.log_text()
            fleet.stop()
            self.assertNotEqual(code, 0, kwargs)
            for words in said:
                self.assertIn(words, log, kwargs)
            self.assertNotIn("serving:", log)


def vehicles_json(fleet):
    with urllib.request.urlopen(fleet.url + "api/vehicles") as answer:
        return json.load(answer)


def positions(fleet, vehicle):
    with urllib.request.urlopen(fleet.url + "api/positions?vehicle=%d" % vehicle) as answer:
        return json.load(answer)


def missing_tools():
    for tool in (CHROMIUM, CHROMEDRIVER):
        if not shutil.which(tool):
            return tool
    return None


if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    MAKE_MBTILES = sys.argv.pop(1)
    if missing_tools():
        print("SKIP: %s is not installed (scripts/test installs it)" % missing_tools())
        sys.exit(77)
    unittest.main(verbosity=2)
