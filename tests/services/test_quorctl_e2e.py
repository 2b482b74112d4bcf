"""quorctl against a running launcher, as an operator uses it from a shell:
the counters and the reports of the status service as tables, checked
against what the service itself answers; pause --wait, which returns only
once the launcher is paused, and the state it says meanwhile; stop --wait,
which returns only once the launcher has ended, also when it is already
stopping; files that arrive while it is paused, which are counted as held
apart from the requests pending; a launcher still starting; a server that is
no launcher; a report cut short on its way; and the command-line errors."""

import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import pytest

from quortest import stop_env, test_stops_built
from statclient import BUILD, Launcher, wait_for

QUORCTL = BUILD / "bin" / "quorctl"

MAPS = {
    "slow.mps": 'map "slow"\ndelay 3000\ninput 1 "In" file "in.txt"\nend\n'
                'output 1 "Out" file "../data/out/slow.txt"\n  append on\n  record $0\nend\n',
    "broken.mps": 'map "broken"\ninput 1 "In" file "in.txt"\nend\n'
                  'output 1 "Out" file "../data/out/broken.txt"\n  record exit("/nonexistent/convert", "", $0)\nend\n',
}


def file_watch(name, pattern):
    return (f"[watch]\nszMapFile = maps/{name}.kvb\nszComponent = {name}\nnWorkFileType = 1\n[input]\n"
            f"szSource = ../data/in/{pattern}\n"
            f"bTrigger = 1\nusDelete = 1\n[output]\nszTarget = ../data/out/{name}.txt\nbAppend = 1\n")


SYSTEM = "[system ops]\n" + file_watch("slow", "*.slow") + file_watch("broken", "*.bad") + (
    "[watch]\nszMapFile = maps/tick.kvb\nszComponent = tick\nbTimeOn = 1\nusInterval = 1\nusUnit = 2\n"
    "[output]\nszTarget = ../data/out/tick.txt\nbAppend = 1\n")


@pytest.fixture
def launcher(tmp_path):
    lx = Launcher(tmp_path, system=SYSTEM, maps=MAPS)
    yield lx
    lx.cleanup()


def quorctl(lx, *args, service="status", env=None):
    port = lx.status if service == "status" else lx.control
    return subprocess.run([str(QUORCTL), "--port", str(port), *args], capture_output=True, text=True, timeout=120,
                          env=env)


def state(lx):
    r = quorctl(lx, "state", service="control")
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


def table(out):
    """The rows of quorctl's first table: lists of cells, card lines apart."""
    rows = []
    for line in out.splitlines():
        if not line.strip():
            break
        if line.startswith("    "):
            rows[-1].setdefault("cards", []).append(line.split())
        else:
            rows.append({"cells": re.split(r"\s{2,}", line.strip())})
    return rows


def arrive(lx, name, text="line\n"):
    tmp = lx.home / "data/in" / (name + ".tmp")
    tmp.write_text(text)
    os.rename(tmp, lx.home / "data/in" / name)


