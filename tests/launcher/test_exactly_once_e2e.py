"""Exactly once whatever runs beside the launcher: a run whose later output
fails to commit after an earlier one committed, a target reached through a
symbolic link, two launchers appending to one target, and random kills of
runs with two outputs (one appended, one renamed) and of two launchers
sharing one target."""

import fcntl
import os
import random
import signal
import threading
import time

import pytest

from launcherhome import MAPC, Installation, drop, orders, wait_for
from quortest import process_state, run_tool, stop_env
from test_journal_e2e import SPLIT_DESC, SPLIT_MAP, runs, split_home

def two_home(inst, append=True, journal=True):
    """The home of the journal's tests (each arriving *.txt appended,
    reworded, to data/out/copy.txt and, as it came, to data/out/log.txt, both
    holding a line already), copy.txt renamed onto instead when not
    append, and the journal off when not journal."""
    split_home(inst)
    if not append:
        (inst.home / "maps/split.mps").write_text(SPLIT_MAP.replace("  append on\n", "", 1))
        run_tool([MAPC, inst.home / "maps/split.mps"])
        inst.build_system("split", SPLIT_DESC.replace("bAppend = 1", "bAppend = 0", 1))
    if not journal:
        ini = inst.home / "config/zyr.ini"
        ini.write_text(ini.read_text().replace("Journaling=journal", "Journaling="))


def runs_again_once(inst, p, append, records, lines):
    """The kept input a.txt of a failed run, touched, runs again: each output
    then holds its data once (copy.txt only it when renamed onto)."""
    os.utime(inst.home / "data/in/a.txt")
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists() and runs_ended(inst) == 2, 120), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    out = inst.home / "data/out"
    assert (out / "copy.txt").read_text() == ("earlier\n" if append else "") + lines
    assert (out / "log.txt").read_text() == "earlier\n" + records
    assert [f.name for f in out.iterdir() if f.suffix == ".tmp"] == []


def runs_ended(inst, since=0):
    return runs(inst.log()[since:], "Map run ended", "split")


def watching(inst, p, since=0, watch="split"):
    return wait_for(lambda: p.poll() is None and f"Watch 0 ({watch})" in inst.log()[since:], 60)


@pytest.mark.parametrize("append", [True, False], ids=["appended", "renamed"])
@pytest.mark.parametrize("journal", [True, False], ids=["journal", "no-journal"])
def test_a_later_output_failing_to_commit_undoes_the_earlier_one(inst, append, journal):
    """Output 2's target is a directory: its commit fails (76) after output
    1's commit; output 1 is undone (its append cut back, or the file its
    rename replaced put back), so that the input, kept, runs again once the
    target is mended and every output holds its data once."""
    two_home(inst, append, journal)
    log = inst.home / "data/out/log.txt"
    log.unlink()
    log.mkdir()
    copy = inst.home / "data/out/copy.txt"
    before = copy.stat().st_ino
    p = inst.start()
    assert watching(inst, p), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: runs_ended(inst) == 1, 120), inst.log()
    assert "split.kvb - return code 76 (" in inst.log(), inst.log()
    assert "Commit of a run undone: a later commit of the run failed" in inst.log(), inst.log()
    assert copy.read_text() == "earlier\n"
    assert copy.stat().st_ino == before  # the very file put back
    assert (inst.home / "data/in/a.txt").read_text() == records
    assert [f.name for f in (inst.home / "data/out").iterdir() if f.suffix == ".tmp"] == []

    log.rmdir()
    log.write_text("earlier\n")
    runs_again_once(inst, p, append, records, lines)


@pytest.mark.parametrize("append", [True, False], ids=["appended", "renamed"])
def test_outputs_that_do_not_reach_the_disk_fail_the_run_and_keep_its_input(inst, append):
    """The syncs that follow the run's commits fail (the test build fails
    every sync of the first group of completions, as a failing disk would):
    the run is reported failed with why, its commits are undone (appends cut
    back, the replaced copy.txt put back) and its input is kept, to run again
    with every output getting its data once."""
    two_home(inst, append)
    copy = inst.home / "data/out/copy.txt"
    log = inst.home / "data/out/log.txt"
    before = copy.stat().st_ino
    p = inst.start(env=inst.env(QUOR_TEST_WAIT="commit.syncfail=1"))
    assert watching(inst, p), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: runs_ended(inst) == 1, 120), inst.log()
    told = [line for line in inst.log().splitlines() if "an output did not reach the disk" in line]
    assert len(told) == 1 and "Input/output error" in told[0], inst.log()
    assert "split.kvb - return code 76 (" in inst.log(), inst.log()
    assert copy.read_text() == "earlier\n" and log.read_text() == "earlier\n"
    assert copy.stat().st_ino == before
    assert (inst.home / "data/in/a.txt").read_text() == records

    runs_again_once(inst, p, append, records, lines)


