"""The launcher's settings as an operator meets them: every number of the
initialisation file and of the command line has its range; a value that
would leave the launcher unable to run refuses the start on standard error
with exit status 2, one merely out of range is clamped with warning 3104
naming the key; warnings reach standard error also without a message log;
a stop during start-up ends the launcher at once."""

import signal
import socket
import subprocess
import time

import pytest

from launcherhome import LAUNCHER, wait_for
from quortest import port_option


def set_launcher_keys(inst, **keys):
    """The [Launcher] section of the home's zyr.ini with `keys` set (None
    removes a key)."""
    ini = inst.file("config/zyr.ini")
    lines = [l for l in ini.read_text().splitlines() if l.split("=", 1)[0] not in keys]
    at = lines.index("[Launcher]") + 1
    for k, v in keys.items():
        if v is not None:
            lines.insert(at, f"{k}={v}")
    ini.write_text("\n".join(lines) + "\n")


REFUSED = {
    "MaxThreads=0": ({"MaxThreads": "0"}, [], "MaxThreads=0 in [Launcher] is below 1: no map could ever run"),
    "WatchMaxThreads=-1": ({"WatchMaxThreads": "-1"}, [],
                           "WatchMaxThreads=-1 in [Launcher] is below 0: no watch could ever run a map"),
    "-M0": ({}, ["-M0"], "-M0: takes the most maps running at once, a number from 1 to 9999"),
    "-Mabc": ({}, ["-Mabc"], "-Mabc: takes the most maps running at once"),
    "-Sabc": ({}, ["-Sabc"], "-Sabc: takes the status, monitor and control ports"),
    "-S70000": ({}, ["-S70000"], "-S70000: takes the status, monitor and control ports"),
    "-S2226": ({}, ["-S2226"], "-S2226: gives port 2226 to two services: the status (default 2225), monitor "
                               "(default 2226) and control services each take a port of their own"),
    "-Tx": ({}, ["-Tx"], "-Tx: takes the trigger time in seconds, a number from 0 to 60"),
}


@pytest.mark.parametrize("case", list(REFUSED), ids=list(REFUSED))
def test_a_value_that_leaves_the_launcher_unable_to_run_refuses_the_start(inst, case):
    keys, args, message = REFUSED[case]
    set_launcher_keys(inst, **keys)
    p = inst.start(*args, ports=not any(a.startswith("-S") for a in args))
    assert p.wait(timeout=60) == 2
    assert message in p.stderr_text(), p.stderr_text()
    assert not inst.file(".launcherPID").exists() and not inst.file(".launcherExitStatus").exists()


def test_values_out_of_range_are_clamped_and_told_with_their_key(inst):
    set_launcher_keys(inst, DirmonScanDelay="-5", TriggerTime="99999", MaxThreads="20000", InitPendingIdleMS="-5")
    began = time.monotonic()
    p = inst.start("-T999")
    assert inst.started(p), inst.log()
    # A negative scan delay slept about 71 minutes before the watches were read.
    assert time.monotonic() - began < 30
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    said, log = p.stderr_text(), inst.log()
    for text in ("DirmonScanDelay=-5 in [Launcher] is below 0: 0 is used",
                 "MaxThreads=20000 in [Launcher] is above 9999: 9999 is used",
                 "InitPendingIdleMS=-5 in [Launcher] is below 0: 10000 is used",
                 "-T999: the trigger time is at most 60: 60 is used"):
        assert "launcher: warning: " in said and text in said, said
        # Headed by a title that holds for a number out of range.
        assert any("ZYRLN3104W" in line and " - Setting is not a number or is out of its range : " in line
                   and text in line for line in log.splitlines()), text
    # The command line's trigger time is used: the file's is not told of.
    assert "TriggerTime=99999" not in said


def test_a_limit_made_of_the_watches_and_options_without_their_number_are_accepted(inst):
    # MaxThreads=0 is no limit of its own when DisableMaxThreads makes it the
    # watches' (3 watches x 4 + 1); -M and -P without a number change nothing.
    set_launcher_keys(inst, MaxThreads="0", DisableMaxThreads="1", WatchMaxThreads="4")
    p = inst.start("-M", "-P")
    assert inst.started(p), p.stderr_text()
    limit = "MaxThreads = 13: 3 watches x WatchMaxThreads 4 + 1 (DisableMaxThreads)"
    assert wait_for(lambda: limit in inst.log(), 60), inst.log()
    # The example's timed watch runs its map.
    assert wait_for(lambda: inst.file("data/out/tick.txt").exists(), 60), inst.log()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    said = p.stderr_text()
    for text in ("-M: no number follows: the most maps running at once stays as it is",
                 "-P: no number follows: the pause time-out stays as it is"):
        assert f"launcher: warning: {text}" in said, said
    assert "no map could ever run" not in said


