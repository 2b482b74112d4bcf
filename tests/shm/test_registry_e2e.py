"""The shared-memory registry with real launchers: two launchers on one
temporary directory with file locking on go on running files through what
a process that ended leaves behind (a registry marked in use, its record in
.quorPid) and through a .quorShm that names a segment that is gone (a
running launcher goes on by its segment, the next to join repairs it); a
registry semaphore set that is left taken stops the start with a message
instead of blocking it."""

import os
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "launcher"))
from launcherhome import Installation  # noqa: E402
from quortest import BUILD, ftok, wait_for  # noqa: E402

VIEWER = BUILD / "bin" / "quorshmview"
MISSING = 2147483646  # a segment id no system gives out this early


@pytest.fixture
def pair(tmp_path):
    """Two example homes whose launchers share one temporary directory."""
    a = Installation(tmp_path / "a")
    b = Installation(tmp_path / "b")
    b.tmp = a.tmp
    yield a, b
    b.cleanup()
    a.cleanup()


def start(inst):
    p = inst.start(env=inst.env(ZYR_FILE_LOCKING="TRUE"))
    assert inst.started(p), inst.log()
    return p


def record(tmp):
    """(in-use flag, owner uid, segment id) of .quorShm."""
    b = (tmp / ".quorShm").read_bytes()
    num = lambda f: int(f.split(b"\0")[0])  # noqa: E731
    return chr(b[0]), num(b[6:17]), num(b[18:29])


def write_record(tmp, flag, uid, ident):
    rec = bytearray(30)
    rec[0:1] = flag.encode()
    rec[2:3], rec[5:6], rec[17:18], rec[29:30] = b"|", b"|", b"|", b"\n"
    rec[3:4] = b"0"
    rec[6:6 + len(str(uid))] = str(uid).encode()
    rec[18:18 + len(str(ident))] = str(ident).encode()
    with open(tmp / ".quorShm", "r+b") as f:
        f.write(bytes(rec))


def listed(tmp):
    """The process ids in .quorPid."""
    data = (tmp / ".quorPid").read_bytes()
    return sorted(int(data[i + 12:i + 23].split(b"\0")[0]) for i in range(0, len(data) - 23, 24)
                  if int(data[i + 12:i + 23].split(b"\0")[0]) != -1)


def runs_a_file(inst, n):
    """Drops order n into the home and waits for its line in the output."""
    part = inst.home / "data/in" / f"order{n}.part"
    part.write_text(f"order {n}|bolts|{n}\n")
    part.rename(part.with_suffix(".txt"))
    copy = inst.home / "data/out/copy.txt"
    line = f"order {n}: {n} x bolts"
    return wait_for(lambda: copy.exists() and line in copy.read_text(), 60)


def view(tmp):
    return subprocess.run([str(VIEWER)], env={**os.environ, "ZYR_TMP_DIR": str(tmp)}, capture_output=True,
                          text=True, timeout=60)


def test_registry_left_marked_in_use_keeps_both_launchers_running(pair):
    a, b = pair
    pa, pb = start(a), start(b)
    assert listed(a.tmp) == sorted([pa.pid, pb.pid])
    flag, uid, ident = record(a.tmp)
    # A process that died in the middle of a registry change leaves the mark.
    with open(a.tmp / ".quorShm", "r+b") as f:
        f.write(b"Y")
    for _ in range(2):
        v = view(a.tmp)
        assert v.returncode == 0, v.stdout + v.stderr
    assert record(a.tmp) == ("N", uid, ident), "repaired in place, the segment kept"
    assert runs_a_file(a, 1), a.log()
    assert runs_a_file(b, 2), b.log()
    assert listed(a.tmp) == sorted([pa.pid, pb.pid])
    assert pa.stop() == 0
    assert pb.stop() == 0
    assert record(a.tmp) == ("N", -1, -1)


