#!/usr/bin/env python3
"""ombrel-fleet --follow under load, measured from outside (SQLite files and folders in /dev/shm).

  follow_load.py backlog BINARY [records] [datagrams] [rate]
      a followed folder holding a backlog (default 1,000,000 records) at the start, datagrams
      (default 30,000 at 2,000/s) from 0.3 s after the start: how many were taken, when the
      dashboard first answered and how slowly afterwards, SIGTERM at the end
  follow_load.py term BINARY
      SIGTERM 2 s into the catch-up of 1,000,000 records: the exit and the closing log line
  follow_load.py lock BINARY [seconds] [rate]
      the SQLite write lock held by another process (default 40 s) while datagrams (2,000/s) and
      log records (200/s) keep arriving: the log records counted against those appended
  follow_load.py pgpause BINARY [seconds] [rate]
      the same with a private PostgreSQL server stopped (SIGSTOP, default 30 s); needs root and
      the postgres user
"""
import datetime, json, os, signal, socket, sqlite3, subprocess, sys, tempfile, threading, time
import urllib.request

def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port

def record(i, vehicle):
    return " %d , 60.%07d , 5.32 , 5 ,A,x3, 0 ,|t\r\n" % (vehicle, i % 10000000)

class Fleet:
    def __init__(self, binary, folder, db):
        self.udp = free_port(socket.SOCK_DGRAM)
        self.http = free_port(socket.SOCK_STREAM)
        self.log = []
        self.p = subprocess.Popen([binary, "--follow", folder, "--db", db, "--udp",
                                   "127.0.0.1:%d" % self.udp, "--http", "127.0.0.1:%d" % self.http,
                                   "--tiles", "none"],
                                  stderr=subprocess.PIPE, text=True)
        self.started = time.monotonic()
        threading.Thread(target=self._read, daemon=True).start()
    def _read(self):
        for line in self.p.stderr:
            self.log.append((time.monotonic() - self.started, line.rstrip()))
    def has(self, text):
        return any(text in line for _, line in self.log)
    def when(self, text):
        for t, line in self.log:
            if text in line:
                return t
        return None
    def health(self, timeout=60):
        t0 = time.monotonic()
        with urllib.request.urlopen("http://127.0.0.1:%d/api/health" % self.http,
                                    timeout=timeout) as r:
            body = json.load(r)
        return time.monotonic() - t0, body
    def stop(self):
        self.p.send_signal(signal.SIGTERM)
        try:
            code = self.p.wait(30)
        except subprocess.TimeoutExpired:
            self.p.kill()
            code = self.p.wait()
        time.sleep(0.2)
        return code

def send(port, count, rate, sent):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    t0 = time.monotonic()
    for i in range(count):
        s.sendto(b"%d|5|6039000|532000|A|x3|live %d\r\n" % (1000 + i % 50, i), ("127.0.0.1", port))
        sent[0] += 1
        ahead = t0 + (i + 1) / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)

def wait_serving(fleet):
    while not fleet.has("serving:"):
        if fleet.p.poll() is not None:
            sys.exit("ombrel-fleet ended: %s" % fleet.log)
        time.sleep(0.01)

def watch_health(fleet, stop, worst):
    while not stop.is_set():
        try:
            took, _ = fleet.health()
            worst[0] = max(worst[0], took)
        except Exception as e:
            worst[1] += 1
        time.sleep(0.25)