def test_the_reports_as_tables(launcher):
    st = launcher.running_client()
    watches = quorctl(launcher, "watches")
    assert watches.returncode == 0, watches.stderr
    rows = table(watches.stdout)
    assert rows[0]["cells"] == ["WATCH", "SYSTEM", "COMPONENT", "MAP", "TIME TRIGGER"]
    got = {r["cells"][2]: r for r in rows[1:]}
    assert sorted(got) == ["broken", "slow", "tick"]
    assert got["tick"]["cells"][4] == "every 1 hours" and "cards" in got["tick"]
    assert got["slow"]["cells"][0] == "0" and got["slow"]["cells"][3].endswith("/maps/slow.kvb")
    assert got["slow"]["cards"][0][:4] == ["input", "1", "FILE", "trigger"]
    assert got["slow"]["cards"][0][-1].endswith("/data/in/*.slow")
    assert got["slow"]["cards"][1][:2] == ["output", "1"]

    # A run in progress, then a run whose map function fails.
    arrive(launcher, "a.slow")
    assert wait_for(lambda: st.counters()[5] == 1, 60, 0.1)
    running = quorctl(launcher, "running")
    assert running.returncode == 0, running.stderr
    rows = table(running.stdout)
    assert rows[0]["cells"][:2] == ["WATCH", "INSTANCE"] and rows[1]["cells"][0] == "0"

    # In its map's delay the run has made no card call yet.
    def activity():
        shown = table(quorctl(launcher, "running").stdout)
        return shown[1]["cells"][2:4] if len(shown) > 1 else None
    assert wait_for(lambda: activity() == ["running the map", "-"], 60, 0.1), activity()
    assert rows[1]["cards"][0][-1].endswith("/data/in/a.slow")
    arrive(launcher, "b.bad")
    assert wait_for(lambda: st.counters()[6] == 1 and st.counters()[5] == 0, 60, 0.1)

    status = quorctl(launcher, "status")
    assert status.returncode == 0, status.stderr
    shown = {r["cells"][0]: r["cells"][1] for r in table(status.stdout)[1:]}
    words = st.counters()
    assert shown["state"] == "running"
    assert shown["watches loaded"] == "3" and words[12] == 3
    assert int(shown["maps started"]) == words[4] >= 2
    assert shown["maps failed"] == "1" and shown["maps running"] == "0"
    assert shown["requests pending"] == "0" and shown["files held while paused"] == "0"
    assert int(shown["function failures"]) == words[30] >= 1

    failures = quorctl(launcher, "failures")
    assert failures.returncode == 0, failures.stderr
    runs, _, functions = failures.stdout.partition("\n\n")
    rows = table(runs.split("\n", 1)[1])
    assert len(rows) == 2 and rows[1]["cells"][0] == "1", failures.stdout
    assert rows[1]["cells"][3] == "30 (A map function failed)"
    rows = table(functions.split("\n", 1)[1])
    assert rows[0]["cells"][0] == "WATCH" and rows[1]["cells"][0] == "1", failures.stdout
    # A program exit's failure names the program.
    assert rows[1]["cells"][4] == "convert", failures.stdout
    assert quorctl(launcher, "pending").stdout == "no requests pending\n"
    assert launcher.stop() == 0


def test_pause_wait_returns_once_paused_and_held_files_are_counted_apart(launcher):
    st = launcher.running_client()
    arrive(launcher, "a.slow")
    assert wait_for(lambda: st.counters()[5] == 1, 60, 0.1)
    began = time.monotonic()
    paused = quorctl(launcher, "pause", "--wait", service="control")
    assert paused.returncode == 0 and paused.stdout == "paused\n", paused.stderr
    # The run in progress ended first: the launcher is paused when it returns.
    words = st.counters()
    assert words[16] == 3 and words[5] == 0, words
    assert (launcher.home / "data/out/slow.txt").read_text() == "line\n"
    assert time.monotonic() - began > 0.5

    for n in range(3):
        arrive(launcher, f"held{n}.slow")
    # Held files are a word of their own; the requests pending stay the
    # dispatcher's, never above the most it has had.
    assert wait_for(lambda: st.counters()[25] == 3, 60, 0.1), st.counters()
    words = st.counters()
    assert words[10] == 0 and words[10] <= words[14], words
    shown = {r["cells"][0]: r["cells"][1] for r in table(quorctl(launcher, "status").stdout)[1:]}
    assert shown["state"] == "paused"
    assert shown["requests pending"] == "0" and shown["files held while paused"] == "3", shown
    pending = quorctl(launcher, "pending")
    assert "3 files arrived and not yet taken up (held back while the launcher is paused)" in pending.stdout
    assert quorctl(launcher, "resume", service="control").returncode == 0
    assert wait_for(lambda: (launcher.home / "data/out/slow.txt").read_text().count("line") == 4, 120, 0.2)
    assert wait_for(lambda: st.counters()[25] == 0 and st.counters()[10] == 0, 60, 0.1)
    assert launcher.stop() == 0


