#!/usr/bin/python3
"""The dashboard's speed in a real browser (headless Chromium through Selenium), against the real
ombrel-fleet fed over UDP on loopback, with a fleet of 10,000 vehicles:

  - page load: from navigation to the table and counts showing every vehicle, 10,000 vehicles
    beside a fleet of 10 in the same run (goal: under 1 s);
  - datagram to changed row: a probe report among a steady stream at 100 and at 1,000 reports/s,
    timed from the datagram's send to the row's text changing in the page (goal: p99 < 200 ms);
  - server CPU (utime + stime from /proc/PID/stat) at 1,000 reports/s with 10 pages open, beside
    the same stream with no page open (goal: under 10 % of a core).

Usage: bench/dashboard_bench.py [--load-only] [BUILD_DIR]   (default build; ombrel-fleet from
BUILD_DIR; --load-only: the page load alone, for a quick before and after of a page change)
Debian's python3-selenium is for Debian's own Python, hence /usr/bin/python3."""

import json
import os
import statistics
import sys
import threading
import time
import urllib.request

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "fleet", "browser"))
from dashboard_support import Fleet, chromium, fleet_position, quit_chromium, report, wait_until

VEHICLES = 10_000
LOADS = 7
PROBES = 100
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def health(fleet):
    with urllib.request.urlopen(fleet.url + "api/health") as answer:
        return json.load(answer)


def vehicle_numbers(fleet):
    with urllib.request.urlopen(fleet.url + "api/vehicles") as answer:
        return {v["vehicle"] for v in json.load(answer)}


def fill(fleet, count):
    """One report of each vehicle 1..count, sent again for any that a full socket buffer lost."""
    missing = set(range(1, count + 1))
    for _ in range(10):
        for i, v in enumerate(sorted(missing)):
            lat, lon = fleet_position(v, count)
            fleet.send(report(v, lat, lon, field2=v % 100, text="vehicle %d" % v))
            if i % 200 == 199:
                time.sleep(0.01)
        try:
            wait_until(lambda: len(vehicle_numbers(fleet)) >= count, 5, interval=0.2)
        except AssertionError:
            pass
        missing = set(range(1, count + 1)) - vehicle_numbers(fleet)
        if not missing:
            return
    raise AssertionError("%d vehicles never arrived" % len(missing))


