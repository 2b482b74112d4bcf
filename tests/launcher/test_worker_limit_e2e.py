"""A launcher that reaches its user's thread limit: while a map-run worker
runs, the runs that cannot have another wait for it (told once); when not
even one worker can be started, the launcher stops and says it failed.  The
launcher runs as a user id of the test's own, so that the limit counts its
threads alone; the limit is set on the running launcher (prlimit --pid) at
what it has once started, plus the workers the case allows."""

import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from launcherhome import Installation, drop, orders, wait_for

SHORT = "Map-run worker cannot be started while others run"


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


@pytest.fixture
def own_user_inst():
    """The example home (no tick, journal off, TriggerTime 0) in a directory
    another user can reach, owned by a user id nobody else here uses."""
    if shutil.which("setpriv") is None or shutil.which("prlimit") is None:
        pytest.skip("setpriv or prlimit is not installed")
    root = Path(tempfile.mkdtemp(prefix="workerlimit"))
    os.chmod(root, 0o755)
    inst = Installation(root)
    inst.without_tick()
    inst.launcher_setting("TriggerTime", "0")
    ini = inst.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("Journaling=journal", "Journaling="))
    inst.uid = 40000 + os.getpid() % 20000
    subprocess.run(["chown", "-R", f"{inst.uid}:{inst.uid}", str(root)], check=True)
    yield inst
    inst.cleanup()
    shutil.rmtree(root, ignore_errors=True)


def started_up(inst):
    """The launcher's start-up is over: every thread of its own is there."""
    report = inst.home / "launcher.txt"
    return report.exists() and "Start-up:              successful" in report.read_text(errors="replace")


def start_as_own_user(inst, limit=None):
    prlimit = ["prlimit", f"--nproc={limit}", "--"] if limit else []
    p = inst.start(wrap=["setpriv", f"--reuid={inst.uid}", f"--regid={inst.uid}", "--clear-groups", "--", *prlimit])
    assert inst.started(p, since=len(inst.log())), inst.log()
    return p


def start_limited(inst, workers):
    """The launcher with a thread limit of the threads it has once started
    (counted on a launcher started before it, its time-trigger thread among
    them) plus `workers`; it is given files once it has all of its own."""
    first = start_as_own_user(inst)
    assert wait_for(lambda: started_up(inst), 30)
    own = threads(first.pid)
    assert first.stop() == 0
    (inst.home / "launcher.txt").unlink()
    p = start_as_own_user(inst, own + workers)
    assert wait_for(lambda: started_up(inst), 30)
    assert threads(p.pid) == own
    return p


def drop_many(inst, n):
    lines = ""
    for i in range(n):
        records, out = orders(f"o{i}", 200)
        drop(inst.home, f"o{i}.txt", records)
        os.chown(inst.home / f"data/in/o{i}.txt", inst.uid, inst.uid)
        lines += out
    return lines


def inputs_left(inst):
    return sorted(f.name for f in (inst.home / "data/in").glob("*.txt"))


def test_runs_wait_for_the_one_worker_there_is(own_user_inst):
    inst = own_user_inst
    p = start_limited(inst, 1)
    drop_many(inst, 12)
    assert wait_for(lambda: not inputs_left(inst), 120), (inputs_left(inst), inst.log())
    assert p.poll() is None, inst.log()
    told = [line for line in inst.log().splitlines() if SHORT in line]
    assert len(told) == 1 and "Resource temporarily unavailable" in told[0], told
    assert len((inst.home / "data/out/copy.txt").read_text().splitlines()) == 12 * 200
    assert p.stop() == 0


def test_a_launcher_that_cannot_start_any_worker_stops_with_a_failure(own_user_inst):
    inst = own_user_inst
    p = start_limited(inst, 0)
    drop_many(inst, 3)
    assert p.wait(timeout=120) != 0, inst.log()
    # Told with the system's error: at the failure and as the stop's cause.
    told = [line for line in inst.log().splitlines() if "ZYRLN5111" in line or "Launcher stopping : asked by the" in line]
    assert len(told) == 2, told
    assert all("Resource temporarily unavailable" in line for line in told), told
    assert "no map-run worker can be started: Resource temporarily unavailable" in told[1], told
    assert (inst.home / ".launcherExitStatus").read_text().strip("\0\n") != "0"
    # Nothing ran: every input is still there, for the next start.
    assert inputs_left(inst) == ["o0.txt", "o1.txt", "o2.txt"]
