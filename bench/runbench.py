#!/usr/bin/env python3
"""Every benchmark, each beside its reference in the same run, repeated, and
one table of the figures: ours, the reference's and their ratio (ours /
reference), each as min / median / max over the repetitions.

    python3 bench/runbench.py BUILD_DIR [--reps N] [--only NAME[,NAME...]]

Names: intake1000, intake10000, example1000, example10000, latency, journal, held, idle, workers, backlog, status, fac, codecs, textcodecs.

Where the reference is a process, ours is timed as a whole process too.
Nothing here asserts a time: the table is for reading."""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent


def rate_rows(fig, unit, ours, ref):
    return [(fig, unit, "higher", ours, ref)]


# ---- intake -----------------------------------------------------------------

# The shell loop's figures of this repetition by (files, rate): the rows of
# one repetition that drop the same files at the same pace share one run of
# the loop, so that its 10,000 files are not copied once a row.
loops = {}


def loop_ref(root, n, rate=None):
    if (n, rate) not in loops:
        loops[(n, rate)] = intake.loop_intake(root, n, rate)
    return loops[(n, rate)]


def intake_burst(build, root, n):
    ours = intake.launcher_intake(root / "l", n, 0)
    ref = loop_ref(root / "r", n)
    fig = f"{n:,} files at once, copy map, TriggerTime=0"
    return [(fig, "files/s", "higher", ours[0] if ours else None, ref[0] if ref else None)]


def example_burst(build, root, n):
    """The example home as it is (its journal on) and without its journal,
    each beside the loop of the same run."""
    ours = intake.example_intake(root / "l", n, 0)
    plain = intake.example_intake(root / "p", n, 0, journal=False)
    ref = loop_ref(root / "r", n)
    fig = f"{n:,} files at once, example home, TriggerTime=0"
    ref = ref[0] if ref else None
    return [(fig, "files/s", "higher", ours, ref),
            (fig + ", journal off", "files/s", "higher", plain, ref)]


def held_target(build, root):
    """40 runs onto a target another process holds, beside one run onto it:
    the runs wait for it together, each ending once its own wait is over."""
    n = 40
    ours = intake.example_held(root / "l", n)
    ref = intake.example_held(root / "r", 1)
    return [(f"{n} runs onto a held target, until each has ended (reference: 1 run)", "s", "lower", ours, ref)]


def intake_latency(build, root):
    """From a file's arrival to its output at 20 files/s: the copy map
    without and with the journal, and the example home as it is (its
    journal on, its output appended), each beside the same shell loop."""
    n, rate = 100, 20
    (root / "j").mkdir()
    (root / "e").mkdir()
    plain = intake.launcher_intake(root / "l", n, 0, rate)
    journal = intake.launcher_intake(root / "j", n, 0, rate, journal=True)
    example = intake.example_latency(root / "e", n, rate)
    ref = loop_ref(root / "r", n, rate)
    rows = []
    for fig, ours in ((f"latency at {rate} files/s, TriggerTime=0", plain),
                      (f"latency at {rate} files/s, TriggerTime=0, journal on", journal),
                      (f"latency at {rate} files/s, example home, TriggerTime=0", example)):
        rows += [(fig + ", median", "ms", "lower", ours[1] if ours else None, ref[1] if ref else None),
                 (fig + ", p99", "ms", "lower", ours[2] if ours else None, ref[2] if ref else None)]
    return rows


def journal_cost(build, root):
    """What the file-adapter journal costs: the same burst with the journal
    on (ours) and off (the reference)."""
    n = 1000
    on = intake.launcher_intake(root / "l", n, 0, journal=True)
    off = intake.launcher_intake(root / "r", n, 0)
    fig = f"{n:,} files at once, copy map, journal on (reference: off)"
    return [(fig, "files/s", "higher", on[0] if on else None, off[0] if off else None)]


def idle_watches(build, root):
    """Idle with 1,000 and with 5,000 file watches, beside one inotifywait
    watching as many directories: CPU and RSS at 5,000, the RSS a watch
    adds from 1,000 to 5,000, and the start-up time at 5,000."""
    small, n = 1000, 5000
    ours = {k: intake.launcher_idle(root / "l" / str(k), k) for k in (small, n)}
    ref = {k: intake.inotifywait_idle(root / "r" / str(k), k) for k in (small, n)}
    fig = f"idle 10 s, {n:,} file watches"

    def slope(got):
        return (got[n][1] - got[small][1]) * 1024 / (n - small)

    return [(fig + ", CPU", "s", "lower", ours[n][0], ref[n][0]),
            (fig + ", RSS", "MiB", "lower", ours[n][1], ref[n][1]),
            (f"idle, RSS a watch from {small:,} to {n:,} watches", "KiB", "lower", slope(ours), slope(ref)),
            (f"start-up until running, {n:,} file watches", "s", "lower", ours[n][2], ref[n][2])]


def worker_threads(build, root):
    kept = intake.worker_kept(root / "l")
    return [("RSS a worker thread keeps after its run, 8 workers", "KiB", "lower", kept, None)]


