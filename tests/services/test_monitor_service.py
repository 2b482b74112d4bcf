"""The monitor service as a monitoring client sees it: the start text, a
record at the start and at the end of every run with the run's numbers and
cards, and clients that stop reading."""

import os
import re
import socket
import time

import pytest

from ctlclient import Collector, connect_monitor, file_watch
from statclient import Launcher, wait_for

FILES = ("[system mon]\nversion = 25\n" + file_watch("copy", "*.txt", "copy.txt")
         + file_watch("second", "*.dat", "second.txt"))


def arrive(lx, name, text="order 1|bolts|2\n"):
    tmp = lx.home / "data" / "in" / (name + ".tmp")
    tmp.write_text(text)
    os.rename(tmp, lx.home / "data" / "in" / name)


@pytest.fixture
def files(tmp_path):
    lx = Launcher(tmp_path, system=FILES)
    yield lx
    lx.cleanup()


def test_start_text_lists_the_watches(files):
    files.running_client()
    mon = connect_monitor(files.monitor)
    # A request that does not begin with the character 1 is not answered.
    mon.sock.sendall(b"2abc")
    started, now, text = mon.start_text(b"1xyz")
    assert abs(now - (int(time.time() * 1000) & 0xFFFFFFFF)) < 60000
    assert 0 < (now - started) & 0xFFFFFFFF < 600000
    parts = text.split("\a")
    assert parts[0] == "2" and len(parts) == 7
    assert parts[1].endswith("maps/copy.kvb") and parts[2:4] == ["copy", "2"]
    assert parts[4].endswith("maps/copy.kvb") and parts[5:7] == ["second", "2"]
    # The connection stays and answers again.
    assert mon.start_text()[2] == text
    mon.close()


def test_runs_are_numbered_and_reported_with_their_cards(files):
    files.running_client()
    mon = Collector(files.monitor)
    mon.entered()
    for name in ("a.txt", "b.txt", "c.dat"):
        done = len(mon.ends())
        arrive(files, name)
        assert wait_for(lambda: len(mon.ends()) > done, 60, 0.05), f"no end record for {name}"
    starts, ends = mon.starts(), mon.ends()
    assert [(s["number"], s["watch"], s["watch_run"]) for s in starts] == [(1, 0, 1), (2, 0, 2), (3, 1, 1)]
    assert len({s["instance"] for s in starts}) == 3
    for s, cards in zip(starts, ends):
        assert len(cards) == 2
        first = cards[0]
        # The run's numbers over the first card record only.
        assert (first["instance"], first["watch"], first["code"]) == (s["instance"], s["watch"], 0)
        assert (first["end_ms"] - s["start_ms"]) & 0xFFFFFFFF < 60000
        # The other records keep their result: time stamp and byte count
        # (low word at 2097), then zero.
        assert (cards[1]["end_ms"], cards[1]["watch"], cards[1]["code"]) == (0, 0, 0)
        assert cards[1]["instance"] > 0
        # Sources as the run had them; no address of the launcher's memory.
        assert first["source"].endswith((".txt", ".dat")) and cards[1]["source"].endswith(
            ("copy.txt", "second.txt"))
        assert all(c["resource"] == bytes(8) for c in cards)
        assert abs(s["seconds"] - time.time()) < 600 and s["audit"] == ""
    mon.close()


MANY = "[system many]\nversion = 25\n" + file_watch("copy", "*.txt", "copy.txt")


def test_three_clients_one_never_reading_while_200_files_run(tmp_path):
    # A send that waited for the silent client would hold a run up to the
    # send time-out (15 s here) and cost the clients behind it their records.
    lx = Launcher(tmp_path, system=MANY, env={"TIMEOUT_SLOWNET": "15"})
    try:
        lx.running_client()
        first = Collector(lx.monitor)
        silent = socket.socket()
        silent.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        silent.connect(("127.0.0.1", lx.monitor))
        third = Collector(lx.monitor)
        # Every reading client is entered before the first file arrives.
        for c in (first, third):
            c.entered()
        silent.sendall(b"1\0\0\0")
        for i in range(200):
            arrive(lx, f"f{i:03}.txt", f"order {i}|bolts|{i}\n")
        out = lx.home / "data" / "out" / "copy.txt"
        assert wait_for(lambda: out.exists() and out.read_text().count("\n") == 200, 300, 0.2), \
            (out.read_text().count("\n") if out.exists() else 0)
        for c in (first, third):
            assert wait_for(lambda: len(c.ends()) == 200, 60, 0.1), len(c.ends())
            starts, ends = c.starts(), c.ends()
            assert len(starts) == 200
            assert {s["instance"] for s in starts} == {e[0]["instance"] for e in ends}
            # No run waited for a send.
            start_ms = {s["instance"]: s["start_ms"] for s in starts}
            assert max((e[0]["end_ms"] - start_ms[e[0]["instance"]]) & 0xFFFFFFFF for e in ends) < 15000
        # The silent client, fallen behind, is dropped: what was sent to it
        # before is all it gets.
        assert wait_for(lambda: re.search(r"ret=-4 ", lx.log()), 120, 0.5), "silent client not dropped"
        silent.settimeout(60)
        while silent.recv(1 << 20):
            pass
        assert lx.proc.poll() is None
        first.close()
        third.close()
        silent.close()
        assert lx.stop() == 0
    finally:
        lx.cleanup()