def test_a_stop_waits_for_the_runs_whose_completion_is_pending(inst):
    """The run's outputs are appended and its completion waits for the disk
    (held 3 s in the test build) when the stop comes: the launcher ends only
    once the run is complete, its input deleted."""
    two_home(inst)
    p = inst.start(env=inst.env(QUOR_TEST_WAIT="commit.pending=3"))
    assert watching(inst, p), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    log = inst.home / "data/out/log.txt"
    assert wait_for(lambda: log.read_text() == "earlier\n" + records, 120), inst.log()
    assert runs_ended(inst) == 0, inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert not (inst.home / "data/in/a.txt").exists(), inst.log()
    assert runs_ended(inst) == 1, inst.log()
    assert (inst.home / "data/out/copy.txt").read_text() == "earlier\n" + lines


def second_behind_first(inst, hold):
    """The two-output home started with the test-build wait `hold`: a.txt
    dropped and, once its records are in data/out/log.txt, b.txt behind it.
    (launcher, (a's records, their lines), (b's records, their lines), the
    log's path)."""
    two_home(inst)
    p = inst.start(env=inst.env(QUOR_TEST_WAIT=hold))
    assert watching(inst, p), inst.log()
    first = orders("a", 50)
    second = orders("b", 50)
    log = inst.home / "data/out/log.txt"
    drop(inst.home, "a.txt", first[0])
    assert wait_for(lambda: log.read_text() == "earlier\n" + first[0], 120), inst.log()
    drop(inst.home, "b.txt", second[0])
    return p, first, second, log


def test_a_run_queued_behind_a_slow_group_waits_for_it_and_its_own_only(inst):
    """The first group's syncs are held 10 s (test build), as a slow disk
    would hold them. A second run queued while that group waits has come
    faster than groups sync, so its group may gather company first, but for
    a fixed while, not for as long as the slow group took: its own group,
    not held, completes it soon after the first run, not 10 s later."""
    p, (first, first_lines), (second, second_lines), log = second_behind_first(inst, "commit.firstgroup=10")
    assert wait_for(lambda: log.read_text() == "earlier\n" + first + second, 120), inst.log()
    assert runs_ended(inst) == 0, inst.log()
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists(), 120, step=0.01), inst.log()
    first_done = time.monotonic()
    assert wait_for(lambda: not (inst.home / "data/in/b.txt").exists(), 120, step=0.01), inst.log()
    # Gathering for as long as the slow group took would make it 10 s.
    assert time.monotonic() - first_done < 5, inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert runs_ended(inst) == 2, inst.log()
    assert (inst.home / "data/out/copy.txt").read_text() == "earlier\n" + first_lines + second_lines


def test_a_slow_completion_holds_up_no_later_run(inst):
    """The first run's completion is held 5 s (test build), after its
    outputs are made: a second input arriving meanwhile is synced, completed
    and deleted while the first still waits, and a stop then waits for the
    held one."""
    p, (_, first_lines), (_, second_lines), _ = second_behind_first(inst, "commit.completing=5")
    assert wait_for(lambda: runs_ended(inst) >= 1, 120), inst.log()
    assert not (inst.home / "data/in/b.txt").exists(), inst.log()
    assert (inst.home / "data/in/a.txt").exists(), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert not (inst.home / "data/in/a.txt").exists(), inst.log()
    assert runs_ended(inst) == 2, inst.log()
    assert (inst.home / "data/out/copy.txt").read_text() == "earlier\n" + first_lines + second_lines


def copy_runs(log):
    return runs(log, "Map run ended", "copy")


@pytest.mark.parametrize("point, again", [("commit.append:1", True), ("inputs.delete:1", False)],
                         ids=["in-the-append", "before-the-input-goes"])
