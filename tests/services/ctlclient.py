"""Control and monitor clients written from the message layouts (every
integer big-endian), for the end-to-end tests of those services."""

import socket
import struct
import threading
import time

def file_watch(component, pattern, target):
    """A watch that runs the example copy map on each file of data/in that
    matches `pattern`, appending to data/out/<target>."""
    return (f"[watch]\nszMapFile = maps/copy.kvb\nszComponent = {component}\n[input]\n"
            f"szSource = ../data/in/{pattern}\nbTrigger = 1\n[output]\nszTarget = ../data/out/{target}\n"
            "bAppend = 1\n")


# Control commands.
STOP, PAUSE, RESUME, STATE, SET_TRACE, GET_TRACE, SET_FLAGS, GET_FLAGS = range(1, 9)
TRACE_RECORD = 268
# Launcher states (word 16 of the counters).
STOPPED, STOPPING, PAUSING, PAUSED, RUNNING, STARTING = 0, 1, 2, 3, 4, 5

CARD_RECORD = 8072
START_RECORD = 288


def trace_record(watch, level, mode=1, path=b""):
    """One map-adapter trace record: u32 watch, u8 level, u8 mode, char[262]."""
    if isinstance(path, str):
        path = path.encode()
    return struct.pack(">IBB", watch, level, mode) + path.ljust(262, b"\0")[:262]


def parse_trace(rec):
    watch, level, mode = struct.unpack(">IBB", rec[:6])
    return watch, level, mode, rec[6:].split(b"\0", 1)[0].decode()


class Control:
    """One control connection."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def recv_exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError("control connection closed")
            out += chunk
        return out

    def word(self):
        return struct.unpack(">I", self.recv_exact(4))[0]

    def command(self, code):
        """A command without a body; its one-word reply."""
        self.send(struct.pack(">I", code))
        return self.word()

    def stop(self):
        return self.command(STOP)

    def pause(self):
        return self.command(PAUSE)

    def resume(self):
        return self.command(RESUME)

    def state(self):
        return self.command(STATE)

    def set_trace(self, records, size=None):
        """Command 5 with the records given (bytes each); size overrides S."""
        body = struct.pack(">I", len(records)) + b"".join(records) if records is not None else b""
        s = 8 + len(body) if size is None else size
        self.send(struct.pack(">II", SET_TRACE, s) + body)
        return self.word()

    def get_trace(self):
        self.send(struct.pack(">I", GET_TRACE))
        code = self.word()
        assert code == GET_TRACE, code
        size, n = struct.unpack(">II", self.recv_exact(8))
        assert size == 12 + TRACE_RECORD * n, (size, n)
        body = self.recv_exact(size - 12)
        return [parse_trace(body[i * TRACE_RECORD:(i + 1) * TRACE_RECORD]) for i in range(n)]

    def set_flags(self, launcher, rm, cm, size=20):
        """Command 7; a size other than 20 sends size - 8 bytes after it."""
        body = (struct.pack(">HHH", launcher, rm, cm) + bytes(6)).ljust(size - 8, b"\0")[:size - 8]
        self.send(struct.pack(">II", SET_FLAGS, size) + body)
        return self.word()

    def get_flags(self):
        self.send(struct.pack(">I", GET_FLAGS))
        code, size = struct.unpack(">II", self.recv_exact(8))
        assert (code, size) == (GET_FLAGS, 20)
        body = self.recv_exact(12)
        return struct.unpack(">HHH", body[:6])

    def wait_state(self, want, timeout=60.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            s = self.state()
            if s in (want if isinstance(want, (tuple, set)) else (want,)):
                return s
            time.sleep(0.05)
        raise AssertionError(f"launcher state {self.state()} never became {want}")


def connect_control(port, timeout=60.0, proc=None):
    end = time.monotonic() + timeout
    while True:
        try:
            return Control(port)
        except OSError:
            if proc is not None:
                assert proc.poll() is None, "launcher ended"
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


def parse_card(rec):
    """The fields of a card record that the tests read."""
    card, adapter = struct.unpack(">HH", rec[:4])
    return {"card": card, "adapter": adapter, "source": rec[38:2089].split(b"\0", 1)[0].decode(),
            "instance": struct.unpack(">I", rec[2097:2101])[0], "end_ms": struct.unpack(">I", rec[2101:2105])[0],
            "watch": struct.unpack(">H", rec[2105:2107])[0], "code": struct.unpack(">H", rec[2107:2109])[0],
            "resource": rec[8064:8072]}


class Monitor:
    """One monitor connection: messages are u8 type, u8 0, u32 value,
    u32 length, then the payload (type 3 has 4 more bytes before its text)."""

    def __init__(self, port, host="127.0.0.1", timeout=60.0, rcvbuf=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        s.settimeout(timeout)
        s.connect((host, port))
        self.sock = s
        self.buf = b""

    def close(self):
        self.sock.close()

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("monitor connection closed")
            self.buf += chunk

    def message(self):
        self._fill(10)
        t, zero, value, length = struct.unpack(">BBII", self.buf[:10])
        assert zero == 0 and t in (1, 2, 3), (t, zero)
        total = 10 + length + (4 if t == 3 else 0)
        self._fill(total)
        msg, self.buf = self.buf[:total], self.buf[total:]
        return t, value, msg[10:]

    def start_text(self, request=b"1\0\0\0"):
        self.sock.sendall(request)
        while True:
            t, value, payload = self.message()
            if t == 3:
                assert payload[-1:] == b"\0"
                return value, struct.unpack(">I", payload[:4])[0], payload[4:-1].decode()


def parse_start(payload):
    assert len(payload) == START_RECORD
    secs, watch, watch_run, instance, number, ms, flags = struct.unpack(">7I", payload[:28])
    return {"seconds": secs, "watch": watch, "watch_run": watch_run, "instance": instance, "number": number,
            "start_ms": ms, "flags": flags, "audit": payload[28:].split(b"\0", 1)[0].decode()}


def connect_monitor(port, timeout=60.0, **kw):
    end = time.monotonic() + timeout
    while True:
        try:
            return Monitor(port, **kw)
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.05)


class Collector:
    """Reads a monitor connection in the background and keeps its messages."""

    def __init__(self, port, **kw):
        self.mon = connect_monitor(port, **kw)
        self.messages = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            while True:
                m = self.mon.message()
                with self.lock:
                    self.messages.append(m)
        except (OSError, EOFError):
            pass

    def of(self, kind):
        with self.lock:
            return [(v, p) for t, v, p in self.messages if t == kind]

    def starts(self):
        return [parse_start(p) for _, p in self.of(1)]

    def ends(self):
        out = []
        for n, p in self.of(2):
            assert len(p) == n * CARD_RECORD
            out.append([parse_card(p[i * CARD_RECORD:(i + 1) * CARD_RECORD]) for i in range(n)])
        return out

    def entered(self):
        """Once the client has an answer to a request, the launcher sends it
        every record."""
        self.mon.sock.sendall(b"1\0\0\0")
        end = time.monotonic() + 60
        while not self.of(3):
            assert time.monotonic() < end, "no start text"
            time.sleep(0.05)

    def close(self):
        # A close alone does not wake the reader blocked in recv(): the
        # shutdown does, and the reader ends before the socket goes.
        try:
            self.mon.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # the launcher has closed it already
        self.thread.join(timeout=30)
        assert not self.thread.is_alive(), "the monitor reader did not end"
        self.mon.close()
