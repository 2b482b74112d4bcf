"""Exactly once whatever runs beside the launcher: a run whose later output
fails to commit after an earlier one committed, a target reached through a
symbolic link, two launchers appending to one target, and random kills of
runs with two outputs (one appended, one renamed) and of two launchers
sharing one target."""

import os
import signal

import pytest

from launcherhome import MAPC, drop, orders, wait_for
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
