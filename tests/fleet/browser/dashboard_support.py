"""The real ombrel-fleet serving its dashboard, fed over UDP on loopback, and a real Chromium
(headless, driven by Selenium) looking at it. Shared by the browser tests and the benchmark."""

import http.server
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

CHROMIUM = os.environ.get("OMBREL_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("OMBREL_CHROMEDRIVER", "/usr/bin/chromedriver")

# Bergen, as the simulator's fleet: coordinates in 1/100,000 of a degree.
BASE_LAT = 60.393
BASE_LON = 5.324


def wait_until(condition, timeout, interval=0.01, what="the condition"):
    """Polls condition() until it gives something true; fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def report(vehicle, lat, lon, field2=1, field5="A", field6="x1", text="ok"):
    """One report line as the station forwards it."""
    return ("%d|%d|%d|%d|%s|%s|%s\r\n" % (vehicle, field2, round(lat * 1e5), round(lon * 1e5),
                                          field5, field6, text)).encode("latin-1")


def fleet_position(vehicle, count):
    """A spread of vehicles around the base, on a grid."""
    side = max(1, int(count ** 0.5))
    return (BASE_LAT + (vehicle % side - side / 2) * 0.002,
            BASE_LON + (vehicle // side - side / 2) * 0.004)


class Fleet:
    """ombrel-fleet serve with its own SQLite file, settings, UDP port and dashboard port."""

    def __init__(self, binary, extra=(), vehicle_names=None, tiles="none", stale=None,
                 http="127.0.0.1:{port}", settings=""):
        self.dir = tempfile.mkdtemp(prefix="ombrel-fleet-browser.")
        config = os.path.join(self.dir, "config", "Velmarin Ombrel")
        os.makedirs(config)
        if vehicle_names or settings:
            with open(os.path.join(config, "ombrel-fleet.conf"), "w") as f:
                if vehicle_names:
                    f.write("[Vehicles]\n")
                    for number, name in vehicle_names.items():
                        f.write("%d=%s\n" % (number, name))
                # Other sections as they are ("[Stations]\nHarbour=/path\n").
                f.write(settings)
        self.udp_port = free_port(socket.SOCK_DGRAM)
        self.http_port = free_port()
        self.db = os.path.join(self.dir, "fleet.sqlite")
        args = [binary, "serve", "--db", self.db, "--udp", "127.0.0.1:%d" % self.udp_port,
                "--http", http.format(port=self.http_port), "--tiles", tiles]
        if stale is not None:
            args += ["--stale", str(stale)]
        args += list(extra)
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(self.dir, "config"),
                   XDG_DATA_HOME=os.path.join(self.dir, "data"))
        self.log = []
        self.process = subprocess.Popen(args, env=env, stderr=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL)
        self._reader = threading.Thread(target=self._read_log, daemon=True)
        self._reader.start()
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    def _read_log(self):
        for line in self.process.stderr:
            self.log.append(line.decode("utf-8", "replace").rstrip("\n"))

    def log_text(self):
        return "\n".join(self.log)

    def wait_serving(self, timeout=10):
        wait_until(lambda: "serving:" in self.log_text() or self.process.poll() is not None,
                   timeout, what="ombrel-fleet to start")
        if self.process.poll() is not None:
            self._reader.join(2)
            raise AssertionError("ombrel-fleet ended: " + self.log_text())
        return self

    @property
    def url(self):
        return "http://127.0.0.1:%d/" % self.http_port

    def health(self, headers=None):
        """The service's /api/health as a program asks it (no browser headers)."""
        request = urllib.request.Request(self.url + "api/health", headers=headers or {})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read())

    def send(self, line):
        self.socket.sendto(line, ("127.0.0.1", self.udp_port))

    def stop(self):
        self.socket.close()
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(2)
        self.process.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.process.returncode


class OtherSite:
    """A page of another origin: a tiny HTTP server on a port of its own, answering every GET
    with the same HTML."""

    def __init__(self, html):
        body = html.encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self._thread.start()

    def url(self, host="127.0.0.1"):
        return "http://%s:%d/" % (host, self.port)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def chromium(download_dir=None, width=1400, height=900):
    """A headless Chromium of its own profile, logging the page's console."""
    profile = tempfile.mkdtemp(prefix="ombrel-chromium.")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage",
                 "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height)):
        options.add_argument(flag)
    # Chromium's sandbox refuses to run as root; as anyone else it stays on.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    driver._ombrel_profile = profile
    if download_dir:
        driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": download_dir})
    return driver


def quit_chromium(driver):
    profile = getattr(driver, "_ombrel_profile", None)
    try:
        driver.quit()
    finally:
        if profile:
            shutil.rmtree(profile, ignore_errors=True)


# The table's rows as the page shows them: {vehicle: [cell texts]}.
ROWS_JS = """
const out = {};
for (const row of document.querySelectorAll('#rows .row')) {
  if (row.hidden) continue;
  out[row.dataset.vehicle] = Array.from(row.children, (c) => c.textContent);
}
return out;
"""
