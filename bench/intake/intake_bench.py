#!/usr/bin/env python3
"""Arrival-to-output throughput and latency of the launcher's file triggers,
and the cost of an idle launcher with many file watches, each beside a shell
loop over inotifywait (inotify-tools) doing the same work.

    python3 bench/intake/intake_bench.py [BUILD_DIR] [files] [trigger-time-seconds]

Drops FILES small files (default 1000) at once into a watched directory and
prints, for the launcher running a copy map and for the shell loop doing the
same copy, the files per second from the first arrival to the last output
and the median latency from a file's arrival to its output.  The build
directory is the one this script sits in (its parent).  ./run bench uses the
functions below for its table."""

import fcntl
import os
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

# The build whose programs run; bench/runbench.py sets it.
BUILD = Path(__file__).resolve().parent.parent.parent / "build"
EXAMPLES = Path(__file__).resolve().parent.parent.parent / "examples"
MAP = """map "copy"
input 1 "In" file "in.txt"
  onsuccess delete
end
output 1 "Out" file "out.txt"
  record $0
end
"""
WATCH = """[watch]
szMapFile = maps/copy.kvb
szComponent = copy{n}
usPriority = 3
nWorkFileType = 1
[input]
szSource = ../data/in{sub}/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out{sub}/*.out
"""
LOOP = ('inotifywait -m -q -e close_write -e moved_to --format "%f" "$1" | while read -r f; do '
        'case "$f" in *.txt) b=${f%.txt}; cp "$1/$f" "$2/$b.tmp" && mv "$2/$b.tmp" "$2/$b.out" '
        '&& rm -f "$1/$f";; esac; done')


def port_option():
    """-S with free status, monitor and control ports."""
    socks = [socket.socket() for _ in range(3)]
    for s in socks:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in socks]
    for s in socks:
        s.close()
    return "-S{},{},{}".format(*ports)


