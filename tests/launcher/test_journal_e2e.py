"""Exactly once across crashes, on the example home with its file-adapter
journal on: a launcher killed at each step of a run's commit has that
commit completed or undone when it starts again, so that every output holds
each input's records once and whole and every input is gone or runs once;
then files arriving while the launcher is killed again and again at random
moments."""

import random
import signal
import subprocess
import threading
import time

import pytest

from launcherhome import BUILD, MAPC, drop, orders, wait_for
from quortest import process_state, run_tool, stop_env

QVXR = BUILD / "bin" / "qvxr"

SPLIT_DESC = """[system split]
[watch]
szMapFile = maps/split.kvb
szComponent = split
nWorkFileType = 1
[input]
szSource = ../data/in/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/copy.txt
bAppend = 1
[output]
szTarget = ../data/out/log.txt
bAppend = 1
"""

SPLIT_MAP = """map "split"
input 1 "Incoming" file "../data/in/arrived.txt"
  delimiter "|"
  onsuccess delete
end
output 1 "Copied" file "../data/out/copy.txt"
  append on
  record $1 + ": " + $3 + " x " + $2
end
output 2 "Logged" file "../data/out/log.txt"
  append on
  record $0
end
"""


def runs(log, what, map_name):
    return sum(1 for line in log.splitlines() if what in line and f"/{map_name}.kvb" in line)


def split_home(inst):
    """The example home with one watch instead of its own: each arriving
    *.txt appended to two outputs, data/out/copy.txt (reworded) and
    data/out/log.txt (as it came), each holding a line already."""
    (inst.home / "systems/demo.zpf").unlink()
    (inst.home / "maps/split.mps").write_text(SPLIT_MAP)
    run_tool([MAPC, inst.home / "maps/split.mps"])
    inst.build_system("split", SPLIT_DESC)
    for name in ("copy.txt", "log.txt"):
        (inst.home / "data/out" / name).write_text("earlier\n")


# Where the launcher kills itself, and what the start after it finds.
KILLS = [
    # point, the run runs again after the restart, a line of what recovery did
    ("commit.begin", True, "committed nothing; its input runs again"),
    ("commit.append:1", True, "Append cut short by a crash undone"),
    ("commit.output:1", False, "Run of a launcher that no longer runs completed"),
    ("commit.append:2", False, "Append cut short by a crash undone"),
    # The target handed on to the next appender, its data not yet on the disk.
    ("commit.released:1", False, "Run of a launcher that no longer runs completed"),
    ("commit.released:2", False, "Input of a completed run deleted"),
    ("inputs.delete", False, "Input of a completed run deleted"),
]


