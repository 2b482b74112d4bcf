"""The launcher on the example home: its time-triggered watch (every five
seconds) runs its requests through the worker pool on schedule, and the
launcher stops cleanly with SIGUSR1 while the pool is idle."""

import re
import time
from pathlib import Path
import sys
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import example_home, ipc_tmp_dir, start_launcher, wait_for  # noqa: E402

import pytest


@pytest.fixture
def home(tmp_path):
    h = example_home(tmp_path / "home")
    t = tmp_path / "tmp"
    ipc_tmp_dir(t)
    ini = h / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("[Launcher]\n", "[Launcher]\nLogDebug=1\n", 1))
    return h, t


def stamp(text):
    return time.mktime(time.strptime(text, "%a %b %d %H:%M:%S %Y"))


def schedule(log):
    """The runs of the time-triggered watch (watch 1): (start time, message
    number, the due time the timer set for the next run just before)."""
    runs, due = [], None
    for line in log.read_text(errors="replace").splitlines():
        m = re.search(r"tid:\s*\d+ inst:\s*-1 - Time trigger : time to run is (.+?) \(lnchtime", line)
        if m:
            due = stamp(m.group(1))
            continue
        m = re.match(r"ZYRLN(1125|1126)\w - (.+?) - tid:\s*\d+ inst:\s*(-?\d+)", line)
        if m and m.group(3) == "1":
            runs.append((stamp(m.group(2)), m.group(1), due))
    return runs


def test_time_triggered_watch_runs_through_the_pool_on_schedule(home):
    h, t = home
    p = start_launcher(h, t)
    log = h / "launcher.log"
    runs = wait_for(lambda: log.exists() and (lambda r: r if len(r) >= 3 else None)(schedule(log)), 120, 0.2)
    assert runs, "fewer than three runs of the time-triggered watch"
    # One worker is started, then reused for every later run.
    assert runs[0][1] == "1125" and all(n == "1126" for _, n, _ in runs[1:]), runs
    # Each run sets the next due time five seconds after its own, and none
    # starts before it is due (however late a loaded machine starts it).
    dues = [d for _, _, d in runs]
    assert all(b - a == 5 for a, b in zip(dues, dues[1:])), dues
    assert all(start >= due - 5 for start, _, due in runs), runs
    assert p.stop() == 0
    assert (h / ".launcherExitStatus").read_bytes() == b"0\0"
