"""Status service: type-0 requests per second and the median round trip,
with 1 and 16 concurrent clients, while the launcher runs maps (four
time-triggered watches, one run each per second).

    python3 bench/services/status_bench.py [BUILD_DIR] [SECONDS]
"""

import multiprocessing as mp
import os
import socket
import statistics
import struct
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
os.environ.setdefault("QUOR_BUILD", str(Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()))
os.environ.setdefault("QUOR_SOURCE", str(SOURCE))
sys.path.insert(0, str(SOURCE / "tests" / "services"))
from statclient import Launcher, timed_watch, unsolicited  # noqa: E402

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
# Each watch runs a map of its own: runs of one map by several watches at
# once would share its work files and fail.
MAPS = {f"tick{i}.mps": (SOURCE / "examples/maps/tick.mps").read_text() for i in range(4)}
SYSTEM = "[system bench]\nversion = 25\n" + "".join(timed_watch(f"tick{i}") for i in range(4))
REQUEST = struct.pack(">II", 8, 0)


def client(port, seconds, out):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rtts, buf = [], b""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        s.sendall(REQUEST)
        while True:
            while len(buf) < 4 or len(buf) < struct.unpack(">I", buf[:4])[0]:
                buf += s.recv(65536)
            n = struct.unpack(">I", buf[:4])[0]
            msg, buf = buf[:n], buf[n:]
            if unsolicited(msg) is None:
                break
        rtts.append(time.perf_counter() - t0)
    s.close()
    out.put(rtts)


def run(port, n):
    q = mp.Queue()
    procs = [mp.Process(target=client, args=(port, SECONDS, q)) for _ in range(n)]
    for p in procs:
        p.start()
    rtts = []
    for _ in procs:
        rtts += q.get()
    for p in procs:
        p.join()
    return len(rtts) / SECONDS, statistics.median(rtts) * 1e6


def main():
    with tempfile.TemporaryDirectory() as d:
        lx = Launcher(Path(d), system=SYSTEM, maps=MAPS)
        try:
            c = lx.running_client()
            for n in (1, 16):
                rate, median = run(lx.status, n)
                print(f"status type 0, {n:2} client(s): {rate:9.0f} requests/s, median round trip {median:7.1f} us")
            w = c.counters()
            print(f"maps started during the run: {w[4]}, failed: {w[6]}")
            c.close()
            lx.stop()
        finally:
            lx.cleanup()


if __name__ == "__main__":
    main()