class Stream:
    """Reports of the fleet at a steady rate, round robin over vehicles 2..VEHICLES, from a
    thread; probe() puts a report of vehicle 1 into the stream."""

    def __init__(self, fleet, rate):
        self.fleet, self.rate = fleet, rate
        self.stop_ = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        start = time.monotonic()
        v = 2
        while not self.stop_.is_set():
            due = int((time.monotonic() - start) * self.rate)
            while self.sent < due:
                lat, lon = fleet_position(v, VEHICLES)
                self.fleet.send(report(v, lat + 0.0001 * (self.sent % 7), lon,
                                       text="s%d" % self.sent))
                self.sent += 1
                v = v + 1 if v < VEHICLES else 2
            time.sleep(0.002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop_.set()
        self.thread.join()


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def load_time(driver, url, count):
    """Seconds from navigation to the counts and the rows showing `count` vehicles."""
    driver.get("about:blank")
    expected = "%d vehicles:" % count
    start = time.monotonic()
    driver.get(url)
    wait_until(lambda: driver.execute_script(
        "const c = document.getElementById('counts');"
        "return c && c.textContent.startsWith(arguments[0]) &&"
        " document.querySelectorAll('#rows .row:not([hidden])').length > 0", expected),
        20, interval=0.005, what=expected)
    return time.monotonic() - start


WATCH_JS = """
// Notes the wall-clock time (ms since the epoch) at which vehicle 1's text cell changes.
window.__seen = {};
const row = document.querySelector('#rows .row[data-vehicle="1"]');
const cell = row.children[9];
new MutationObserver(() => {
  const t = cell.textContent;
  if (t.startsWith('probe ') && !(t in window.__seen))
    window.__seen[t] = performance.timeOrigin + performance.now();
}).observe(cell, { childList: true, characterData: true, subtree: true });
"""


def latency(driver, fleet, rate):
    """Median and 99th percentile, in ms, of datagram to changed row at `rate` reports/s."""
    driver.execute_script(WATCH_JS)
    sent = {}
    lat, lon = fleet_position(1, VEHICLES)
    with Stream(fleet, rate):
        time.sleep(1)
        for i in range(PROBES):
            text = "probe %d-%d" % (rate, i)
            sent[text] = time.time() * 1000
            fleet.send(report(1, lat, lon, text=text))
            time.sleep(0.25)  # apart from the batches before and after it
        time.sleep(1)
    seen = driver.execute_script("return window.__seen")
    missing = [t for t in sent if t not in seen]
    delays = [seen[t] - sent[t] for t in sent if t in seen]
    return statistics.median(delays), percentile(delays, 99), max(delays), len(missing)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def server_cpu(fleet, rate, seconds=20):
    """The server's share of one core while the fleet streams at `rate` reports/s."""
    with Stream(fleet, rate) as stream:
        time.sleep(1)
        c0, t0, s0 = cpu_seconds(fleet.process.pid), time.monotonic(), stream.sent
        time.sleep(seconds)
        c1, t1, s1 = cpu_seconds(fleet.process.pid), time.monotonic(), stream.sent
    return 100 * (c1 - c0) / (t1 - t0), (s1 - s0) / (t1 - t0)


def main():
    args = sys.argv[1:]
    load_only = "--load-only" in args
    args = [a for a in args if a != "--load-only"]
    build = args[0] if args else os.path.join(root, "build")
    binary = os.path.join(build, "fleet", "cli", "ombrel-fleet")
    results = {}

    small = Fleet(binary).wait_serving()
    big = Fleet(binary).wait_serving()
    drivers = []
    try:
        fill(small, 10)
        fill(big, VEHICLES)
        driver = chromium()
        drivers.append(driver)
        small_loads = [load_time(driver, small.url, 10) for _ in range(LOADS)]
        big_loads = [load_time(driver, big.url, VEHICLES) for _ in range(LOADS)]
        results["load_10_ms"] = 1000 * statistics.median(small_loads)
        results["load_10000_ms"] = 1000 * statistics.median(big_loads)
        results["load_10000_max_ms"] = 1000 * max(big_loads)
        print("page load, median of %d: 10 vehicles %.0f ms, 10,000 vehicles %.0f ms (max %.0f)"
              % (LOADS, results["load_10_ms"], results["load_10000_ms"],
                 results["load_10000_max_ms"]), flush=True)
        if load_only:
            return

        for rate in (100, 1000):
            wait_until(lambda: driver.find_element("id", "connection").text == "live", 10,
                       what="the live connection")
            median, p99, worst, missing = latency(driver, big, rate)
            results["latency_%d" % rate] = (median, p99, worst, missing)
            print("datagram to row at %d reports/s (10,000 vehicles): median %.0f ms, p99 %.0f ms,"
                  " max %.0f ms, %d of %d probes never seen"
                  % (rate, median, p99, worst, missing, PROBES), flush=True)

        quit_chromium(drivers.pop())
        idle, rate_idle = server_cpu(big, 1000)
        for _ in range(10):
            d = chromium(width=1200, height=800)
            drivers.append(d)
            d.get(big.url)
        for d in drivers:
            wait_until(lambda: d.find_element("id", "connection").text == "live", 30,
                       what="10 pages live")
        wait_until(lambda: health(big)["live_pages"] == 10, 10, what="10 live pages")
        busy, rate_busy = server_cpu(big, 1000)
        results["cpu_0_pages"] = idle
        results["cpu_10_pages"] = busy
        print("server CPU at %.0f reports/s: no page %.1f %% of a core; 10 pages %.1f %% "
              "(at %.0f reports/s)" % (rate_idle, idle, busy, rate_busy), flush=True)
        h = health(big)
        print("server: %d pages, %d positions pushed, %d pages dropped, %d stored, %d dropped"
              % (h["live_pages"], h["live_positions_pushed"], h["live_pages_dropped"],
                 h["stored"], h["dropped"]))
    finally:
        for d in drivers:
            quit_chromium(d)
        small.stop()
        big.stop()

    goals = [results["load_10000_ms"] < 1000, results["latency_100"][1] < 200,
             results["latency_1000"][1] < 200, results["cpu_10_pages"] < 10]
    print("goals (load < 1 s, p99 < 200 ms at 100 and 1,000/s, server < 10 %%): %s"
          % ("met" if all(goals) else "NOT met: " + str(goals)))


if __name__ == "__main__":
    main()
