"""The status service as an administration client sees it: the counter
record, every report with its header, thresholds, resource-manager details,
unsolicited packets, and clients that misbehave."""

import socket
import struct
import threading
import time

import pytest

from statclient import (CARD_RECORD, SYSTEM, WATCH_RECORD, Client, Launcher, crowd, request, timed_watch,
                        unsolicited, wait_for)


@pytest.fixture
def launcher(tmp_path):
    lx = Launcher(tmp_path)
    yield lx
    lx.cleanup()


def text(b):
    return b.split(b"\0", 1)[0].decode()


def test_counters_after_start_up_and_after_runs(launcher):
    c = launcher.running_client()
    w = c.counters()
    now = time.time()
    assert w[0] == 124 and w[1] == 0 and w[2] == 1
    assert abs(w[9] - now) < 120
    assert 0 <= w[3] <= now - w[9] + 2
    assert w[12] == 2          # watches loaded
    assert w[19] == w[20] == 0
    assert all(x == 0 for x in w[21:30])
    # The time-triggered watch runs every second through the worker pool.
    after = wait_for(lambda: (lambda v: v if v[4] >= 3 else None)(c.counters()), 60, 0.2)
    assert after is not None, "no runs counted"
    assert after[6] == 0 and after[8] == 0      # nothing failed
    assert after[5] <= 1                        # at most the run in progress
    assert after[3] >= w[3]
    c.close()


FAILING = SYSTEM + timed_watch("fail")


def test_counters_count_failed_runs(tmp_path):
    lx = Launcher(tmp_path, system=FAILING,
                  maps={"fail.mps": 'map "fail"\nreturn 12\noutput 1 "Out" file "x"\n  record "new"\nend\n'})
    try:
        c = lx.running_client()
        w = wait_for(lambda: (lambda v: v if v[6] >= 2 and v[4] >= 4 else None)(c.counters()), 60, 0.2)
        assert w is not None, c.counters()
        assert w[12] == 3
        assert w[6] <= w[4]            # failed runs are among the started ones
        assert w[5] <= 2               # at most the runs in progress
        c.close()
        assert lx.stop() == 0
    finally:
        lx.cleanup()


def test_reports_with_their_headers(launcher):
    c = launcher.running_client()
    # Watches: one record per watch, each followed by its cards.
    count, up, body = c.report(1)
    assert count == 2
    watches, off = [], 0
    for _ in range(count):
        rec = body[off:off + WATCH_RECORD]
        off += WATCH_RECORD
        index, = struct.unpack(">I", rec[0:4])
        interval, unit, ins, outs = struct.unpack(">4I", rec[600:616])
        cards = []
        for _ in range(ins + outs):
            card = body[off:off + CARD_RECORD]
            off += CARD_RECORD
            flag, = struct.unpack(">I", card[0:4])
            assert b"\0" in card[4:15] and b"\0" in card[15:]
            cards.append((flag, text(card[15:])))
        watches.append((index, text(rec[4:38]), text(rec[38:72]), text(rec[72:336]), text(rec[336:600]),
                        interval, unit, ins, outs, cards))
    assert off == len(body)
    copy, tick = watches
    assert copy[:3] == (0, "svc", "copy") and copy[3].endswith("maps/copy.kvb")
    assert copy[4].endswith("systems/svc.zpf")
    assert copy[7:9] == (1, 1)
    assert copy[9][0][0] == 1 and copy[9][0][1].endswith("data/in/*.txt")
    assert copy[9][1][0] == 0 and copy[9][1][1].endswith("data/out/copy.txt")
    assert tick[:3] == (1, "svc", "tick") and tick[5:9] == (1, 4, 0, 1)

    # Configuration: the limits of the initialisation file.
    count, _, body = c.report(13)
    assert count == 1 and struct.unpack(">4I", body) == (8, 8, 0, 0)

    # Reports with nothing in them are a header alone.
    for rtype in (2, 3, 7, 12):
        count, up2, body = c.report(rtype)
        assert (count, body) == (0, b"")
        assert up2 >= up
    c.close()


def test_threshold_request_and_resource_manager_details(launcher):
    c = launcher.running_client()
    ok = struct.pack(">4I", 18, 0xFFFFFFFF, 109, 0) + b"OK"
    c.send(request(109, 1, 4, 2, 8))
    assert c.reply() == ok
    # Too short to carry its settings: answered all the same, nothing stored.
    c.send(request(109, 1))
    assert c.reply() == ok
    # Details of the resource manager, sent as it gives them.
    for rtype in (8, 5, 200):
        c.send(request(rtype))
        size, t, count, up = struct.unpack(">4I", c.reply())
        assert (size, t, count) == (16, rtype, 0)
    # Requests without an answer: the next reply is the counter record.
    for rtype in (16, 100, 105, 108, 110):
        c.send(request(rtype))
    assert c.counters()[0] == 124
    c.close()