def test_a_report_asked_of_the_control_port_is_refused_and_changes_nothing(launcher):
    # The control service would take a report request's words as commands:
    # the watches' type word as a stop, the running maps' as a resume.
    launcher.running_client().close()
    assert quorctl(launcher, "pause", "--wait", service="control").returncode == 0
    for command in ("status", "watches", "pending", "running", "failures"):
        r = quorctl(launcher, command, service="control")
        assert r.returncode == 1 and r.stdout == "", (command, r.stdout)
        assert (f"quorctl: the server at 127.0.0.1:{launcher.control} is a launcher's control service, not its "
                "status service") in r.stderr, (command, r.stderr)
    assert state(launcher) == "paused"
    assert quorctl(launcher, "resume", service="control").returncode == 0
    assert launcher.stop() == 0


def test_state_says_pausing_from_the_pause_on(launcher):
    st = launcher.running_client()
    arrive(launcher, "a.slow")
    assert wait_for(lambda: st.counters()[5] == 1, 60, 0.1)
    assert quorctl(launcher, "pause", service="control").returncode == 0
    # At once, while the run in progress (3 s long) still ends.
    assert state(launcher) == "pausing"
    assert wait_for(lambda: state(launcher) == "paused", 60, 0.1)
    assert st.counters()[5] == 0
    assert quorctl(launcher, "resume", service="control").returncode == 0
    assert wait_for(lambda: state(launcher) == "running", 60, 0.1)
    # A pause resumed before the launcher took it up leaves it running, its
    # dispatcher too: what arrives then runs.
    for _ in range(10):
        for command in ("pause", "resume"):
            assert quorctl(launcher, command, service="control").returncode == 0
    assert wait_for(lambda: state(launcher) == "running", 60, 0.1)
    arrive(launcher, "b.slow")
    assert wait_for(lambda: (launcher.home / "data/out/slow.txt").read_text().count("line") == 2, 60, 0.1)
    assert launcher.stop() == 0


def test_stop_wait_returns_once_the_launcher_has_ended(launcher):
    launcher.running_client().close()
    env = dict(os.environ, ZYR_HOME_DIR=str(launcher.home))
    # Another home than the launcher's: nothing is stopped.
    r = quorctl(launcher, "stop", "--wait", service="control", env=dict(env, ZYR_HOME_DIR=str(launcher.tmp)))
    assert r.returncode == 1 and f"no launcher runs on the home {launcher.tmp}" in r.stderr, r.stderr
    assert launcher.proc.poll() is None
    r = quorctl(launcher, "stop", "--wait", service="control", env=env)
    assert r.returncode == 0 and r.stdout == "stopped\n", r.stderr
    # Ended, its PID file released: the next launcher starts on the home at once.
    assert launcher.proc.poll() == 0
    assert not (launcher.home / ".launcherPID").exists()
    launcher.proc = launcher.start()
    launcher.running_client().close()
    r = quorctl(launcher, "stop", "--wait", "--timeout", "0", service="control", env=env)
    assert r.returncode == 1 and "has not ended within 0 seconds" in r.stderr, r.stderr
    assert launcher.proc.wait(timeout=120) == 0


def test_a_stopping_launcher_says_so_and_stop_wait_waits_for_its_end(launcher):
    st = launcher.running_client()
    arrive(launcher, "a.slow")
    assert wait_for(lambda: st.counters()[5] == 1, 60, 0.1)
    st.close()
    assert quorctl(launcher, "stop", service="control").returncode == 0
    # The 3 s run goes on within the stop's grace; meanwhile the launcher
    # answers that it stops (from the moment the stop is taken), and a
    # second stop --wait returns at its end.
    assert state(launcher) == "stopping"
    assert quorctl(launcher, "pause", service="control").returncode == 1
    env = dict(os.environ, ZYR_HOME_DIR=str(launcher.home))
    r = quorctl(launcher, "stop", "--wait", service="control", env=env)
    assert r.returncode == 0 and r.stdout == "stopped\n", r.stderr
    assert launcher.proc.poll() == 0
    assert (launcher.home / "data/out/slow.txt").read_text() == "line\n"


