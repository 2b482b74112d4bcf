"""Arriving files start map runs, as a user sees it: files copied, moved and
written slowly into a watched directory each run the map once and their
outputs appear in data/out; two-input watches pair their inputs; a thousand
files at once are all served once; the high mark pauses and resumes; kept
inputs wait for a change; a stop while files arrive loses none."""

import os
import signal
import subprocess
import threading
import time
from pathlib import Path
import sys
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import ftok, remove_ipc, with_ports  # noqa: E402,F401

import pytest

BUILD = Path(os.environ["QUOR_BUILD"])
LAUNCHER = BUILD / "bin" / "launcher"
ZPFWRITE = BUILD / "bin" / "zpfwrite"
MAPC = BUILD / "bin" / "mapc"

INI = """[Launcher]
MaxThreads=8
TriggerTime=1
DebugLog=launcher.log
LogInfo=1
LogWarning=1
LogError=1
LogFatal=1
"""

COPY_MAP = """map "copy"
input 1 "In" file "in.txt"
  onsuccess delete
end
output 1 "Out" file "out.txt"
  record $0
end
"""

PAIR_MAP = """map "pair"
input 1 "A" file "a.dat"
  onsuccess delete
end
input 2 "B" file "b.dat"
  onsuccess delete
end
output 1 "Out" file "out.txt"
  from 1
  record $0 + "|" + $2.0
end
"""

SLOW_MAP = """map "slow"
delay 300
input 1 "In" file "in.txt"
  onsuccess delete
end
output 1 "All" file "all.log"
  append on
  record $0
end
"""

KEEP_MAP = """map "keep"
input 1 "In" file "in.txt"
  onsuccess keep
end
output 1 "All" file "all.log"
  append on
  record $0
end
"""


def wait_for(cond, limit=120.0, step=0.1):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


class Home:
    """A launcher home with its own maps and one system file."""

    def __init__(self, root, maps, desc):
        self.home = root / "home"
        self.tmp = root / "tmp"
        for d in ("config", "systems", "maps", "lib", "data/in", "data/out", "data/pair", "data/keep"):
            (self.home / d).mkdir(parents=True, exist_ok=True)
        self.tmp.mkdir()
        (self.home / "config/zyr.ini").write_text(INI)
        # The file adapter is installed in the home's lib directory.
        (self.home / "lib/libq7file.so").symlink_to(BUILD / "lib/libq7file.so")
        for name, text in maps.items():
            (self.home / "maps" / f"{name}.mps").write_text(text)
            subprocess.run([str(MAPC), str(self.home / "maps" / f"{name}.mps")], check=True,
                           capture_output=True)
        (self.home / "systems/t.desc").write_text("[system t]\nversion = 25\n" + desc)
        subprocess.run([str(ZPFWRITE), str(self.home / "systems/t.desc"), str(self.home / "systems/t.zpf")],
                       check=True, capture_output=True)
        self.proc = None

    def start(self):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("ZYR_", "QUOR_"))}
        env.update(ZYR_HOME_DIR=str(self.home), ZYR_TMP_DIR=str(self.tmp))
        self.proc = subprocess.Popen([str(LAUNCHER), *with_ports([])], cwd=self.home, env=env,
                                     stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        # The log is appended to: this start is done once it adds its own line.
        log = self.home / "launcher.log"
        before = log.read_bytes().count(b"File-adapter extras set") if log.exists() else 0
        assert wait_for(lambda: log.exists() and log.read_bytes().count(b"File-adapter extras set") > before, 60), \
            self.log()
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)
            self.proc.wait(timeout=120)
        status = self.proc.returncode
        if self.proc.stderr:
            self.proc.stderr.close()
        self.proc = None
        return status

    def log(self):
        p = self.home / "launcher.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def lines(self, name):
        p = self.home / "data/out" / name
        return p.read_text().splitlines() if p.exists() else []

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=30)
        if self.proc and self.proc.stderr:
            self.proc.stderr.close()
        remove_ipc(self.tmp)


COPY_WATCH = """[watch]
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


def outputs(h):
    """Contents of the copy watch's outputs by input name."""
    return {p.stem: p.read_text() for p in (h.home / "data/out").glob("*.out")}


@pytest.fixture
def make_home(tmp_path):
    homes = []

    def make(maps, desc):
        h = Home(tmp_path / f"h{len(homes)}", maps, desc)
        homes.append(h)
        return h

    yield make
    for h in homes:
        h.cleanup()


