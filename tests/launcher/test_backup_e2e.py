"""Backups of inputs across kills, on the example home with its journal on
and a backup of every copy run's input under a generated name: each input
that is gone has its backup whole, however the launcher was killed, and no
backup is ever left cut under a backup's name."""

import re
import signal

import pytest

from launcherhome import drop, orders, wait_for
from quortest import stop_env
from test_journal_e2e import runs

# Always, in the directory of the configured name, under a generated name.
BACKUP = "szBackup = ../data/bak/x.bak\nusBackupFlags = 53\n"
# Always, appended to the configured name.
APPENDED = "szBackup = ../data/bak/x.bak\nusBackupFlags = 23\n"


INPUT = "szSource = ../data/in/*.txt\n"
OUTPUT = "szTarget = ../data/out/copy.txt\nbAppend = 1\n"


def backup_home(inst, backup=BACKUP, anchor=INPUT):
    """The copy watch with a backup of its input card (or, with OUTPUT as
    anchor, of its output card)."""
    d = inst.home / "systems/demo.desc"
    text = d.read_text()
    assert anchor in text
    d.write_text(text.replace(anchor, anchor + backup, 1))
    inst.without_tick()  # rebuilds the system; the stop point is the copy run's
    (inst.home / "data/bak").mkdir()
    return inst.home / "data/bak"


@pytest.mark.parametrize("point, again", [
    ("commit.begin:1", True),     # before the backup and the commit: the input runs again
    ("commit.output:1", False),   # committed, not yet backed up in the old order: the recovery completes it
    ("backup.write:1", True),     # in the middle of the backup: the input runs again
], ids=["before-the-commit", "after-the-commit", "mid-backup"])
def test_an_input_gone_after_a_kill_has_its_backup_whole(inst, point, again):
    bak = backup_home(inst)
    p = inst.start(env=inst.env(**stop_env(point)))
    assert inst.started(p), inst.log()
    records, lines = orders("a", 3000)  # more than one chunk of the backup's copy
    drop(inst.home, "a.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()

    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=mark), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists()
                    and (not again or runs(inst.log()[mark:], "Map run ended", "copy")), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert runs(after, "Map run ended", "copy") == (1 if again else 0), after
    if not again:
        assert "Input of a completed run deleted" in after, after
    assert (inst.home / "data/out/copy.txt").read_text() == lines
    backups = sorted(f.name for f in bak.iterdir() if f.suffix == ".bak")
    assert len(backups) == 1, backups
    assert (bak / backups[0]).read_text() == records
    # The part a run killed while it wrote its backup left is swept at the
    # restart.
    assert not any(bak.glob("*.part")), list(bak.iterdir())
    swept = [line for line in after.splitlines() if "Left-over run file removed" in line and ".part" in line]
    assert len(swept) == (point == "backup.write:1"), after


def test_an_append_to_a_backup_cut_by_a_kill_is_cut_back_before_the_input_runs_again(inst):
    bak = backup_home(inst, APPENDED)
    old = "the backup before\n"
    (bak / "x.bak").write_text(old)
    p = inst.start(env=inst.env(**stop_env("backup.write:1")))
    assert inst.started(p), inst.log()
    records, lines = orders("a", 3000)  # more than one chunk of the backup's copy
    drop(inst.home, "a.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()
    assert old != (bak / "x.bak").read_text() != old + records  # cut in the middle

    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=mark), inst.log()[mark:]
    assert wait_for(lambda: runs(inst.log()[mark:], "Map run ended", "copy"), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert (inst.home / "data/out/copy.txt").read_text() == lines
    assert (bak / "x.bak").read_text() == old + records
    assert sorted(f.name for f in bak.iterdir()) == ["x.bak"]
    assert "Append cut short" in after and "x.bak" in after, after


@pytest.mark.parametrize("backup, old", [
    (BACKUP, None),                    # a copy under a generated name
    (APPENDED, "the backup before\n"),  # appended to the backup there before
    (APPENDED, None),                  # appended to a backup the run made
], ids=["generated", "appended", "appended-first"])
@pytest.mark.parametrize("card", [INPUT, OUTPUT], ids=["input", "output"])
def test_a_card_backed_up_and_killed_before_its_commit_is_backed_up_once(inst, backup, old, card):
    bak = backup_home(inst, backup, card)
    if old is not None:
        (bak / "x.bak").write_text(old)
    p = inst.start(env=inst.env(**stop_env("backup.made:1")))
    assert inst.started(p), inst.log()
    records, lines = orders("a", 3000)
    drop(inst.home, "a.txt", records)
    assert p.wait(timeout=120) == -signal.SIGKILL, inst.log()
    assert any(f.suffix == ".bak" for f in bak.iterdir()), list(bak.iterdir())  # made whole before the kill

    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=mark), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists()
                    and runs(inst.log()[mark:], "Map run ended", "copy"), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert runs(after, "Map run ended", "copy") == 1, after
    assert (inst.home / "data/out/copy.txt").read_text() == lines
    backups = sorted(f.name for f in bak.iterdir())
    assert len(backups) == 1 and backups[0].endswith(".bak"), backups
    assert (bak / backups[0]).read_text() == (old or "") + (records if card == INPUT else lines)
    assert "Backup taken back, its input runs again" in after, after


def test_inputs_run_at_once_each_append_their_backup_whole(inst):
    bak = backup_home(inst, APPENDED)
    p = inst.start()
    assert inst.started(p), inst.log()
    inputs = {f"in{k:02d}": orders(f"in{k:02d}", 3000)[0] for k in range(16)}  # two chunks each
    for name, records in inputs.items():
        drop(inst.home, name + ".txt", records)
    assert wait_for(lambda: runs(inst.log(), "Map run ended", "copy") == len(inputs), 180), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    text = (bak / "x.bak").read_text()
    # Each input once and whole, in any order.
    assert len(text) == sum(len(r) for r in inputs.values())
    for records in inputs.values():
        assert text.count(records) == 1
    assert sorted(f.name for f in bak.iterdir()) == ["x.bak"]


@pytest.mark.parametrize("journal", [True, False], ids=["journal", "no-journal"])
def test_an_input_whose_backup_cannot_be_made_stays_and_its_run_delivers_nothing(inst, journal):
    bak = backup_home(inst, APPENDED)
    bak.rmdir()  # the backup cannot be opened
    if not journal:
        ini = inst.home / "config/zyr.ini"
        ini.write_text(ini.read_text().replace("Journaling=journal", "Journaling="))
    p = inst.start()
    assert inst.started(p), inst.log()
    records, lines = orders("a", 300)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: runs(inst.log(), "Map run ended", "copy"), 120), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    log = inst.log()
    # Not opened, so nothing of it was written: told as such, with the cause.
    assert re.search(r"Backup not made: its file cannot be opened.*x\.bak: No such file or directory", log), log
    assert "Backup could not be written whole" not in log, log
    assert (inst.home / "data/in/a.txt").read_text() == records
    assert not (inst.home / "data/out/copy.txt").exists() or not (inst.home / "data/out/copy.txt").read_text()
    failed = (inst.home / "launcher.txt").read_text()
    assert "input card 1: its backup " in failed and "x.bak cannot be made: No such file or directory" in failed

    # Once the backup can be made, the next start runs the input once.
    bak.mkdir()
    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p, since=mark), inst.log()[mark:]
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists(), 120), inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert (inst.home / "data/out/copy.txt").read_text() == lines
    assert (bak / "x.bak").read_text() == records