def test_failures_keep_the_newest_and_say_how_many_there_were(tmp_path):
    # A test build keeps three failures a list instead of a thousand: five
    # failing runs (each with a failed program exit) leave the newest three
    # of each list, told once a list, and quorctl says how many there were.
    assert test_stops_built(), "the test needs a build with QUOR_TEST_STOPS (./run test)"
    lx = Launcher(tmp_path, system=SYSTEM, maps=MAPS, env={"QUOR_TEST_WAIT": "failures.kept=3"})
    try:
        st = lx.running_client()
        for k in range(5):
            arrive(lx, f"b{k}.bad")
            assert wait_for(lambda: st.counters()[6] == k + 1 and st.counters()[5] == 0, 60, 0.1), st.counters()
        failures = quorctl(lx, "failures")
        assert failures.returncode == 0, failures.stderr
        runs, _, functions = failures.stdout.partition("\n\n")
        heading, _, rest = runs.partition("\n")
        assert heading == "Failed runs (launcher.txt tells the cause of each), the newest 3 of 5 " \
                          "(the older ones are not kept):", failures.stdout
        assert len(table(rest)) == 4, failures.stdout
        heading, _, rest = functions.partition("\n")
        assert heading == "Failed map functions and adapter calls, the newest 3 of 5 (the older ones are not kept):"
        assert len(table(rest)) == 4, failures.stdout
        full = [line for line in (lx.home / "launcher.log").read_text().splitlines() if "Failure list full" in line]
        assert len(full) == 2 and "failed runs: the newest 3 kept" in full[0] + full[1], full
        assert lx.stop() == 0
    finally:
        lx.cleanup()


def test_a_launcher_still_starting_is_said_to_be_starting(tmp_path):
    # A launcher held in its start-up once its watches are loaded, before
    # its services open (stopped where it sweeps stale run files): its ports
    # refuse connections.  With ZYR_HOME_DIR naming its home, state says
    # starting, and the other commands that it starts, instead of that no
    # launcher is there; once it goes on, running.
    lx = Launcher(tmp_path, system=SYSTEM, maps=MAPS, env=stop_env("runfiles.sweep:stop"))
    pid = lx.proc.pid
    try:
        assert wait_for(lambda: process_state(pid) == "T", 60), process_state(pid)
        env = dict(os.environ, ZYR_HOME_DIR=str(lx.home))
        r = quorctl(lx, "state", service="control", env=env)
        assert (r.returncode, r.stdout, r.stderr) == (0, "starting\n", "")
        r = quorctl(lx, "status", env=env)
        assert r.returncode == 1 and r.stdout == "", r.stdout
        assert f"the launcher of {lx.home} (process {pid}) is starting: its services open once its watches are " \
               "loaded" in r.stderr, r.stderr
        # Another home than the launcher's: nothing is said of it.
        r = quorctl(lx, "state", service="control", env=dict(env, ZYR_HOME_DIR=str(lx.tmp)))
        assert r.returncode == 1 and f"no launcher at 127.0.0.1:{lx.control}" in r.stderr, r.stderr
        os.kill(pid, signal.SIGCONT)
        lx.running_client().close()
        assert state(lx) == "running"
    finally:
        if process_state(pid) == "T":
            os.kill(pid, signal.SIGCONT)
        lx.cleanup()


