"""A status-service client written from the message layouts (big-endian),
and a launcher installation in a scratch home on free ports."""

import shutil
import socket
import struct
from pathlib import Path
import sys
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import (BUILD, SOURCE, compile_maps, free_ports, ftok, ipc_tmp_dir, launcher_env, remove_ipc,  # noqa: E402,F401
                      start_launcher, wait_for, zpfwrite)

STAT_WORDS = 31
WATCH_RECORD = 616
CARD_RECORD = 276

def timed_watch(name, map_name=None):
    """A watch that runs maps/<map_name or name>.kvb every second."""
    return (f"[watch]\nszMapFile = maps/{map_name or name}.kvb\nszComponent = {name}\nbTimeOn = 1\nusInterval = 1\n"
            f"usUnit = 4\n[output]\nszTarget = ../data/out/{name}.txt\n")


SYSTEM = """[system svc]
version = 25
[watch]
szMapFile = maps/copy.kvb
szComponent = copy
[input]
szSource = ../data/in/*.txt
bTrigger = 1
[output]
szTarget = ../data/out/copy.txt
""" + timed_watch("tick")


def request(rtype, *words, length=None):
    body = struct.pack(">I", rtype) + b"".join(struct.pack(">I", w) for w in words)
    n = 4 + len(body) if length is None else length
    return struct.pack(">I", n) + body


class Client:
    """One status connection.  Every message from the launcher starts with
    its size word, so the stream is framed by it."""

    def __init__(self, port, host="127.0.0.1", timeout=30.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.buf = b""
        self.events = []  # unsolicited packets met while waiting for replies

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk

    def message(self):
        self._fill(4)
        (size,) = struct.unpack(">I", self.buf[:4])
        assert 12 <= size <= 16 * 1024 * 1024, size
        self._fill(size)
        msg, self.buf = self.buf[:size], self.buf[size:]
        return msg

    def reply(self):
        """The next message that is not an unsolicited packet."""
        while True:
            msg = self.message()
            u = unsolicited(msg)
            if u is None:
                return msg
            self.events.append(u)

    def counters(self):
        self.send(request(0))
        msg = self.reply()
        assert len(msg) == 124
        return struct.unpack(">31I", msg)

    def report(self, rtype):
        self.send(request(rtype))
        msg = self.reply()
        size, t, count, up = struct.unpack(">4I", msg[:16])
        assert size == len(msg) and t == rtype
        return count, up, msg[16:]


def unsolicited(msg):
    """(type, words) of an unsolicited packet, None for anything else."""
    size, t = struct.unpack(">2I", msg[:8])
    if (size, t) in ((12, 111), (16, 110), (36, 113)):
        return t, struct.unpack(f">{size // 4 - 2}I", msg[8:])
    return None




class Launcher:
    """The launcher in a scratch home of its own, on free ports."""

    def __init__(self, root, listen=None, env=None, system=SYSTEM, wrap=(), ports=None, maps=None, settings=None):
        self.home = root / "home"
        self.tmp = root / "tmp"
        shutil.copytree(SOURCE / "examples", self.home)
        (self.home / "demo.sh").unlink()
        for f in (self.home / "systems").glob("*"):
            f.unlink()
        ipc_tmp_dir(self.tmp)
        (self.home / "svc.desc").write_text(system)
        zpfwrite(self.home / "svc.desc", self.home / "systems/svc.zpf")
        for name, text in (maps or {}).items():
            (self.home / "maps" / name).write_text(text)
        compile_maps(self.home / "maps")
        settings = dict(settings or {})
        if listen is not None:
            settings["ListenAddress"] = listen
        if settings:
            ini = self.home / "config" / "zyr.ini"
            lines = "".join(f"{k}={v}\n" for k, v in settings.items())
            ini.write_text(ini.read_text().replace("[Launcher]\n", f"[Launcher]\n{lines}"))
        self.status, self.monitor, self.control = ports or free_ports(3)
        self.env = launcher_env(self.home, self.tmp, env)
        self.wrap = wrap
        self.proc = self.start()

    def start(self, ports=None):
        """(Re)starts the launcher; ports: its -S option, default all three."""
        return start_launcher(self.home, self.tmp, [ports or f"-S{self.status},{self.monitor},{self.control}"],
                              env=self.env, wrap=self.wrap)

    def connect(self, host="127.0.0.1", port=None, timeout=60.0):
        port = port or self.status

        def attempt():
            try:
                return Client(port, host)
            except OSError:
                assert self.proc.poll() is None, f"the launcher ended with status {self.proc.returncode}"
                return None
        c = wait_for(attempt, timeout)
        assert c is not None, f"no status service on {host}:{port}"
        return c

    def running_client(self):
        """A client once the start-up is complete (state 4)."""
        c = self.connect()
        assert wait_for(lambda: c.counters()[16] == 4, 60, 0.1), "start-up did not complete"
        return c

    def log(self):
        p = self.home / "launcher.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def stop(self, timeout=120):
        return self.proc.stop(timeout)

    def cleanup(self):
        self.proc.end()


def crowd(port, most=60):
    """Connections to port until the queue of those waiting for their accept
    is full (or most are made)."""
    made = []
    for _ in range(most):
        try:
            made.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            break
    return made


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def listening(port):
    """Local addresses listening on a TCP port, from /proc/net/tcp{,6}.

    The kernel makes those files a page per read, so a socket made or closed
    by another process between two reads can repeat a line or hide one: each
    socket counts once, by its inode, and callers wait for what they expect."""
    out = {}
    for name, width in (("/proc/net/tcp", 8), ("/proc/net/tcp6", 32)):
        try:
            lines = Path(name).read_text().splitlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            f = line.split()
            addr, p = f[1].split(":")
            if f[3] != "0A" or int(p, 16) != port:
                continue
            raw = bytes.fromhex(addr)
            # The kernel prints each 32-bit word in host (little-endian) order.
            raw = b"".join(raw[i:i + 4][::-1] for i in range(0, len(raw), 4))
            out[(width, f[9])] = socket.inet_ntop(socket.AF_INET if width == 8 else socket.AF_INET6, raw)
    return sorted(out.values())