def test_a_target_reached_through_a_link_is_recovered(inst, point, again):
    """data/out/copy.txt is a symbolic link to a file of another directory:
    a launcher killed in the middle of its append, or once it is made, has it
    recovered through the link as the run reached it."""
    real = inst.home / "data/real"
    real.mkdir()
    (real / "copy.txt").write_text("earlier\n")
    (inst.home / "data/out/copy.txt").symlink_to(real / "copy.txt")
    inst.without_tick()  # the point is the copy run's, never a tick's
    p = inst.start(env=inst.env(**stop_env(point)))
    assert inst.started(p), inst.log()
    records, lines = orders("a", 3000)  # several append chunks
    drop(inst.home, "a.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()

    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=mark), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists() and (not again or copy_runs(inst.log()[mark:])),
                    120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert "cannot be undone" not in after and "could not be completed" not in after, after
    assert copy_runs(after) == (1 if again else 0), after
    assert (real / "copy.txt").read_text() == "earlier\n" + lines
    assert (inst.home / "data/out/copy.txt").is_symlink()
    assert [f.name for f in real.iterdir()] == ["copy.txt"]


def test_runs_past_the_largest_run_number_leave_files_the_next_start_sweeps(inst):
    """A launcher that has run two thousand million maps: its first run
    number (and its watches' run counts) set (test build) just below the
    largest signed 32-bit number, the third run is numbered 1 again, never a
    negative number, and its watch counts it on. That run, killed before its
    commit, leaves its shadow and work files; the next start sweeps them and
    runs its input once."""
    inst.without_tick()  # the runs counted are the copy runs alone
    first = {"QUOR_TEST_NUMBER": "runs.first=2147483646"}
    p = inst.start(env=inst.env(**first, **stop_env("commit.begin:3")))
    assert inst.started(p), inst.log()
    made = ""
    for n, tag in enumerate("abc"):
        records, lines = orders(tag, 2)
        drop(inst.home, f"{tag}.txt", records)
        made += lines
        if n < 2:
            assert wait_for(lambda: copy_runs(inst.log()) == n + 1, 60), inst.log()
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()
    out, maps = inst.home / "data/out", inst.home / "maps"
    left = [f.name for d in (out, maps) for f in d.iterdir() if "_copy_" in f.name]
    assert left and all(f.split(".")[0].endswith("_1") for f in left), left
    assert "inst:-" not in inst.log(), inst.log()

    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=mark), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/c.txt").exists(), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert (out / "copy.txt").read_text() == made
    assert [f.name for d in (out, maps) for f in d.iterdir() if "_copy_" in f.name] == [], inst.log()[mark:]


@pytest.fixture
def beside(inst, tmp_path):
    """A second launcher's home beside inst's: the same temporary directory
    (one registry) and the same data/out, through a link."""
    b = Installation(tmp_path / "beside")
    b.tmp = inst.tmp
    out = b.home / "data/out"
    for f in out.iterdir():
        f.unlink()
    out.rmdir()
    out.symlink_to(inst.home / "data/out")
    yield b
    b.cleanup()


def killed_in_its_append(inst, beside):
    """copy.txt holding a line, launcher 1 (inst) set to kill itself in the
    middle of its append to it and launcher 2 (beside) running, both with
    file locking on; a.txt dropped for launcher 1.  Gives copy.txt, both
    launchers and the lines a.txt makes."""
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("earlier\n")
    for home in (inst, beside):
        home.without_tick()  # the point is the copy run's, never a tick's
    first = inst.start(env=inst.env(ZYR_FILE_LOCKING="TRUE", **stop_env("commit.append:1")))
    second = beside.start(env=beside.env(ZYR_FILE_LOCKING="TRUE"))
    assert inst.started(first) and beside.started(second), inst.log() + beside.log()
    records, lines = orders("a", 3000)  # several append chunks
    drop(inst.home, "a.txt", records)
    return copy, first, second, lines


def test_a_torn_append_is_cut_back_by_the_next_launcher_to_append(inst, beside):
    """With file locking on, launcher 1 is killed in the middle of its
    append to the copy.txt both launchers append to; launcher 2, appending
    next, first cuts back what launcher 1 left, and launcher 1's recovery
    knows its append undone and runs its input again: every line once,
    whole."""
    copy, first, second, lines = killed_in_its_append(inst, beside)
    assert first.wait(timeout=120) == -signal.SIGKILL, inst.log()
    assert copy.stat().st_size > len("earlier\n")  # a part of the append

    theirs, their_lines = orders("b", 10)
    drop(beside.home, "b.txt", theirs)
    assert wait_for(lambda: not (beside.home / "data/in/b.txt").exists(), 120), beside.log()
    assert "Append cut short by a process that ended undone before the next append" in beside.log(), beside.log()
    assert copy.read_text() == "earlier\n" + their_lines

    mark = len(inst.log())
    first = inst.start(env=inst.env(ZYR_FILE_LOCKING="TRUE"))
    assert inst.started(first, since=mark), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists() and copy_runs(inst.log()[mark:]), 120), \
        inst.log()[mark:]
    after = inst.log()[mark:]
    assert "Run of a launcher that no longer runs committed nothing; its input runs again" in after, after
    assert "cannot be undone" not in after, after
    for p in (first, second):
        p.send_signal(signal.SIGUSR1)
        assert p.wait(timeout=120) == 0
    assert copy.read_text() == "earlier\n" + their_lines + lines
    assert [f.name for f in copy.parent.iterdir() if f.suffix == ".tmp"] == []  # no intent, no note


