"""Connections of the three services as clients meet them at the edges: idle
clients at a stop, idle and closing clients in the message log, and a
launcher short of file descriptors."""

import os
import re
import socket
import struct
import subprocess
import time

import pytest

from statclient import SYSTEM, Launcher, crowd, has_ipv6_loopback, request, unsolicited, wait_for


# The services' system without its time-triggered watch.
COPY_ONLY = SYSTEM.split("[watch]\nszMapFile = maps/tick")[0]


@pytest.fixture
def launcher(tmp_path):
    lx = Launcher(tmp_path)
    yield lx
    lx.cleanup()


def drain(sock, timeout=10):
    """Everything the launcher sends until it closes the connection."""
    sock.settimeout(timeout)
    data = b""
    try:
        while chunk := sock.recv(65536):
            data += chunk
    except ConnectionError:
        pass
    return data


def test_a_stop_ends_idle_connections_at_once(launcher):
    status = launcher.running_client()
    status.counters()
    monitor = socket.create_connection(("127.0.0.1", launcher.monitor))
    control = socket.create_connection(("127.0.0.1", launcher.control))
    control.sendall(struct.pack(">I", 4))
    assert struct.unpack(">I", drain_word(control))[0] == 4
    time.sleep(1)  # every one of them idle in its wait for a request

    start = time.monotonic()
    assert launcher.stop() == 0
    took = time.monotonic() - start
    # Without clients a stop takes a fraction of a second; idle clients
    # held it up for the time-outs of the service threads (10 s).  The bound
    # is the behaviour, and 8 s leaves room for a loaded sanitizer build.
    assert took < 8, f"the stop took {took:.1f} s"

    # The status client was told of the stop before its connection ended.
    rest = status.buf + drain(status.sock)
    states = []
    while len(rest) >= 8:
        size = struct.unpack(">I", rest[:4])[0]
        u = unsolicited(rest[:size])
        if u and u[0] == 111:
            states.append(u[1][0])
        rest = rest[size:]
    assert states and states[-1] == 0, states
    for s in (monitor, control):
        drain(s)
        s.close()
    status.close()


def drain_word(sock):
    sock.settimeout(30)
    b = b""
    while len(b) < 4:
        chunk = sock.recv(4 - len(b))
        assert chunk, "connection closed"
        b += chunk
    return b


def service_errors(log):
    return [line for line in log.splitlines()
            if any(t in line for t in (" - Socket error : ", " - Receive failed : ", " - Send failed : "))]


def test_idle_and_closing_clients_are_no_error(launcher):
    status = launcher.running_client()
    monitor = socket.create_connection(("127.0.0.1", launcher.monitor))
    # Longer than a status connection's idle wait (20 s) and several of a
    # monitor connection's (5 s).
    time.sleep(22)
    assert status.counters()[16] == 4

    # Clients that go: closing, resetting, resetting with a reply on its way.
    ends = [(launcher.status, None, False), (launcher.status, None, True), (launcher.status, request(1), True),
            (launcher.monitor, b"1" * 4, True), (launcher.control, struct.pack(">I", 6), True)]
    for port, what, reset in ends:
        s = socket.create_connection(("127.0.0.1", port))
        if what:
            s.sendall(what)
        if reset:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
    closed = " - Status connection closed : "
    assert wait_for(lambda: launcher.log().count(closed) >= 3, 30), launcher.log()[-3000:]
    time.sleep(1)
    assert service_errors(launcher.log()) == []
    monitor.close()
    status.close()


def keepalive_timers(port):
    """The keepalive timer of each connection accepted on port: the seconds
    before its next probe ("1min", "59sec", "980ms" as ss gives them), None
    for a connection without one."""
    out = subprocess.run(["ss", "-tnoH", "state", "established", "sport", "=", f":{port}"], capture_output=True,
                         text=True, timeout=30).stdout
    timers = []
    for line in filter(str.strip, out.splitlines()):
        m = re.search(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)sec)?(?:(\d+)ms)?,", line)
        timers.append(None if not m else sum(int(v or 0) * k for v, k in zip(m.groups(), (60, 1, 0.001))))
    return timers


def test_every_service_probes_a_silent_client(tmp_path):
    # A client whose host went (powered off, its network cut) never closes:
    # the system's keepalive probes, the first after a minute of silence,
    # are what ends its connection, its thread and its descriptor.
    lx = Launcher(tmp_path, system=COPY_ONLY)
    try:
        status = lx.running_client()
        clients = [status, *(socket.create_connection(("127.0.0.1", port)) for port in (lx.monitor, lx.control))]
        for port in (lx.status, lx.monitor, lx.control):
            assert wait_for(lambda: (t := keepalive_timers(port)) and None not in t, 30), (port, keepalive_timers(port))
            assert all(0 < t <= 60 for t in keepalive_timers(port)), keepalive_timers(port)
        for c in clients:
            c.close()
        assert lx.stop() == 0
    finally:
        lx.cleanup()


