#!/usr/bin/python3
"""Event latency, report to page: the real ombrel-fleet fed over UDP on loopback, one vehicle
driven in and out of a fence, and headless Chromium (through Selenium) showing the event panel.
Each event is timed from its report's datagram to the event's row appearing in the panel (a
MutationObserver in the page notes when, on the same machine's clock), one report at a time, with
a background stream of other vehicles' reports at RATE a second. Prints p50, p99 and the largest.

Usage: bench/alerts_latency.py [BUILD_DIR] [EVENTS] [RATE]   (default build, 200, 100)
Debian's python3-selenium is for Debian's own Python, hence /usr/bin/python3."""

import json
import os
import statistics
import subprocess
import sys
import threading
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fleet", "browser"))
from dashboard_support import BASE_LAT, BASE_LON, Fleet, chromium, quit_chromium, report, wait_until

OBSERVER = """
window.__seen = {};
new MutationObserver(() => {
  for (const li of document.querySelectorAll('#events-list .event'))
    if (!(li.dataset.id in window.__seen)) window.__seen[li.dataset.id] = Date.now();
}).observe(document.getElementById('events-list'), {childList: true});
"""


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "build")
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    rate = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    binary = os.path.join(build, "fleet", "cli", "ombrel-fleet")
    fleet = Fleet(binary, extra=["--local-dispatch"]).wait_serving()
    driver = None
    stop = threading.Event()
    try:
        fence = {"type": "FeatureCollection", "features": [{
            "type": "Feature", "properties": {"name": "Depot"},
            "geometry": {"type": "Polygon", "coordinates": [[
                [BASE_LON, BASE_LAT], [BASE_LON + 0.01, BASE_LAT], [BASE_LON + 0.01, BASE_LAT + 0.01],
                [BASE_LON, BASE_LAT + 0.01], [BASE_LON, BASE_LAT]]]}}]}
        path = os.path.join(fleet.dir, "fence.geojson")
        with open(path, "w") as f:
            json.dump(fence, f)
        subprocess.run([binary, "fences", "import", path, "--db", fleet.db], check=True,
                       env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(fleet.dir, "config")),
                       stderr=subprocess.DEVNULL)
        wait_until(lambda: fleet.get_json("api/fences")["features"], 15, what="the fence")
        driver = chromium()
        driver.get(fleet.url)
        wait_until(lambda: driver.execute_script(
            "return !!document.getElementById('events-list') && "
            "document.getElementById('connection').textContent === 'live'"), 10, what="the page")
        driver.execute_script(OBSERVER)

        def background():
            n = 0
            while not stop.is_set():
                v = 100 + n % 500
                fleet.send(report(v, BASE_LAT - 0.05 - (v % 50) * 0.001, BASE_LON))
                n += 1
                time.sleep(1.0 / rate)
        threading.Thread(target=background, daemon=True).start()

        sent = []
        for i in range(count):
            inside = i % 2 == 0
            lat = BASE_LAT + (0.005 if inside else -0.005)
            sent.append(time.time() * 1000)
            fleet.send(report(7, lat, BASE_LON + 0.005))
            wait_until(lambda: len(driver.execute_script("return window.__seen")) == i + 1, 5,
                       interval=0.002, what="event %d" % (i + 1))
        seen = driver.execute_script("return window.__seen")
        shown = [seen[k] for k in sorted(seen, key=int)]
        latencies = sorted(s - t for s, t in zip(shown, sent))
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]
        print("event latency report -> page over %d events (background %d reports/s): "
              "p50 %.0f ms, p99 %.0f ms, max %.0f ms, mean %.0f ms"
              % (len(latencies), rate, p(0.5), p(0.99), latencies[-1], statistics.mean(latencies)))
    finally:
        stop.set()
        if driver:
            quit_chromium(driver)
        fleet.stop()


if __name__ == "__main__":
    main()