def test_a_launcher_killed_in_its_append_and_not_yet_reaped_holds_up_no_other_append(inst, beside):
    """With file locking on, launcher 1 is killed in the middle of its
    append to copy.txt and its parent has not yet waited for it (a zombie,
    whose registry records still name it); launcher 2's append to copy.txt
    goes on at once, instead of failing its run and keeping its input: it
    cuts back what launcher 1 left and commits."""
    copy, first, second, _ = killed_in_its_append(inst, beside)
    # Not reaped: only its state is read until launcher 2 has committed.
    assert wait_for(lambda: process_state(first.pid) == "Z", 120), inst.log()

    theirs, their_lines = orders("b", 10)
    drop(beside.home, "b.txt", theirs)
    assert wait_for(lambda: not (beside.home / "data/in/b.txt").exists() or "return code" in beside.log(), 120), \
        beside.log()
    assert "return code" not in beside.log(), beside.log()
    assert not (beside.home / "data/in/b.txt").exists()
    assert copy.read_text() == "earlier\n" + their_lines
    assert first.wait(timeout=120) == -signal.SIGKILL
    second.send_signal(signal.SIGUSR1)
    assert second.wait(timeout=120) == 0


# What a recovery says while it waits for a target that another process holds.
TARGET_WAITING = "Recovery of a file-adapter journal waits for a target that another process holds"


def test_a_recovery_keeps_the_shadows_it_works_on_from_the_other_launchers_sweep(inst, beside):
    """Launcher B is killed once its append is whole, before it counts as
    done; its next start recovers that append from its journal while
    launcher A, of another home on the same data/out, starts and sweeps the
    left-over run files.  The shadow the recovery reads is B's, not A's to
    take, and the recovery finds the append whole: b's lines once."""
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("earlier\n")
    for home in (inst, beside):
        home.without_tick()  # the point is the copy run's, never a tick's
    locking = {"ZYR_FILE_LOCKING": "TRUE"}
    b = beside.start(env=beside.env(**locking, **stop_env("commit.released:1")))
    assert beside.started(b), beside.log()
    records, lines = orders("b", 3000)
    drop(beside.home, "b.txt", records)
    assert b.wait(timeout=120) == -signal.SIGKILL, beside.log()
    assert copy.read_text() == "earlier\n" + lines
    shadows = [f.name for f in copy.parent.iterdir() if f.name.startswith("Quo_copy_")]
    assert shadows, sorted(f.name for f in copy.parent.iterdir())

    # B's recovery held up at the target (its flock held here) while A
    # starts and sweeps.
    held = os.open(copy, os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        mark = len(beside.log())
        # Waiting for as long as the holder here holds on.
        b = beside.start(env=beside.env(**locking, QUOR_TEST_WAIT="recovery.grant=600"))
        assert wait_for(lambda: TARGET_WAITING in beside.log()[mark:], 120), beside.log()[mark:]
        a = inst.start(env=inst.env(**locking))
        # Its start-up over: the sweep is done.
        assert wait_for(lambda: a.poll() is None and "Service listening" in inst.log(), 120), inst.log()
    finally:
        os.close(held)
    assert beside.started(b, since=mark), beside.log()[mark:]
    assert wait_for(lambda: not (beside.home / "data/in/b.txt").exists(), 120), beside.log()[mark:]
    for p in (a, b):
        p.send_signal(signal.SIGUSR1)
        assert p.wait(timeout=120) == 0
    after = beside.log()[mark:]
    assert "could not be completed" not in after and "cannot be undone" not in after, after
    assert not any(name in inst.log() for name in shadows), inst.log()  # A's sweep left them
    assert copy_runs(after) == 0, after
    assert copy.read_text() == "earlier\n" + lines
    assert [f.name for f in copy.parent.iterdir() if f.suffix == ".tmp"] == []


@pytest.mark.parametrize("planted", ["another user's", "writable by others"])
def test_an_intent_beside_a_target_that_a_stranger_could_have_written_is_left_alone(inst, planted):
    """An intent beside copy.txt that would have the next append cut the
    target back to nothing steers nothing unless it is the launcher's own
    user's and nobody else can write it."""
    if planted == "another user's" and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("earlier\n" * 100)
    st = copy.stat()
    intent = copy.parent / ".copy.txt.append.tmp"
    intent.write_text(f"append dev={st.st_dev} ino={st.st_ino} from=0 to={st.st_size} journal=0 owner=- end\n")
    if planted == "another user's":
        os.chown(intent, 65534, 65534)
        os.chmod(intent, 0o600)
    else:
        os.chmod(intent, 0o666)
    p = inst.start()
    assert inst.started(p), inst.log()
    records, lines = orders("a", 10)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists(), 120), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert copy.read_text() == "earlier\n" * 100 + lines
    assert "Append cut short by a process that ended" not in inst.log()