def backlog(build, root):
    """Files already waiting when the launcher starts: what they cost while
    queued and what is left once they have drained; the RSS rows beside the
    same launcher idle before them."""
    n = 200_000
    got = intake.example_backlog(root / "l", n)
    idle, rate, peak, after = got if got else (None, None, None, None)
    fig = f"{n:,} files waiting at start, example home, journal off"
    return [(fig, "files/s", "higher", rate, None),
            (fig + ", peak RSS (reference: idle)", "MiB", "lower", peak, idle),
            (fig + ", RSS 10 s after (reference: idle)", "MiB", "lower", after, idle)]


# ---- status service -----------------------------------------------------------

def status(build, root):
    clients, seconds = 16, 3
    load = build / "bench/statload"
    lx = intake.Launcher(root / "l", 1)
    try:
        lx.start()
        time.sleep(0.5)
        out = subprocess.run([str(load), str(lx.status_port), str(clients), str(seconds)], capture_output=True,
                             text=True, timeout=120)
        ours = float(out.stdout) if out.returncode == 0 else None
    finally:
        lx.stop()
    portfile = root / "port"
    srv = subprocess.Popen([str(build / "bench/minstat"), str(portfile)])
    try:
        end = time.monotonic() + 10
        while not (portfile.exists() and portfile.read_text().endswith("\n")) and time.monotonic() < end:
            time.sleep(0.01)
        out = subprocess.run([str(load), portfile.read_text().strip(), str(clients), str(seconds)],
                             capture_output=True, text=True, timeout=120)
        ref = float(out.stdout) if out.returncode == 0 else None
    finally:
        srv.kill()
        srv.wait()
    return [(f"status type-0 requests, {clients} clients", "req/s", "higher", ours, ref)]


# ---- file-access control ---------------------------------------------------------

def file_access(build, root):
    rows = []
    for procs in (1, 8):
        got = []
        for kind in ("registry", "ofd"):
            out = subprocess.run([str(build / "bench/shm_bench"), kind, str(procs), "2"], capture_output=True,
                                 text=True, timeout=120, env={**os.environ, "TMPDIR": str(root)})
            got.append(float(out.stdout) if out.returncode == 0 else None)
        rows.append((f"file-access grants, {procs} process{'es' if procs > 1 else ''}", "pairs/s", "higher", *got))
    return rows


# ---- codecs, whole process against whole process ---------------------------------------

