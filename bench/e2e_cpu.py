#!/usr/bin/env python3
"""End-to-end cost of the real station against a pseudo-terminal, beside socat in the same run.

The station (ombrel, offscreen platform, a temporary working directory and config home whose Com1
is a pseudo-terminal) and socat (relaying its own pseudo-terminal to a UDP listener on loopback)
are fed the same byte stream at the same moments:

  paced 256000   a 62-byte packet every 2.4 ms, as a USB serial adapter delivers a 256000-baud line
  paced 9600     a 15-byte packet every 16 ms
  idle           no data at all
  burst          N reports in random chunks, written as fast as each side takes them

For each phase it prints the CPU of each process as % of one core (utime + stime from
/proc/PID/stat over the phase's wall time) and the reports per second that reached the station's
daily log (socat: the reports' worth of bytes that reached the UDP listener). It also prints the
station's start-up time to the port open (the pseudo-terminal's master stops reporting a hang-up
once the station has opened the other side) and its peak RSS.

Several --station options (LABEL=PATH) run several stations side by side on the same stream, each
on its own pseudo-terminal, e.g. a build from before a change and one from after it.

--fleet LABEL=MODE gives the station LABEL a [Fleet] section: MODE "up" links it to a fleet stub
(bench/LinkFleetStub.cpp, --fleet-stub PATH) that welcomes it, "commands" to one that also polls
vehicle 1 ten times a second, "silent" to a stub that accepts TCP
and never answers, "gone" to a loopback port nobody listens on. Several stations of the same
build, one per mode, show what the link costs side by side. The latency phase (--latency N
reports, one every 20 ms) gives, per station, the time from a report's write to the
pseudo-terminal to its record in the daily log (p50, p99, max).

--floor PATH runs the floor program viewfloor (the per-report job done the cheapest sound way, one
GPS.GPS exchange and one daily-log write per read: --per-read) on a raw pseudo-terminal of its own
with the same stream, in a working directory of its own; it is counted and shown as a station
labelled "floor", so one run gives the station against its floor.

The serial terminals picocom and minicom (where installed; --terminals picks them) take the same
stream on pseudo-terminals of their own and show it on another pseudo-terminal 80 by 24 whose
output is read and dropped, as a terminal emulator would take it; only their CPU is shown.

Usage: e2e_cpu.py --station [LABEL=]PATH [--station ...] [--floor PATH] [--seconds S] [--burst N]
                  [--seed K] [--terminals picocom,minicom] [--fleet LABEL=MODE ...]
                  [--fleet-stub PATH] [--latency N]
"""

import argparse
import fcntl
import os
import random
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime (fields 14 and 15)


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def report(i):
    # About 45 bytes, as the radio modem's reports are: 570 of them fill a 256000-baud line.
    vehicle = 100 + i % 900
    return (f"{vehicle}|5|{5900000 + i % 99991}|-{1000000 + i % 77773}|A|x{i % 16:X}|"
            f"fix {i % 1000:03d}\r\n").encode("latin-1")


class Stream:
    """An endless run of reports, handed out in packets of any size."""

    def __init__(self):
        self.next = 0
        self.pending = b""

    def take(self, size):
        while len(self.pending) < size:
            self.pending += report(self.next)
            self.next += 1
        packet, self.pending = self.pending[:size], self.pending[size:]
        return packet


class LogCounter:
    """Counts the records in the station's daily logs (MM-DD-YYYY) as they grow. Every record ends
    with the CR that completed its line (an LF after it may have come with the next read)."""

    def __init__(self, folder):
        self.folder = folder
        self.offsets = {}
        self.count = 0

    def poll(self):
        for name in os.listdir(self.folder):
            if not re.fullmatch(r"\d\d-\d\d-\d\d\d\d", name):
                continue
            path = os.path.join(self.folder, name)
            with open(path, "rb") as f:
                f.seek(self.offsets.get(name, 0))
                data = f.read()
            if not data:
                continue
            self.count += data.count(b"\r")
            self.offsets[name] = self.offsets.get(name, 0) + len(data)
        return self.count