def test_copied_moved_and_slowly_written_files_each_run_once(make_home, tmp_path):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    inbox = h.home / "data/in"
    (inbox / "early.txt").write_text("early\n")  # there before the start
    h.start()
    (tmp_path / "moved.txt").write_text("moved\n")
    os.rename(tmp_path / "moved.txt", inbox / "moved.txt")
    with open(inbox / "copied.txt", "w") as f:
        f.write("copied\n")
    (inbox / "ignored.dat").write_text("no match\n")
    slow_lines = [f"slow {i}" for i in range(6)]

    def slow_writer():
        with open(inbox / "slow.txt", "w") as f:
            for line in slow_lines:
                f.write(line + "\n")
                f.flush()
                time.sleep(0.4)

    t = threading.Thread(target=slow_writer)
    t.start()
    t.join()
    out = h.home / "data/out"
    names = ["early", "moved", "copied", "slow"]
    assert wait_for(lambda: all((out / f"{n}.out").exists() for n in names)), h.log()
    assert wait_for(lambda: not any((inbox / f"{n}.txt").exists() for n in names)), h.log()
    time.sleep(3)  # later rescans and offers would show up as more runs
    assert (out / "slow.out").read_text().splitlines() == slow_lines, "taken before it was complete"
    for n in ("early", "moved", "copied"):
        assert (out / f"{n}.out").read_text() == f"{n}\n"
    assert sorted(outputs(h)) == sorted(names)
    assert h.log().count("Map run starting") == len(names), "each file ran the map once"
    assert (inbox / "ignored.dat").exists()
    assert not (out / "ignored.out").exists()
    assert h.stop() == 0


def test_a_refused_item_does_not_drop_the_rest_of_its_list(make_home):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    inbox = h.home / "data/in"
    # Found together by the first scan, so offered in one list, the refused
    # one first: its wildcard value ".." must not reach the output's name.
    for name in ("..bad", "good1", "good2"):
        (inbox / f"{name}.txt").write_text(f"{name}\n")
    h.start()
    assert wait_for(lambda: sorted(outputs(h)) == ["good1", "good2"], 60), h.log()
    time.sleep(3)
    assert sorted(outputs(h)) == ["good1", "good2"]
    assert (inbox / "..bad.txt").exists(), "refused, not lost"
    log = h.log()
    assert log.count("Wildcard value refused") == 1, "logged once, not offered again unchanged"
    assert "launchadapter called with 3 trigger combos" in log
    assert h.stop() == 0


def test_two_input_watch_pairs_its_inputs_by_wildcard(make_home):
    desc = """[watch]
szMapFile = maps/pair.kvb
szComponent = pair
usPriority = 3
nWorkFileType = 1
[input]
szSource = ../data/pair/a_*.dat
bTrigger = 1
usDelete = 1
[input]
szSource = ../data/pair/b_*.dat
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/pair_*.txt
"""
    h = make_home({"pair": PAIR_MAP}, desc)
    h.start()
    d = h.home / "data/pair"
    (d / "a_1.dat").write_text("A1\n")
    (d / "b_2.dat").write_text("B2\n")
    time.sleep(2.5)
    out = h.home / "data/out"
    assert not list(out.glob("pair_*.txt")), "a half pair does not run"
    (d / "b_1.dat").write_text("B1\n")
    (d / "a_2.dat").write_text("A2\n")
    assert wait_for(lambda: (out / "pair_1.txt").exists() and (out / "pair_2.txt").exists()), h.log()
    assert wait_for(lambda: not list(d.iterdir()))
    assert (out / "pair_1.txt").read_text() == "A1|B1\n"
    assert (out / "pair_2.txt").read_text() == "A2|B2\n"
    assert "PEND: missing input 2" in h.log()
    assert h.stop() == 0


def test_a_thousand_files_at_once_are_each_served_once(make_home, tmp_path):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    h.start()
    staging = tmp_path / "staging"
    staging.mkdir()
    n = 1000
    for i in range(n):
        (staging / f"m{i:04d}.txt").write_text(f"file {i}\n")
    inbox = h.home / "data/in"
    for i in range(n):
        os.rename(staging / f"m{i:04d}.txt", inbox / f"m{i:04d}.txt")
    assert wait_for(lambda: len(outputs(h)) >= n and not list(inbox.iterdir()), 600, 0.5), \
        f"{len(outputs(h))} of {n} served"
    time.sleep(3)
    assert outputs(h) == {f"m{i:04d}": f"file {i}\n" for i in range(n)}, "none lost"
    assert h.log().count("Map run starting") == n, "none twice"
    assert h.stop() == 0


