"""Helpers shared by the end-to-end tests: the built programs, homes of their
own, free ports, waits with deadlines, launchers started and reported on,
and removal of the System V objects keyed by a test's temporary directory.

It is also a pytest plugin (every end-to-end test is run with -p quortest):
when a test fails, the report shows, for each launcher the test started, its
command line, exit status, its own stderr and the tail of its logs, and its
temporary directory (the homes, their logs) is kept with the report under
the build's tests/failed/; after each test any launcher still running is
killed and its IPC objects removed.
"""

import atexit
import fcntl
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
from pathlib import Path

try:
    import pytest
except ImportError:  # the benchmarks use the helpers without pytest
    pytest = None

BUILD = Path(os.environ.get("QUOR_BUILD", "build"))
SOURCE = Path(os.environ.get("QUOR_SOURCE", Path(__file__).resolve().parent.parent.parent))
LAUNCHER = BUILD / "bin" / "launcher"
ZPFWRITE = BUILD / "bin" / "zpfwrite"
MAPC = BUILD / "bin" / "mapc"

# How much of each log a failure report shows.
TAIL_LINES = 80


# ---- waiting ------------------------------------------------------------------

def wait_for(cond, timeout=60.0, step=0.05):
    """Polls cond until it gives a true value or the deadline passes; the
    value, or what cond gives once more at the deadline."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def whole_lines(text):
    """text up to the end of its last line.  A reader of a file that a
    running process appends to can meet the last line half written: only
    the lines ended by their new line count."""
    return text[:text.rfind("\n") + 1]


# ---- ports ---------------------------------------------------------------------

def _ephemeral_range():
    try:
        low, high = Path("/proc/sys/net/ipv4/ip_local_port_range").read_text().split()
        return int(low), int(high)
    except (OSError, ValueError):
        return 32768, 60999


# Ports this process has reserved, one file each in PORT_RESERVATIONS holding
# its pid: tests that run side by side (ctest -j, several copies of a test
# file) each bind what only they chose.  Another process's choice is free to
# the kernel until its launcher binds it, so a check by bind alone could hand
# two tests one port, and the client of one would then talk to the other's
# launcher.  The files go when the process ends; one left by a process that
# was killed is taken over.
PORT_RESERVATIONS = Path("/tmp/quortest-ports")
_reserved = []  # and the ftok keys of its temporary directories (below)


def _release_reservations():
    """Removes this process's reservations: its ports and ftok keys."""
    for path in _reserved:
        try:
            path.unlink()
        except OSError:
            pass
    _reserved.clear()


atexit.register(_release_reservations)


def _alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _reserve(port):
    """Whether port is now reserved for this process (the caller holds the
    reservations' lock)."""
    path = PORT_RESERVATIONS / str(port)
    try:
        owner = int(path.read_text() or 0)
    except FileNotFoundError:
        owner = None
    except (OSError, ValueError):
        owner = 0
    if owner is not None:
        if owner == os.getpid() or (owner > 0 and _alive(owner)):
            return False
        try:
            path.unlink(missing_ok=True)
        except PermissionError:  # another user's, in the sticky directory
            return False
    path.write_text(str(os.getpid()))
    _reserved.append(path)
    return True


def free_ports(n):
    """n distinct ports that are free now and reserved for this process.
    They are taken below the system's ephemeral range: a port there is what
    the kernel hands every connect and every bind to port 0 on the machine,
    so between this choice and the launcher's bind another process (another
    test's client or server) could be given it."""
    low = _ephemeral_range()[0]
    rng = random.Random(os.getpid() ^ time.monotonic_ns())
    PORT_RESERVATIONS.mkdir(exist_ok=True)
    try:
        PORT_RESERVATIONS.chmod(0o1777)  # shared by the tests of every user
    except PermissionError:
        pass
    socks, ports = [], []
    lock = os.open(PORT_RESERVATIONS, os.O_RDONLY)  # the directory is the lock
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        while len(ports) < n:
            port = rng.randrange(10000, low if low > 11000 else 65535)
            if port in ports:
                continue
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                s.close()
                continue
            if not _reserve(port):
                s.close()
                continue
            socks.append(s)
            ports.append(port)
    finally:
        os.close(lock)
    for s in socks:
        s.close()
    return ports


def port_option():
    """The -S option naming a free status, monitor and control port."""
    return "-S{},{},{}".format(*free_ports(3))