def test_a_launcher_at_the_end_of_its_stop_is_said_to_be_stopping(tmp_path):
    # A launcher held at the end of its stop, its services closed and its PID
    # file still held (stopped there by the test build): state says stopping,
    # not starting; a stop is taken as given, and stop --wait waits for its
    # end (here until its time-out, the launcher being held).
    lx = Launcher(tmp_path, system=SYSTEM, maps=MAPS, env=stop_env("stop.end:stop"))
    pid = lx.proc.pid
    try:
        lx.running_client().close()
        lx.proc.send_signal(signal.SIGUSR1)
        assert wait_for(lambda: process_state(pid) == "T", 60), process_state(pid)
        env = dict(os.environ, ZYR_HOME_DIR=str(lx.home))
        r = quorctl(lx, "state", service="control", env=env)
        assert (r.returncode, r.stdout, r.stderr) == (0, "stopping\n", "")
        told = f"the launcher of {lx.home} (process {pid}) is stopping: its services are closed"
        r = quorctl(lx, "status", env=env)
        assert r.returncode == 1 and told in r.stderr, r.stderr
        r = quorctl(lx, "stop", service="control", env=env)
        assert r.returncode == 0 and told in r.stderr, r.stderr
        r = quorctl(lx, "stop", "--wait", "--timeout", "1", service="control", env=env)
        assert r.returncode == 1 and f"(process {pid}) has not ended within 1 seconds" in r.stderr, r.stderr
        os.kill(pid, signal.SIGCONT)
        assert lx.proc.wait(timeout=120) == 0
        assert not (lx.home / ".launcherStopping").exists()
    finally:
        if process_state(pid) == "T":
            os.kill(pid, signal.SIGCONT)
        lx.cleanup()


