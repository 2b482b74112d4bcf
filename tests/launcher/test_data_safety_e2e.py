"""No input is lost on the example home: a run stopped by SIGUSR1 or killed by
SIGKILL leaves its input where it was and no output, and the input runs once
after the restart; a stop ends runs that hang in a program or a delay; the
files runs create follow the umask; work files go with their run."""

import os
import signal
import stat
import time
import subprocess

import pytest

from launcherhome import MAPC, SOURCE, wait_for
from quortest import processes_with

# Enough for a run that lasts seconds, so that a signal sent once it is
# logged as starting meets it in the middle.
BIG_LINES = 500_000


def write_big_input(inst):
    """data/in/big.txt with BIG_LINES order records, moved in whole."""
    part = inst.home / "big.part"
    with open(part, "w") as f:
        for start in range(0, BIG_LINES, 100_000):
            f.write("".join(f"order {i}|bolts|12\n" for i in range(start, start + 100_000)))
    size = part.stat().st_size
    os.rename(part, inst.home / "data/in/big.txt")
    return size


def copy_lines(log, what):
    """Message-log lines about the copy map that contain `what`."""
    return [line for line in log.splitlines() if what in line and "/copy.kvb" in line]


def run_files(inst):
    """Shadows and work files beside the outputs and the maps."""
    found = [p.name for p in (inst.home / "data/out").iterdir() if p.suffix == ".tmp"]
    found += [p.name for p in (inst.home / "maps").iterdir() if p.name.startswith(("Quo_", "Run_"))]
    return found


@pytest.mark.parametrize("sig", [signal.SIGUSR1, signal.SIGKILL], ids=["stopped", "killed"])
def test_interrupted_run_keeps_its_input_and_runs_it_once_after_the_restart(inst, sig):
    # No grace: the stop ends the run at once.  Within the default grace of
    # 10 s a machine that copies the big input faster than that would see
    # the run end and commit, not be interrupted.
    inst.launcher_setting("StopGraceSeconds", 0)
    p = inst.start()
    assert inst.started(p), inst.log()
    size = write_big_input(inst)
    big = inst.home / "data/in/big.txt"
    copy = inst.home / "data/out/copy.txt"
    assert wait_for(lambda: copy_lines(inst.log(), "Map run starting : "), 120), inst.log()
    p.send_signal(sig)
    rc = p.wait(timeout=120)
    if sig == signal.SIGUSR1:
        assert rc == 0
        assert "copy.kvb - return code 1 (" in inst.log(), "the run was not interrupted:\n" + inst.log()
        assert run_files(inst) == []
    # The example's watch deletes its input on success (usDelete = 1, no
    # rollback): an interrupted run deletes nothing and publishes nothing.
    assert big.stat().st_size == size
    assert not copy.exists()

    mark = len(inst.log())
    p = inst.start()
    assert inst.started(p), inst.log()
    assert wait_for(lambda: not big.exists() and copy_lines(inst.log()[mark:], "Map run ended : "), 300), \
        inst.log()[mark:]
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    after = inst.log()[mark:]
    assert len(copy_lines(after, "Map run starting : ")) == 1, after
    with open(copy) as f:
        assert sum(1 for _ in f) == BIG_LINES
    assert run_files(inst) == []
    if sig == signal.SIGKILL:
        # What the killed run left (its shadow and work files) went at the start.
        assert "Left-over run file removed" in after and ".O1.tmp" in after, after


PRIVATE = """[system private]
[watch]
szMapFile = maps/copy.kvb
szComponent = copy
nWorkFileType = 0
bTrace = 1
bTraceSummary = 1
bTraceInMapDir = 1
bTraceDefaultName = 1
[input]
szSource = ../data/in/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/copy.txt
"""


def test_files_made_by_runs_follow_the_umask_and_work_files_go(inst):
    (inst.home / "systems/demo.zpf").unlink()
    inst.build_system("private", PRIVATE)
    p = inst.start(umask=0o022)
    assert wait_for(lambda: "Watch 0 (copy)" in inst.log(), 60), inst.log()
    (inst.home / "data/in/o.part").write_text("order 1|bolts|12\n")
    os.rename(inst.home / "data/in/o.part", inst.home / "data/in/o.txt")
    copy = inst.home / "data/out/copy.txt"
    assert wait_for(lambda: copy.exists() and "Map run ended" in inst.log(), 60), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert copy.read_text() == "order 1: 12 x bolts\n"
    made = [copy, inst.home / "maps/copy.mtr"]
    for f in made:
        assert stat.S_IMODE(f.stat().st_mode) == 0o644, f
    # Work files with the map's own names (copy.I01, copy.O01) went with the run.
    assert sorted(q.name for q in (inst.home / "maps").iterdir() if q.suffix not in (".mps", ".kvb")) == \
        ["copy.mtr"]