def with_ports(args):
    """args with a -S option added unless it already has one, so launchers
    of tests running side by side never meet on the default ports."""
    args = list(args)
    if not any(a.startswith("-S") for a in args):
        args.append(port_option())
    return args


# ---- System V objects -----------------------------------------------------------

def ftok(path, proj):
    st = os.stat(path)
    return ((proj & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)


def ipc_ids(tmp_dir, kind="-s", projects=range(711, 716)):
    """(key, id) of the System V objects of one kind keyed by tmp_dir."""
    keys = {ftok(tmp_dir, p) for p in projects}
    out = subprocess.run(["ipcs", kind], capture_output=True, text=True).stdout
    found = []
    for line in out.splitlines():
        parts = line.split()
        if len(parts) > 2 and parts[0].startswith("0x") and int(parts[0], 16) in keys:
            found.append((int(parts[0], 16), parts[1]))
    return found


def registry_segments(tmp_dir):
    """The ids of the registry segments that tmp_dir's record files name
    (.quorShm and the retired ones of .quorOldShm) and that still exist with
    a registry's size."""
    ids = []
    for name in (".quorShm", ".quorOldShm"):
        if not (Path(tmp_dir) / name).is_file():
            continue  # a FIFO put there would hold the read
        try:
            data = (Path(tmp_dir) / name).read_bytes()
        except OSError:
            continue
        for off in range(0, len(data) - 29, 30):
            try:
                ids.append(int(data[off + 18:off + 29].split(b"\0")[0]))
            except ValueError:
                pass
    found = []
    for ident in ids:
        if ident < 0:
            continue
        out = subprocess.run(["ipcs", "-m", "-i", str(ident)], capture_output=True, text=True).stdout
        size = [int(w) for line in out.splitlines() if "bytes=" in line
                for w in line.split("bytes=")[1].split()[:1]]
        # 48 + 4P + 32F bytes (P a multiple of 256, F of 512) to the next 128,
        # 16 stripes of 128 and a control block of 128; or, as an older build
        # made it, the lists alone or with a control block of 128 behind them.
        if size and size[0] >= 17456 and ((size[0] - 2304) % 1024 == 0 or (size[0] - 48) % 1024 in (0, 128)):
            found.append(str(ident))
    return found


# The keys of a launcher's System V objects are ftok keys of its temporary
# directory, made of a few bits of the directory's device and inode: two
# directories can share them.  Two tests whose directories did would share
# the registry's semaphores, and the clean-up of the first to end would
# remove what the other's launcher still uses.  KEY_RESERVATIONS holds a
# file per key taken by a running test, named by the key (project 711) in
# hex and holding its pid, as the C++ tests' own directories have them.
# Like a port's, the reservation goes when the process ends.
KEY_RESERVATIONS = Path("/tmp/quorshm-test-keys")


def _reserve_key(key):
    """Whether key is now reserved for this process (the caller holds the
    reservations' lock); one reserved by a process that is gone is taken
    over."""
    path = KEY_RESERVATIONS / f"{key:08x}"
    for _ in range(2):
        try:
            fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            try:
                owner = int(path.read_text() or 0)
            except (OSError, ValueError):
                owner = 0
            if owner > 0 and _alive(owner):
                return False
            try:
                path.unlink(missing_ok=True)
            except PermissionError:  # another user's, in the sticky directory
                return False
            continue
        with os.fdopen(fd, "w") as f:
            f.write(str(os.getpid()))
        _reserved.append(path)
        return True
    return False


def ipc_tmp_dir(path):
    """Makes directory path, for a launcher's or qvxr's ZYR_TMP_DIR, with
    ftok keys that no System V object has and no running test holds, and
    reserves them for this process; path.  A directory whose keys are taken
    is kept aside until a free one is found, so that its inode is not given
    to the next try."""
    path = Path(path)
    KEY_RESERVATIONS.mkdir(exist_ok=True)
    try:
        KEY_RESERVATIONS.chmod(0o1777)  # shared by the tests of every user
    except PermissionError:
        pass
    aside = []
    lock = os.open(KEY_RESERVATIONS, os.O_RDONLY)  # the directory is the lock
    try:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for n in range(50):
            made = path.parent / f".{path.name}-{os.getpid()}-{n}"
            made.mkdir()
            if not ipc_ids(made, "-s") and not ipc_ids(made, "-m") and _reserve_key(ftok(made, 711)):
                made.rename(path)
                return path
            aside.append(made)
        raise AssertionError(f"no directory beside {path} with ftok keys of its own in 50 tries")
    finally:
        os.close(lock)
        for d in aside:
            d.rmdir()


def remove_ipc(tmp_dir):
    """Removes the semaphore sets and shared memory keyed by tmp_dir (the
    registry, trace and resource-manager projects 711 to 715) and the
    registry segments its record files name."""
    if not Path(tmp_dir).exists():
        return
    for kind in ("-s", "-m"):
        for _, ident in ipc_ids(tmp_dir, kind):
            subprocess.run(["ipcrm", kind, ident], capture_output=True)
    for ident in registry_segments(tmp_dir):
        subprocess.run(["ipcrm", "-m", ident], capture_output=True)


# ---- processes -------------------------------------------------------------------

def process_state(pid):
    """The state letter of process pid (R, S, T for stopped, Z ...), or None
    when it is gone."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return text[text.rindex(")") + 2]


def processes_with(word, home):
    """The pids of the processes whose command line holds `word` and that
    run for home (ZYR_HOME_DIR in their environment, as every program a
    launcher or qvxr of home starts has): the programs of other tests,
    which may run the same command at the same time, do not count."""
    want, found = f"ZYR_HOME_DIR={home}".encode() + b"\0", []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if word.encode() not in f.read():
                    continue
            with open(f"/proc/{pid}/environ", "rb") as f:
                if want in f.read() + b"\0":
                    found.append(int(pid))
        except OSError:
            pass
    return found


def test_stops_built():
    """Whether the build has the commit path's stop points (QUOR_TEST_STOPS,
    which ./run test turns on)."""
    cache = BUILD / "CMakeCache.txt"
    return cache.exists() and "QUOR_TEST_STOPS:BOOL=ON" in cache.read_text()


def stop_env(point):
    """The environment entry that has a launcher of a build with stop points
    kill itself (or, with ":stop", stop itself) at `point`
    ("<point>[:<n>][:stop]"), and fails the test when the build lacks them.
    The n counts the passes of every run of the process: the home should
    have no other watch that passes the point (no timed watch beside the
    one under test)."""
    assert test_stops_built(), f"{BUILD} was configured without -DQUOR_TEST_STOPS=ON (./run test turns it on)"
    return {"QUOR_TEST_STOP": point}


# ---- small file systems ------------------------------------------------------------

def _unshare():
    """unshare's options for a private mount namespace in which this user
    may mount (a user namespace of its own when it is not root)."""
    return ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--mount"]


def small_fs_wrap(directory, size):
    """The wrap of start_launcher that runs the program in a mount namespace
    of its own where `directory` is a fresh tmpfs of `size` bytes: a disk
    that really fills.  The test sees the directory as the program does
    through in_process(); the file system goes with the program.  Skips the
    test when this machine lets nobody here make such a namespace."""
    probe = subprocess.run([*_unshare(), "sh", "-c", f"mount -t tmpfs -o size={size} tmpfs '{directory}'"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no mount namespace with a tmpfs here: {probe.stderr.strip()}")
    return [*_unshare(), "sh", "-c", 'mount -t tmpfs -o size="$1" tmpfs "$2" && shift 2 && exec "$@"', "sh",
            str(size), str(directory)]


def in_process(pid, path):
    """path as process pid sees it (its own mounts)."""
    return Path(f"/proc/{pid}/root") / Path(path).resolve().relative_to("/")


# ---- homes ---------------------------------------------------------------------

def zpfwrite(desc, zpf):
    """Writes system file zpf from the description file desc."""
    run_tool([ZPFWRITE, desc, zpf])


def compile_maps(maps_dir):
    """Compiles every *.mps of maps_dir with mapc."""
    for src in sorted(Path(maps_dir).glob("*.mps")):
        run_tool([MAPC, src])


def run_tool(argv):
    """Runs one of the built tools; a failure shows what it said."""
    p = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=120)
    assert p.returncode == 0, f"{' '.join(map(str, argv))} ended with {p.returncode}:\n{p.stdout}{p.stderr}"
    return p


def example_home(home):
    """A copy of the example home at home, its system files and maps built."""
    shutil.copytree(SOURCE / "examples", home)
    (home / "demo.sh").unlink()
    for desc in sorted((home / "systems").glob("*.desc")):
        zpfwrite(desc, desc.with_suffix(".zpf"))
    compile_maps(home / "maps")
    return home


def system_home(home, desc, maps=None):
    """A home at home with the example configuration, the system file
    systems/test.zpf made from the description text desc and the maps
    {file name: source} compiled."""
    home = Path(home)
    (home / "config").mkdir(parents=True)
    shutil.copy(SOURCE / "examples/config/zyr.ini", home / "config/zyr.ini")
    for d in ("systems", "maps", "data/in", "data/out"):
        (home / d).mkdir(parents=True, exist_ok=True)
    (home / "systems/test.desc").write_text(desc)
    zpfwrite(home / "systems/test.desc", home / "systems/test.zpf")
    for name, text in (maps or {}).items():
        (home / "maps" / name).write_text(text)
    compile_maps(home / "maps")
    return home


def launcher_env(home, tmp, extra=None):
    """The environment of a launcher on home and tmp: ours without any
    setting of the system, then extra."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("ZYR_", "QUOR_DEBUG", "QUOR_FILE_LOCKING", "QUOR_DBG"))}
    env.update(ZYR_HOME_DIR=str(home), ZYR_TMP_DIR=str(tmp))
    env.update(extra or {})
    return env