# ---- random kills ------------------------------------------------------------------
# QUOR_TRIAL_KILLS sets how many times each trial kills its launchers (the
# files arriving meanwhile grow with it); the default keeps the trials short
# enough for every test run.
TRIAL_KILLS = int(os.environ.get("QUOR_TRIAL_KILLS", "12"))

# The journal tests' two outputs, the second renamed onto a file of each
# input's own name instead of appended to log.txt.
EACH_MAP = SPLIT_MAP.replace('"split"', '"each"').replace(
    'output 2 "Logged" file "../data/out/log.txt"\n  append on\n', 'output 2 "Kept" file "../data/out/each/arrived.txt"\n')
EACH_DESC = SPLIT_DESC.replace("split", "each").replace(
    "szTarget = ../data/out/log.txt\nbAppend = 1", "szTarget = ../data/out/each/*.txt")
assert EACH_MAP != SPLIT_MAP and "each/*.txt" in EACH_DESC


def each_home(inst):
    """Each arriving data/in/<name>.txt appended, reworded, to
    data/out/copy.txt and renamed, as it came, onto data/out/each/<name>.txt."""
    (inst.home / "systems/demo.zpf").unlink()
    (inst.home / "maps/each.mps").write_text(EACH_MAP)
    run_tool([MAPC, inst.home / "maps/each.mps"])
    inst.build_system("each", EACH_DESC)
    (inst.home / "data/out/each").mkdir(exist_ok=True)  # beside's data/out is inst's


# Where a launcher started by a trial kills itself, when not at a random
# moment: the n-th time its runs pass the point, n from 1 to 4.
TRIAL_POINTS = [None, None, "commit.begin", "commit.staged", "commit.append", "commit.output", "commit.released",
                "inputs.delete"]


def started_up(h):
    """Whether the launcher of home h has reported its start-up done."""
    report = h.home / "launcher.txt"
    return report.exists() and "Start-up:              successful" in report.read_text(errors="replace")


def kill_again_and_again(homes, drops, kills, rnd, env):
    """Runs a launcher on each of homes while drops() puts files in place,
    and kills one of them in turn, kills times, at a random moment or at a
    random point of its commits, starting it again at once (the others run
    on meanwhile); then waits until every input is gone."""
    marks = {}

    def start(h, stops=True):
        marks[id(h)] = len(h.log())
        # Each start writes its report anew: what is there then is its own.
        (h.home / "launcher.txt").unlink(missing_ok=True)
        point = rnd.choice(TRIAL_POINTS) if stops else None
        stop = stop_env(f"{point}:{rnd.randint(1, 4)}") if point else {}
        return h.start(env=h.env(**env, **stop))

    launched = {id(h): start(h) for h in homes}
    producer = threading.Thread(target=drops)
    producer.start()
    try:
        for k in range(kills):
            h = homes[k % len(homes)]
            p = launched[id(h)]
            wait_for(lambda: p.poll() is not None, rnd.uniform(0.5, 2.5))
            p.kill()
            p.wait(timeout=60)
            launched[id(h)] = start(h, stops=k + len(homes) < kills)
    finally:
        producer.join()
    for h in homes:
        # Its start-up over (its recovery and its sweep of left-over run
        # files done) before it is asked to stop: a stop during start-up
        # ends it before the sweep.
        assert wait_for(lambda: started_up(h), 120), h.log()[marks[id(h)]:]
        inbox = h.home / "data/in"
        assert wait_for(lambda: not any(f.suffix == ".txt" for f in inbox.iterdir()), 300), \
            f"inputs left: {sorted(f.name for f in inbox.iterdir())}"
    for p in launched.values():
        p.send_signal(signal.SIGUSR1)
        assert p.wait(timeout=120) == 0