@pytest.mark.parametrize("again,section", [("MaxThreads=0", "Launcher"), ("maxthreads=0", "launcher")],
                         ids=["same-section", "second-section"])
def test_a_key_given_again_is_told_and_the_first_one_holds(inst, again, section):
    # The example's [Launcher] has MaxThreads=8; MaxThreads=0, were it used,
    # would refuse the start.
    ini = inst.file("config/zyr.ini")
    lines = ini.read_text().splitlines()
    first = lines.index("MaxThreads=8") + 1
    if section == "Launcher":
        lines.insert(first, again)
    else:
        lines += [f"[{section}]", again]
    ini.write_text("\n".join(lines) + "\n")
    p = inst.start()
    assert inst.started(p), p.stderr_text()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    told = f"{ini} line {lines.index(again) + 1}: {again} in [{section}] is given again and not used: " \
           f"MaxThreads=8 of line {first} holds"
    assert f"launcher: warning: {told}" in p.stderr_text(), p.stderr_text()
    assert any("ZYRLN3131W" in l and told in l for l in inst.log().splitlines()), inst.log()


def test_start_up_warnings_reach_standard_error_without_a_message_log(inst):
    set_launcher_keys(inst, DebugLog=None, MaxThreds="8")
    p = inst.start()
    assert wait_for(lambda: inst.file(".launcherPID").exists() and inst.file("launcher.txt").exists()
                    and "successful" in inst.file("launcher.txt").read_text(), 60)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    said = p.stderr_text()
    assert "MaxThreds=8 in [Launcher] is not a setting the launcher knows" in said, said
    assert not inst.file("launcher.log").exists()


def test_a_stop_during_start_up_ends_the_launcher_at_once(inst):
    # The systems directory is read with the longest scan delay: a minute.
    set_launcher_keys(inst, DirmonScanDelay="60000")
    p = inst.start()
    assert wait_for(lambda: "Watch 1 (tick)" in inst.log(), 60), "the systems directory was not being read"
    time.sleep(0.5)
    stopped = time.monotonic()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    # The bound is the behaviour: the stop does not sit out the minute of the
    # scan delay.  A stop takes a fraction of a second; 15 s leaves room for
    # a sanitizer build on a loaded machine.
    assert time.monotonic() - stopped < 15
    assert inst.file(".launcherExitStatus").read_bytes() == b"0\0"
    assert not inst.file(".launcherPID").exists()
    assert "Map run starting" not in inst.log()


def test_a_message_log_on_the_standard_error_reaches_a_journal_socket(inst):
    # A service manager's journal takes the standard error as a socket,
    # which cannot be opened by name.
    set_launcher_keys(inst, DebugLog="/dev/stderr", MaxThreds="8")
    journal, theirs = socket.socketpair()
    p = subprocess.Popen([str(LAUNCHER), port_option()], cwd=inst.home, env=inst.env(), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=theirs)
    inst.procs.append(p)
    theirs.close()
    journal.settimeout(60)
    got = b""
    while b"Watch 1 (tick)" not in got:
        chunk = journal.recv(65536)
        assert chunk, got.decode(errors="replace")
        got += chunk
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    text = got.decode(errors="replace")
    assert "cannot open the message log" not in text
    warned = [line for line in text.splitlines() if "MaxThreds=8 in [Launcher] is not a setting" in line]
    assert len(warned) == 1 and warned[0].startswith("ZYRLN3103W"), warned


def test_the_record_sizes_of_the_start_up_report_are_the_real_ones(inst):
    set_launcher_keys(inst, LogDebug="1")
    p = inst.start()
    assert inst.started(p), inst.log()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    line = next(l for l in inst.log().splitlines() if l.startswith("ZYRLN1116D"))
    sizes = dict(part.strip().split(" = ") for part in line.split(" : ", 1)[1].rsplit(" (", 1)[0].split(","))
    assert set(sizes) == {"THREADPARAM", "THREADIO", "MAPSTORUN", "CARDINFO", "EXEOPTS", "EVENT_TRIGGER",
                          "TIMETORUN", "MAPINPUTCARDS", "MAPOUTPUTCARDS", "ERRORSTATINFO"}
    assert all(int(v) > 0 for v in sizes.values()), sizes
    assert int(sizes["ERRORSTATINFO"]) == 20 and int(sizes["EXEOPTS"]) == 1224
    assert 8 < int(sizes["THREADIO"]) < 256   # the card's state; its name is held apart, at its length
    # A watch's cards likewise: their names at their length, not in their file fields.
    assert 16 < int(sizes["MAPINPUTCARDS"]) < 256 and 16 < int(sizes["MAPOUTPUTCARDS"]) < 256
    # A watch holds its map's name and its execution options shared, and its
    # trigger entry its system file's name and trace path apart.
    assert 64 < int(sizes["EVENT_TRIGGER"]) < 256 and 64 < int(sizes["TIMETORUN"]) < 512
