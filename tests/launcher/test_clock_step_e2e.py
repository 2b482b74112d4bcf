"""The example home's tick watch (a time trigger every 5 s) while the system
clock is stepped under the running launcher, as a time service, a resumed
virtual machine or an operator's `date -s` does: the launcher's wall clock is
moved with libfaketime (its offset read from a file on every call, the
monotonic clock left alone as a real step leaves it).  A step forward runs the
skipped due time once, not once for every interval it skipped; a step back
does not hold the watch for as long as the step; either is told once."""

import os
import time
from pathlib import Path

import pytest

from launcherhome import wait_for

FAKETIME = Path("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1")
STEPPED = "System clock stepped; time triggers scheduled anew"


def ticks(inst):
    p = inst.home / "data/out/tick.txt"
    return len(p.read_text().splitlines()) if p.exists() else 0


@pytest.mark.parametrize("step", ["+1h", "-1h", "+1d"])
def test_a_clock_step_neither_floods_nor_holds_a_time_trigger(inst, step):
    if not FAKETIME.exists():
        pytest.skip("libfaketime is not installed")
    offset = inst.tmp / "clock-offset"
    offset.write_text("+0\n")
    asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"]))
    p = inst.start(env=inst.env(LD_PRELOAD=str(FAKETIME), FAKETIME_TIMESTAMP_FILE=str(offset),
                                FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1", ASAN_OPTIONS=asan))
    assert inst.started(p), inst.log()
    assert wait_for(lambda: ticks(inst) >= 2, 60), inst.log()

    offset.write_text(step + "\n")
    stepped_at, before = time.monotonic(), ticks(inst)
    # Three runs after the step: the skipped due time at once at the most,
    # then one every 5 s.  A flood runs them within a moment; a watch held
    # for the step's length does not run them at all.
    assert wait_for(lambda: ticks(inst) >= before + 3, 60), f"{ticks(inst) - before} runs after {step}\n{inst.log()}"
    took = time.monotonic() - stepped_at
    assert took >= 4, f"{ticks(inst) - before} runs {took:.1f} s after a step of {step}: a due time ran more than once"
    assert inst.log().count(STEPPED) == 1, inst.log()
    assert p.poll() is None
    assert p.stop() == 0
