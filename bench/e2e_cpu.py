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

Usage: e2e_cpu.py --station PATH [--seconds S] [--burst N] [--seed K]
"""

import argparse
import os
import random
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--station", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--burst", type=int, default=100000)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if not shutil.which("socat"):
        sys.exit("e2e_cpu: socat is not installed")

    root = tempfile.mkdtemp(prefix="ombrel-e2e.")
    work = os.path.join(root, "work")
    config = os.path.join(root, "config", "Velmarin Ombrel")
    os.makedirs(work)
    os.makedirs(config)
    station_master, station_tty = open_pty()
    socat_master, socat_tty = open_pty()
    with open(os.path.join(config, "Velmarin Ombrel.conf"), "w") as f:
        f.write(f"[Ports]\nCom1={station_tty}\n")

    udp = UdpCounter()
    udp.start()
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_CONFIG_HOME=os.path.dirname(config))
    started = time.monotonic()
    station = subprocess.Popen([args.station], cwd=work, env=env,
                               stdout=subprocess.DEVNULL)
    opened = wait_open(station_master, started + 10)
    socat = subprocess.Popen(["socat", "-u", f"OPEN:{socat_tty},rawer",
                              f"UDP-SENDTO:127.0.0.1:{udp.port}"])
    wait_open(socat_master, time.monotonic() + 10)
    pids = (station.pid, socat.pid)
    log = LogCounter(work)

    try:
        if opened is None:
            sys.exit("e2e_cpu: the station did not open its port")
        print(f"start-up to the port open: {(opened - started) * 1000:.1f} ms")
        time.sleep(0.5)  # let the window settle after its first show
        print(f"{'phase':<16}{'station %core':>14}{'socat %core':>13}"
              f"{'station rep/s':>15}{'socat rep/s':>13}{'lost':>7}")

        def row(name, cpu, wall, reports, station_reports, socat_bytes, report_bytes):
            socat_rate = socat_bytes / report_bytes / wall if report_bytes else 0
            print(f"{name:<16}{cpu[station.pid]:>14.2f}{cpu[socat.pid]:>13.2f}"
                  f"{station_reports / wall:>15.0f}{socat_rate:>13.0f}"
                  f"{reports - station_reports:>7}")

        cpu, wall, _ = measure(pids, lambda: time.sleep(min(args.seconds, 3)))
        row("idle", cpu, wall, 0, 0, 0, 0)

        for name, packet, interval in (("paced 256000", 62, 0.0024), ("paced 9600", 15, 0.016)):
            before_log, before_udp = log.poll(), udp.bytes
            cpu, wall, (stream, _) = measure(
                pids, lambda: paced((station_master, socat_master), packet, interval,
                                    args.seconds))
            # The last partial report stays in the stream; complete it on both sides so the
            # next phase starts at a line boundary, outside the measurement.
            rest = stream.pending
            for fd in (station_master, socat_master):
                write_all(fd, rest)
            deadline = time.monotonic() + 5
            while log.poll() - before_log < stream.next and time.monotonic() < deadline:
                time.sleep(0.01)
            got = log.poll() - before_log
            sent_bytes = sum(len(report(i)) for i in range(stream.next))
            row(name, cpu, wall, stream.next, got, udp.bytes - before_udp,
                sent_bytes / stream.next)

        rng = random.Random(args.seed)
        data = b"".join(report(i) for i in range(args.burst))
        chunks = []
        at = 0
        while at < len(data):
            size = rng.randint(1, 4096)
            chunks.append(data[at:at + size])
            at += size
        before_log, before_udp = log.poll(), udp.bytes

        def burst():
            def feed(fd):
                for c in chunks:
                    write_all(fd, c)
            threads = [threading.Thread(target=feed, args=(fd,))
                       for fd in (station_master, socat_master)]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            ends = {}
            # Each side ends when all it was given is out; a side that stops making progress for
            # two seconds after the writers are done is left unfinished (counted as lost).
            progress = {"station": (0, t0), "socat": (0, t0)}
            while len(ends) < 2:
                now = time.monotonic()
                seen = {"station": log.poll() - before_log, "socat": udp.bytes - before_udp}
                goal = {"station": args.burst, "socat": len(data)}
                for side in ("station", "socat"):
                    if side in ends:
                        continue
                    if seen[side] >= goal[side]:
                        ends[side] = now - t0
                    elif seen[side] != progress[side][0]:
                        progress[side] = (seen[side], now)
                if station.poll() is not None:
                    sys.exit("e2e_cpu: the station ended during the burst")
                writing = any(t.is_alive() for t in threads)
                if not writing and all(now - progress[s][1] > 2 for s in progress if s not in ends):
                    break
                time.sleep(0.002)
            for t in threads:
                t.join()
            return ends

        before = {p: cpu_seconds(p) for p in pids}
        ends = burst()
        got = log.poll() - before_log
        station_time = ends.get("station", float("nan"))
        socat_time = ends.get("socat", float("nan"))
        station_cpu = cpu_seconds(station.pid) - before[station.pid]
        socat_cpu = cpu_seconds(socat.pid) - before[socat.pid]
        print(f"burst of {args.burst} reports in random chunks of 1 to 4096 bytes:")
        print(f"  station: {station_time:.2f} s, {args.burst / station_time:.0f} reports/s, "
              f"{station_cpu / args.burst * 1e6:.1f} us CPU per report, "
              f"lost {args.burst - got}")
        print(f"  socat:   {socat_time:.2f} s, {args.burst / socat_time:.0f} reports/s, "
              f"{socat_cpu / args.burst * 1e6:.1f} us CPU per report, "
              f"{len(data) - (udp.bytes - before_udp)} bytes lost at the listener")
        print(f"station RSS: {status_kb(station.pid, 'VmRSS') / 1024:.1f} MB now, "
              f"{status_kb(station.pid, 'VmHWM') / 1024:.1f} MB peak")
    finally:
        udp.running = False
        for p in (station, socat):
            p.terminate()
        for p in (station, socat):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        os.close(station_master)
        os.close(socat_master)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
