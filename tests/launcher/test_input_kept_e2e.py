"""Inputs whose deletion fails after their run succeeded: the launcher says
so, holds the input instead of running it again, and with the journal on the
next start completes the deletion (or, still unable to, holds it again).
The input directory is made append-only (chattr +a): files still arrive in
it, none can be removed from it, not even by root."""

import os
import shutil
import signal
import subprocess

import pytest

from launcherhome import drop, orders, wait_for

KEPT = "Input of a run that succeeded cannot be deleted"


def ended(inst, since=0):
    return sum(1 for line in inst.log()[since:].splitlines() if "Map run ended" in line and "/copy.kvb" in line)


def arrive(inst, name, text):
    """Moves a file into data/in from beside it (the directory lets entries
    in but none out)."""
    staged = inst.home / "data" / name
    staged.write_text(text)
    os.rename(staged, inst.home / "data/in" / name)


def journal_on(inst, on):
    """Keeps the example's journal, or turns it off."""
    if not on:
        ini = inst.home / "config/zyr.ini"
        ini.write_text(ini.read_text().replace("Journaling=journal", "Journaling="))


def next_start_takes_the_held_input(inst, journal, kept, delivered, again):
    """Starts the launcher again on the held input `kept`: with the journal
    the recovery deletes it and nothing runs again (copy.txt holds
    `delivered`); without, it runs once more and adds `again`."""
    copy = inst.home / "data/out/copy.txt"
    since = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=since), inst.log()
    if journal:
        assert wait_for(lambda: not kept.exists(), 30), inst.log()[since:]
        assert "Input of a completed run deleted" in inst.log()[since:]
        assert ended(inst, since) == 0
        assert copy.read_text() == delivered
    else:
        assert wait_for(lambda: not kept.exists() and ended(inst, since) == 1, 60), inst.log()[since:]
        assert copy.read_text() == delivered + again
    assert p.stop() == 0


def first_run_kept(inst, append_only):
    """The launcher started on the example home (no tick), then o3.txt
    arriving in the append-only data/in: its run succeeds, its deletion
    fails.  The launcher, o3's records and its lines in copy.txt."""
    inst.without_tick()
    p = inst.start()
    assert inst.started(p), inst.log()
    append_only(True)
    records, lines = orders("o3", 3)
    arrive(inst, "o3.txt", records)
    assert wait_for(lambda: ended(inst) == 1 and KEPT in inst.log(), 60), inst.log()
    return p, records, lines


@pytest.fixture
def append_only(inst):
    """Makes data/in (or another directory of the home) append-only while the
    test wants, and never leaves it so."""
    if shutil.which("chattr") is None:
        pytest.skip("chattr is not installed")
    on_now = set()

    def set_to(on, where="data/in"):
        d = inst.home / where
        p = subprocess.run(["chattr", "+a" if on else "-a", str(d)], capture_output=True, text=True)
        if p.returncode != 0:
            pytest.skip(f"no append-only directories here: {p.stderr.strip()}")
        (on_now.add if on else on_now.discard)(d)

    yield set_to
    for d in on_now:
        subprocess.run(["chattr", "-a", str(d)])


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "no-journal"])
def test_an_input_that_cannot_be_deleted_is_told_held_and_completed_at_the_next_start(inst, append_only, journal):
    journal_on(inst, journal)
    copy = inst.home / "data/out/copy.txt"
    kept = inst.home / "data/in/o3.txt"
    p, records, lines = first_run_kept(inst, append_only)
    told = [line for line in inst.log().splitlines() if KEPT in line]
    assert len(told) == 1 and "o3.txt: Operation not permitted" in told[0], told
    assert ("deletion is completed at the next start" if journal else "runs again at the next start") in told[0]
    assert kept.read_text() == records and copy.read_text() == lines

    # While it stays the running launcher does not take it again: a later
    # input runs, and o3 still ran once.
    append_only(False)
    later, later_lines = orders("o4", 2)
    drop(inst.home, "o4.txt", later)
    assert wait_for(lambda: ended(inst) == 2 and not (inst.home / "data/in/o4.txt").exists(), 60), inst.log()
    assert copy.read_text() == lines + later_lines
    assert kept.exists()
    assert p.stop() == 0

    next_start_takes_the_held_input(inst, journal, kept, lines + later_lines, lines)