def readme_watch():
    """The watch of the worked example in platform/vorncore/README.md."""
    lines = (SOURCE / "platform/vorncore/README.md").read_text().splitlines()
    start = lines.index("    [watch]")
    block = []
    for line in lines[start:]:
        if not line.startswith("    "):
            break
        block.append(line[4:])
    return "[system orders]\n" + "\n".join(block) + "\n"


def test_worked_example_of_the_map_readme_keeps_its_input_when_it_fails(inst):
    (inst.home / "systems/demo.zpf").unlink()
    inst.build_system("orders", readme_watch())
    src = inst.home / "maps/orders.mps"
    src.write_text((SOURCE / "platform/vorncore/examples/orders.mps").read_text())
    subprocess.run([str(MAPC), str(src)], check=True, capture_output=True)
    for d in ("in", "out"):
        (inst.home / d).mkdir()
    orders = inst.home / "in/orders.txt"
    # The last record is cut to 120 bytes: warning 14, a failure for this watch.
    data = "acme|bolts|12\nzenith|nuts|3\norbit|" + "w" * 200 + "|40\n"
    orders.write_text(data)
    p = inst.start()
    assert wait_for(lambda: "Map run ended" in inst.log(), 60), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert "orders.kvb - return code" in inst.log(), inst.log()
    assert orders.read_text() == data
    assert list((inst.home / "out").iterdir()) == []


# ---- a stop ends runs that hang ----

HANG_WATCH = """[system hang]
[watch]
szMapFile = maps/hang.kvb
szComponent = hang
[input]
szSource = ../data/in/*.hang
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/hang.out
"""


def control_stop(p):
    """The control service's stop, on the port the launcher was started with."""
    import socket
    import struct
    with socket.create_connection(("127.0.0.1", p.ports()[2]), timeout=30) as s:
        s.sendall(struct.pack(">I", 1))
        assert struct.unpack(">I", s.recv(4))[0] == 1


@pytest.mark.parametrize("rule, stop", [
    # A program that never ends, and one that ignores SIGTERM (and its
    # child with it): ended after a grace with SIGTERM, then SIGKILL.
    ("""exit("/bin/sh", "-c 'sleep 6001; echo late' sh", $0)""", "SIGTERM"),
    ("""exit("/bin/sh", "-c \\"trap '' TERM; sleep 6002; echo late\\" sh", $0)""", "SIGUSR1"),
    # The engine's test delay.
    ("$0\ndelay 600000", "control"),
], ids=["program-sigterm", "program-ignoring-term-sigusr1", "delay-control-stop"])
def test_a_stop_ends_runs_that_hang_within_the_grace_and_keeps_their_input(inst, rule, stop):
    # Programs get the stop's grace, then SIGTERM, then SIGKILL 2 s later;
    # the launcher ends within the grace and 5 s.
    grace = 2
    inst.launcher_setting("StopGraceSeconds", grace)
    record, _, extra = rule.partition("\n")
    (inst.home / "maps/hang.mps").write_text(
        f'map "hang"\n{extra}\ninput 1 "In" file "in.txt"\nend\noutput 1 "Out" file "o.out"\n  record {record}\nend\n')
    subprocess.run([str(MAPC), str(inst.home / "maps/hang.mps")], check=True, capture_output=True)
    inst.build_system("hang", HANG_WATCH)
    p = inst.start()
    assert wait_for(lambda: p.poll() is None and "(tick)" in inst.log(), 60), inst.log()
    order = inst.home / "data/in/order.hang"
    order.write_text("order 1|bolts|12\n")
    assert wait_for(lambda: "Map run starting : " in inst.log() and "hang.kvb" in inst.log(), 60), inst.log()
    marker = "600" + rule.split("600", 1)[1][:1] if "sleep" in rule else None
    if marker:
        assert wait_for(lambda: processes_with("sleep " + marker, inst.home), 60)
    time.sleep(0.5)
    began = time.monotonic()
    if stop == "control":
        control_stop(p)
    else:
        p.send_signal(getattr(signal, stop))
    assert p.wait(timeout=60) == 0
    took = time.monotonic() - began
    print(f"stop with a hung run ({stop}): {took:.1f} s")
    assert took < grace + 5, took
    # Stopped, rolled back: the input stays, nothing was written.
    assert "hang.kvb - return code 1 (" in inst.log(), inst.log()[-3000:]
    assert order.read_text() == "order 1|bolts|12\n"
    assert not (inst.home / "data/out/hang.out").exists()
    if marker:
        assert processes_with("sleep " + marker, inst.home) == []
