"""The control service as an administration client sees it: stop, pause,
resume and state in any order, the watches' trace settings, the logging
flags, and malformed commands that must leave the launcher as it was."""

import os
import re
import struct
import subprocess
import time

import pytest

from ctlclient import (PAUSE, PAUSED, RESUME, RUNNING, SET_TRACE, STOP, Collector, connect_control,
                       trace_record)
from statclient import BUILD, Launcher, wait_for


@pytest.fixture
def launcher(tmp_path):
    lx = Launcher(tmp_path)
    yield lx
    lx.cleanup()


def started(lx):
    """The status client and a control connection once the launcher runs."""
    return lx.running_client(), connect_control(lx.control, proc=lx.proc)


def runs_go_on(st):
    """Maps start again (the time-triggered watch runs every second)."""
    n = st.counters()[4]
    assert wait_for(lambda: st.counters()[4] > n, 60, 0.1), "no map started"


def copied(lx):
    p = lx.home / "data" / "out" / "copy.txt"
    return p.read_text() if p.exists() else ""


def arrive(lx, name, text):
    """A file written under another name and renamed into data/in."""
    tmp = lx.home / "data" / "in" / (name + ".tmp")
    tmp.write_text(text)
    os.rename(tmp, lx.home / "data" / "in" / name)


def test_pause_resume_and_state_in_every_order(launcher):
    st, c = started(launcher)
    assert c.state() == RUNNING
    # A resume while running changes nothing.
    assert c.resume() == RESUME and c.state() == RUNNING
    # Pause, and resume once the pause is complete.
    assert c.pause() == PAUSE
    c.wait_state(PAUSED)
    assert c.resume() == RESUME
    c.wait_state(RUNNING)
    runs_go_on(st)
    # Pause and resume at once, before the pause can complete.
    assert c.pause() == PAUSE and c.resume() == RESUME
    c.wait_state(RUNNING)
    runs_go_on(st)
    # A pause asked twice, then the resume from a new connection.
    assert c.pause() == PAUSE and c.pause() == PAUSE
    c.wait_state(PAUSED)
    c.close()
    d = connect_control(launcher.control)
    assert d.state() == PAUSED
    assert d.resume() == RESUME
    d.wait_state(RUNNING)
    runs_go_on(st)
    # Every pause of the triggers was continued: an arriving file runs.
    arrive(launcher, "order.txt", "order 7|bolts|3\n")
    assert wait_for(lambda: "order 7: 3 x bolts" in copied(launcher), 60, 0.1)
    assert d.stop() == STOP
    assert launcher.proc.wait(timeout=120) == 0


@pytest.mark.parametrize("order", ["stop while paused", "stop while pausing", "pause after stop"])
def test_a_stop_ends_the_launcher_whatever_came_before(launcher, order):
    st, c = started(launcher)
    if order == "stop while paused":
        c.pause()
        c.wait_state(PAUSED)
        assert c.stop() == STOP
    elif order == "stop while pausing":
        assert c.pause() == PAUSE and c.stop() == STOP
    else:
        assert c.stop() == STOP
        # The connection may already be ending; a pause is not taken either way.
        try:
            c.pause()
        except (OSError, EOFError):
            pass
    assert launcher.proc.wait(timeout=120) == 0


def test_paused_launcher_takes_no_file_until_resumed(launcher):
    st, c = started(launcher)
    mon = Collector(launcher.monitor)
    mon.entered()
    assert c.pause() == PAUSE
    c.wait_state(PAUSED)
    arrive(launcher, "held.txt", "order 8|nuts|4\n")
    # Time enough for the file to be found and taken, were the launcher not
    # paused (the directory is rescanned every second).
    time.sleep(3)
    assert (launcher.home / "data" / "in" / "held.txt").exists()
    resumed = int(time.time() * 1000) & 0xFFFFFFFF
    assert c.resume() == RESUME
    assert wait_for(lambda: "order 8: 4 x nuts" in copied(launcher), 60, 0.1)
    # The file's run started after the resume, and no run of it before (its
    # start reaches the monitor's reader on a thread of its own, maybe only
    # after its output is there).
    assert wait_for(lambda: any(s["watch"] == 0 for s in mon.starts()), 60, 0.1)
    copies = [s for s in mon.starts() if s["watch"] == 0]
    assert len(copies) == 1
    assert (copies[0]["start_ms"] - resumed) & 0xFFFFFFFF < 1 << 31
    mon.close()


def test_trace_setting_reaches_the_next_run_and_reads_back(launcher):
    st, c = started(launcher)
    assert c.get_trace() == [(0, 1, 1, ""), (1, 1, 1, "")]
    path = launcher.home / "trace" / "tick.trc"
    path.parent.mkdir()
    # Spaces around the path are not kept.
    assert c.set_trace([trace_record(1, 3, 1, f"  {path}\t ")]) == SET_TRACE
    assert c.get_trace() == [(0, 1, 1, ""), (1, 3, 1, str(path))]
    # Each run of the watch writes the trace anew: the text is taken from the
    # one read that shows a whole run.
    seen = {}

    def whole_run():
        try:
            seen["text"] = path.read_text()
        except FileNotFoundError:
            seen["text"] = ""
        return "(EXE-END)" in seen["text"]

    assert wait_for(whole_run, 60, 0.1)
    text = seen["text"]
    assert text.startswith("******** Halvex Nimbrel VOKL Map Adapter Trace File (EXE-START) ********\n")
    assert "Map: " in text and "tick.kvb" in text
    # A command without records changes nothing.
    assert c.set_trace(None) == SET_TRACE
    assert c.get_trace()[1] == (1, 3, 1, str(path))
    # Level 2 switches it off again.
    assert c.set_trace([trace_record(1, 2)]) == SET_TRACE
    assert c.get_trace()[1] == (1, 2, 1, "")