class UdpCounter(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.bytes = 0
        self.running = True

    def run(self):
        while self.running:
            try:
                self.bytes += len(self.sock.recv(65536))
            except socket.timeout:
                pass


def open_pty():
    master, slave = os.openpty()
    name = os.ttyname(slave)
    os.close(slave)
    return master, name


def wait_open(master, deadline):
    """Waits until the other side of the pseudo-terminal is open; gives the moment or None."""
    poller = select.poll()
    poller.register(master, select.POLLIN)
    while time.monotonic() < deadline:
        if not any(ev & select.POLLHUP for _, ev in poller.poll(0)):
            return time.monotonic()
        time.sleep(0.0005)
    return None


def write_all(fd, data):
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def paced(targets, packet, interval, seconds):
    stream = Stream()
    start = time.monotonic()
    k = 0
    while True:
        due = start + k * interval
        if due - start >= seconds:
            break
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        data = stream.take(packet)
        for fd in targets:
            write_all(fd, data)
        k += 1
    return stream, k


def measure(pids, action):
    before = {p: cpu_seconds(p) for p in pids}
    t0 = time.monotonic()
    result = action()
    wall = time.monotonic() - t0
    cpu = {p: (cpu_seconds(p) - before[p]) / wall * 100 for p in pids}
    return cpu, wall, result


class Station:
    """One station process on its own pseudo-terminal, working directory and config home."""

    def __init__(self, label, path, root, fleet_url=None):
        self.label = label
        base = os.path.join(root, label)
        self.work = os.path.join(base, "work")
        config = os.path.join(base, "config", "Velmarin Ombrel")
        os.makedirs(self.work)
        os.makedirs(config)
        self.master, tty = open_pty()
        with open(os.path.join(config, "Velmarin Ombrel.conf"), "w") as f:
            f.write(f"[Ports]\nCom1={tty}\n")
            if fleet_url:
                token = os.path.join(base, "station.token")
                fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
                os.write(fd, b"bench-token\n")
                os.close(fd)
                f.write(f"[Fleet]\nUrl={fleet_url}\nTokenFile={token}\nName={label}\n")
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen",
                   XDG_CONFIG_HOME=os.path.dirname(config))
        self.stderr_path = os.path.join(base, "stderr")
        started = time.monotonic()
        with open(self.stderr_path, "wb") as err:
            self.process = subprocess.Popen([path], cwd=self.work, env=env,
                                            stdout=subprocess.DEVNULL, stderr=err)
        opened = wait_open(self.master, started + 10)
        if opened is None:
            raise SystemExit(f"e2e_cpu: station {label} did not open its port")
        self.startup_ms = (opened - started) * 1000
        self.pid = self.process.pid
        self.log = LogCounter(self.work)

    def received(self):
        return self.log.poll()

    def link_lines(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return [line.strip() for line in f if "fleet link" in line]
        except (OSError, AttributeError):
            return []


class FleetStub:
    """The fleet's end of the link: a stub that welcomes ("up") or never answers ("silent")."""

    def __init__(self, path, mode):
        command = [path, "--mode", "silent" if mode == "silent" else "up"]
        if mode == "commands":
            command += ["--command-every", "100"]
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE)
        line = self.process.stdout.readline().decode()
        if not line.startswith("port "):
            raise SystemExit(f"e2e_cpu: the fleet stub ({mode}) did not start")
        self.url = f"ws://127.0.0.1:{int(line.split()[1])}/api/station"

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()


