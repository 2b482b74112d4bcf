"""The launcher on the example home: its time-triggered watch (every five
seconds) runs its requests through the worker pool on schedule, and the
launcher stops cleanly with SIGUSR1 while the pool is idle."""

import os
import re
import shutil
import signal
import subprocess
import time
from pathlib import Path
import sys
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import ftok, remove_ipc, with_ports  # noqa: E402,F401

import pytest

BUILD = Path(os.environ["QUOR_BUILD"])
SOURCE = Path(os.environ["QUOR_SOURCE"])




@pytest.fixture
def home(tmp_path):
    h = tmp_path / "home"
    t = tmp_path / "tmp"
    shutil.copytree(SOURCE / "examples", h)
    t.mkdir()
    subprocess.run([str(BUILD / "bin/zpfwrite"), str(h / "systems/demo.desc"), str(h / "systems/demo.zpf")],
                   check=True, capture_output=True)
    for src in sorted((h / "maps").glob("*.mps")):
        subprocess.run([str(BUILD / "bin/mapc"), str(src)], check=True, capture_output=True)
    ini = h / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("[Launcher]\n", "[Launcher]\nLogDebug=1\n", 1))
    procs = []
    yield h, t, procs
    for p in procs:
        if p.poll() is None:
            p.kill()
        p.wait(timeout=30)
    remove_ipc(t)


def run_lines(log):
    """(time, message number) of the worker-pool messages of watch 1."""
    out = []
    for line in log.read_text(errors="replace").splitlines():
        m = re.match(r"ZYRLN(1125|1126)\w - (.+?) - tid:\s*\d+ inst:\s*(-?\d+)", line)
        if m and m.group(3) == "1":
            out.append((time.mktime(time.strptime(m.group(2), "%a %b %d %H:%M:%S %Y")), m.group(1)))
    return out


def test_time_triggered_watch_runs_through_the_pool_on_schedule(home):
    h, t, procs = home
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZYR_")}
    env.update(ZYR_HOME_DIR=str(h), ZYR_TMP_DIR=str(t))
    p = subprocess.Popen([str(BUILD / "bin/launcher"), *with_ports([])], cwd=h, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(p)
    log = h / "launcher.log"
    end = time.monotonic() + 90
    while time.monotonic() < end and len(run_lines(log) if log.exists() else []) < 3:
        time.sleep(0.2)
    runs = run_lines(log)
    assert len(runs) >= 3, log.read_text(errors="replace")[-3000:]
    # One worker is started, then reused for every later run.
    assert runs[0][1] == "1125" and all(n == "1126" for _, n in runs[1:])
    # The first run comes once the timer has started (its next run time was
    # set at load); from then on one run every five seconds.
    gaps = [b[0] - a[0] for a, b in zip(runs, runs[1:])]
    assert all(4 <= g <= 6 for g in gaps[1:]) and gaps[0] <= 6, gaps
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert (h / ".launcherExitStatus").read_bytes() == b"0\0"