def test_trace_file_of_another_owner_is_appended_never_emptied(launcher):
    st, c = started(launcher)
    path = launcher.home / "kept.trc"
    path.write_text("an operator's own notes\n")
    assert c.set_trace([trace_record(1, 3, 1, str(path))]) == SET_TRACE
    assert wait_for(lambda: "(EXE-END)" in path.read_text(), 60, 0.1)
    assert path.read_text().startswith("an operator's own notes\n")


def outside_link(lx, tmp_path):
    (lx.home / "out").symlink_to(tmp_path)
    return str(lx.home / "out" / "x.trc")


def good(lx):
    return trace_record(0, 3, 1, str(lx.home / "good.trc"))


# Each case: the bytes after the command code 5, and whether the connection
# goes on after the refusal (else the launcher closes it).
MALFORMED = {
    "size below its own words": (lambda lx, t: struct.pack(">I", 4), False),
    "size beyond any command": (lambda lx, t: struct.pack(">I", 0xFFFFFFF0), False),
    "no record count": (lambda lx, t: struct.pack(">I", 10) + b"\0\1", True),
    "size not a whole record": (lambda lx, t: struct.pack(">II", 112, 1) + bytes(100), True),
    "more records than watches": (lambda lx, t: struct.pack(">II", 12 + 3 * 268, 3) + good(lx) * 3, True),
    "watch not loaded": (lambda lx, t: struct.pack(">II", 280, 1) + trace_record(7, 3, 1, "x.trc"), True),
    "path without its zero": (lambda lx, t: struct.pack(">II", 280, 1) + struct.pack(">IBB", 0, 3, 1)
                              + b"a" * 262, True),
    "path outside the home": (lambda lx, t: struct.pack(">II", 280, 1) + trace_record(0, 3, 1, "/etc/quor.trc"),
                              True),
    "path climbing out of the home": (lambda lx, t: struct.pack(">II", 280, 1)
                                      + trace_record(0, 3, 1, f"{lx.home}/../x.trc"), True),
    "link out of the home": (lambda lx, t: struct.pack(">II", 280, 1)
                             + trace_record(0, 3, 1, outside_link(lx, t)), True),
    "a good record before a bad one": (lambda lx, t: struct.pack(">II", 12 + 2 * 268, 2) + good(lx)
                                       + trace_record(9, 3), True),
}


@pytest.mark.parametrize("case", sorted(MALFORMED))
def test_malformed_trace_command_changes_nothing(launcher, tmp_path, case):
    st, c = started(launcher)
    before = c.get_trace()
    body, goes_on = MALFORMED[case]
    c.send(struct.pack(">I", SET_TRACE) + body(launcher, tmp_path))
    assert c.word() == 0
    if goes_on:
        # Nothing of the refused command is taken for a command.
        assert c.get_trace() == before
    else:
        c.sock.settimeout(20)
        with pytest.raises((EOFError, ConnectionResetError)):
            c.word()
        c = connect_control(launcher.control)
        assert c.get_trace() == before
    assert launcher.proc.poll() is None
    assert c.state() == RUNNING


def test_logging_flags_and_commands_without_answer(launcher):
    st, c = started(launcher)
    flags = c.get_flags()
    assert flags == (0x3C, 0, 0)   # LogInfo, LogWarning, LogError and LogFatal of the example home
    assert c.set_flags(0x3F, 0x10, 0x20) == 7
    assert c.get_flags() == (0x3F, 0x10, 0x20)
    # A wrong size is refused, its bytes read, and the connection goes on.
    for size in (16, 24):
        assert c.set_flags(0, 0, 0, size=size) == 0
        assert c.get_flags() == (0x3F, 0x10, 0x20)
    # Codes without a command get no answer: the next word is the state.
    for code in (0, 9, 10, 11):
        c.send(struct.pack(">I", code))
    assert c.state() == RUNNING
    assert c.set_flags(*flags) == 7
    log = launcher.log()
    assert "switched on" in log


def test_quorctl_pauses_resumes_shows_state_and_stops(launcher):
    st, c = started(launcher)
    tool = [str(BUILD / "bin" / "quorctl"), "--port", str(launcher.control)]

    def run(*args):
        r = subprocess.run([*tool, *args], capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout.strip(), r.stderr.strip()

    assert run("state") == (0, "running", "")
    assert run("pause")[0] == 0
    c.wait_state(PAUSED)
    assert run("state") == (0, "paused", "")
    assert run("resume")[0] == 0
    c.wait_state(RUNNING)
    rc, out, err = run("bogus")
    assert rc == 2 and "bogus" in err
    for port in ("abc", "0", "65536"):
        r = subprocess.run([tool[0], "--port", port, "state"], capture_output=True, text=True, timeout=60)
        assert r.returncode == 2 and f"--port {port} is not a port number" in r.stderr, r.stderr
    help = subprocess.run([tool[0], "--help"], capture_output=True, text=True, timeout=60)
    assert help.returncode == 0 and "pause" in help.stdout and "--port" in help.stdout
    assert run("stop")[0] == 0
    assert launcher.proc.wait(timeout=120) == 0
    # The stop names who asked for it.
    assert re.search(r"Launcher stopping : asked by control client (127\.0\.0\.1|::1) port \d+ ",
                     launcher.log()), launcher.log()[-2000:]
    # With nothing listening the tool says so.
    rc, out, err = run("state")
    assert rc == 1 and str(launcher.control) in err