# ---- launchers ------------------------------------------------------------------

_started = []   # the launchers of the running test


class Launched(subprocess.Popen):
    """A launcher process whose stdout and stderr go to files beside its
    home, so they are there to read whatever happens to the process."""

    def __init__(self, argv, home, tmp, env, cwd, out_dir, umask=None):
        self.home, self.tmp = Path(home), Path(tmp)
        n = len(_started)
        self.out_path = Path(out_dir) / f"launcher{n}.stdout"
        self.err_path = Path(out_dir) / f"launcher{n}.stderr"
        self.argv = [str(a) for a in argv]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            pre = (lambda: os.umask(umask)) if umask is not None else None
            super().__init__(self.argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                             preexec_fn=pre)
        _started.append(self)

    def ports(self):
        """The status, monitor and control ports of the -S option it was
        started with (0 for one the option leaves to the system)."""
        option = next(a for a in self.argv if a.startswith("-S"))
        return tuple(int(n or 0) for n in (option[2:].split(",") + ["", "", ""])[:3])

    def stdout_text(self):
        return _read(self.out_path)

    def stderr_text(self):
        return _read(self.err_path)

    def stop(self, timeout=120):
        """SIGUSR1 and the exit status; a launcher that does not stop in
        time is killed and the test fails."""
        if self.poll() is None:
            self.send_signal(signal.SIGUSR1)
        try:
            return self.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(self.pid)
            self.kill()
            self.wait(timeout=30)
            raise AssertionError(f"launcher {self.pid} did not stop within {timeout} s of SIGUSR1\n{stacks}")

    def end(self):
        """Kills the process if it still runs and removes its IPC objects."""
        if self.poll() is None:
            self.kill()
        try:
            self.wait(timeout=30)
        except subprocess.TimeoutExpired:
            pass
        remove_ipc(self.tmp)

    def report(self):
        """What the launcher said and logged, for a failure report."""
        status = self.poll()
        parts = [f"command: {' '.join(self.argv)}",
                 f"pid {self.pid}, " + ("still running" if status is None else f"exit status {status}"),
                 f"--- stderr ({self.err_path}):", _tail(self.err_path, 400) or "(empty)"]
        out = _tail(self.out_path, TAIL_LINES)
        if out:
            parts += [f"--- stdout ({self.out_path}):", out]
        for log in self.logs():
            parts += [f"--- last lines of {log}:", _tail(log, TAIL_LINES)]
        return "\n".join(parts)

    def logs(self):
        """The launcher's log files: those of its home and its trace files
        in its temporary directory."""
        found = []
        for d, patterns in ((self.home, ("*.log", "*.txt")), (self.tmp, ("*.log",))):
            if d.is_dir():
                for pattern in patterns:
                    found += sorted(p for p in d.glob(pattern) if p.is_file())
        return found