def test_record_naming_a_missing_segment_is_named_and_repaired(pair):
    a, b = pair
    # Only the runs the test makes meet the record (no tick runs).
    a.without_tick()
    b.without_tick()
    pa = start(a)
    _, uid, ident = record(a.tmp)

    # A running launcher goes on by its segment: its requests read no record.
    write_record(a.tmp, "N", uid, MISSING)
    assert runs_a_file(a, 1), a.log()
    assert record(a.tmp) == ("N", uid, MISSING)

    # Found by a launcher that starts: it joins the running one's registry.
    pb = start(b)
    assert record(a.tmp) == ("N", uid, ident)
    assert listed(a.tmp) == sorted([pa.pid, pb.pid])
    assert f"named segment {MISSING}, which does not exist; segment {ident} of the running processes recorded " \
           "again" in b.log()
    assert runs_a_file(b, 2), b.log()
    assert runs_a_file(a, 3), a.log()
    assert pa.stop() == 0
    assert pb.stop() == 0


def test_a_killed_launcher_leaves_no_record_at_the_next_join(pair):
    a, b = pair
    pa, pb = start(a), start(b)
    assert listed(a.tmp) == sorted([pa.pid, pb.pid])
    pa.kill()
    pa.wait(timeout=30)
    mark = len(a.log())
    again = a.start(env=a.env(ZYR_FILE_LOCKING="TRUE"))
    assert wait_for(lambda: "Watch 1 (tick)" in a.log()[mark:]), a.log()[mark:]
    assert listed(a.tmp) == sorted([pb.pid, again.pid]), "the killed launcher's record is gone"
    assert runs_a_file(a, 1), a.log()
    assert runs_a_file(b, 2), b.log()
    assert again.stop() == 0
    assert pb.stop() == 0
    assert record(a.tmp) == ("N", -1, -1), "the last one removed the registry"


# Sets semaphore SEM of the registry set of a directory to VALUE (made when
# missing, its user counter idle), prints the set id, and with "hold" stays
# until killed: a process that took the lock without giving it back.
PLANT = r"""
import ctypes, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
key, sem, value, hold = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "hold"
key = key - (1 << 32) if key >= 1 << 31 else key
sid = libc.semget(ctypes.c_int(key), 3, 0o1666)
SETVAL = 16
assert sid >= 0 and libc.semctl(sid, 1, SETVAL, 10000) == 0 and libc.semctl(sid, 0, SETVAL, 1) == 0
assert libc.semctl(sid, sem, SETVAL, value) == 0
print(sid, flush=True)
if hold:
    signal.pause()
"""


def plant(tmp, sem, value, hold=False):
    p = subprocess.Popen([sys.executable, "-c", PLANT, str(ftok(tmp, 711)), str(sem), str(value),
                          "hold" if hold else "once"], stdout=subprocess.PIPE, text=True)
    sid = int(p.stdout.readline())
    if not hold:
        assert p.wait(timeout=30) == 0
    return sid, p


@pytest.mark.parametrize("sem, value, what", [(0, 0, "its lock"), (2, 1, "its create-and-close guard")],
                         ids=["lock", "guard"])
def test_registry_set_left_taken_stops_the_start_and_says_what_to_remove(pair, sem, value, what):
    a, _ = pair
    sid, _ = plant(a.tmp, sem, value)
    p = a.start(env=a.env(ZYR_FILE_LOCKING="TRUE"))
    assert p.wait(timeout=60) != 0
    err = p.stderr_text()
    assert f"process semaphore set {sid} " in err and "the registry lock" in err, err
    assert f"{what} was taken by process " in err and ", which has ended, and is not given back" in err, err
    assert f"remove the set with: ipcrm -s {sid}" in err, err


def test_start_waiting_on_a_held_registry_set_ends_on_sigterm(pair):
    a, _ = pair
    sid, holder = plant(a.tmp, 0, 0, hold=True)
    a.procs.append(holder)
    p = a.start(env=a.env(ZYR_FILE_LOCKING="TRUE"))
    # The start waits for the lock its holder keeps; a stop ends the wait.
    assert wait_for(lambda: p.poll() is None and (a.tmp / ".quorShm").exists(), 30)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=20) != 0
    err = p.stderr_text()
    assert f"process semaphore set {sid} " in err and "a stop was asked for while waiting for its lock (taken by " \
        f"process {holder.pid})" in err, err


