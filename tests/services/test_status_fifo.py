"""The status FIFO server: local clients read the counter record through
named pipes in <home>/data, at most two at a time."""

import errno
import os
import select
import stat
import struct
import time

import pytest

from statclient import Launcher, wait_for


def request(name, command):
    if isinstance(name, str):
        name = name.encode()
    return name.ljust(20, b"\0")[:20] + struct.pack(">I", command)


class Client:
    """A client with its own FIFO in <home>/data, open for reading."""

    def __init__(self, lx, name):
        self.lx = lx
        self.name = name
        self.path = lx.home / "data" / name
        os.mkfifo(self.path, 0o600)
        self.fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)

    def ask(self, command=1, name=None):
        fd = os.open(self.lx.home / "data" / "LSTATUS_FIFO", os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, request(self.name if name is None else name, command))
        os.close(fd)

    def record(self, timeout=30.0):
        """The next 124-byte record, or None when none comes in time."""
        buf, end = b"", time.monotonic() + timeout
        while len(buf) < 124:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            try:
                buf += os.read(self.fd, 124 - len(buf))
            except BlockingIOError:
                continue
        return struct.unpack(">31I", buf)

    def close(self):
        os.close(self.fd)


@pytest.fixture
def fifo(tmp_path):
    lx = Launcher(tmp_path, settings={"StatusFifo": 1}, env={"ZYR_DEBUG": "TRUE"})
    yield lx
    lx.cleanup()


def test_fifo_server_answers_clients_and_ends_at_the_stop(fifo):
    fifo.running_client()
    server = fifo.home / "data" / "LSTATUS_FIFO"
    assert wait_for(lambda: server.exists(), 60, 0.05)
    st = os.lstat(server)
    assert stat.S_ISFIFO(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o600
    # The setting is one the launcher knows.
    assert "StatusFifo" in (fifo.home / "config" / "zyr.ini").read_text()
    assert "not a setting the launcher knows" not in fifo.log()
    a, b, c = (Client(fifo, n) for n in ("alpha", "beta", "gamma"))
    a.ask()
    w = a.record()
    assert w is not None and w[0] == 124 and w[2] == 1 and w[12] == 2 and w[16] == 4
    b.ask()
    assert b.record() is not None
    # Both slots are taken: the third client is not served ...
    c.ask()
    # ... until one of the others leaves (the leave is answered by nothing).
    a.ask(2)
    c.ask()
    assert c.record() is not None
    assert a.record(timeout=0.5) is None
    # A client whose FIFO is gone loses its slot at the next request.
    b.close()
    os.unlink(b.path)
    d = Client(fifo, "delta")
    d.ask()
    assert d.record() is not None
    # The record the third client asked for while the slots were full never
    # came: it had one answer only.
    assert c.record(timeout=0.5) is None
    # A client that ended without leaving (its FIFO stays, nobody reads it)
    # loses its slot at the next request as well.
    c.close()
    e = Client(fifo, "epsilon")
    e.ask()
    assert e.record() is not None
    for x in (d, e):
        x.close()
    assert fifo.stop() == 0
    logs = list(fifo.tmp.glob("ioDebug_*.log"))
    assert logs and "QuorStatPipeProc: Shutdown Detected" in logs[0].read_text(errors="replace")


@pytest.mark.parametrize("name", ["../gamma", "sub/gamma", b"g" * 20, "LSTATUS_FIFO", "", "link"])
def test_fifo_client_names_are_checked(fifo, name):
    fifo.running_client()
    server = fifo.home / "data" / "LSTATUS_FIFO"
    assert wait_for(lambda: server.exists(), 60, 0.05)
    target = fifo.home / "data" / "target.txt"
    target.write_text("kept\n")
    (fifo.home / "data" / "link").symlink_to(target)
    # FIFOs outside <home>/data, open for reading, where a name that is not
    # checked would lead.
    (fifo.home / "sub").mkdir()
    outside = [os.path.join(fifo.home, "gamma"), os.path.join(fifo.home, "data", "sub", "gamma")]
    os.mkdir(os.path.dirname(outside[1]))
    readers = []
    for p in outside:
        os.mkfifo(p, 0o600)
        readers.append(os.open(p, os.O_RDONLY | os.O_NONBLOCK))
    ok = Client(fifo, "ok")
    ok.ask(name=name)
    # The server went on: the next good request is answered, and the bad
    # one wrote nowhere.
    ok.ask()
    assert ok.record() is not None
    assert ok.record(timeout=0.5) is None
    assert target.read_text() == "kept\n"
    for fd in readers:
        # Nothing written, and no writer holds it open.
        assert os.read(fd, 124) == b""
        os.close(fd)
    ok.close()
    assert fifo.stop() == 0


def test_fifo_answers_carry_the_up_time_as_the_status_service_does(fifo):
    tcp = fifo.running_client()
    server = fifo.home / "data" / "LSTATUS_FIFO"
    assert wait_for(lambda: server.exists(), 60, 0.05)
    assert wait_for(lambda: tcp.counters()[3] >= 2, 60, 0.2), "the launcher's up-time never reached 2 s"
    c = Client(fifo, "up")
    c.ask()
    w = c.record()
    up = tcp.counters()[3]
    assert w is not None and w[9] > 0
    assert 2 <= w[3] <= up and up - w[3] <= 2, (w[3], up)
    c.close()
    tcp.close()
    assert fifo.stop() == 0