def process_state(pid):
    """The state letter /proc shows for process pid ("" once it has gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return ""


class Impostor:
    """A server on a free port that answers every connection with `answer`
    (bytes, or what a function of the request's first 8 bytes gives) and
    closes it."""

    def __init__(self, answer):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.answer = answer
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with c:
                request = c.recv(64)
                if not callable(self.answer):
                    c.sendall(self.answer)
                    continue
                while 0 < len(request) < 8:
                    more = c.recv(8 - len(request))
                    request += more if more else b"\0" * 8
                c.sendall(self.answer(request[:8]))

    def quorctl(self, command):
        return subprocess.run([str(QUORCTL), "--port", str(self.port), command], capture_output=True, text=True,
                              timeout=120)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.sock.close()


@pytest.mark.parametrize("answer", [
    b"garbage!",
    b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
    b"\xff\xff\xff\xf0" + bytes(12),
], ids=["garbage", "http", "huge-length"])
@pytest.mark.parametrize("command, service", [("state", "control"), ("stop", "control"), ("status", "status")])
def test_a_server_that_is_no_launcher_is_told(answer, command, service):
    with Impostor(answer) as impostor:
        r = impostor.quorctl(command)
    assert r.returncode == 1 and r.stdout == "", r.stdout
    assert f"the server at 127.0.0.1:{impostor.port} is not a launcher's {service} service" in r.stderr, r.stderr


def status_stand_in(replies):
    """A status service that answers each request with the reply `replies`
    holds for its type (the counters are all 0)."""
    replies = {0: struct.pack(">II", 124, 0) + bytes(116), **replies}
    return Impostor(lambda request: replies[struct.unpack(">I", request[4:])[0]])


def report(kind, count, records):
    body = b"".join(records)
    return struct.pack(">IIII", 16 + len(body), kind, count, 60) + body


def counted(record, offset, inputs, outputs):
    """A record of `record` bytes whose inputs and outputs words at offset say
    how many card records follow it."""
    return bytes(offset) + struct.pack(">II", inputs, outputs) + bytes(record - offset - 8)


CARD = bytes(276)
WATCH = counted(616, 608, 1, 0) + CARD
RUNNING = counted(320, 16, 1, 1) + CARD + CARD
FAILURE = bytes(20)
FUNCTION = bytes(52)


@pytest.mark.parametrize("command, replies, told", [
    # The count promises records the reply does not hold.
    ("watches", {1: report(1, 3, [WATCH, WATCH])}, "it counts 3 records and holds 2 whole"),
    ("failures", {2: report(2, 2, [FAILURE]), 12: report(12, 0, [])}, "it counts 2 records and holds 1 whole"),
    ("failures", {2: report(2, 1, [FAILURE]), 12: report(12, 4, [FUNCTION] * 3)},
     "it counts 4 records and holds 3 whole"),
    # A record whose cards are cut short is no whole record.
    ("running", {3: report(3, 1, [RUNNING[:-1]])}, "it counts 1 record and holds 0 whole"),
    ("pending", {7: report(7, 1, [counted(24, 8, 0, 2) + CARD])}, "it counts 1 record and holds 0 whole"),
    # Cards counted past any size a reply can have.
    ("pending", {7: report(7, 1, [counted(24, 8, 0xFFFFFFFF, 0xFFFFFFFF)])}, "it counts 1 record and holds 0 whole"),
], ids=["watches", "failed-runs", "failed-functions", "running-card", "pending-card", "pending-huge-cards"])
def test_a_report_cut_short_is_told_and_not_shown(command, replies, told):
    with status_stand_in(replies) as server:
        r = server.quorctl(command)
    assert r.returncode == 1 and r.stdout == "", r.stdout
    assert f"quorctl: the reply of the launcher at 127.0.0.1:{server.port} was cut short: {told}\n" == r.stderr


def test_whole_reports_of_the_stand_in_are_shown():
    # The same records, whole, are taken: what the check refuses is the cut.
    with status_stand_in({1: report(1, 2, [WATCH, WATCH]), 3: report(3, 1, [RUNNING]), 2: report(2, 1, [FAILURE]),
                          12: report(12, 3, [FUNCTION] * 3)}) as server:
        for command, rows in [("watches", 3), ("running", 2), ("failures", 2)]:
            r = server.quorctl(command)
            assert r.returncode == 0 and r.stderr == "", r.stderr
            assert len(table(r.stdout.split(":\n", 1)[1] if command == "failures" else r.stdout)) == rows, r.stdout


@pytest.mark.parametrize("args, told", [
    ([], "no command given"),
    (["status", "--wait"], "--wait goes with pause"),
    (["pause", "--wait", "--timeout", "soon"], "--timeout soon is not a number of seconds"),
    (["tail"], "unknown command tail"),
    (["-v", "status"], "unknown option -v"),
    (["status", "--port"], "quorctl: --port needs a value"),
    (["status", "--host"], "quorctl: --host needs a value"),
    (["pause", "--wait", "--timeout"], "quorctl: --timeout needs a value"),
], ids=["nothing", "wait-with-status", "bad-timeout", "unknown-command", "unknown-option", "port-without-value",
        "host-without-value", "timeout-without-value"])
def test_command_line_errors_exit_2(args, told):
    r = subprocess.run([str(QUORCTL), *args], capture_output=True, text=True, timeout=60)
    assert r.returncode == 2 and told in r.stderr, r.stderr


def test_a_message_onto_a_closed_standard_error_goes_nowhere_else():
    # Started with `2>&-`, quorctl's connection must not take number 2: the
    # message that the launcher did not answer would go to the launcher.
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    after = []

    def silent():
        c, _ = server.accept()
        with c:
            request = c.recv(4)
            c.shutdown(socket.SHUT_WR)  # no answer
            sent = b""
            while more := c.recv(4096):
                sent += more
            after.append((request, sent))

    t = threading.Thread(target=silent)
    t.start()
    r = subprocess.run([str(QUORCTL), "--port", str(server.getsockname()[1]), "state"], stdout=subprocess.PIPE,
                       timeout=120, preexec_fn=lambda: os.close(2))
    t.join(timeout=120)
    server.close()
    assert r.returncode == 1
    assert after == [(struct.pack(">I", 4), b"")], after  # the state command alone


def test_no_status_service_is_told(launcher):
    port = launcher.status
    launcher.running_client().close()
    assert launcher.stop() == 0
    r = subprocess.run([str(QUORCTL), "--port", str(port), "status"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and f"no launcher at 127.0.0.1:{port}" in r.stderr
