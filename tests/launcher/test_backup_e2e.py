"""Backups of inputs across kills, on the example home with its journal on
and a backup of every copy run's input under a generated name: each input
that is gone has its backup whole, however the launcher was killed, and no
backup is ever left cut under a backup's name."""

import signal

import pytest

from launcherhome import drop, orders, wait_for
from quortest import stop_env
from test_journal_e2e import runs

# Always, in the directory of the configured name, under a generated name.
BACKUP = "szBackup = ../data/bak/x.bak\nusBackupFlags = 53\n"


def backup_home(inst):
    d = inst.home / "systems/demo.desc"
    text = d.read_text()
    anchor = "szSource = ../data/in/*.txt\n"
    assert anchor in text
    d.write_text(text.replace(anchor, anchor + BACKUP, 1))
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
    # What a run killed while it wrote its backup left says so by its name.
    assert all(f.suffix == ".part" for f in bak.iterdir() if f.name not in backups), list(bak.iterdir())
    assert (point == "backup.write:1") == any(bak.glob("*.part")), list(bak.iterdir())