def backlog(binary, records, datagrams, rate):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as root:
        folder = os.path.join(root, "work")
        os.mkdir(folder)
        day = (datetime.date.today() - datetime.timedelta(days=1)).strftime("%m-%d-%Y")
        with open(os.path.join(folder, day), "w", newline="") as f:
            for start in range(0, records, 100000):
                f.write("".join(record(i, i % 300) for i in range(start, min(records, start + 100000))))
        fleet = Fleet(binary, folder, os.path.join(root, "fleet.sqlite"))
        # From the start, as stations and browsers do not wait for the service to be ready.
        time.sleep(0.3)
        sent = [0]
        first_answer = [None]
        def first_health():
            while first_answer[0] is None and fleet.p.poll() is None:
                try:
                    fleet.health()
                    first_answer[0] = time.monotonic() - fleet.started
                except Exception:
                    time.sleep(0.05)
        asker = threading.Thread(target=first_health)
        asker.start()
        asker.join(0.5)
        worst = [0.0, 0]
        stop = threading.Event()
        watcher = threading.Thread(target=watch_health, args=(fleet, stop, worst))
        watcher.start()
        send(fleet.udp, datagrams, rate, sent)
        asker.join()
        deadline = time.monotonic() + 300
        body = {}
        while time.monotonic() < deadline:
            _, body = fleet.health()
            if body.get("log_records") == records and body.get("queued") == 0:
                break
            time.sleep(0.5)
        time.sleep(1)
        _, body = fleet.health()
        stop.set()
        watcher.join()
        code = fleet.stop()
        print("backlog of %d records; %d datagrams at %d/s from 0.3 s after the start" %
              (records, sent[0], rate))
        print("  'caught up' at %s s, 'serving:' at %.2f s; datagrams taken %d of %d, log records "
              "%d, stored %d, dropped %d" %
              (fleet.when("caught up"), fleet.when("serving:"), body.get("udp_reports", -1),
               datagrams, body.get("log_records", -1), body.get("stored", -1),
               body.get("dropped", -1)))
        print("  first /api/health answer at %.2f s; the slowest of those asked every 0.25 s "
              "took %.3f s (%d not answered)" % (first_answer[0], worst[0], worst[1]))
        print("  SIGTERM: exit %d, closing log line: %s" % (code, fleet.has("stopping:")))

def lock(binary, seconds, rate):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as root:
        folder = os.path.join(root, "work")
        os.mkdir(folder)
        db = os.path.join(root, "fleet.sqlite")
        log_path = os.path.join(folder, datetime.date.today().strftime("%m-%d-%Y"))
        open(log_path, "w").close()
        fleet = Fleet(binary, folder, db)
        wait_serving(fleet)
        while not os.path.exists(db):
            time.sleep(0.05)
        held = sqlite3.connect(db, timeout=30, isolation_level=None)
        held.execute("BEGIN IMMEDIATE")
        sent = [0]
        appended = [0]
        done = threading.Event()
        def append_log():
            with open(log_path, "a", newline="") as f:
                while not done.is_set():
                    f.write("".join(record(appended[0] + i, 7) for i in range(20)))
                    f.flush()
                    appended[0] += 20
                    time.sleep(0.1)
        appender = threading.Thread(target=append_log)
        appender.start()
        sender = threading.Thread(target=send, args=(fleet.udp, int(seconds * rate), rate, sent))
        sender.start()
        sender.join()
        held.execute("ROLLBACK")
        held.close()
        done.set()
        appender.join()
        alive = fleet.p.poll() is None
        deadline = time.monotonic() + 120
        body = {}
        while alive and time.monotonic() < deadline:
            _, body = fleet.health()
            if body.get("queued") == 0 and body.get("log_records") == appended[0] and \
               body.get("udp_reports") == sent[0]:
                break
            time.sleep(0.5)
        code = fleet.stop() if alive else fleet.p.returncode
        print("SQLite write lock held %d s by another process, %d datagrams at %d/s, %d log "
              "records appended at 200/s" % (seconds, sent[0], rate, appended[0]))
        print("  alive after the lock: %s (exit %s)" % (alive, code))
        print("  health: %s" % json.dumps(body))
        print("  'cut short' in the log: %s" % fleet.has("cut short"))
        for t, line in fleet.log:
            if "refused" in line or "queue full" in line or "retrying" in line or "back" in line:
                print("  %.1f s: %s" % (t, line))

def term(binary, records, after):
    with tempfile.TemporaryDirectory(dir="/dev/shm") as root:
        folder = os.path.join(root, "work")
        os.mkdir(folder)
        day = (datetime.date.today() - datetime.timedelta(days=1)).strftime("%m-%d-%Y")
        with open(os.path.join(folder, day), "w", newline="") as f:
            for start in range(0, records, 100000):
                f.write("".join(record(i, i % 300) for i in range(start, min(records, start + 100000))))
        fleet = Fleet(binary, folder, os.path.join(root, "fleet.sqlite"))
        time.sleep(after)
        t0 = time.monotonic()
        code = fleet.stop()
        print("SIGTERM %.1f s into the catch-up of %d records: exit %d after %.2f s, closing log "
              "line: %s" % (after, records, code, time.monotonic() - t0, fleet.has("stopping:")))
        for t, line in fleet.log[-2:]:
            print("  %.1f s: %s" % (t, line))