def remove_ipc(tmp_dir):
    st = os.stat(tmp_dir)
    keys = {((p & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF) for p in range(711, 716)}
    for flag in ("-s", "-m"):
        out = subprocess.run(["ipcs", flag], capture_output=True, text=True).stdout
        for line in out.splitlines():
            f = line.split()
            if len(f) > 2 and f[0].startswith("0x") and int(f[0], 16) in keys:
                subprocess.run(["ipcrm", flag, f[1]], capture_output=True)


class Launcher:
    """A launcher in a home of its own with `watches` copy watches: one on
    data/in and data/out, or, for more, watch i on data/in/i and data/out/i."""

    def __init__(self, root, trigger_time=0, watches=1, status_port=None, journal=False):
        self.root = root
        self.home, self.tmp = root / "home", root / "tmp"
        for d in ("config", "systems", "maps", "lib", "data/in", "data/out", "journal"):
            (self.home / d).mkdir(parents=True)
        self.tmp.mkdir()
        (self.home / "config/zyr.ini").write_text(f"[Launcher]\nMaxThreads=8\nTriggerTime={trigger_time}\n"
                                                  "DebugLog=launcher.log\nLogError=1\nLogFatal=1\n" +
                                                  ("[Q7File]\nJournaling=journal\n" if journal else ""))
        (self.home / "lib/libq7file.so").symlink_to(BUILD / "lib/libq7file.so")
        (self.home / "maps/copy.mps").write_text(MAP)
        subprocess.run([str(BUILD / "bin/mapc"), str(self.home / "maps/copy.mps")], check=True, capture_output=True)
        self.dirs = []
        if watches == 1:
            desc = WATCH.format(n="", sub="")
            self.dirs.append(self.home / "data/in")
        else:
            parts = []
            for i in range(watches):
                (self.home / f"data/in/{i}").mkdir()
                (self.home / f"data/out/{i}").mkdir()
                self.dirs.append(self.home / f"data/in/{i}")
                parts.append(WATCH.format(n=i, sub=f"/{i}"))
            desc = "".join(parts)
        (self.home / "systems/b.desc").write_text("[system bench]\nversion = 25\n" + desc)
        subprocess.run([str(BUILD / "bin/zpfwrite"), str(self.home / "systems/b.desc"),
                        str(self.home / "systems/b.zpf")], check=True, capture_output=True)
        self.ports = port_option()
        self.proc = None

    def start(self, limit=600.0):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZYR_", "QUOR_"))}
        env.update(ZYR_HOME_DIR=str(self.home), ZYR_TMP_DIR=str(self.tmp))
        self.proc = subprocess.Popen([str(BUILD / "bin/launcher"), self.ports], cwd=self.home, env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                raise RuntimeError("launcher ended during start-up")
            if self.state() == 4:  # running: start-up complete
                return
            time.sleep(0.05)
        raise RuntimeError("launcher start-up took too long")

    def state(self):
        """The state word of the status counters, or None while the status
        service does not answer."""
        try:
            with socket.create_connection(("127.0.0.1", self.status_port), timeout=5) as s:
                s.sendall(struct.pack(">II", 8, 0))
                buf = b""
                while True:
                    while len(buf) < 4 or len(buf) < struct.unpack(">I", buf[:4])[0]:
                        chunk = s.recv(4096)
                        if not chunk:
                            return None
                        buf += chunk
                    size = struct.unpack(">I", buf[:4])[0]
                    msg, buf = buf[:size], buf[size:]
                    if size == 124:
                        return struct.unpack(">31I", msg)[16]
        except OSError:
            return None

    @property
    def status_port(self):
        return int(self.ports[2:].split(",")[0])

    def stop(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGUSR1)
            try:
                self.proc.wait(timeout=120)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None
        remove_ipc(self.tmp)


class ExampleHome(Launcher):
    """The example home (examples/, as ./run demo sets it up) with its own
    settings (message log, info messages, its three watches), but with the
    given trigger time and free ports."""

    def __init__(self, root, trigger_time=0, journal=True):
        self.root = root
        self.home, self.tmp = root / "home", root / "tmp"
        shutil.copytree(EXAMPLES, self.home, ignore=shutil.ignore_patterns("demo.sh"))
        self.tmp.mkdir()
        ini = self.home / "config/zyr.ini"
        lines = ["TriggerTime=%d" % trigger_time if line.startswith("TriggerTime=") else line
                 for line in ini.read_text().splitlines()
                 if journal or not line.startswith("Journaling=")]
        ini.write_text("\n".join(lines) + "\n")
        for d, lib in (("lib", "libq7file.so"), ("function_libs", "libresolvo.so")):
            (self.home / d).mkdir(exist_ok=True)
            (self.home / d / lib).symlink_to(BUILD / "lib" / lib)
        subprocess.run([str(BUILD / "bin/zpfwrite"), str(self.home / "systems/demo.desc"),
                        str(self.home / "systems/demo.zpf")], check=True, capture_output=True)
        for src in sorted((self.home / "maps").glob("*.mps")):
            subprocess.run([str(BUILD / "bin/mapc"), str(src)], check=True, capture_output=True)
        self.dirs = [self.home / "data/in"]
        self.ports = port_option()
        self.proc = None


def order_text(i):
    """An order file of the example home: its line in copy.txt is
    "order I: N x bolts"."""
    return f"order {i}|bolts|{i % 50}\n"


def start_and_drop_orders(lx, root, n):
    """Starts the example home lx, then moves n order files into its data/in
    at once; the monotonic time of the first."""
    lx.start()
    time.sleep(0.5)
    staging = stage(root, n, "orders-", order_text)
    first = time.monotonic()
    for i in range(n):
        os.rename(staging / f"orders-{i:05d}.txt", lx.home / f"data/in/orders-{i:05d}.txt")
    return first


def example_intake(root, n, trigger_time=0, journal=True):
    """Files per second of the example home's copy watch: n order files
    dropped at once into data/in, from the first arrival until all of their
    lines are in data/out/copy.txt (without its journal when `journal` is
    false)."""
    lx = ExampleHome(root, trigger_time, journal)
    try:
        out = lx.home / "data/out/copy.txt"
        first = start_and_drop_orders(lx, root, n)
        # Only what was added since the last look is read: rereading the
        # whole of copy.txt every few milliseconds would take the
        # launcher's CPU at 10,000 files.
        state = [0, 0]
        end = first + 900
        while time.monotonic() < end:
            if lines_in(out, state) >= n:
                return n / (time.monotonic() - first)
            time.sleep(0.005)
        return None
    finally:
        lx.stop()


def example_held(root, n):
    """Seconds from n order files dropped at once into the example home's
    data/in, while another process holds data/out/copy.txt's flock, until
    every one of their runs has ended (each refused once its wait for the
    target is over, its input kept); None when they have not within 900 s."""
    lx = ExampleHome(root)
    copy = lx.home / "data/out/copy.txt"
    copy.touch()
    holder = subprocess.Popen(["flock", str(copy), "sleep", "900"], start_new_session=True)
    try:
        while not flock_held(copy):
            time.sleep(0.01)
        log = lx.home / "launcher.log"
        first = start_and_drop_orders(lx, root, n)
        while time.monotonic() < first + 900:
            text = log.read_text(errors="replace") if log.exists() else ""
            if sum(1 for line in text.splitlines() if "Map run ended" in line and "/copy.kvb" in line) >= n:
                return time.monotonic() - first
            time.sleep(0.05)
        return None
    finally:
        os.killpg(holder.pid, signal.SIGKILL)
        holder.wait()
        lx.stop()


def flock_held(path):
    """Whether another process holds path's flock."""
    with open(path, "rb") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return False
        except BlockingIOError:
            return True


def example_latency(root, n, rate, trigger_time=0):
    """(files per second, median latency ms, p99 latency ms) of the example
    home as it is (its journal on): n order files moved into data/in `rate`
    a second, each from its arrival until its line is in data/out/copy.txt;
    None when lines are missing."""
    lx = ExampleHome(root, trigger_time)
    try:
        lx.start()
        time.sleep(0.5)
        staging = stage(root, n, "orders-", order_text)
        out = lx.home / "data/out/copy.txt"
        return drop_and_collect(staging, lx.home / "data/in", None, n, rate, prefix="orders-",
                                gather=lambda arrived, step, n: collect_lines(out, arrived, step, n=n))
    finally:
        lx.stop()


def proc_kib(pid, field):
    """A figure of /proc/PID/status in KiB (VmRSS, VmHWM), or None."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def lines_in(path, state):
    """Lines of `path` so far, reading only what was added since the last
    look (state: [offset, lines])."""
    try:
        with open(path, "rb") as f:
            f.seek(state[0])
            chunk = f.read()
    except FileNotFoundError:
        return state[1]
    state[0] += len(chunk)
    state[1] += chunk.count(b"\n")
    return state[1]


def example_backlog(root, n, after=10.0, trigger_time=0):
    """The example home without its journal, first idle (its RSS, MiB, once
    started), then started again with n order files already waiting in
    data/in: files per second from the start until all of their lines are
    in data/out/copy.txt, the peak RSS (MiB) and the RSS `after` seconds
    later; (idle, files/s, peak, after), or None when lines are missing."""
    lx = ExampleHome(root, trigger_time, journal=False)
    try:
        lx.start()
        time.sleep(1.0)
        idle = proc_kib(lx.proc.pid, "VmRSS") / 1024
    finally:
        lx.stop()
    inbox = lx.home / "data/in"
    for i in range(n):
        (inbox / f"orders-{i:06d}.txt").write_text(f"order {i}|bolts|{i % 50}\n")
    out = lx.home / "data/out/copy.txt"
    out.unlink(missing_ok=True)
    try:
        first = time.monotonic()
        lx.start()
        state = [0, 0]
        end = first + 900
        while lines_in(out, state) < n:
            if time.monotonic() > end or lx.proc.poll() is not None:
                return None
            time.sleep(0.05)
        rate = n / (time.monotonic() - first)
        peak = proc_kib(lx.proc.pid, "VmHWM") / 1024
        time.sleep(after)
        return idle, rate, peak, proc_kib(lx.proc.pid, "VmRSS") / 1024
    finally:
        lx.stop()


def stage(root, n, prefix="f", text=lambda i: f"record {i}\n"):
    staging = root / "staging"
    staging.mkdir(exist_ok=True)
    for i in range(n):
        (staging / f"{prefix}{i:05d}.txt").write_text(text(i))
    return staging


def drop(staging, inbox, n, rate=None, prefix="f", record=None):
    """Moves the staged files in, all at once or `rate` a second; their
    arrival times by name (also into `record` as they arrive)."""
    arrived = {} if record is None else record
    start = time.monotonic()
    for i in range(n):
        if rate:
            due = start + i / rate
            while time.monotonic() < due:
                time.sleep(max(0.0, min(0.002, due - time.monotonic())))
        name = f"{prefix}{i:05d}"
        os.rename(staging / f"{name}.txt", inbox / f"{name}.txt")
        arrived[name] = time.monotonic()
    return arrived


def collect(outbox, arrived, step, limit=900.0, n=None):
    seen = {}
    n = len(arrived) if n is None else n
    end = time.monotonic() + limit
    while len(seen) < n and time.monotonic() < end:
        now = time.monotonic()
        for e in os.scandir(outbox):
            if e.name.endswith(".out") and e.name[:-4] not in seen:
                seen[e.name[:-4]] = now
        time.sleep(step)
    return seen


def collect_lines(path, arrived, step, limit=900.0, n=None):
    """When each order's line ("order I: ...", from orders-I.txt) first
    appears in `path`, by the name of the file it came from; only what was
    added since the last look is read."""
    seen = {}
    n = len(arrived) if n is None else n
    offset, partial = 0, b""
    end = time.monotonic() + limit
    while len(seen) < n and time.monotonic() < end:
        now = time.monotonic()
        try:
            with open(path, "rb") as f:
                f.seek(offset)
                chunk = f.read()
        except FileNotFoundError:
            chunk = b""
        offset += len(chunk)
        *whole, partial = (partial + chunk).split(b"\n")
        for line in whole:
            if line.startswith(b"order ") and b":" in line:
                seen.setdefault(f"orders-{int(line[6:line.index(b':')]):05d}", now)
        time.sleep(step)
    return seen


def figures(arrived, seen):
    """(files per second, median latency ms, p99 latency ms), or None when
    outputs are missing."""
    if len(seen) < len(arrived):
        return None
    first = min(arrived.values())
    last = max(seen.values())
    lat = sorted(seen[k] - arrived[k] for k in arrived)
    return (len(arrived) / (last - first), statistics.median(lat) * 1000,
            lat[min(len(lat) - 1, int(len(lat) * 0.99))] * 1000)


def drop_and_collect(staging, inbox, outbox, n, rate, gather=None, prefix="f"):
    """Drops the files staged under `prefix` (in a thread of its own when
    paced, so that outputs are seen while files still arrive) and collects
    their outputs: the .out files of `outbox`, or what
    `gather(arrived, step, n)` sees."""
    if gather is None:
        def gather(arrived, step, n):
            return collect(outbox, arrived, step, n=n)
    if not rate:
        arrived = drop(staging, inbox, n, prefix=prefix)
        return figures(arrived, gather(arrived, 0.005, None))
    arrived = {}

    def paced():
        arrived.update(drop(staging, inbox, n, rate, prefix=prefix, record=arrived))

    t = threading.Thread(target=paced)
    t.start()
    seen = gather(arrived, 0.001, n)
    t.join()
    return figures(arrived, seen)


def launcher_intake(root, n, trigger_time=0, rate=None, journal=False):
    lx = Launcher(root, trigger_time, journal=journal)
    try:
        lx.start()
        time.sleep(0.5)
        staging = stage(root, n)
        return drop_and_collect(staging, lx.home / "data/in", lx.home / "data/out", n, rate)
    finally:
        lx.stop()


def loop_intake(root, n, rate=None):
    inbox, outbox = root / "in", root / "out"
    inbox.mkdir()
    outbox.mkdir()
    p = subprocess.Popen(["bash", "-c", LOOP, "loop", str(inbox), str(outbox)], start_new_session=True,
                         stderr=subprocess.DEVNULL)
    try:
        time.sleep(1)
        staging = stage(root, n)
        return drop_and_collect(staging, inbox, outbox, n, rate)
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait()


def cpu_and_rss(pids, seconds):
    """CPU seconds the processes use over `seconds`, and their resident
    memory in MiB at the end."""
    hz = os.sysconf("SC_CLK_TCK")

    def ticks():
        total = 0
        for pid in pids:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        return total

    a = ticks()
    time.sleep(seconds)
    b = ticks()
    rss = 0
    for pid in pids:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    rss += int(line.split()[1])
    return (b - a) / hz, rss / 1024


def launcher_idle(root, watches, seconds=10.0):
    """(CPU s, RSS MiB, start-up s) of a launcher idle with `watches` file
    watches: start-up from its start until it runs, CPU and RSS over
    `seconds` once it has looked at every directory."""
    lx = Launcher(root, 1, watches)
    try:
        first = time.monotonic()
        lx.start()
        up = time.monotonic() - first
        time.sleep(3)  # the first looks at every directory
        return cpu_and_rss([lx.proc.pid], seconds) + (up,)
    finally:
        lx.stop()


def worker_kept(root, workers=8):
    """What a worker thread keeps once its run is over (KiB a thread): a
    launcher with `workers` watches, one file each at once, so that each
    run has a worker of its own; the RSS growth from before the runs to
    10 s after them over the workers made (the threads it gained)."""
    lx = Launcher(root, 0, workers)
    (lx.home / "config/zyr.ini").write_text(f"[Launcher]\nMaxThreads={workers}\nTriggerTime=0\n"
                                            "DebugLog=launcher.log\nLogError=1\nLogFatal=1\n")
    try:
        lx.start()
        time.sleep(3)
        pid = lx.proc.pid
        threads = len(os.listdir(f"/proc/{pid}/task"))
        before = proc_kib(pid, "VmRSS")
        staging = root / "staging"
        staging.mkdir()
        for i in range(workers):
            (staging / f"w{i}.txt").write_text("record\n" * 20000)
        for i in range(workers):
            os.rename(staging / f"w{i}.txt", lx.home / f"data/in/{i}/w{i}.txt")
        end = time.monotonic() + 120
        while time.monotonic() < end:
            if all((lx.home / f"data/out/{i}/w{i}.out").exists() and not (lx.home / f"data/in/{i}/w{i}.txt").exists()
                   for i in range(workers)):
                break
            time.sleep(0.05)
        else:
            return None
        time.sleep(10)
        made = len(os.listdir(f"/proc/{pid}/task")) - threads
        after = proc_kib(pid, "VmRSS")
        return (after - before) / made if made > 0 else None
    finally:
        lx.stop()


def inotifywait_idle(root, watches, seconds=10.0):
    """(CPU s, RSS MiB, start-up s) of one inotifywait watching `watches`
    directories, as launcher_idle measures the launcher."""
    dirs = []
    for i in range(watches):
        d = root / "in" / str(i)
        d.mkdir(parents=True)
        dirs.append(str(d))
    (root / "dirs").write_text("\n".join(dirs) + "\n")
    first = time.monotonic()
    p = subprocess.Popen(["inotifywait", "-m", "-q", "-e", "close_write", "-e", "moved_to", "--fromfile",
                          str(root / "dirs")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        # inotifywait has set its watches once it says so (without -q it
        # would; with -q it is silent): wait for its watch count instead.
        end = time.monotonic() + 60
        while time.monotonic() < end:
            try:
                fds = os.listdir(f"/proc/{p.pid}/fdinfo")
                n = 0
                for fd in fds:
                    try:
                        with open(f"/proc/{p.pid}/fdinfo/{fd}") as f:
                            n = max(n, f.read().count("inotify wd:"))
                    except OSError:
                        pass
                if n >= watches:
                    break
            except OSError:
                pass
            time.sleep(0.1)
        up = time.monotonic() - first
        time.sleep(3)
        return cpu_and_rss([p.pid], seconds) + (up,)
    finally:
        p.terminate()
        p.wait()


def main():
    global BUILD
    if len(sys.argv) > 1:
        BUILD = Path(sys.argv[1]).resolve()
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    trigger_time = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if shutil.which("inotifywait") is None:
        sys.exit("inotifywait not installed (Debian package inotify-tools)")
    with tempfile.TemporaryDirectory(prefix="intake-bench.") as d:
        root = Path(d)
        for label, f in ((f"launcher (TriggerTime={trigger_time})",
                          lambda r: launcher_intake(r, n, trigger_time)),
                         ("inotifywait shell loop", lambda r: loop_intake(r, n))):
            r = root / label.split()[0]
            r.mkdir()
            got = f(r)
            if got is None:
                print(f"{label}: outputs missing")
            else:
                print(f"{label}: {got[0]:8.1f} files/s   median latency {got[1]:8.1f} ms   (p99 {got[2]:.1f} ms)")


if __name__ == "__main__":
    main()