def test_two_clients_keep_their_own_thresholds(launcher):
    a = launcher.running_client()
    b = launcher.connect()
    a.send(request(109, 1, 4, 2, 8))
    assert a.reply()[16:] == b"OK"
    # b's entry is its own: its request is answered on its own connection.
    b.send(request(109, 2, 1, 0, 5))
    assert b.reply()[16:] == b"OK"
    assert a.counters()[0] == b.counters()[0] == 124
    a.close()
    b.close()


def test_unsolicited_state_changes_arrive_between_replies(launcher):
    c = launcher.running_client()
    launcher.proc.send_signal(__import__("signal").SIGUSR1)
    states, replies = [], 0
    deadline = time.monotonic() + 90
    try:
        while time.monotonic() < deadline:
            c.send(request(0))
            while True:
                msg = c.message()
                u = unsolicited(msg)
                if u is None:
                    assert len(msg) == 124 and struct.unpack(">I", msg[4:8])[0] == 0
                    replies += 1
                    break
                assert u[0] == 111
                states.append(u[1][0])
            time.sleep(0.1)
    except (EOFError, ConnectionError, BrokenPipeError):
        # The connection ends once the last state is out: what came before
        # the end is still read.
        try:
            while True:
                u = unsolicited(c.message())
                if u is not None:
                    states.append(u[1][0])
        except (EOFError, ConnectionError):
            pass
    assert 1 in states and states[-1] == 0, states
    assert replies > 0
    assert launcher.proc.wait(timeout=120) == 0


@pytest.mark.parametrize("prefix", [
    struct.pack(">I", 3),                  # below the shortest request: one word skipped
    struct.pack(">I", 517),                # above the longest request
    struct.pack(">I", 0xFFFFFFFF),         # a huge length
    struct.pack(">I", 4),                  # a request without a type
    struct.pack(">I", 6) + b"\0\0",        # a type cut short
    request(16),                           # ignored type
], ids=["len3", "len517", "huge", "len4", "len6", "type16"])
def test_impossible_lengths_are_skipped(launcher, prefix):
    c = launcher.running_client()
    c.send(prefix + request(0))
    msg = c.reply()
    assert len(msg) == 124 and msg[:4] == struct.pack(">I", 124)
    c.close()


def test_request_in_pieces_is_read_whole(launcher):
    c = launcher.running_client()
    for byte in request(109, 1, 4, 2, 8):
        c.send(bytes([byte]))
        time.sleep(0.02)
    assert c.reply()[16:] == b"OK"
    c.close()


def test_requests_sent_together_are_answered_in_order(launcher):
    # Many requests in one send, longer than one receive takes: every one is
    # answered, in order, whatever falls across the boundaries.
    c = launcher.running_client()
    ok = struct.pack(">4I", 18, 0xFFFFFFFF, 109, 0) + b"OK"
    round_ = (request(0) + request(13) + request(109, 1, 4, 2, 8) + request(16) + struct.pack(">I", 3) +
              request(8) + request(0, *range(120)))
    c.send(round_ * 40)
    for _ in range(40):
        assert len(c.reply()) == 124
        size, t, count, _ = struct.unpack(">4I", c.reply()[:16])
        assert (size, t, count) == (32, 13, 1)
        assert c.reply() == ok
        assert struct.unpack(">3I", c.reply()[:12]) == (16, 8, 0)
        assert len(c.reply()) == 124
    assert c.counters()[0] == 124
    c.close()


@pytest.mark.parametrize("behaviour", ["garbage", "huge-then-garbage", "close-mid-length",
                                       "close-mid-body", "stop-reading"])
def test_bad_clients_leave_the_launcher_serving(launcher, behaviour):
    good = launcher.running_client()
    bad = socket.create_connection(("127.0.0.1", launcher.status))
    if behaviour == "garbage":
        bad.sendall(bytes(range(256)) * 64)
    elif behaviour == "huge-then-garbage":
        bad.sendall(struct.pack(">I", 0x7FFFFFFF) + b"\xff" * 10000)
    elif behaviour == "close-mid-length":
        bad.sendall(b"\0\0")
    elif behaviour == "close-mid-body":
        bad.sendall(struct.pack(">3I", 24, 109, 1))
    elif behaviour == "stop-reading":
        # Asks for far more than it reads; the launcher's sends time out.
        bad.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        bad.sendall(request(1) * 4000)
    if behaviour != "stop-reading":
        bad.close()
    # Others are served meanwhile and afterwards.
    for _ in range(3):
        assert good.counters()[0] == 124
        assert good.report(13)[0] == 1
    fresh = launcher.connect()
    assert fresh.counters()[16] == 4
    fresh.close()
    bad.close()
    assert launcher.proc.poll() is None
    good.close()


