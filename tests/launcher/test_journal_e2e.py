"""Exactly once across crashes, on the example home with its file-adapter
journal on: a launcher killed at each step of a run's commit has that
commit completed or undone when it starts again, so that every output holds
each input's records once and whole and every input is gone or runs once;
then files arriving while the launcher is killed again and again at random
moments."""

import os
import random
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

from launcherhome import BUILD, MAPC, Installation, drop, orders, wait_for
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
    # Both outputs appended, the run's completion waiting for the disk.
    ("commit.pending", False, "Run of a launcher that no longer runs completed"),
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


def test_a_shadow_a_power_cut_took_part_of_is_never_committed(inst):
    """Killed once the first of a run's two outputs is committed: the second
    output's shadow is not yet on the disk, and a power cut may leave only a
    part of it.  The start after it finds the shadow unlike the run's check
    in the journal: it undoes the first output instead of completing the run
    with the damaged shadow, and the input runs again."""
    split_home(inst)
    p = inst.start(env=inst.env(**stop_env("commit.output:1")))
    assert wait_for(lambda: p.poll() is None and "Watch 0 (split)" in inst.log(), 60), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()
    journal = "".join(f.read_text() for f in (inst.home / "journal").glob("q7file_*.jnl"))
    assert re.search(r" CHECK instance=\d+ output=1 length=\d+ sum=[0-9a-f]{8} ", journal), journal

    out = inst.home / "data/out"
    shadows = [f for f in out.iterdir() if f.suffix == ".tmp" and ".O2." in f.name]
    assert len(shadows) == 1, sorted(f.name for f in out.iterdir())
    whole = shadows[0].read_bytes()
    shadows[0].write_bytes(whole[:len(whole) // 2])

    run_again_after_power_cut(inst, "split")
    assert (out / "copy.txt").read_text() == "earlier\n" + lines
    assert (out / "log.txt").read_text() == "earlier\n" + records
    assert [f.name for f in out.iterdir() if f.suffix == ".tmp"] == []


# The split home's watch with its first output alone, replaced at each run
# instead of appended to.
REPLACE_DESC = SPLIT_DESC.split("[output]")[0].replace("split", "replace") + \
    "[output]\nszTarget = ../data/out/copy.txt\n"
REPLACE_MAP = SPLIT_MAP.split("output 2")[0].replace('"split"', '"replace"').replace("  append on\n", "")


def run_again_after_power_cut(inst, name):
    """Starts the launcher again after a kill whose files the test damaged as
    a power cut may, waits until the watch `name` has run the input again
    and stops it; what that start logged."""
    mark = len(inst.log())
    p = inst.start()
    assert wait_for(lambda: p.poll() is None and f"Watch 0 ({name})" in inst.log()[mark:], 60), inst.log()[mark:]
    arrived = inst.home / "data/in/a.txt"
    assert wait_for(lambda: not arrived.exists() and runs(inst.log()[mark:], "Map run ended", name), 120), \
        inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert "could not be completed" in after and "not as the run left it" in after, after
    return after


def test_a_renamed_output_a_power_cut_took_part_of_is_made_again(inst):
    """Killed once its shadow is renamed onto data/out/copy.txt, before the
    renamed file is synced: a power cut may leave other bytes in it.  The
    start after it finds the target unlike the run's check: it is not taken
    for the run's output, and the input runs again and makes it whole."""
    (inst.home / "systems/demo.zpf").unlink()
    (inst.home / "maps/replace.mps").write_text(REPLACE_MAP)
    run_tool([MAPC, inst.home / "maps/replace.mps"])
    inst.build_system("replace", REPLACE_DESC)
    out = inst.home / "data/out/copy.txt"
    out.write_text("earlier\n")
    p = inst.start(env=inst.env(**stop_env("commit.renamed")))
    assert wait_for(lambda: p.poll() is None and "Watch 0 (replace)" in inst.log(), 60), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()
    assert out.read_text() == lines
    with open(out, "r+b") as f:  # in place, as long as it was
        f.write(b"\0" * 4096)

    run_again_after_power_cut(inst, "replace")
    assert out.read_text() == lines
    assert [f.name for f in out.parent.iterdir() if f.suffix == ".tmp"] == []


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


# Runs the program as its child and never reaps it: a launcher that dies
# stays a zombie until this process ends.
ZOMBIE_KEEPER = """import os, signal, sys
if os.fork() == 0:
    os.execv(sys.argv[1], sys.argv[1:])
while True:
    signal.pause()
"""


@pytest.fixture
def other(tmp_path):
    """A second installation beside inst, with a home of its own."""
    i = Installation(tmp_path / "other")
    yield i
    i.cleanup()


def started_split(inst, p, since=0):
    return wait_for(lambda: p.poll() is None and "Watch 0 (split)" in inst.log()[since:], 60)


def killed_in_a_run(inst, name, count):
    """The split home's launcher, killed in the run of input `name` once its
    first output is committed; the input's records and their lines."""
    split_home(inst)
    p = inst.start(env=inst.env(**stop_env("commit.output:1")))
    assert started_split(inst, p), inst.log()
    records, lines = orders(name, count)
    drop(inst.home, f"{name}.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()
    return records, lines


def recovered_once(inst, mark, copy, log):
    """The launcher started after mark completed the killed run from its
    journal and ran nothing again: the outputs hold copy and log."""
    after = inst.log()[mark:]
    assert "Run of a launcher that no longer runs completed" in after, after
    assert runs(after, "Map run starting", "split") == 0, after
    assert (inst.home / "data/out/copy.txt").read_text() == copy
    assert (inst.home / "data/out/log.txt").read_text() == log


def test_a_killed_launcher_not_yet_reaped_does_not_keep_its_journal(inst):
    split_home(inst)
    keeper = inst.start(env=inst.env(**stop_env("commit.output:1")), wrap=(sys.executable, "-c", ZOMBIE_KEEPER))
    assert wait_for(lambda: "Watch 0 (split)" in inst.log(), 60), inst.log()
    pid = int(re.match(r"\d+", (inst.home / ".launcherPID").read_text()).group())
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: process_state(pid) == "Z", 120), inst.log()

    mark = len(inst.log())
    p = inst.start()
    assert started_split(inst, p, mark), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists(), 120), inst.log()[mark:]
    assert process_state(pid) == "Z", "reaped meanwhile: the case was not shown"
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    recovered_once(inst, mark, "earlier\n" + lines, "earlier\n" + records)
    keeper.kill()


def test_a_launcher_starting_while_another_recovers_the_journals_waits_for_it(inst, other):
    """Launcher A is killed once its run committed its first output; B, of
    another home on the same journal directory, starts and stops itself in
    the middle of recovering A's journal; A's home starts again meanwhile: it
    waits for B's recovery instead of running the input again."""
    records, lines = killed_in_a_run(inst, "a", 3000)

    ini = other.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("Journaling=journal", f"Journaling={inst.home / 'journal'}"))
    b = other.start(env=other.env(**stop_env("recovery.report:stop")))
    assert wait_for(lambda: process_state(b.pid) == "T", 120), other.log()

    # A launcher asked to stop while it waits ends at once.
    waiting = "Another process recovers the file-adapter journals; waiting for it to end"
    mark = len(inst.log())
    a = inst.start()
    assert wait_for(lambda: waiting in inst.log()[mark:], 60), inst.log()[mark:]
    a.send_signal(signal.SIGUSR1)
    assert a.wait(timeout=60) == 0
    assert "Launcher stopping : during start-up" in inst.log()[mark:], inst.log()[mark:]

    mark = len(inst.log())
    a = inst.start()
    assert wait_for(lambda: waiting in inst.log()[mark:], 60), inst.log()[mark:]
    b.send_signal(signal.SIGCONT)
    assert started_split(inst, a, mark), inst.log()[mark:]
    assert wait_for(lambda: "Run of a launcher that no longer runs completed" in other.log(), 120), other.log()
    assert not (inst.home / "data/in/a.txt").exists()
    a.send_signal(signal.SIGUSR1)
    assert a.wait(timeout=120) == 0
    b.send_signal(signal.SIGUSR1)
    assert b.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert runs(after, "Map run starting", "split") == 0, after
    assert (inst.home / "data/out/copy.txt").read_text() == "earlier\n" + lines
    assert (inst.home / "data/out/log.txt").read_text() == "earlier\n" + records