class PgServer:
    """A private PostgreSQL cluster (socket only) run as the postgres user."""
    def __init__(self):
        import glob, pwd
        self.bin = sorted(glob.glob("/usr/lib/postgresql/*/bin"))[-1]
        self.dir = tempfile.mkdtemp(prefix="flpg.", dir="/tmp")
        pg = pwd.getpwnam("postgres")
        os.chown(self.dir, pg.pw_uid, pg.pw_gid)
        self._run("%s/initdb -D %s/data -A trust -U root --no-sync -E UTF8 >/dev/null" %
                  (self.bin, self.dir))
        self._run("%s/pg_ctl -D %s/data -w -l %s/server.log -o \"-c listen_addresses= -k %s "
                  "-c fsync=off\" start >/dev/null" % (self.bin, self.dir, self.dir, self.dir))
        subprocess.run(["psql", "-h", self.dir, "-d", "postgres", "-qc", "CREATE DATABASE fleet"],
                       check=True)
        self.url = "postgresql:///fleet?host=%s" % self.dir
    def _run(self, command):
        subprocess.run(["runuser", "-u", "postgres", "--", "sh", "-c", command], check=True)
    def pids(self):
        with open(os.path.join(self.dir, "data", "postmaster.pid")) as f:
            main = int(f.readline())
        found = [main]
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open("/proc/%s/stat" % entry) as f:
                        if int(f.read().rsplit(")", 1)[1].split()[1]) == main:
                            found.append(int(entry))
                except OSError:
                    pass
        return found
    def pause(self):
        for pid in self.pids():
            os.kill(pid, signal.SIGSTOP)
    def resume(self):
        for pid in self.pids():
            os.kill(pid, signal.SIGCONT)
    def close(self):
        self._run("%s/pg_ctl -D %s/data -w -m fast stop >/dev/null" % (self.bin, self.dir))
        subprocess.run(["rm", "-rf", self.dir])

def pgpause(binary, seconds, rate):
    server = PgServer()
    try:
        with tempfile.TemporaryDirectory(dir="/dev/shm") as root:
            folder = os.path.join(root, "work")
            os.mkdir(folder)
            log_path = os.path.join(folder, datetime.date.today().strftime("%m-%d-%Y"))
            open(log_path, "w").close()
            fleet = Fleet(binary, folder, server.url)
            wait_serving(fleet)
            sent = [0]
            appended = [0]
            done = threading.Event()
            def append_log():
                with open(log_path, "a", newline="") as f:
                    while not done.is_set():
                        f.write("".join(record(appended[0] + i, 7) for i in range(20)))
                        f.flush()
                        appended[0] += 20
                        time.sleep(0.1)
            appender = threading.Thread(target=append_log)
            appender.start()
            time.sleep(2)
            server.pause()
            send(fleet.udp, int(seconds * rate), rate, sent)
            server.resume()
            time.sleep(2)
            done.set()
            appender.join()
            alive = fleet.p.poll() is None
            deadline = time.monotonic() + 120
            body = {}
            while alive and time.monotonic() < deadline:
                _, body = fleet.health()
                if body.get("queued") == 0 and body.get("log_records", 0) >= appended[0] and \
                   body.get("udp_reports") == sent[0]:
                    break
                time.sleep(0.5)
            time.sleep(1)
            _, body = fleet.health()
            code = fleet.stop() if alive else fleet.p.returncode
            count = subprocess.run(["psql", "-h", server.dir, "-d", "fleet", "-tAc",
                                    "SELECT count(*) FROM positions"], capture_output=True,
                                   text=True).stdout.strip()
            print("PostgreSQL paused (SIGSTOP) %d s, %d datagrams at %d/s, %d log records appended "
                  "at 200/s" % (seconds, sent[0], rate, appended[0]))
            print("  alive: %s (exit %s); positions in the store %s" % (alive, code, count))
            print("  health: %s" % json.dumps(body))
            print("  'cut short' in the log: %s" % fleet.has("cut short"))
            for t, line in fleet.log:
                if "refused" in line or "queue full" in line or "retrying" in line or "back" in line:
                    print("  %.1f s: %s" % (t, line))
    finally:
        server.resume()
        server.close()

if __name__ == "__main__":
    if sys.argv[1] == "pgpause":
        pgpause(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 30,
                int(sys.argv[4]) if len(sys.argv) > 4 else 2000)
    elif sys.argv[1] == "term":
        term(sys.argv[2], 1000000, 2.0)
    elif sys.argv[1] == "backlog":
        backlog(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1000000,
                int(sys.argv[4]) if len(sys.argv) > 4 else 30000,
                int(sys.argv[5]) if len(sys.argv) > 5 else 2000)
    else:
        lock(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 40,
             int(sys.argv[4]) if len(sys.argv) > 4 else 2000)
