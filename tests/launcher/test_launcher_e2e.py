"""The launcher as a user runs it: start-up on the example home, the PID and
exit-status files, SIGUSR1 stop, SIGINT ignored, and failed start-ups."""

import fcntl
import os
import resource
import signal
import time
from pathlib import Path

import pytest

from launcherhome import drop, orders, wait_for
from quortest import ipc_ids, start_launcher, zpfwrite


def signal_pending(pid, sig):
    """True while sig waits to be taken by the process (its shared mask)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("ShdPnd:"):
            return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
    return False


def ipc_keys_present(tmp_dir, projects):
    return {key for key, _ in ipc_ids(tmp_dir, "-s", projects)}


@pytest.mark.parametrize("settings", [{}, {"ZYR_FILE_LOCKING": "TRUE", "ZYR_DEBUG": "TRUE"}],
                         ids=["plain", "file-locking-and-trace"])
def test_start_and_stop_with_sigusr1(inst, settings):
    p = inst.start(env=inst.env(**settings))
    pid_file = inst.file(".launcherPID")
    assert wait_for(lambda: pid_file.exists() and pid_file.stat().st_size > 0), "no PID file"
    assert pid_file.read_bytes() == str(p.pid).encode() + b"\0"
    # The start-up finishes: the watches of the example were read.
    log = inst.file("launcher.log")
    assert wait_for(lambda: log.exists() and b"Watch 1 (tick)" in log.read_bytes())
    assert not inst.file(".launcherExitStatus").exists()

    # SIGINT from outside changes nothing: once the signal thread has taken
    # it, the launcher still runs.
    p.send_signal(signal.SIGINT)
    assert wait_for(lambda: not signal_pending(p.pid, signal.SIGINT), 60), "SIGINT never taken"
    assert p.poll() is None

    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert inst.file(".launcherExitStatus").read_bytes() == b"0\0"
    assert not pid_file.exists()
    # The configured LogFilePermissions applies to the exit-status file.
    assert inst.file(".launcherExitStatus").stat().st_mode & 0o777 == 0o640
    if settings:
        # The registry and the trace lock are given back at the stop.
        assert ipc_keys_present(inst.tmp, (711, 712)) == set()
        assert (inst.tmp / f"ioDebug_{p.pid}.log").stat().st_size > 0


def test_what_the_first_runs_of_a_burst_would_wait_for_is_made_at_start(inst):
    """Before any run, the launcher's journal is made (locked: it is in use)
    and its descriptor table holds 4096 (fewer under a lower limit): made by
    the first runs, the one would hold up every run's records, the other
    every open while the table grew."""
    inst.without_tick()
    p = inst.start()
    assert inst.started(p), inst.log()
    assert wait_for(lambda: list((inst.home / "journal").glob("q7file_*.jnl")), 60), inst.log()
    journals = list((inst.home / "journal").glob("q7file_*.jnl"))
    assert len(journals) == 1, journals
    with open(journals[0], "rb") as f:
        with pytest.raises(BlockingIOError):
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
    status = Path(f"/proc/{p.pid}/status").read_text()
    table = int(next(line for line in status.splitlines() if line.startswith("FDSize:")).split()[1])
    assert table >= min(4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]), status
    assert "Map run starting" not in inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0


def test_a_home_named_relative_to_the_working_directory_runs_its_maps(inst):
    # Started beside the home with ZYR_HOME_DIR=home: each run moves into its
    # map's directory, and the home's card names must not move with it.
    p = start_launcher(inst.home, inst.tmp, env=inst.env(ZYR_HOME_DIR=inst.home.name), cwd=inst.home.parent)
    inst.procs.append(p)
    records, lines = orders("rel", 3)
    drop(inst.home, "rel.txt", records)
    copy = inst.home / "data/out/copy.txt"
    assert wait_for(lambda: copy.exists() and copy.read_text() == lines
                    and not (inst.home / "data/in/rel.txt").exists(), 60), "the dropped file did not run"
    # The message log is named relative to the directory it was started in.
    log = (inst.home.parent / "launcher.log").read_text()
    assert f"Map run starting : {inst.home}/maps/copy.kvb" in log
    assert "return code" not in log, log
    assert p.stop() == 0


def patch_version(zpf, version):
    image = bytearray(zpf.read_bytes())
    image[24:26] = version.to_bytes(2, "big")  # the first block header's version
    zpf.write_bytes(bytes(image))


def bad_system_file(inst, desc, version=None, unit=None):
    """bad.zpf in the home written from desc; zpfwrite writes versions 22 to
    25 and time units 1 to 4 only, so another version or the first watch's
    time unit is patched in."""
    d = inst.home / "bad.desc"
    d.write_text(desc)
    zpfwrite(d, inst.home / "bad.zpf")
    if version is not None:
        patch_version(inst.home / "bad.zpf", version)
    if unit is not None:
        image = bytearray((inst.home / "bad.zpf").read_bytes())
        # Header, the 4 bytes before the watch, its time trigger, usUnit.
        at = 128 + 4 + 360 + 18
        image[at:at + 2] = unit.to_bytes(2, "big")
        (inst.home / "bad.zpf").write_bytes(bytes(image))
    return str(inst.home / "bad.zpf")


TIMED = "[system bad]\n[watch]\nszMapFile = maps/tick.kvb\nszComponent = tick\nbTimeOn = 1\nusInterval = 2\nusUnit = 4\n[output]\nszTarget = ../data/out/tick.txt\n"


WATCH = "[system bad]\n[watch]\nszMapFile = maps/copy.kvb\n"

# Each start-up failure: how it is made, the message on standard error, the
# exit status, and whether the exit-status file then holds the failure.
FAILURES = {
    "missing initialisation file": (
        lambda i: (i.file("config/zyr.ini").unlink(), [], {}),
        "the initialisation file {home}/config/zyr.ini cannot be read: No such file or directory", 255, True),
    "home not set": (
        lambda i: (None, [], {"ZYR_HOME_DIR": None}), "Fatal error: ZYR_HOME_DIR not set", 168, False),
    "home not a directory": (
        lambda i: (None, [], {"ZYR_HOME_DIR": str(i.home / "nowhere")}),
        "ZYR_HOME_DIR={home}/nowhere names no directory: No such file or directory", 168, False),
    "temporary directory not a directory": (
        lambda i: (None, [], {"ZYR_TMP_DIR": str(i.home / "config/zyr.ini")}),
        "ZYR_TMP_DIR={home}/config/zyr.ini names no directory: not a directory", 167, False),
    "no system files": (
        lambda i: ((i.home / "systems/demo.zpf").unlink(), [], {}),
        "no system files (*.zpf) found in {home}/systems", 255, True),
    "unknown option": (lambda i: (None, ["-X7"], {}), "unknown option -X7\nusage: launcher", 2, False),
    "system file that cannot be opened": (
        lambda i: (None, [str(i.home / "none.zpf")], {}),
        "A system file cannot be opened: {home}/none.zpf: No such file or directory", 255, True),
    # Not waited on (a FIFO) nor read for ever (a device).
    "system file that is a FIFO": (
        lambda i: (os.mkfifo(i.home / "fifo.zpf"), [str(i.home / "fifo.zpf")], {}),
        "A system file cannot be opened: {home}/fifo.zpf: it is not a regular file but a FIFO", 255, True),
    "system file that is a device": (
        lambda i: (None, ["/dev/zero"], {}),
        "A system file cannot be opened: /dev/zero: it is not a regular file but a character device", 255, True),
    "system file of another version": (
        lambda i: (None, [bad_system_file(i, WATCH, 26)], {}),
        "A system file has an unsupported version: {home}/bad.zpf: record version 26", 255, True),
    "system file cut short": (
        lambda i: (None, [bad_system_file(i, "[system bad]\nnNextBlock = 0\n" + WATCH[13:])], {}),
        "A system file is not valid: {home}/bad.zpf: bad block chain at offset 0", 255, True),
    "map with other cards than the watch": (
        lambda i: (None, [bad_system_file(i, WATCH + "[output]\nszTarget = x.txt\n")], {}),
        "the map {home}/maps/copy.kvb has 1 inputs and 1 outputs, watch 0 describes 0 and 1", 255, True),
    "map that does not exist": (
        lambda i: (None, [bad_system_file(i, WATCH.replace("copy", "none") + "[output]\nszTarget = x\n")], {}),
        "the map {home}/maps/none.kvb of watch 0 does not exist", 255, True),
}


@pytest.mark.parametrize("case", list(FAILURES), ids=list(FAILURES))
def test_start_up_failure_says_what_is_wrong(inst, case):
    make, message, status, status_file = FAILURES[case]
    _, args, changes = make(inst)
    env = inst.env()
    for k, v in changes.items():
        if v is None:
            del env[k]
        else:
            env[k] = v
    began = time.monotonic()
    p = inst.start(*args, env=env)
    rc = p.wait(timeout=120)
    took = time.monotonic() - began
    print(f"{case}: exit {rc} after {took:.2f} s")
    assert message.format(home=inst.home) in p.stderr_text(), p.stderr_text()
    assert rc == status
    # A start-up that fails ends at once rather than running on: the bound
    # is the behaviour, generous for a sanitizer build on a loaded machine
    # (the start itself takes about a second there).
    assert took < 20, took
    assert not inst.file(".launcherPID").exists()
    if status_file:
        assert inst.file(".launcherExitStatus").read_bytes() == b"4294967295\0"
    else:
        assert not inst.file(".launcherExitStatus").exists()


def test_a_time_unit_outside_1_to_4_switches_off_that_watchs_time_trigger_alone(inst):
    # The first watch's unit patched to 9; the second watch runs every second.
    second = TIMED[len("[system bad]\n"):].replace("tick\n", "tock\n", 1).replace("usInterval = 2", "usInterval = 1") \
        .replace("tick.txt", "tock.txt")
    p = inst.start(bad_system_file(inst, TIMED + second, unit=9))
    said = f"{inst.home}/bad.zpf: watch 0 (tick): time unit 9 of an interval of 2 is not 1 (minutes), 2 (hours), " \
        "3 (days) or 4 (seconds): its time trigger is off"
    tock = inst.file("data/out/tock.txt")
    assert wait_for(lambda: tock.exists() and inst.log().count("Map run ended") >= 2, 60), inst.log()
    assert not inst.file("data/out/tick.txt").exists()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert p.stderr_text().count(said) == 1, p.stderr_text()
    assert [line for line in inst.log().splitlines() if said in line][0].startswith("ZYRLN3135W")
    assert "Start-up:              successful" in inst.file("launcher.txt").read_text()


def test_a_daily_run_keeps_its_time_of_day_when_the_clock_goes_forward_before_it(inst):
    # A zone of the test's own whose clock reads about 06:00 now and goes
    # forward an hour at 08:00 today: a watch that runs daily at 11:00 runs
    # at 11:00 on the wall clock, four hours of real time away, not five.
    now = time.time()
    utc_hour = time.gmtime(now).tm_hour
    offset = 6 - utc_hour                      # local = UTC + offset hours
    local = time.gmtime(now + offset * 3600)
    day = local.tm_yday - 1                    # the POSIX rule's day, counting from 0
    tz = f"QST{-offset}QDT,{day}/8,{(day + 3) % 365}/8"
    desc = TIMED.replace("usInterval = 2\nusUnit = 4", "usInterval = 1\nusUnit = 3\nusOnHour = 11")
    p = inst.start(bad_system_file(inst, desc), env=inst.env(TZ=tz))
    assert wait_for(lambda: "Time trigger : time to run is" in inst.log(), 60), inst.log()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    said = [line for line in inst.log().splitlines() if "time to run is" in line][0]
    today = time.strftime("%a %b %e", local)
    assert said.split(" : ")[-1].startswith(f"time to run is {today} 11:00:00 "), (said, tz)