def counted(path, expected):
    """The lines of expected that path holds no time, more than once, and the
    lines it holds that are none of them (partial or foreign)."""
    seen = dict.fromkeys(expected, 0)
    strange = []
    for line in path.read_text().splitlines(keepends=True):
        if line.endswith("\n") and line[:-1] in seen:
            seen[line[:-1]] += 1
        else:
            strange.append(line)
    return [k for k, n in seen.items() if n == 0], [k for k, n in seen.items() if n > 1], strange


def producer(homes, files, per_file, kills, rnd, expected, made):
    def drops():
        pause = 2 * kills * 0.8 / files
        for k in range(files):
            h = homes[k % len(homes)]
            records, lines = orders(f"f{k}", per_file)
            expected.extend(lines.splitlines())
            made[f"f{k}.txt"] = records
            drop(h.home, f"f{k}.txt", records)
            time.sleep(rnd.uniform(0, pause))
    return drops


def test_random_kills_of_runs_with_a_renamed_and_an_appended_output(inst):
    each_home(inst)
    seed = random.randrange(1 << 30)
    rnd = random.Random(seed)
    expected, made = [], {}
    files = 10 * TRIAL_KILLS
    kill_again_and_again([inst], producer([inst], files, 2000, TRIAL_KILLS, rnd, expected, made), TRIAL_KILLS,
                         rnd, {})
    lost, twice, strange = counted(inst.home / "data/out/copy.txt", expected)
    assert not lost and not twice and not strange, \
        f"seed {seed}: copy.txt: {len(lost)} lost, {len(twice)} twice, {len(strange)} partial or foreign: " \
        f"{(lost + twice + strange)[:5]}"
    each = inst.home / "data/out/each"
    wrong = [name for name, records in made.items()
             if not (each / name).exists() or (each / name).read_text() != records]
    assert not wrong, f"seed {seed}: each/ lacks or holds a part of {wrong[:5]}"
    left = [f.name for d in (each, each.parent) for f in d.iterdir() if f.suffix == ".tmp"]
    assert left == [], f"seed {seed}: {left}"


def test_random_kills_of_two_launchers_appending_to_one_target(inst, beside):
    seed = random.randrange(1 << 30)
    rnd = random.Random(seed)
    expected, made = [], {}
    files = 10 * TRIAL_KILLS
    homes = [inst, beside]
    # Appends of several chunks each, so that kills tear some of them.
    kill_again_and_again(homes, producer(homes, files, 8000, 2 * TRIAL_KILLS, rnd, expected, made),
                         2 * TRIAL_KILLS, rnd, {"ZYR_FILE_LOCKING": "TRUE"})
    copy = inst.home / "data/out/copy.txt"
    lost, twice, strange = counted(copy, expected)
    assert not lost and not twice and not strange, \
        f"seed {seed}: {len(lost)} lost, {len(twice)} twice, {len(strange)} partial or foreign: " \
        f"{(lost + twice + strange)[:5]}"
    assert [f.name for f in copy.parent.iterdir() if f.suffix == ".tmp"] == [], f"seed {seed}"


# Where a launcher of the example home is killed, or stopped, while many
# runs' appends to copy.txt are queued at once: an append queued and its
# worker gone on, an append made and its run's completion not yet past its
# syncs, the target handed on with a group's data not yet on the disk.
QUEUED_ENDS = ["commit.staged:6", "commit.output:6", "commit.released:2", "commit.staged:6:stop"]


