"""Exactly once whatever runs beside the launcher: a run whose later output
fails to commit after an earlier one committed, a target reached through a
symbolic link, two launchers appending to one target, and random kills of
runs with two outputs (one appended, one renamed) and of two launchers
sharing one target."""

import os
import signal

import pytest

from launcherhome import MAPC, Installation, drop, orders, wait_for
from quortest import run_tool, stop_env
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


def runs_ended(inst, since=0):
    return runs(inst.log()[since:], "Map run ended", "split")


def watching(inst, p, since=0):
    return wait_for(lambda: p.poll() is None and "Watch 0 (split)" in inst.log()[since:], 60)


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
    os.utime(inst.home / "data/in/a.txt")
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists() and runs_ended(inst) == 2, 120), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert copy.read_text() == ("earlier\n" if append else "") + lines
    assert log.read_text() == "earlier\n" + records
    assert [f.name for f in (inst.home / "data/out").iterdir() if f.suffix == ".tmp"] == []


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


def test_a_torn_append_is_cut_back_by_the_next_launcher_to_append(inst, beside):
    """With file locking on, launcher 1 is killed in the middle of its
    append to the copy.txt both launchers append to; launcher 2, appending
    next, first cuts back what launcher 1 left, and launcher 1's recovery
    knows its append undone and runs its input again: every line once,
    whole."""
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("earlier\n")
    first = inst.start(env=inst.env(ZYR_FILE_LOCKING="TRUE", **stop_env("commit.append:1")))
    second = beside.start(env=beside.env(ZYR_FILE_LOCKING="TRUE"))
    assert inst.started(first) and beside.started(second), inst.log() + beside.log()
    records, lines = orders("a", 3000)  # several append chunks
    drop(inst.home, "a.txt", records)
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
