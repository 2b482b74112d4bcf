#!/usr/bin/env python3
"""Arrival-to-output throughput and latency of the launcher's file triggers.

    python3 bench/intake/intake_bench.py [BUILD_DIR] [files] [trigger-time-seconds]

Drops FILES small files (default 1000) at once into a watched directory and
measures, for the launcher running a copy map and for a shell loop over
inotifywait (inotify-tools) doing the same copy, the files per second from the
first arrival to the last output and the median latency from a file's arrival
to its output. BUILD_DIR defaults to build/; the launcher runs with the given
TriggerTime (default 0: a file is taken once it has held still for one look,
50 ms apart)."""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SOURCE = Path(__file__).resolve().parent.parent.parent
os.environ.setdefault("QUOR_BUILD", str(Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()))
os.environ.setdefault("QUOR_SOURCE", str(SOURCE))
sys.path.insert(0, str(SOURCE / "tests" / "common"))
from quortest import BUILD, compile_maps, start_launcher, wait_for, zpfwrite  # noqa: E402

MAP = """map "copy"
input 1 "In" file "in.txt"
  onsuccess delete
end
output 1 "Out" file "out.txt"
  record $0
end
"""
DESC = """[system bench]
version = 25
[watch]
szMapFile = maps/copy.kvb
szComponent = copy
usPriority = 3
nWorkFileType = 1
[input]
szSource = ../data/in/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/*.out
"""


def drop(staging, inbox, n):
    arrived = {}
    for i in range(n):
        name = f"f{i:05d}"
        os.rename(staging / f"{name}.txt", inbox / f"{name}.txt")
        arrived[name] = time.monotonic()
    return arrived


def collect(outbox, arrived, limit=600.0):
    seen = {}
    end = time.monotonic() + limit
    while len(seen) < len(arrived) and time.monotonic() < end:
        now = time.monotonic()
        for e in os.scandir(outbox):
            if e.name.endswith(".out") and e.name[:-4] not in seen:
                seen[e.name[:-4]] = now
        time.sleep(0.005)
    return seen


def report(label, arrived, seen):
    if len(seen) < len(arrived):
        print(f"{label}: only {len(seen)} of {len(arrived)} outputs")
        return
    first = min(arrived.values())
    last = max(seen.values())
    lat = [seen[k] - arrived[k] for k in arrived]
    print(f"{label}: {len(arrived) / (last - first):8.1f} files/s   median latency {statistics.median(lat) * 1000:8.1f} ms"
          f"   (p90 {sorted(lat)[int(len(lat) * 0.9)] * 1000:.1f} ms)")


def stage(root, n):
    staging = root / "staging"
    staging.mkdir()
    for i in range(n):
        (staging / f"f{i:05d}.txt").write_text(f"record {i}\n")
    return staging


def bench_launcher(root, n, trigger_time):
    home, tmp = root / "home", root / "tmp"
    for d in ("config", "systems", "maps", "lib", "data/in", "data/out"):
        (home / d).mkdir(parents=True)
    tmp.mkdir()
    (home / "config/zyr.ini").write_text(f"[Launcher]\nMaxThreads=8\nTriggerTime={trigger_time}\n"
                                         "DebugLog=launcher.log\nLogError=1\nLogFatal=1\n")
    (home / "lib/libq7file.so").symlink_to(BUILD / "lib/libq7file.so")
    (home / "maps/copy.mps").write_text(MAP)
    compile_maps(home / "maps")
    (home / "systems/b.desc").write_text(DESC)
    zpfwrite(home / "systems/b.desc", home / "systems/b.zpf")
    p = start_launcher(home, tmp)
    try:
        if not wait_for(lambda: (home / ".launcherPID").exists(), 60):
            print("launcher: did not start")
            return
        staging = stage(root, n)
        arrived = drop(staging, home / "data/in", n)
        seen = collect(home / "data/out", arrived)
        report(f"launcher (TriggerTime={trigger_time})", arrived, seen)
    finally:
        try:
            p.stop(60)
        finally:
            p.end()


def bench_inotifywait(root, n):
    if shutil.which("inotifywait") is None:
        print("inotifywait loop: inotifywait not installed (Debian package inotify-tools)")
        return
    inbox, outbox = root / "in", root / "out"
    inbox.mkdir()
    outbox.mkdir()
    loop = ('inotifywait -m -q -e close_write -e moved_to --format "%f" "$1" | while read -r f; do '
            'case "$f" in *.txt) b=${f%.txt}; cp "$1/$f" "$2/$b.tmp" && mv "$2/$b.tmp" "$2/$b.out" '
            '&& rm -f "$1/$f";; esac; done')
    p = subprocess.Popen(["bash", "-c", loop, "loop", str(inbox), str(outbox)], start_new_session=True)
    try:
        time.sleep(1)
        staging = stage(root, n)
        arrived = drop(staging, inbox, n)
        seen = collect(outbox, arrived)
        report("inotifywait shell loop", arrived, seen)
    finally:
        os.killpg(p.pid, signal.SIGTERM)
        p.wait()


def main():
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
    trigger_time = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    with tempfile.TemporaryDirectory(prefix="intake-bench.") as d:
        root = Path(d)
        (root / "l").mkdir()
        (root / "r").mkdir()
        bench_launcher(root / "l", n, trigger_time)
        bench_inotifywait(root / "r", n)


if __name__ == "__main__":
    main()