def sample(path, megabytes):
    rng = random.Random(42)
    words = [b"customer ", b"order ", b"2026-12-18 ", b"AMOUNT=", b"0042.50|", b"\r\n", b"Widget ", b"ship-to ",
             b"QTY ", b"\t"]
    part = bytearray()
    while len(part) < 4 << 20:
        if rng.random() < 1 / 16:
            part += rng.randbytes(16)
        else:
            part += rng.choice(words)
    with open(path, "wb") as f:
        for _ in range(megabytes // 4):
            f.write(part[:4 << 20])


def timed(cmd, out=None):
    t = time.monotonic()
    with open(out, "wb") if out else open(os.devnull, "wb") as f:
        rc = subprocess.run(cmd, stdout=f, stderr=subprocess.DEVNULL).returncode
    took = time.monotonic() - t
    return took if rc == 0 else None


def codecs(build, root):
    mb = 64
    plain = root / "plain"
    sample(plain, mb)
    proc = str(build / "bench/codecproc")
    size = plain.stat().st_size / 1e6
    rows = []

    def row(fig, ours, ref):
        rows.append((fig, "MB/s", "higher", size / ours if ours else None, size / ref if ref else None))

    def out(name):
        return str(root / name)

    row(f"gzip -6, {mb} MB, process", timed([proc, "gzip", str(plain), out("ours.gz")]),
        timed(["gzip", "-6", "-c", str(plain)], root / "ref.gz"))
    row(f"gzip -dc, {mb} MB, process", timed([proc, "gunzip", out("ref.gz"), out("ours.out")]),
        timed(["gzip", "-dc", out("ref.gz")], root / "ref.out"))
    # MB/s of the data's bytes, encoded or decoded: base64 bodies (76
    # characters a line) and blocks (one line), each way.
    row(f"base64 body encode (-w76), {mb} MB, process", timed([proc, "base64", str(plain), out("ours.b64")]),
        timed(["base64", "-w76", str(plain)], root / "ref.b64"))
    row(f"base64 body decode (-d), {mb} MB, process", timed([proc, "unbase64", out("ref.b64"), out("ours.dec")]),
        timed(["base64", "-d", out("ref.b64")], root / "ref.dec"))
    row(f"base64 block encode (-w0), {mb} MB, process", timed([proc, "b64blk", str(plain), out("ours.blk")]),
        timed(["base64", "-w0", str(plain)], root / "ref.blk"))
    row(f"base64 block decode (-d), {mb} MB, process", timed([proc, "unb64blk", out("ref.blk"), out("ours.dec")]),
        timed(["base64", "-d", out("ref.blk")], root / "ref.dec"))
    row(f"md5, {mb} MB, process", timed([proc, "md5", str(plain)]),
        timed(["openssl", "dgst", "-md5", str(plain)]))
    return rows


def in_process(proc, mode, path, reps, theirs):
    """Best of `reps` calls, ours timed inside codecproc and the Python
    function timed here, on the same bytes."""
    got = subprocess.run([proc, mode, str(path), str(reps)], capture_output=True, text=True, timeout=300)
    ours = float(got.stdout) if got.returncode == 0 else None
    data = path.read_bytes()
    ref = None
    for _ in range(reps):
        t = time.perf_counter()
        theirs(data)
        took = time.perf_counter() - t
        ref = took if ref is None else min(ref, took)
    return ours, ref


def text_codecs(build, root):
    """URL and UTF-8 decoding beside Python's own, inside each process."""
    import urllib.parse
    mb, reps = 16, 3
    proc = str(build / "bench/codecproc")
    plain = root / "plain"
    sample(plain, mb)
    # Percent-encoded card data: spaces, separators, line ends and binary
    # bytes become %XX.
    url = root / "url"
    url.write_bytes(urllib.parse.quote_from_bytes(plain.read_bytes()[: mb << 20], safe="").encode())
    # Text in several scripts, most of it ASCII as card data is.
    rng = random.Random(7)
    words = ["customer ", "order ", "Müller ", "Straße ", "naïve ", "€ 42,50 ", "東京 ", "Ωmega ", "QTY ",
             "2026-12-18 ", "ship-to ", "\r\n", "café ", "日本語 ", "🙂 "]
    text = []
    length = 0
    while length < mb << 20:
        w = rng.choice(words).encode()
        text.append(w)
        length += len(w)
    utf8 = root / "utf8"
    utf8.write_bytes(b"".join(text))
    rows = []
    for fig, mode, path, theirs in (
            (f"URL decode, {mb} MB, in process", "urldec", url, urllib.parse.unquote_to_bytes),
            (f"UTF-8 decode, {mb} MB, in process", "utf8dec", utf8, lambda d: d.decode("utf-8"))):
        ours, ref = in_process(proc, mode, path, reps, theirs)
        size = path.stat().st_size / 1e6
        rows.append((fig, "MB/s", "higher", size / ours if ours else None, size / ref if ref else None))
    return rows


BENCHES = [
    ("intake1000", lambda b, r: intake_burst(b, r, 1000)),
    ("intake10000", lambda b, r: intake_burst(b, r, 10000)),
    ("example1000", lambda b, r: example_burst(b, r, 1000)),
    ("example10000", lambda b, r: example_burst(b, r, 10000)),
    ("latency", intake_latency),
    ("journal", journal_cost),
    ("held", held_target),
    ("idle", idle_watches),
    ("workers", worker_threads),
    ("backlog", backlog),
    ("status", status),
    ("fac", file_access),
    ("codecs", codecs),
    ("textcodecs", text_codecs),
]


def spread(values):
    v = sorted(x for x in values if x is not None)
    if not v:
        return "-"
    return " / ".join(fmt(x) for x in (v[0], statistics.median(v), v[-1]))


def fmt(x):
    if x == float("inf"):
        return "inf"
    if abs(x) >= 100:
        return f"{x:,.0f}"
    if abs(x) >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    build = Path(args.build).resolve()
    sys.path.insert(0, str(HERE / "intake"))
    global intake
    import intake_bench as intake  # noqa: E402
    intake.BUILD = build
    for tool in ("inotifywait", "gzip", "base64", "openssl"):
        if shutil.which(tool) is None:
            sys.exit(f"runbench: {tool} is not installed")
    only = [w for w in args.only.split(",") if w]
    chosen = [(n, f) for n, f in BENCHES if not only or n in only]
    results = {}  # figure -> (unit, better, [ours], [ref])
    order = []
    for rep in range(args.reps):
        loops.clear()
        for name, fn in chosen:
            print(f"runbench: repetition {rep + 1} of {args.reps}: {name}", file=sys.stderr, flush=True)
            with tempfile.TemporaryDirectory(prefix=f"quorbench-{name}.") as d:
                root = Path(d)
                for sub in ("l", "r"):
                    (root / sub).mkdir()
                try:
                    rows = fn(build, root)
                except Exception as e:  # a failed benchmark leaves its row empty
                    print(f"runbench: {name} failed: {e}", file=sys.stderr)
                    rows = []
            for fig, unit, better, ours, ref in rows:
                if fig not in results:
                    results[fig] = (unit, better, [], [])
                    order.append(fig)
                results[fig][2].append(ours)
                results[fig][3].append(ref)
    head = ("figure", "unit", "better", "ours", "reference", "ratio ours/reference")
    lines = []
    for fig in order:
        unit, better, ours, ref = results[fig]
        ratios = []
        for o, r in zip(ours, ref):
            if o is None or r is None:
                continue
            ratios.append(o / r if r else float("inf"))
        lines.append((fig, unit, better, spread(ours), spread(ref), spread(ratios)))
    widths = [max(len(str(x[i])) for x in [head] + lines) for i in range(len(head))]
    print(f"min / median / max of {args.reps} repetitions, ours and reference in the same run")
    for row in [head] + lines:
        print(" | ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())


if __name__ == "__main__":
    main()