def thread_stacks(pid):
    """The stack of every thread of a process that hangs, for the failure
    report (gdb is used where it is installed)."""
    gdb = shutil.which("gdb")
    if gdb is None:
        return "(no gdb here to show the threads' stacks)"
    try:
        r = subprocess.run([gdb, "-p", str(pid), "-batch", "-nx", "-ex", "set pagination off",
                            "-ex", "thread apply all bt"], capture_output=True, text=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        return f"(the threads' stacks could not be had: {e})"
    return "--- threads:\n" + "\n".join(l for l in r.stdout.splitlines() if l.startswith(("#", "Thread")))


def start_launcher(home, tmp, args=(), env=None, wrap=(), cwd=None, ports=True, out_dir=None, umask=None,
                   program=None):
    """Starts the launcher on home and tmp (with free service ports unless
    args name some or ports is false), in cwd (default home), with umask
    when given.  env replaces the whole environment when given (see
    launcher_env).  program: another launcher program than the build's (an
    installed one)."""
    home = Path(home)
    argv = [*wrap, program or LAUNCHER, *(with_ports(args) if ports else args)]
    return Launched(argv, home, tmp, env if env is not None else launcher_env(home, tmp),
                    cwd or home, out_dir or home.parent, umask)


def _read(path):
    try:
        return Path(path).read_text(errors="replace")
    except FileNotFoundError:
        return ""


def _tail(path, lines):
    text = _read(path)
    rows = text.splitlines()
    if len(rows) > lines:
        rows = [f"... ({len(rows) - lines} lines before)"] + rows[-lines:]
    return "\n".join(rows)


# ---- pytest plugin ------------------------------------------------------------------

# Where the temporary directory of a failed test is kept, with the report:
# <build>/tests/failed/<test file>/<test>.  pytest removes its own after a
# few runs, and the homes of tests run side by side are hard to tell apart.
FAILED_DIR = BUILD / "tests" / "failed"


def kept_dir(item):
    """Where a failure of test item is kept."""
    path, _, name = item.nodeid.partition("::")
    safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in name)
    return FAILED_DIR / Path(path).stem / safe