def unused_tcp_port():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def latency(stations, count, interval):
    """Writes one report at a time to every station and times its arrival in each daily log."""
    logs = {}
    for st in stations:
        names = [n for n in os.listdir(st.work) if re.fullmatch(r"\d\d-\d\d-\d\d\d\d", n)]
        if not names:
            return None
        f = open(os.path.join(st.work, max(names)), "rb")
        f.seek(0, os.SEEK_END)
        logs[st.label] = f
    times = {st.label: [] for st in stations}
    for i in range(count):
        data = report(i)
        for st in stations:
            write_all(st.master, data)
        t0 = time.monotonic()
        waiting = set(logs)
        while waiting and time.monotonic() - t0 < 2:
            for label in list(waiting):
                if b"\r" in logs[label].read():
                    times[label].append((time.monotonic() - t0) * 1000)
                    waiting.discard(label)
            time.sleep(0.0001)
        time.sleep(interval)
    for f in logs.values():
        f.close()
    return times


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class Floor(Station):
    """viewfloor on a raw pseudo-terminal of its own (it puts no settings on the line itself)."""

    def __init__(self, path, root):
        self.label = "floor"
        self.work = os.path.join(root, "floor", "work")
        os.makedirs(self.work)
        self.master, device = open_pty()
        slave = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(slave)
        os.close(slave)
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        started = time.monotonic()
        self.process = subprocess.Popen([path, device, "--per-read"], cwd=self.work, env=env,
                                        stdout=subprocess.DEVNULL)
        opened = wait_open(self.master, started + 10)
        if opened is None:
            raise SystemExit("e2e_cpu: the floor did not open its port")
        self.startup_ms = (opened - started) * 1000
        self.pid = self.process.pid
        self.log = LogCounter(self.work)