# Makes a registry segment as the build before the stripes laid it out (the
# lists of 256 pids and 512 files, then a control block of layout 1 naming
# the directory) that lists process PID, and prints its id.
PLANT_LAYOUT_1 = r"""
import ctypes, os, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
tmp, pid = sys.argv[1], int(sys.argv[2])
sid = libc.shmget(0, 17456 + 128, 0o1666)
addr = libc.shmat(sid, None, 0)
assert sid >= 0 and addr not in (None, ctypes.c_void_p(-1).value)
st = os.stat(tmp)
seg = bytearray(17456 + 128)
seg[0:16] = seg[17440:17456] = b"SHM_GUARD_ZONE_\0"
seg[16:28] = struct.pack("=iii", 256, 1, pid)
seg[1048:1056] = struct.pack("=ii", 512, 0)
seg[17456:17456 + 56] = b"QUORCTL\0" + struct.pack("=iiiiiiiiQQ", 1, 0, -1, -1, 0, 0, 0, 0, st.st_dev, st.st_ino)
ctypes.memmove(addr, bytes(seg), len(seg))
libc.shmdt(ctypes.c_void_p(addr))
print(sid, flush=True)
"""


def test_registry_of_the_layout_before_the_stripes_stops_the_start_while_used(pair):
    a, _ = pair
    user = subprocess.Popen(["sleep", "300"])
    a.procs.append(user)
    out = subprocess.run([sys.executable, "-c", PLANT_LAYOUT_1, str(a.tmp), str(user.pid)], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    old = int(out.stdout)
    (a.tmp / ".quorShm").touch()
    write_record(a.tmp, "N", os.geteuid(), old)

    p = a.start(env=a.env(ZYR_FILE_LOCKING="TRUE"))
    assert p.wait(timeout=60) != 0
    err = p.stderr_text()
    assert f"the registry of {a.tmp} (segment {old}) is in use by running processes of another build " \
           "(registry layout 1, this build's 2)" in err, err
    assert record(a.tmp) == ("N", os.geteuid(), old), "left alone while its process lives"

    user.kill()
    user.wait()
    p = start(a)
    _, _, ident = record(a.tmp)
    assert ident != old, "rebuilt once nobody uses it"
    v = view(a.tmp)
    assert v.returncode == 0, v.stdout + v.stderr
    assert f"segment {ident}: 19712 bytes" in v.stdout, v.stdout
    assert runs_a_file(a, 1), a.log()
    assert p.stop() == 0
    assert record(a.tmp) == ("N", -1, -1)


def test_viewer_started_with_its_output_closed_leaves_the_registry_files_alone(tmp_path):
    # Started with `>&-`, the viewer's first file (.quorShm) would take number 1
    # and a listing longer than one buffer would be written into it.
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    (tmp / ".quorShm").touch()
    write_record(tmp, "N", os.geteuid(), MISSING)
    uid = str(os.geteuid()).encode()
    rec = lambda pid: uid + b"\0" * (12 - len(uid)) + pid + b"\0" * (12 - len(pid))  # noqa: E731
    (tmp / ".quorPid").write_bytes(b"".join(rec(str(4000000 + i).encode()) for i in range(400)))

    v = subprocess.run(f"exec '{VIEWER}' >&-", shell=True, env={**os.environ, "ZYR_TMP_DIR": str(tmp)},
                       capture_output=True, text=True, timeout=60)
    # Its verification may mend them (the segment named is gone); no listing
    # goes into them.
    for name in (".quorShm", ".quorPid"):
        assert b"registry of" not in (tmp / name).read_bytes(), (name, v.stderr)
    assert record(tmp) == ("N", -1, -1), v.stderr