@pytest.mark.parametrize("plant", ["another user's", "writable by others"])
def test_a_planted_journal_is_named_and_left_alone(inst, other, plant):
    """A journal with valid records, made by a real launcher of another home
    killed in a run, put into this home's journal directory: it names files
    outside this home; the launcher acts on it only when it is its own."""
    if plant == "another user's" and os.geteuid() != 0:
        pytest.skip("giving a file to another user takes root")
    stranger = other
    killed_in_a_run(stranger, "s", 100)
    [made] = list((stranger.home / "journal").glob("q7file_*.jnl"))
    planted = inst.home / "journal" / made.name
    os.rename(made, planted)
    if plant == "another user's":
        os.chown(planted, 65534, 65534)
    else:
        planted.chmod(0o666)
    copy = stranger.home / "data/out/copy.txt"
    before = copy.read_text()

    p = inst.start()
    assert inst.started(p), inst.log()
    why = "it belongs to user 65534" if plant == "another user's" else "other users can write it (mode 0666)"
    line = f"File-adapter journal that another user could have written; left alone : {planted}: {why}"
    assert wait_for(lambda: line in inst.log(), 60), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert planted.exists()
    assert (stranger.home / "data/in/s.txt").exists()
    assert copy.read_text() == before
    assert "Run of a launcher that no longer runs" not in inst.log()