class SerialTerminal:
    """picocom or minicom on a pseudo-terminal of its own as the serial device, showing on a second
    pseudo-terminal (80 by 24) whose output a thread reads and drops."""

    def __init__(self, name, root):
        self.label = name
        self.master, device = open_pty()
        self.screen, screen_tty = os.openpty()
        fcntl.ioctl(screen_tty, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
        home = os.path.join(root, name)
        os.makedirs(home)
        env = dict(os.environ, TERM="xterm", HOME=home)
        if name == "picocom":
            command = ["picocom", "--quiet", "--nolock", "-b", "115200", device]
        else:
            command = ["minicom", "-o", "-c", "off", "-b", "115200", "-D", device]
        self.process = subprocess.Popen(command, stdin=screen_tty, stdout=screen_tty,
                                        stderr=screen_tty, env=env, cwd=home,
                                        start_new_session=True)
        os.close(screen_tty)
        self.pid = self.process.pid
        self.running = True
        self.drain = threading.Thread(target=self._drain, daemon=True)
        self.drain.start()
        if wait_open(self.master, time.monotonic() + 10) is None:
            raise SystemExit(f"e2e_cpu: {name} did not open its port")

    def _drain(self):
        while self.running:
            ready, _, _ = select.select([self.screen], [], [], 0.2)
            if ready:
                try:
                    os.read(self.screen, 65536)
                except OSError:
                    return

    def close(self):
        self.running = False
        self.process.terminate()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.drain.join()
        os.close(self.master)
        os.close(self.screen)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True, action="append",
                        help="LABEL=PATH or PATH; give several to measure them side by side")
    parser.add_argument("--floor", help="viewfloor's PATH, run beside the stations")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--burst", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--terminals", default="picocom,minicom",
                        help="serial terminals to run beside the stations (comma-separated)")
    parser.add_argument("--fleet", action="append", default=[],
                        help="LABEL=MODE: a [Fleet] section for station LABEL, MODE up, commands, "
                             "silent or gone")
    parser.add_argument("--fleet-stub", help="link_fleet_stub's PATH, for the modes up and silent")
    parser.add_argument("--latency", type=int, default=200,
                        help="reports in the latency phase (0 leaves it out)")
    args = parser.parse_args()
    fleets = dict(item.split("=", 1) for item in args.fleet)
    if any(mode not in ("up", "commands", "silent", "gone") for mode in fleets.values()):
        sys.exit("e2e_cpu: --fleet LABEL=MODE with MODE up, commands, silent or gone")
    if any(mode != "gone" for mode in fleets.values()) and not args.fleet_stub:
        sys.exit("e2e_cpu: --fleet ...=up, =commands or =silent needs --fleet-stub PATH")
    if not shutil.which("socat"):
        sys.exit("e2e_cpu: socat is not installed")

    root = tempfile.mkdtemp(prefix="ombrel-e2e.")
    udp = UdpCounter()
    udp.start()
    stations = []
    socat = None
    socat_master = None
    terminals = []
    stubs = []
    try:
        for name in filter(None, args.terminals.split(",")):
            if shutil.which(name):
                terminals.append(SerialTerminal(name, root))
            else:
                print(f"e2e_cpu: {name} is not installed, left out")
        for i, spec in enumerate(args.station):
            label, _, path = spec.rpartition("=")
            label = label or f"station{i + 1}"
            path = os.path.abspath(path)  # each station runs in a working folder of its own
            url = None
            mode = fleets.get(label)
            if mode == "gone":
                url = f"ws://127.0.0.1:{unused_tcp_port()}/api/station"
            elif mode:
                stubs.append(FleetStub(args.fleet_stub, mode))
                url = stubs[-1].url
            stations.append(Station(label, path, root, url))
        if args.floor:
            stations.append(Floor(args.floor, root))
        socat_master, socat_tty = open_pty()
        socat = subprocess.Popen(["socat", "-u", f"OPEN:{socat_tty},rawer",
                                  f"UDP-SENDTO:127.0.0.1:{udp.port}"])
        wait_open(socat_master, time.monotonic() + 10)
        for st in stations:
            print(f"{st.label}: start-up to the port open {st.startup_ms:.1f} ms")
        time.sleep(0.5)  # let the windows settle after their first show
        pids = [st.pid for st in stations] + [t.pid for t in terminals] + [socat.pid]
        targets = [st.master for st in stations] + [t.master for t in terminals] + [socat_master]
        width = max(14, max(len(st.label) for st in stations) + 4)
        print("CPU as % of one core; rep/s: reports that reached each station's daily log "
              "(socat: their bytes at the UDP listener) per second of the phase")
        header = f"{'phase':<14}"
        for st in stations:
            header += f"{st.label + ' %':>{width}}{'rep/s':>7}{'lost':>6}"
        for t in terminals:
            header += f"{t.label + ' %':>{max(11, len(t.label) + 4)}}"
        print(header + f"{'socat %':>10}{'rep/s':>7}")

        def row(name, cpu, wall, sent, got, socat_reports):
            line = f"{name:<14}"
            for st in stations:
                line += f"{cpu[st.pid]:>{width}.2f}{got[st.label] / wall:>7.0f}"
                line += f"{sent - got[st.label]:>6}"
            for t in terminals:
                line += f"{cpu[t.pid]:>{max(11, len(t.label) + 4)}.2f}"
            print(line + f"{cpu[socat.pid]:>10.2f}{socat_reports / wall:>7.0f}")

        cpu, wall, _ = measure(pids, lambda: time.sleep(min(args.seconds, 3)))
        row("idle", cpu, wall, 0, {st.label: 0 for st in stations}, 0)

        for name, packet, interval in (("paced 256000", 62, 0.0024), ("paced 9600", 15, 0.016)):
            before = {st.label: st.received() for st in stations}
            before_udp = udp.bytes
            cpu, wall, (stream, _) = measure(
                pids, lambda: paced(targets, packet, interval, args.seconds))
            # The last partial report stays in the stream; it is completed on every side
            # outside the measurement, so that the next phase starts at a line boundary.
            for fd in targets:
                write_all(fd, stream.pending)
            deadline = time.monotonic() + 5
            while (any(st.received() - before[st.label] < stream.next for st in stations)
                   and time.monotonic() < deadline):
                time.sleep(0.01)
            got = {st.label: st.received() - before[st.label] for st in stations}
            report_bytes = sum(len(report(i)) for i in range(stream.next)) / stream.next
            row(name, cpu, wall, stream.next, got, (udp.bytes - before_udp) / report_bytes)

        if args.latency > 0:
            # Each report alone on an idle line: nothing else is queued in front of it.
            times = latency(stations, args.latency, 0.02)
            if times:
                print(f"latency of a single report, pseudo-terminal to daily log, "
                      f"{args.latency} reports:")
                for st in stations:
                    t = times[st.label]
                    if t:
                        print(f"  {st.label}: p50 {percentile(t, 50):.2f} ms, "
                              f"p99 {percentile(t, 99):.2f} ms, max {max(t):.2f} ms, "
                              f"{args.latency - len(t)} not seen within 2 s")

        rng = random.Random(args.seed)
        data = b"".join(report(i) for i in range(args.burst))
        chunks = []
        at = 0
        while at < len(data):
            size = rng.randint(1, 4096)
            chunks.append(data[at:at + size])
            at += size
        before = {st.label: st.received() for st in stations}
        before_udp = udp.bytes
        cpu_before = {p: cpu_seconds(p) for p in pids}

        def feed(fd):
            for c in chunks:
                write_all(fd, c)
        threads = [threading.Thread(target=feed, args=(fd,)) for fd in targets]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        # Each side ends when all it was given is out; a side that makes no progress for two
        # seconds after the writers are done is left unfinished (what is missing counts as lost).
        goal = {st.label: args.burst for st in stations}
        goal["socat"] = len(data)
        progress = {side: (0, t0) for side in goal}
        ends = {}
        while len(ends) < len(goal):
            now = time.monotonic()
            seen = {st.label: st.received() - before[st.label] for st in stations}
            seen["socat"] = udp.bytes - before_udp
            for side in goal:
                if side in ends:
                    continue
                if seen[side] >= goal[side]:
                    ends[side] = now - t0
                elif seen[side] != progress[side][0]:
                    progress[side] = (seen[side], now)
            for st in stations:
                if st.process.poll() is not None:
                    sys.exit(f"e2e_cpu: station {st.label} ended during the burst")
            writing = any(t.is_alive() for t in threads)
            if not writing and all(now - progress[s][1] > 2 for s in goal if s not in ends):
                break
            time.sleep(0.002)
        for t in threads:
            t.join()
        print(f"burst of {args.burst} reports in random chunks of 1 to 4096 bytes:")
        for st in stations:
            took = ends.get(st.label, float("nan"))
            used = cpu_seconds(st.pid) - cpu_before[st.pid]
            lost = args.burst - (st.received() - before[st.label])
            print(f"  {st.label}: {took:.2f} s, {args.burst / took:.0f} reports/s, "
                  f"{used / args.burst * 1e6:.1f} us CPU per report, lost {lost}")
        took = ends.get("socat", float("nan"))
        used = cpu_seconds(socat.pid) - cpu_before[socat.pid]
        print(f"  socat: {took:.2f} s, {args.burst / took:.0f} reports/s, "
              f"{used / args.burst * 1e6:.1f} us CPU per report, "
              f"{len(data) - (udp.bytes - before_udp)} bytes lost at the listener")
        for t in terminals:
            used = cpu_seconds(t.pid) - cpu_before[t.pid]
            print(f"  {t.label}: {used / args.burst * 1e6:.1f} us CPU per report")
        for st in stations:
            if st.label in fleets:
                lines = st.link_lines()
                print(f"{st.label} ({fleets[st.label]}): {len(lines)} fleet link lines on "
                      f"standard error" + (f", the last: {lines[-1]}" if lines else ""))
        for st in stations:
            print(f"{st.label} RSS: {status_kb(st.pid, 'VmRSS') / 1024:.1f} MB now, "
                  f"{status_kb(st.pid, 'VmHWM') / 1024:.1f} MB peak")
    finally:
        udp.running = False
        for t in terminals:
            t.close()
        for stub in stubs:
            stub.close()
        processes = [st.process for st in stations] + ([socat] if socat else [])
        for p in processes:
            p.terminate()
        for p in processes:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        for fd in [st.master for st in stations] + ([socat_master] if socat_master else []):
            os.close(fd)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