@pytest.mark.parametrize("point", QUEUED_ENDS)
def test_a_kill_or_stop_with_many_appends_queued_leaves_every_line_once(inst, point):
    inst.without_tick()
    p = inst.start(env=inst.env(**stop_env(point)))
    assert inst.started(p), inst.log()
    expected = []
    for k in range(40):
        records, lines = orders(f"q{k}", 50)
        expected.extend(lines.splitlines())
        drop(inst.home, f"q{k}.txt", records)
    if point.endswith(":stop"):
        # Asked to stop while held there, then let go: the appends queued
        # are made or given up, their inputs kept, within the stop.
        assert wait_for(lambda: process_state(p.pid) == "T", 120), inst.log()
        p.send_signal(signal.SIGUSR1)
        p.send_signal(signal.SIGCONT)
        assert p.wait(timeout=120) == 0, inst.log()
    else:
        assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()

    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=mark), inst.log()[mark:]
    inbox = inst.home / "data/in"
    assert wait_for(lambda: not any(f.suffix == ".txt" for f in inbox.iterdir()), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    copy = inst.home / "data/out/copy.txt"
    lost, twice, strange = counted(copy, expected)
    assert not lost and not twice and not strange, (len(lost), len(twice), strange[:3])
    assert [f.name for f in copy.parent.iterdir() if f.suffix == ".tmp"] == []


def test_a_sweep_spares_the_shadows_of_a_journal_not_yet_recovered(inst, beside):
    """Launcher B stops itself once its journal tells it renames copy.txt's
    shadow, before the rename; launcher A, of a home with the same data/out
    and journal directory, starts and stops itself as it begins its sweep of
    left-over run files; B is killed and A sweeps.  B's journal still names
    its shadows: A leaves them, and B's next start undoes the run from its
    journal and runs the input again, its data in each output once."""
    two_home(beside, append=False)
    two_home(inst, append=False)
    ini = beside.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("Journaling=journal", f"Journaling={inst.home / 'journal'}"))
    b = inst.start(env=inst.env(**stop_env("commit.rename:stop")))
    assert watching(inst, b), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: process_state(b.pid) == "T", 120), inst.log()
    out = inst.home / "data/out"
    shadows = sorted(f.name for f in out.iterdir() if f.suffix == ".tmp")
    assert any(name.endswith(".O1.tmp") for name in shadows), shadows

    # The shadow of a launcher that ended with no journal left (its pid
    # above any the system gives): the sweep still takes it.
    gone = out / "Quo_split_41943051700000000_1.O1.tmp"
    gone.write_text("left\n")

    a = beside.start(env=beside.env(**stop_env("runfiles.sweep:stop")))
    assert wait_for(lambda: process_state(a.pid) == "T", 120), beside.log()
    b.kill()
    b.wait(timeout=60)
    # Asked to stop while it sweeps, A ends once its start-up is over.
    a.send_signal(signal.SIGUSR1)
    a.send_signal(signal.SIGCONT)
    assert a.wait(timeout=120) == 0, beside.log()
    removed = [line for line in beside.log().splitlines() if "Left-over run file removed" in line]
    assert len(removed) == 1 and gone.name in removed[0], beside.log()
    assert sorted(f.name for f in out.iterdir() if f.suffix == ".tmp") == shadows

    mark = len(inst.log())
    b = inst.start()
    assert watching(inst, b, mark), inst.log()[mark:]
    arrived = inst.home / "data/in/a.txt"
    assert wait_for(lambda: not arrived.exists() and runs_ended(inst, mark) == 1, 120), inst.log()[mark:]
    b.send_signal(signal.SIGUSR1)
    assert b.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert "Run of a launcher that no longer runs committed nothing; its input runs again" in after, after
    assert runs(after, "Map run starting", "split") == 1, after
    assert (out / "copy.txt").read_text() == lines
    assert (out / "log.txt").read_text() == "earlier\n" + records
    assert [f.name for f in out.iterdir() if f.suffix == ".tmp"] == []


def run_files(out):
    """The run files (shadows, kept targets) in data/out and data/out/each."""
    return sorted(f.name for d in (out, out / "each") if d.is_dir() for f in d.iterdir() if f.suffix == ".tmp")


@pytest.mark.parametrize("outputs, point, why", [
    ("renamed", "commit.rename:1", "was not made and the shadow is gone"),
    ("appended-then-renamed", "commit.rename:1", "was not made and the shadow is gone"),
    ("appended-the-rename-not-begun", "commit.output:1", "is gone and its commit was not made"),
    ("appended-the-rename-kept-when-not-empty-not-begun", "commit.output:1", "is gone and its commit was not made"),
], ids=["renamed", "appended-then-renamed", "appended-the-rename-not-begun",
        "appended-the-rename-kept-when-not-empty-not-begun"])