def lnchsock_lines(log, text):
    return [line for line in log.splitlines() if text in line]


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def test_a_descriptor_shortage_is_logged_once_per_episode(tmp_path):
    # Only the file-triggered watch: no run frees a descriptor during the
    # shortage, so each shortage lasts until the test ends it.
    # At 36 open files each service serves 8 clients at once: the monitor's
    # and the control's take what the status service would have, so that its
    # clients meet the shortage before its own most.
    lx = Launcher(tmp_path, wrap=["prlimit", "--nofile=36:36"], system=COPY_ONLY)
    try:
        c = lx.running_client()
        # The sanitizer build checks the dynamic type of each object it frees
        # once, through a pipe: one run ends before the shortage.
        (lx.home / "data/in/order.txt").write_text("order 1|x|1\n")
        assert wait_for(lambda: "Map run ended" in lx.log(), 60), "no run ended"
        held = crowd(lx.monitor) + crowd(lx.control)
        idle = open_descriptors(lx.proc.pid)
        short = " - Descriptors exhausted : error 24 (Too many open files): status port "
        again = " - Descriptors available again : status port "
        for _ in (1, 2):
            mark = len(lx.log())
            crowded = crowd(lx.status)
            assert wait_for(lambda: lnchsock_lines(lx.log()[mark:], short), 60), lx.log()[-3000:]
            time.sleep(3)  # fifteen tries of the accept, were each logged
            assert len(lnchsock_lines(lx.log()[mark:], short)) == 1, lx.log()[mark:]
            assert [line for line in lx.log().splitlines() if "Socket error : error 24" in line] == []
            for s in crowded:
                s.close()
            assert wait_for(lambda: lnchsock_lines(lx.log()[mark:], again), 60), lx.log()[-3000:]
            # The connections still queued are accepted and closed one by
            # one after it, and may make a short shortage of their own: the
            # next episode starts once a client connected after them all is
            # served and every descriptor is back.
            last = lx.connect()
            assert last.counters()[16] == 4
            last.close()
            assert wait_for(lambda: open_descriptors(lx.proc.pid) <= idle, 60), \
                (open_descriptors(lx.proc.pid), idle)
        # Every shortage, those of the queued connections too, has ended.
        assert wait_for(lambda: len(lnchsock_lines(lx.log(), short)) == len(lnchsock_lines(lx.log(), again)), 60), \
            lx.log()[-3000:]
        assert c.counters()[16] == 4
        c.close()
        for s in held:
            s.close()
        assert lx.stop() == 0
    finally:
        lx.cleanup()


@pytest.mark.parametrize("lowered", [False, True], ids=["at-the-start", "while-it-runs"])
def test_clients_of_the_services_leave_the_runs_their_descriptors(tmp_path, lowered):
    # At 128 open files each service serves 16 clients at once, the limit
    # given at the start or lowered while the launcher runs (prlimit); the
    # others wait to be accepted, and the runs keep what they need.
    limit = "--nofile=128:128"
    lx = Launcher(tmp_path, wrap=[] if lowered else ["prlimit", limit], system=COPY_ONLY)
    try:
        c = lx.running_client()
        if lowered:
            subprocess.run(["prlimit", "-p", str(lx.proc.pid), limit], check=True)
        crowded = [s for port in (lx.status, lx.monitor, lx.control) for s in crowd(port, 150)]
        for k in range(3):
            (lx.home / f"data/in/order{k}.txt").write_text(f"order {k}|x|1\n")
        assert wait_for(lambda: lx.log().count(" - Map run ended : ") == 3, 60), lx.log()[-3000:]
        failed = [line for line in lx.log().splitlines() if "4110E" in line or "4103E" in line]
        assert failed == []
        assert (lx.home / "data/out/copy.txt").read_text() in [f"order {k}: 1 x x\n" for k in range(3)]
        most = " - Service clients at their most: new connections wait until one ends : "
        for name in ("status", "monitor", "control"):
            told = lnchsock_lines(lx.log(), f"{most}{name} port ")
            assert len(told) == 1 and ": 16 clients, " in told[0], lx.log()[-3000:]
        assert lnchsock_lines(lx.log(), " - Descriptors exhausted : ") == []
        assert c.counters()[16] == 4
        for s in crowded:
            s.close()
        # Those still waiting are taken once the crowd has gone.
        fresh = lx.connect()
        assert fresh.counters()[16] == 4
        fresh.close()
        c.close()
        assert lx.stop() == 0
    finally:
        lx.cleanup()


def test_a_listener_that_cannot_be_made_is_told_at_the_start(tmp_path):
    # Descriptor limits around what the start-up needs: the listeners made
    # last find none left.  Whatever the limit, each service address is
    # either listening or named on standard error, once.
    env = {"UBSAN_OPTIONS": "print_stacktrace=0:halt_on_error=0"}  # its type checks need a descriptor too
    hosts = ["::1", "127.0.0.1"] if has_ipv6_loopback() else ["127.0.0.1"]
    missing_seen = False
    for limit in range(10, 30):
        lx = Launcher(tmp_path / str(limit), wrap=["prlimit", f"--nofile={limit}:{limit}"], env=env)
        try:
            listening = " - Service listening : "
            told = wait_for(lambda: lx.log().count(listening) + lx.proc.stderr_text().count("cannot listen")
                            >= 3 * len(hosts) or lx.proc.poll() is not None, 60)
            assert told
            if lx.proc.poll() is not None:
                continue  # too few for the start-up: it ended before every listener was made
            time.sleep(0.5)
            err = lx.proc.stderr_text()
            log = lx.log()
            for name, port in (("status", lx.status), ("monitor", lx.monitor), ("control", lx.control)):
                for host in hosts:
                    up = f"{listening}{name} port {port} on {host} " in log
                    said = err.count(f"launcher: the {name} service cannot listen on {host} port {port}: ")
                    assert up + said == 1, (limit, name, host, err, log[-2000:])
                    missing_seen |= not up
            if log.count(listening) == 3 * len(hosts):
                break
        finally:
            lx.cleanup()
    assert missing_seen, "no limit left a listener out"
