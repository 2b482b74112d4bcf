"""Monitor service: what three monitor clients cost the map runs.  The same
batch of arriving files (a one-card-in, one-card-out map) runs once with no
monitor client (the reference), once with three clients that read every
record, and once with three of which one never reads; each line gives the
files per second from the first arrival to the last output line.

    python3 bench/services/monitor_bench.py [BUILD_DIR] [FILES]
"""

import os
import socket
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE = HERE.parent.parent
os.environ.setdefault("QUOR_BUILD", str(Path(sys.argv[1] if len(sys.argv) > 1 else SOURCE / "build").resolve()))
os.environ.setdefault("QUOR_SOURCE", str(SOURCE))
sys.path.insert(0, str(SOURCE / "tests" / "services"))
from ctlclient import file_watch  # noqa: E402
from statclient import Launcher, wait_for  # noqa: E402

FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 300
SYSTEM = "[system bench]\nversion = 25\n" + file_watch("copy", "*.txt", "copy.txt")


def reader(port, stop, counts, i):
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(1.0)
    while not stop.is_set():
        try:
            chunk = s.recv(1 << 20)
        except socket.timeout:
            continue
        if not chunk:
            break
        counts[i] += len(chunk)
    s.close()


def batch(root, readers, silent):
    lx = Launcher(root, system=SYSTEM, settings={"TriggerTime": 0})
    try:
        lx.running_client()
        stop, counts, threads, socks = threading.Event(), [0] * readers, [], []
        for i in range(readers):
            t = threading.Thread(target=reader, args=(lx.monitor, stop, counts, i), daemon=True)
            t.start()
            threads.append(t)
        for _ in range(silent):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect(("127.0.0.1", lx.monitor))
            socks.append(s)
        time.sleep(0.5)  # the clients' connections are entered
        inbox = lx.home / "data" / "in"
        for i in range(FILES):
            (inbox / f"f{i:04}.tmp").write_text(f"order {i}|bolts|{i}\n")
        out = lx.home / "data" / "out" / "copy.txt"
        t0 = time.monotonic()
        for i in range(FILES):
            os.rename(inbox / f"f{i:04}.tmp", inbox / f"f{i:04}.txt")
        done = wait_for(lambda: out.exists() and out.read_text().count("\n") >= FILES, 600, 0.02)
        seconds = time.monotonic() - t0
        stop.set()
        for t in threads:
            t.join()
        for s in socks:
            s.close()
        lx.stop()
        return (FILES / seconds if done else 0.0), sum(counts)
    finally:
        lx.cleanup()


def main():
    with tempfile.TemporaryDirectory() as d:
        for name, readers, silent in (("no monitor client (reference)", 0, 0), ("three reading clients", 3, 0),
                                      ("two reading, one never reading", 2, 1)):
            root = Path(d) / name.replace(" ", "_").replace("(", "").replace(")", "").replace(",", "")
            root.mkdir()
            rate, received = batch(root, readers, silent)
            print(f"{FILES} files, {name:32}: {rate:7.1f} files/s, {received / 1e6:6.1f} MB to the clients")


if __name__ == "__main__":
    main()
