"""Time triggers and queued requests while the system clock is stepped under
the running launcher, as a time service, a resumed virtual machine or an
operator's `date -s` does: the launcher's wall clock is moved with libfaketime
(its offset read from a file on every call, the monotonic clock left alone as
a real step leaves it).  The example home's tick watch (a time trigger every
5 s): a step forward runs the skipped due time once, not once for every
interval it skipped; a step back does not hold the watch for as long as the
step.  A watch with a file input and a time trigger (at most one run every
5 s, the first 30 s after the start): requests queued before a step back and
a file that comes after it are not held for as long as the step.  Either step
is told once, and the up time stays the time the launcher has run."""

import os
import subprocess
import time
from pathlib import Path

import pytest

from launcherhome import BUILD, drop, orders, wait_for

FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1")
STEPPED = "System clock stepped; time triggers scheduled anew"

# Runs the copy map for each *.pac file, paced by its time trigger: each
# request waits for the next time on the schedule.
PACED = """
[watch]
szMapFile = maps/copy.kvb
szComponent = paced
usPriority = 3
nWorkFileType = 1
bTimeOn = 1
usInterval = 5
usUnit = 4
usStartSecond = 30
[input]
szSource = ../data/in/*.pac
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/paced.txt
bAppend = 1
"""


def lines(inst, name):
    p = inst.home / "data/out" / name
    return len(p.read_text().splitlines()) if p.exists() else 0


def status(inst, p, counter):
    """The value of one counter of `quorctl status`, as it prints it."""
    r = subprocess.run([str(BUILD / "bin/quorctl"), "--port", str(p.ports()[0]), "status"],
                       capture_output=True, text=True, timeout=60)
    row = next((line for line in r.stdout.splitlines() if line.startswith(counter + " ")), "")
    return row[len(counter):].strip()


def pending(inst, p):
    return int(status(inst, p, "requests pending") or -1)


def up_seconds(inst, p):
    """The up time in seconds ("[Nd ]HH:MM:SS")."""
    text = status(inst, p, "up time")
    days, _, clock = text.rpartition(" ")
    h, m, s = (int(x) for x in clock.split(":"))
    return (int(days.rstrip("d")) if days else 0) * 86400 + h * 3600 + m * 60 + s


def start_faked(inst):
    """The launcher with its wall clock read through libfaketime; returns it
    and the file holding the clock's offset."""
    offset = inst.tmp / "clock-offset"
    offset.write_text("+0\n")
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    p = inst.start(env=inst.env(LD_PRELOAD=str(FAKETIME), FAKETIME_TIMESTAMP_FILE=str(offset),
                                FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1", ASAN_OPTIONS=asan))
    assert inst.started(p), inst.log()
    return p, offset


def tick_after_step(inst, p, offset, step):
    assert wait_for(lambda: lines(inst, "tick.txt") >= 2, 60), inst.log()
    offset.write_text(step + "\n")
    stepped_at, before = time.monotonic(), lines(inst, "tick.txt")
    # Three runs after the step: the skipped due time at once at the most,
    # then one every 5 s.  A flood runs them within a moment; a watch held
    # for the step's length does not run them at all.
    assert wait_for(lambda: lines(inst, "tick.txt") >= before + 3, 60), \
        f"{lines(inst, 'tick.txt') - before} runs after {step}\n{inst.log()}"
    took = time.monotonic() - stepped_at
    assert took >= 4, f"{lines(inst, 'tick.txt') - before} runs {took:.1f} s after a step of {step}: a due time ran more than once"


def paced_after_step(inst, p, offset, step):
    # Three files at once, before the watch's first time: queued, each for
    # its own time on the schedule (30, 35 and 40 s after the start).
    for n in range(3):
        drop(inst.home, f"q{n}.pac", orders(f"q{n}", 1)[0])
    assert wait_for(lambda: pending(inst, p) == 3, 30), inst.log()
    offset.write_text(step + "\n")
    stepped_at = time.monotonic()
    # Queued before the step, they keep their places on the schedule: they
    # run within a minute (their start 30 s away at the most, and 10 s
    # between the first and the third) and neither at once nor after the
    # step's length.
    assert wait_for(lambda: lines(inst, "paced.txt") >= 3, 90), \
        f"{lines(inst, 'paced.txt')} of 3 queued runs after {step}\n{inst.log()}"
    took = time.monotonic() - stepped_at
    assert took >= 8, f"3 queued runs {took:.1f} s after a step of {step}: they did not wait for their times"
    # A file that comes after the step waits for the next time on the new
    # schedule, not for one that lay ahead on the old.
    drop(inst.home, "late.pac", orders("late", 1)[0])
    assert wait_for(lambda: lines(inst, "paced.txt") >= 4, 30), \
        f"a file after a step of {step} not run\n{inst.log()}"


CASES = [
    # (watch, step, what it checks)
    ("tick", "+1h", tick_after_step),
    ("tick", "-1h", tick_after_step),
    ("tick", "+1d", tick_after_step),
    ("paced", "-1h", paced_after_step),
    ("paced", "+1h", paced_after_step),
]


@pytest.mark.parametrize("watch,step,check", CASES, ids=[f"{w}{s}" for w, s, _ in CASES])
def test_a_clock_step_neither_floods_nor_holds_a_time_trigger(inst, watch, step, check):
    if not FAKETIME.exists():
        pytest.skip("libfaketime is not installed")
    if watch == "paced":
        d = inst.home / "systems/demo.desc"
        inst.build_system("demo", d.read_text() + PACED)
        inst.last_watch = "Watch 3 (paced)"
    p, offset = start_faked(inst)
    started = time.monotonic()
    check(inst, p, offset, step)
    assert inst.log().count(STEPPED) == 1, inst.log()
    # The up time is the time the launcher has run, not the step's length.
    up = up_seconds(inst, p)
    assert up <= time.monotonic() - started + 60, f"up time {up} s after a step of {step}"
    assert p.poll() is None
    assert p.stop() == 0