def test_fifty_clients_at_once(launcher):
    launcher.running_client().close()
    errors = []

    def one(i):
        try:
            c = Client(launcher.status)
            for _ in range(5):
                assert c.counters()[0] == 124
                count, _, body = c.report(1)
                assert count == 2 and len(body) == 2 * 616 + 3 * 276
            c.close()
        except Exception as e:  # noqa: BLE001 - collected for the assertion
            errors.append(f"{i}: {e!r}")

    threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors
    assert launcher.proc.poll() is None


def test_stop_with_clients_connected_ends_their_connections(launcher):
    clients = [launcher.running_client() for _ in range(5)]
    silent = socket.create_connection(("127.0.0.1", launcher.monitor))
    ctrl = socket.create_connection(("127.0.0.1", launcher.control))
    start = time.monotonic()
    assert launcher.stop() == 0
    # The stop waits for the service threads once (8 s at most), not for
    # the 20-second idle waits of the connections.
    assert time.monotonic() - start < 40
    for s in [c.sock for c in clients] + [silent, ctrl]:
        s.settimeout(10)
        try:
            while s.recv(4096):
                pass
        except ConnectionError:
            pass
        s.close()


@pytest.mark.parametrize("part", [b"\0\0", b"\0\0\0\x08", b"\0\0\0\x18\0\0\0\x6d\0\0"],
                         ids=["part-of-a-length", "a-length-alone", "part-of-a-threshold"])
def test_a_client_stalled_in_the_middle_of_a_request_does_not_hold_the_stop(launcher, part):
    # The rest of the request is the client's to send: while the launcher
    # waits for it, the connection is as idle as one waiting for a request,
    # and the stop of an idle launcher ends it at once instead of waiting
    # the 8 s it gives busy service threads.
    launcher.running_client().close()
    stalled = socket.create_connection(("127.0.0.1", launcher.status))
    stalled.sendall(part)
    assert wait_for(lambda: _taken_by_the_launcher(stalled), 60, 0.05), "the part was not read"
    start = time.monotonic()
    assert launcher.stop() == 0
    took = time.monotonic() - start
    # The bound is the behaviour: well under the 8 s wait, with room for a
    # sanitizer build on a loaded machine.
    assert took < 6, took
    # Its connection has ended (after the state changes sent to it).
    stalled.settimeout(10)
    try:
        while stalled.recv(4096):
            pass
    except ConnectionError:
        pass
    stalled.close()


def _taken_by_the_launcher(sock):
    """Whether the launcher's end of the connection has read everything sent
    on it (its receive queue in /proc/net/tcp is empty)."""
    ours = "%04X" % sock.getsockname()[1]
    theirs = "%04X" % sock.getpeername()[1]
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            if fields[1].endswith(":" + theirs) and fields[2].endswith(":" + ours):
                return int(fields[4].split(":")[1], 16) == 0
    return False


def test_accept_failures_pass_and_the_service_goes_on(tmp_path):
    # Few descriptors: connections beyond them cannot be accepted for a
    # while.  At 36 each service serves 8 clients at once: the monitor's and
    # the control's take what the status service's clients would have.
    lx = Launcher(tmp_path, wrap=["prlimit", "--nofile=36:36"])
    try:
        c = lx.running_client()
        # One run ends before the shortage: the sanitizer build checks the
        # dynamic type of each object it frees once, through a pipe, which
        # fails without a free descriptor and is then taken for a bad object.
        assert wait_for(lambda: "Map run ended" in lx.log(), 60), "no run ended"
        crowded = crowd(lx.monitor) + crowd(lx.control) + crowd(lx.status)
        assert wait_for(lambda: "error 24" in lx.log(), 60), "no failed accept logged"
        # The time-triggered runs meet the shortage as well: one more starts.
        assert wait_for(lambda: "Map run starting" in lx.log().split("error 24", 1)[-1], 60), "no run since"
        for s in crowded:
            s.close()
        # Once descriptors are free again, new clients are served.
        fresh = wait_for(lambda: _served(lx.status), 60, 0.5)
        assert fresh, (lx.proc.poll(), lx.log()[-3000:])
        assert c.counters()[16] == 4
        c.close()
        assert lx.proc.poll() is None
    finally:
        lx.cleanup()


def _served(port):
    try:
        c = Client(port, timeout=5)
        ok = c.counters()[0] == 124
        c.close()
        return ok
    except (OSError, EOFError):
        return False