def test_a_journal_directory_removed_while_running_is_made_again(inst):
    """The journal directory goes between two runs: the next run makes it
    again and says so once, and a kill in the third run's commit is
    recovered from it."""
    split_home(inst)
    # Each run passes the point once an output: the third run's first.
    p = inst.start(env=inst.env(**stop_env("commit.output:5")))
    assert started_split(inst, p), inst.log()
    expected_copy, expected_log = "earlier\n", "earlier\n"
    for k, name in enumerate(("a", "b", "c")):
        records, lines = orders(name, 3000)
        expected_copy += lines
        expected_log += records
        if k == 1:
            subprocess.run(["rm", "-r", str(inst.home / "journal")], check=True)
        drop(inst.home, f"{name}.txt", records)
        if k < 2:
            assert wait_for(lambda: runs(inst.log(), "Map run ended", "split") == k + 1, 120), inst.log()
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()
    told = [line for line in inst.log().splitlines() if "journal was removed while the launcher ran" in line]
    assert len(told) == 1 and "the journal was no longer there and is made again" in told[0], told
    assert (inst.home / "journal").is_dir()

    mark = len(inst.log())
    p = inst.start()
    assert started_split(inst, p, mark), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/c.txt").exists(), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    recovered_once(inst, mark, expected_copy, expected_log)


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


@pytest.mark.parametrize("setting, why", [("missing", "No such file or directory"),
                                          ("config/zyr.ini", "not a directory"),
                                          ("open", "other users can write it (mode 0777)")],
                         ids=["missing", "not-a-directory", "writable-by-others"])
def test_a_journal_directory_that_cannot_be_used_is_named_at_start(inst, setting, why):
    if setting == "open":
        (inst.home / "open").mkdir()
        (inst.home / "open").chmod(0o777)
    ini = inst.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("Journaling=journal", f"Journaling={setting}"))
    p = inst.start()
    assert inst.started(p), inst.log()
    line = f"File-adapter journal directory cannot be used; journaling is off : {setting}: {why}"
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


def test_a_journal_that_cannot_be_written_is_told_once_and_when_it_works_again(inst):
    # No tick: a timed run whose record the outage lost would have its loss
    # told by a sync after the journal works again, at a moment of its own.
    inst.without_tick()
    p = inst.start()
    assert wait_for(lambda: "File-adapter journal directory set" in inst.log(), 60), inst.log()
    subprocess.run(["rm", "-r", str(inst.home / "journal")], check=True)  # gone before the first run writes,
    (inst.home / "journal").write_text("")  # and cannot be made again

    def run(name):
        records, _ = orders(name, 5)
        drop(inst.home, f"{name}.txt", records)
        assert wait_for(lambda: not (inst.home / f"data/in/{name}.txt").exists(), 60), inst.log()

    for k in range(3):
        run(f"a{k}")
    # The directory usable again: the next run's journal is written, said
    # once; a second outage is told anew.
    (inst.home / "journal").unlink()
    (inst.home / "journal").mkdir(mode=0o700)
    run("b0")
    run("b1")
    subprocess.run(["rm", "-r", str(inst.home / "journal")], check=True)
    (inst.home / "journal").write_text("")
    run("c0")
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    said = [line for line in inst.log().splitlines()
            if "File-adapter journal not written" in line or "File-adapter journal written again" in line]
    assert [("again" in line) for line in said] == [False, True, False], said
    assert "journal: journal not written: Not a directory" in said[0], said
    assert " : journal (" in said[1], said