def _copy_files(src, dst):
    """src copied to dst: the directories, regular files and symbolic links
    (a FIFO or a socket left in a home would block or fail a copy)."""
    def special(d, names):
        out = []
        for n in names:
            mode = os.lstat(os.path.join(d, n)).st_mode
            if not (stat.S_ISDIR(mode) or stat.S_ISREG(mode) or stat.S_ISLNK(mode)):
                out.append(n)
        return out
    shutil.copytree(src, dst, symlinks=True, ignore=special, dirs_exist_ok=True)


def _keep_failure(item, launched):
    """Copies the temporary directory of a failed test (and the homes of its
    launchers outside it) and its report under kept_dir(item)."""
    dst = kept_dir(item)
    roots = []
    for d in item._quor_tmp + [p.home.parent for p in launched]:
        if d.is_dir() and not any(d == r or r in d.parents for r in roots):
            roots = [r for r in roots if d not in r.parents] + [d]
    dst.mkdir(parents=True, exist_ok=True)
    for i, root in enumerate(roots):
        try:
            _copy_files(root, dst / (root.name if len(roots) == 1 else f"{i}-{root.name}"))
        except (OSError, shutil.Error) as e:
            (dst / "copy-errors.txt").open("a").write(f"{root}: {e}\n")
    (dst / "report.txt").write_text("\n\n".join(item._quor_reports))


if pytest is not None:
    @pytest.hookimpl(tryfirst=True)
    def pytest_configure(config):
        """Gives this pytest run a temporary root of its own.  The shared
        /tmp/pytest-of-<user> numbers the runs and each new run removes the
        older ones it finds unlocked: among the many runs ctest starts side by
        side (and other users' runs), one could remove another's directory
        between its making and its lock, under the tests in it."""
        if config.option.basetemp is None:
            config.option.basetemp = config._quor_basetemp = tempfile.mkdtemp(prefix="quortest-")

    def pytest_unconfigure(config):
        root = getattr(config, "_quor_basetemp", None)
        if root:
            shutil.rmtree(root, ignore_errors=True)

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_protocol(item, nextitem):
        _started.clear()
        item._quor_reports, item._quor_tmp = [], []
        shutil.rmtree(kept_dir(item), ignore_errors=True)  # of an earlier run
        yield
        for p in _started:
            p.end()
        if item._quor_reports:
            _keep_failure(item, list(_started))
        _started.clear()

    @pytest.hookimpl(hookwrapper=True)
    def pytest_runtest_makereport(item, call):
        outcome = yield
        rep = outcome.get_result()
        if rep.failed and _started:
            for i, p in enumerate(_started):
                rep.sections.append((f"launcher {i} ({rep.when})", p.report()))
        if rep.failed:
            tmp = (getattr(item, "funcargs", None) or {}).get("tmp_path")
            if tmp and Path(tmp) not in item._quor_tmp:
                item._quor_tmp.append(Path(tmp))
            item._quor_reports.append(f"--- {rep.when}:\n{rep.longreprtext}\n" +
                                      "\n".join(f"--- {title}:\n{text}" for title, text in rep.sections))
            rep.sections.append(("kept", f"the test's files and this report: {kept_dir(item)}"))