@pytest.mark.parametrize("point, again, told", KILLS, ids=[k[0] for k in KILLS])
def test_a_kill_at_each_step_of_the_commit_leaves_every_output_once(inst, point, again, told):
    split_home(inst)

    def started(p, since):
        return wait_for(lambda: p.poll() is None and "Watch 0 (split)" in inst.log()[since:], 60)

    p = inst.start(env=inst.env(**stop_env(point)))
    assert started(p, 0), inst.log()
    records, lines = orders("a", 3000)  # each output several append chunks
    drop(inst.home, "a.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()

    mark = len(inst.log())
    p = inst.start()
    assert started(p, mark), inst.log()[mark:]
    arrived = inst.home / "data/in/a.txt"
    assert wait_for(lambda: not arrived.exists() and (not again or runs(inst.log()[mark:], "Map run ended", "split")),
                    120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert told in after, after
    assert runs(after, "Map run starting", "split") == (1 if again else 0), after
    assert (inst.home / "data/out/copy.txt").read_text() == "earlier\n" + lines
    assert (inst.home / "data/out/log.txt").read_text() == "earlier\n" + records
    assert [f.name for f in (inst.home / "data/out").iterdir() if f.suffix == ".tmp"] == []


def test_an_append_made_after_a_killed_commit_handed_the_target_on_is_kept(inst):
    """The launcher stops itself once it has appended to copy.txt and handed
    the target on, before its data is known to be on the disk; another
    process appends to copy.txt meanwhile, and the launcher is killed.  The
    start after it completes the run: nothing of either append is cut, and
    nothing runs twice."""
    split_home(inst)
    env = inst.env(ZYR_FILE_LOCKING="TRUE")
    p = inst.start(env=dict(env, **stop_env("commit.released:1:stop")))
    assert wait_for(lambda: p.poll() is None and "Watch 0 (split)" in inst.log(), 60), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: process_state(p.pid) == "T", 120), inst.log()

    own, own_lines = orders("q", 10)
    (inst.home / "q.txt").write_text(own)
    copy = inst.home / "data/out/copy.txt"
    q = subprocess.run([str(QVXR), "copy", "-IF1", str(inst.home / "q.txt"), "-OF1", str(copy)],
                       cwd=inst.home / "maps", env=env, capture_output=True, text=True, timeout=120)
    assert q.returncode == 0, q.stderr
    p.kill()
    p.wait(timeout=60)

    mark = len(inst.log())
    p = inst.start(env=env)
    assert wait_for(lambda: p.poll() is None and "Watch 0 (split)" in inst.log()[mark:], 60), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists(), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert "Run of a launcher that no longer runs completed" in after, after
    assert runs(after, "Map run starting", "split") == 0, after
    assert copy.read_text() == "earlier\n" + lines + own_lines
    assert (inst.home / "data/out/log.txt").read_text() == "earlier\n" + records


def test_files_arriving_while_the_launcher_is_killed_again_and_again(inst):
    files, per_file, kills, alive = 200, 2000, 20, (0.0, 0.5)
    seed = random.randrange(1 << 30)
    rnd = random.Random(seed)
    expected = {}

    def produce():
        # Spread over the time of the kills.
        pause = 2 * kills * 1.5 / files
        for k in range(files):
            records, lines = orders(f"f{k}", per_file)
            for line in lines.splitlines():
                expected[line] = 0
            drop(inst.home, f"f{k}.txt", records)
            time.sleep(rnd.uniform(0, pause))

    producer = threading.Thread(target=produce)
    producer.start()
    try:
        for _ in range(kills):
            # Killed at a random moment of a run, most of the time.
            mark = len(inst.log())
            p = inst.start()
            wait_for(lambda: runs(inst.log()[mark:], "Map run starting", "copy"), 10, 0.01)
            time.sleep(rnd.uniform(*alive))
            p.kill()
            p.wait(timeout=60)
    finally:
        producer.join()
    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=mark), inst.log()[mark:]
    into = inst.home / "data/in"
    assert wait_for(lambda: not any(f.suffix == ".txt" for f in into.iterdir()), 300), \
        f"seed {seed}: inputs left: {sorted(f.name for f in into.iterdir())}"
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0

    counted = dict(expected)
    strange = []
    for line in (inst.home / "data/out/copy.txt").read_text().splitlines(keepends=True):
        if line.endswith("\n") and line[:-1] in counted:
            counted[line[:-1]] += 1
        else:
            strange.append(line)
    lost = [line for line, n in counted.items() if n == 0]
    twice = [line for line, n in counted.items() if n > 1]
    assert not strange and not lost and not twice, \
        f"seed {seed}: {len(lost)} lost, {len(twice)} twice, {len(strange)} partial or foreign: " \
        f"{(lost + twice + strange)[:5]}"


@pytest.mark.parametrize("setting", ["missing", "config/zyr.ini"], ids=["missing", "not-a-directory"])
def test_a_journal_directory_that_cannot_be_used_is_named_at_start(inst, setting):
    ini = inst.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("Journaling=journal", f"Journaling={setting}"))
    p = inst.start()
    assert inst.started(p), inst.log()
    line = f"File-adapter journal directory cannot be used; journaling is off : {setting}: "
    assert wait_for(lambda: line in inst.log(), 60), inst.log()
    # Said on the standard error after the message log.
    told = f"launcher: warning: the file-adapter journal directory cannot be used; journaling is off: {setting}: "
    assert wait_for(lambda: told in p.stderr_text(), 60), p.stderr_text()
    records, lines = orders("a", 5)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists(), 60), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert (inst.home / "data/out/copy.txt").read_text() == lines


def test_a_journal_that_cannot_be_written_is_told_once(inst):
    p = inst.start()
    assert wait_for(lambda: "File-adapter journal directory set" in inst.log(), 60), inst.log()
    (inst.home / "journal/.keep").unlink()
    (inst.home / "journal").rmdir()  # gone before the first run writes
    for k in range(3):
        records, _ = orders(f"a{k}", 5)
        drop(inst.home, f"a{k}.txt", records)
        assert wait_for(lambda: not (inst.home / f"data/in/a{k}.txt").exists(), 60), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    told = [line for line in inst.log().splitlines() if "File-adapter journal not written" in line]
    assert len(told) == 1 and "journal: journal not written: No such file or directory" in told[0], told
