"""A stop ends in bounded time whatever its runs wait for, on the example
home's copy watch (each *.txt of data/in appended, reworded, to
data/out/copy.txt, the input deleted on success): a commit whose target an
outside program holds with flock, a commit whose target cannot be written,
retried.  Each stop is timed from outside; the run's input is kept and the
next launcher runs it once."""

import os
import signal
import subprocess
import time

from launcherhome import drop, orders, wait_for

# The time a stop may take: the grace the test home gives running maps
# (StopGraceSeconds) and 5 s besides.
GRACE = 2
STOP_BOUND = GRACE + 5


def set_grace(inst):
    inst.launcher_setting("StopGraceSeconds", GRACE)


def trace(inst, p):
    path = inst.tmp / f"ioDebug_{p.pid}.log"
    return path.read_text(errors="replace") if path.exists() else ""


def timed_stop(p, sig=signal.SIGUSR1):
    """Sends sig and returns the seconds until the launcher ended."""
    start = time.monotonic()
    p.send_signal(sig)
    try:
        p.wait(timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError("the launcher did not end within 120 s of the stop")
    return time.monotonic() - start


def runs_again_once(inst, name, before, lines):
    """A new launcher on the home runs the kept input `name` once: copy.txt
    holds `before` and the input's lines once, the input is gone."""
    p = inst.start()
    copy = inst.home / "data/out/copy.txt"
    assert wait_for(lambda: not (inst.home / "data/in" / name).exists() and copy.read_text() == before + lines,
                    120), inst.log()
    assert timed_stop(p) < STOP_BOUND
    assert copy.read_text() == before + lines


def stop_while_committing(inst, name, waiting):
    """Drops input `name` for the copy watch, waits until its commit is
    waiting (`waiting` in the debug trace), stops the launcher and checks
    the stop: in time, nothing committed, the input kept.  The input's
    records and the lines they make."""
    p = inst.start(env=inst.env(ZYR_DEBUG="TRUE"))
    assert inst.started(p), inst.log()
    records, lines = orders(name, 20)
    drop(inst.home, name, records)
    assert wait_for(lambda: waiting in trace(inst, p), 120), inst.log()

    took = timed_stop(p)
    assert took < STOP_BOUND, f"the stop took {took:.1f} s"
    assert p.returncode == 0
    assert (inst.home / "data/in" / name).read_text() == records
    assert "copy.kvb - return code 76 (An output adapter failed to commit): the launcher stopped while the commit " \
           "onto" in inst.log(), inst.log()
    return lines


def test_a_commit_waiting_for_a_target_held_outside_ends_at_the_stop(inst):
    set_grace(inst)
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("before\n")
    # A reader, a backup tool or an editor holds the target.
    holder = subprocess.Popen(["flock", str(copy), "sleep", "300"], start_new_session=True)
    inst.procs.append(holder)
    assert wait_for(lambda: subprocess.run(["flock", "-n", str(copy), "true"]).returncode != 0, 30)
    lines = stop_while_committing(inst, "a.txt", "Target In Use, Waiting: ")
    assert copy.read_text() == "before\n"

    os.killpg(holder.pid, signal.SIGKILL)  # flock and the sleep that holds the lock
    holder.wait()
    runs_again_once(inst, "a.txt", "before\n", lines)


def test_a_commit_retrying_a_target_that_cannot_be_written_ends_at_the_stop(inst):
    set_grace(inst)
    # The copy watch's output retried 6 times 5 s apart.
    desc = (inst.home / "systems/demo.desc").read_text()
    card = "szTarget = ../data/out/copy.txt\n"
    assert card in desc
    inst.build_system("demo", desc.replace(card, card + "nRetries = 6\nnRetryInterval = 5\n", 1))
    copy = inst.home / "data/out/copy.txt"
    # A target that cannot be appended to: a directory in its place.  Once
    # the first try has failed the next waits 5 s.
    copy.mkdir()
    lines = stop_while_committing(inst, "b.txt", "In Accessing Original File")
    # Its shadow went with it.
    assert {f.name for f in (inst.home / "data/out").iterdir()} - {".keep", "tick.txt"} == {"copy.txt"}

    copy.rmdir()
    runs_again_once(inst, "b.txt", "", lines)