def test_a_rename_whose_shadow_another_homes_sweep_took_is_not_taken_as_made(inst, beside, outputs, point, why):
    """Launcher B is killed once its journal tells it renames a shadow onto
    its target, before the rename (after the run's append, when it has one),
    or between the append and the rename; launcher A, of another home with a
    journal directory of its own on the same data/out, starts and sweeps B's
    run files, whose journal it does not read.  B's recovery finds a shadow
    gone whose commit was not made (the target not the file the shadow was,
    or not yet renamed onto): the run's append is undone and its input runs
    again, its data in every output once."""
    name = "split" if outputs == "renamed" else "each"
    for home in (beside, inst):
        if outputs == "renamed":
            two_home(home, append=False)
        else:
            each_home(home)
        if outputs.endswith("-kept-when-not-empty-not-begun"):
            home.build_system("each", EACH_DESC.replace("each/*.txt", "each/*.txt\nusDelete = 2"))
    assert (inst.home / "journal").resolve() != (beside.home / "journal").resolve()
    out = inst.home / "data/out"
    (out / "copy.txt").write_text("earlier\n")
    b = inst.start(env=inst.env(**stop_env(point)))
    assert watching(inst, b, watch=name), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert b.wait(timeout=120) == -signal.SIGKILL, inst.log()
    shadows = run_files(out)
    assert any(f.endswith(".O1.tmp" if outputs == "renamed" else ".O2.tmp") for f in shadows), shadows

    a = beside.start()
    # Its start-up over: the sweep is done.
    assert wait_for(lambda: a.poll() is None and "Service listening" in beside.log(), 120), beside.log()
    a.send_signal(signal.SIGUSR1)
    assert a.wait(timeout=120) == 0
    assert run_files(out) == [], beside.log()

    mark = len(inst.log())
    b = inst.start()
    assert watching(inst, b, mark, watch=name), inst.log()[mark:]
    arrived = inst.home / "data/in/a.txt"
    assert wait_for(lambda: not arrived.exists() and runs(inst.log()[mark:], "Map run ended", name) == 1, 120), \
        inst.log()[mark:]
    b.send_signal(signal.SIGUSR1)
    assert b.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert "Run of a launcher that no longer runs could not be completed; its input runs again" in after, after
    assert why in after, after
    assert runs(after, "Map run starting", name) == 1, after
    if outputs == "renamed":
        assert (out / "copy.txt").read_text() == lines
        assert (out / "log.txt").read_text() == "earlier\n" + records
    else:
        assert "Commit of a run undone: a later commit of the run failed" in after, after
        assert (out / "copy.txt").read_text() == "earlier\n" + lines
        assert (out / "each/a.txt").read_text() == records
    assert run_files(out) == []


def test_a_target_another_process_holds_keeps_the_journal_and_the_launcher_from_starting(inst):
    """A launcher killed once its append to copy.txt is whole, before it
    counts as done, leaves its journal.  While another process holds
    copy.txt's lock, the next start waits for the target (here 2 s instead
    of 30), says so (4165) in its log and on stderr and ends without
    starting, the journal, the input and every output as they were; the
    start after the holder lets go completes the run once, its input not run
    again."""
    two_home(inst)
    p = inst.start(env=inst.env(**stop_env("commit.released:1")))
    assert watching(inst, p), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()
    journals = list((inst.home / "journal").glob("q7file_*.jnl"))
    assert len(journals) == 1, journals
    out, arrived = inst.home / "data/out", inst.home / "data/in/a.txt"

    def files():
        return {f: f.read_bytes() for f in [*journals, arrived, *out.iterdir()]}

    left = files()
    assert (out / "copy.txt").read_text() == "earlier\n" + lines
    held = os.open(out / "copy.txt", os.O_RDONLY)
    try:
        fcntl.flock(held, fcntl.LOCK_EX)
        mark = len(inst.log())
        p = inst.start(env=inst.env(QUOR_TEST_WAIT="recovery.grant=2"))
        status = p.wait(timeout=120)
        assert files() == left
    finally:
        os.close(held)
    assert status not in (0, -signal.SIGKILL), (status, inst.log()[mark:])
    refused = "File-adapter journal kept whole: a target of its runs cannot be held; the launcher does not start"
    assert TARGET_WAITING in inst.log()[mark:] and refused in inst.log()[mark:], inst.log()[mark:]
    assert "copy.txt: another process holds it locked" in p.stderr_text(), p.stderr_text()
    assert "Map run starting" not in inst.log()[mark:]

    mark = len(inst.log())
    p = inst.start()
    assert watching(inst, p, mark), inst.log()[mark:]
    assert wait_for(lambda: not arrived.exists(), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert "Journal of a launcher that no longer runs recovered and removed" in after, after
    assert runs(after, "Map run starting", "split") == 0, after
    assert not journals[0].exists()
    assert (out / "copy.txt").read_text() == "earlier\n" + lines
    assert (out / "log.txt").read_text() == "earlier\n" + records
    assert [f.name for f in out.iterdir() if f.suffix == ".tmp"] == []
