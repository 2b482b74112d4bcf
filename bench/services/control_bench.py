"""Control service: state commands (4-byte request, 4-byte reply) per
second and their median round trip, with 1 and 8 concurrent clients, while
the launcher runs maps (four time-triggered watches, one run each per
second).  Beside it, the status service's type-0 round trip on the same
launcher as the reference.

    python3 bench/services/control_bench.py [BUILD_DIR] [SECONDS]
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
from statclient import Launcher  # noqa: E402
from status_bench import MAPS, SYSTEM, client as status_client  # noqa: E402

SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            raise EOFError
        out += chunk
    return out


def control_client(port, seconds, out):
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    request, rtts = struct.pack(">I", 4), []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        t0 = time.perf_counter()
        s.sendall(request)
        recv_exact(s, 4)
        rtts.append(time.perf_counter() - t0)
    s.close()
    out.put(rtts)


def run(target, port, n):
    q = mp.Queue()
    procs = [mp.Process(target=target, args=(port, SECONDS, q)) for _ in range(n)]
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
            for n in (1, 8):
                rate, median = run(control_client, lx.control, n)
                print(f"control state, {n} client(s): {rate:9.0f} round trips/s, median {median:7.1f} us")
                rate, median = run(status_client, lx.status, n)
                print(f"status type 0 (reference), {n} client(s): {rate:9.0f} round trips/s, median {median:7.1f} us")
            w = c.counters()
            print(f"maps started during the run: {w[4]}, failed: {w[6]}")
            c.close()
            lx.stop()
        finally:
            lx.cleanup()


if __name__ == "__main__":
    main()