def test_high_mark_pauses_the_watch_and_files_arriving_meanwhile_run_after(make_home):
    desc = """[watch]
szMapFile = maps/slow.kvb
szComponent = slow
usPriority = 3
nWorkFileType = 1
usMaxInstances = 1
nPendingHigh = 3
nPendingLow = 1
[input]
szSource = ../data/in/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/all.log
bAppend = 1
"""
    h = make_home({"slow": SLOW_MAP}, desc)
    h.start()
    inbox = h.home / "data/in"
    n = 20
    for i in range(n):
        (inbox / f"p{i:02d}.tmp").write_text(f"p{i}\n")
        os.rename(inbox / f"p{i:02d}.tmp", inbox / f"p{i:02d}.txt")
        time.sleep(0.05)
    assert wait_for(lambda: "HI-LO PAUSE" in h.log(), 60), h.log()
    assert wait_for(lambda: len(h.lines("all.log")) >= n and not list(inbox.iterdir()), 180), h.log()
    time.sleep(2)
    assert sorted(h.lines("all.log")) == sorted(f"p{i}" for i in range(n))
    log = h.log()
    assert "HI-LO CONTINUE" in log
    assert h.stop() == 0


def test_kept_inputs_fire_again_only_when_changed(make_home):
    desc = """[watch]
szMapFile = maps/keep.kvb
szComponent = keep
usPriority = 3
nWorkFileType = 1
[input]
szSource = ../data/keep/*.txt
bTrigger = 1
usDelete = 0
[output]
szTarget = ../data/out/all.log
bAppend = 1
"""
    h = make_home({"keep": KEEP_MAP}, desc)
    h.start()
    k = h.home / "data/keep/k.txt"
    k.write_text("one\n")
    assert wait_for(lambda: h.lines("all.log") == ["one"], 60), h.log()
    time.sleep(4)
    assert h.lines("all.log") == ["one"], "an unchanged kept input does not fire again"
    assert k.exists()
    with open(k, "a") as f:
        f.write("two\n")
    assert wait_for(lambda: len(h.lines("all.log")) == 3, 60), h.log()
    time.sleep(3)
    assert h.lines("all.log") == ["one", "one", "two"]
    assert h.stop() == 0


def test_a_stop_while_files_arrive_loses_none(make_home):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    h.start()
    inbox = h.home / "data/in"
    n = 150
    stopped = threading.Event()

    def drop():
        for i in range(n):
            (inbox / f"s{i:03d}.tmp").write_text(f"s{i}\n")
            os.rename(inbox / f"s{i:03d}.tmp", inbox / f"s{i:03d}.txt")
            if i == n // 3:
                stopped.set()
            time.sleep(0.01)

    t = threading.Thread(target=drop)
    t.start()
    stopped.wait(30)
    assert h.stop() == 0
    t.join()
    h.start()  # the next start serves what the stop left
    assert wait_for(lambda: not list(inbox.iterdir()), 300, 0.5), f"left: {sorted(os.listdir(inbox))[:10]}"
    assert outputs(h) == {f"s{i:03d}": f"s{i}\n" for i in range(n)}, "none lost"
    assert h.stop() == 0


def test_files_arriving_while_the_launcher_is_killed_and_restarted_run_once_each(make_home, tmp_path):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    (h.home / "config/zyr.ini").write_text(INI.replace("TriggerTime=1", "TriggerTime=0"))
    h.start()
    inbox = h.home / "data/in"
    staging = tmp_path / "staging"
    staging.mkdir()
    n = 400
    # Several lines each, so that a half-written output would show.
    expected = {f"k{i:03d}": "".join(f"k{i} line {j}\n" for j in range(40)) for i in range(n)}
    for name, text in expected.items():
        (staging / f"{name}.txt").write_text(text)
    moved = []

    def drop():
        for name in expected:
            os.rename(staging / f"{name}.txt", inbox / f"{name}.txt")
            moved.append(name)
            time.sleep(0.005)

    t = threading.Thread(target=drop)
    t.start()
    kills = 0
    for share in (4, 2):
        # Killed while files arrive and runs are under way.
        assert wait_for(lambda: len(moved) >= n // share and len(outputs(h)) > 0, 120), h.log()
        h.proc.kill()
        h.proc.wait(timeout=30)
        kills += 1
        h.start()
    t.join()
    assert wait_for(lambda: not list(inbox.iterdir()), 300, 0.2), f"left: {sorted(os.listdir(inbox))[:10]}"
    assert h.stop() == 0
    assert outputs(h) == expected, "none lost, none partial"
    assert not [p.name for p in (h.home / "data/out").iterdir() if p.suffix != ".out"], "no shadow left"
    # Only the runs a kill cut short (at most MaxThreads each time) run again.
    runs = h.log().count("Map run starting")
    assert n <= runs <= n + kills * 8, runs