def test_a_recovery_that_still_cannot_delete_the_input_holds_it_and_keeps_the_journal(inst, append_only):
    copy = inst.home / "data/out/copy.txt"
    kept = inst.home / "data/in/o3.txt"
    p, records, lines = first_run_kept(inst, append_only)
    assert p.stop() == 0

    # Started again with the directory still append-only: the input is held,
    # not run, while a new one runs.
    since = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=since), inst.log()
    assert wait_for(lambda: KEPT in inst.log()[since:], 30), inst.log()[since:]
    told = [line for line in inst.log()[since:].splitlines() if KEPT in line]
    assert len(told) == 1 and "o3.txt: Operation not permitted; its journal is kept" in told[0], told
    later, later_lines = orders("o4", 2)
    arrive(inst, "o4.txt", later)
    assert wait_for(lambda: ended(inst, since) == 1, 60), inst.log()[since:]
    assert copy.read_text() == lines + later_lines
    assert p.stop() == 0

    # Once it can, the start after completes the deletion of o3 (and o4's).
    append_only(False)
    since = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=since), inst.log()
    assert wait_for(lambda: not kept.exists() and not (inst.home / "data/in/o4.txt").exists(), 30), \
        inst.log()[since:]
    assert ended(inst, since) == 0
    assert copy.read_text() == lines + later_lines
    assert p.stop() == 0


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "no-journal"])
def test_appends_into_a_directory_nothing_can_leave_keep_every_record(inst, append_only, journal):
    # Each append's intent beside copy.txt cannot be removed there: none of
    # them may be taken for a torn append, neither by the next append nor by
    # the next start, whose cut-backs would drop the records of runs whose
    # inputs are gone.
    journal_on(inst, journal)
    copy = inst.home / "data/out/copy.txt"
    inst.without_tick()
    p = inst.start()
    assert inst.started(p), inst.log()
    records, want = orders("o1", 2)
    drop(inst.home, "o1.txt", records)
    assert wait_for(lambda: ended(inst) == 1 and copy.exists(), 60), inst.log()
    append_only(True, "data/out")
    for n in range(2, 6):
        records, lines = orders(f"o{n}", n)
        drop(inst.home, f"o{n}.txt", records)
        assert wait_for(lambda: ended(inst) == n and not (inst.home / f"data/in/o{n}.txt").exists(), 60), inst.log()
        want += lines
        assert copy.read_text() == want
    assert "Append cut short" not in inst.log()
    assert p.stop() == 0

    append_only(False, "data/out")
    since = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=since), inst.log()
    records, lines = orders("o6", 1)
    drop(inst.home, "o6.txt", records)
    assert wait_for(lambda: ended(inst, since) == 1, 60), inst.log()[since:]
    assert copy.read_text() == want + lines
    assert "Append cut short" not in inst.log()
    assert p.stop() == 0


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "no-journal"])
def test_an_input_whose_name_leads_nowhere_at_its_deletion_is_held_not_taken_for_gone(inst, journal):
    # The card's name goes through the map's directory (maps/../data/in):
    # maps/ moved away just as the run deletes its input (a deployment of
    # new maps) leaves a name that leads nowhere, and the input still there.
    journal_on(inst, journal)
    records, lines = orders("o3", 3)
    p = inst.without_tick().stopped_at("inputs.delete", "o3.txt", records)
    maps, away = inst.home / "maps", inst.home / "maps.away"
    os.rename(maps, away)
    os.kill(p.pid, signal.SIGCONT)
    assert wait_for(lambda: ended(inst) == 1 and KEPT in inst.log(), 60), inst.log()
    told = [line for line in inst.log().splitlines() if KEPT in line]
    assert len(told) == 1 and "o3.txt: No such file or directory" in told[0], told
    os.rename(away, maps)
    kept = inst.home / "data/in/o3.txt"
    copy = inst.home / "data/out/copy.txt"
    assert kept.read_text() == records and copy.read_text() == lines
    assert p.stop() == 0

    next_start_takes_the_held_input(inst, journal, kept, lines, lines)
