"""Processes that really crash: the abort report, the crash log with its
stack trace, the abort script and the end by the signal, on crashprobe (which
sets itself up as the launcher does and then faults) and on the launcher.

Under the sanitizer build the programs carry AddressSanitizer, which installs
its own fault handling and gives every thread an alternate signal stack: the
programs' own handlers replace its fault handling, and the stack-overflow
cases run both on its alternate stacks and, with use_sigaltstack=0, on the
ones the programs make themselves."""

import os
import re
import shutil
import signal
import stat
import subprocess
import time
from pathlib import Path
import sys
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import remove_ipc, with_ports  # noqa: E402

import pytest

BUILD = Path(os.environ["QUOR_BUILD"])
SOURCE = Path(os.environ["QUOR_SOURCE"])
PROBE = BUILD / "tests" / "crashprobe"
LAUNCHER = BUILD / "bin" / "launcher"
ZPFWRITE = BUILD / "bin" / "zpfwrite"
MAPC = BUILD / "bin" / "mapc"
SYSTEM = os.uname().sysname
OTHER_USER = 65534


def wait_for(condition, timeout=60.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(step)
    return condition()


def no_core():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class Place:
    """A home and a tmp directory of one crashing process."""

    def __init__(self, root):
        self.root = root
        self.home = root / "home"
        self.tmp = root / "tmp"
        self.home.mkdir(parents=True)
        self.tmp.mkdir()
        self.procs = []

    def env(self, asan=""):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZYR_", "QUOR_DEBUG", "QUOR_FILE_LOCKING", "QUOR_DBG"))}
        env.update(ZYR_HOME_DIR=str(self.home), ZYR_TMP_DIR=str(self.tmp))
        if asan:
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), asan]))
        return env

    def abort_script(self, body):
        script = self.home / "bin" / f"{SYSTEM}_abort.sh"
        script.parent.mkdir(exist_ok=True)
        script.write_text("#!/bin/sh\n" + body)
        script.chmod(0o755)

    def report(self, pid):
        return self.home / f"ABORT-{pid}.txt"

    def crash_dir(self, pid):
        return self.tmp / f"launcher_{pid}"

    def crash_log(self, pid):
        return self.crash_dir(pid) / "crash.log"

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
        remove_ipc(self.tmp)


@pytest.fixture
def place(tmp_path):
    p = Place(tmp_path)
    yield p
    p.cleanup()


def run_probe(place, how, asan=""):
    p = subprocess.Popen([str(PROBE), how], env=place.env(asan), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, preexec_fn=no_core)
    place.procs.append(p)
    out, err = p.communicate(timeout=120)
    assert out.startswith(b"ready\n"), err
    return p


def frames(log):
    return [l for l in log.splitlines() if "+0x" in l or l.startswith("??:")]


def test_null_dereference_leaves_report_and_stack_and_ends_by_the_signal(place):
    p = run_probe(place, "null")
    assert p.returncode == -signal.SIGSEGV
    report = place.report(p.pid).read_text()
    assert report.startswith("\n -- ABORT report - \n -- Program Name: crashprobe\n\n")
    assert "Signal Received: SIGSEGV\n\nComponent: orders\nMap:       /maps/orders.kvb\n" \
           "\n ACTIVE-> Input Card 1:    0 /data/in/a.txt\n INACTIVE Output Card 1:   0 /data/out/b.txt" \
           "\n\nEXIT type: 0\nCleanup: 0\n\nRUN map: <none>\n\n -- end of ABORT report\n" in report, report
    log = place.crash_log(p.pid).read_text()
    assert log.startswith(f"{SYSTEM} -> inside stack trace\nReceived signal: 11\n"), log
    assert log.endswith(f"{SYSTEM} -> stack trace end\n"), log
    assert any(re.search(r"/crashprobe:crashprobeNullDereference\+0x[0-9a-f]+$", l) for l in frames(log)), log
    assert 3 <= len(frames(log)) <= 59
    # Only the launcher's user reads what a crash leaves.
    assert stat.S_IMODE(place.report(p.pid).stat().st_mode) == 0o600
    assert stat.S_IMODE(place.crash_log(p.pid).stat().st_mode) == 0o600
    assert stat.S_IMODE(place.crash_dir(p.pid).stat().st_mode) == 0o700


@pytest.mark.parametrize("how, name, sig", [
    ("abort", "SIGABRT", signal.SIGABRT),
    ("illegal", "SIGILL", signal.SIGILL),
    ("bus", "SIGBUS", signal.SIGBUS),
])
def test_every_fatal_signal_is_reported(place, how, name, sig):
    p = run_probe(place, how)
    assert p.returncode == -sig
    assert f"Signal Received: {name}\n" in place.report(p.pid).read_text()
    assert f"Received signal: {int(sig)}\n" in place.crash_log(p.pid).read_text()


@pytest.mark.parametrize("asan", ["", "use_sigaltstack=0"], ids=["given-alternate-stack", "own-alternate-stack"])
def test_stack_overflow_in_a_thread_is_reported(place, asan):
    p = run_probe(place, "overflow", asan)
    assert p.returncode == -signal.SIGSEGV
    assert "Signal Received: SIGSEGV" in place.report(p.pid).read_text()
    log = place.crash_log(p.pid).read_text()
    assert sum(":crashprobeRecurse+0x" in l for l in frames(log)) >= 10, log
    assert log.endswith(f"{SYSTEM} -> stack trace end\n")


def test_fault_while_handling_a_fault_ends_with_status_1_at_once(place):
    # The abort script runs while the handler waits for it; it faults the
    # handling thread a second time.
    marker = place.root / "second-fault"
    place.abort_script(f'date +%s.%N > "{marker}"\nkill -SEGV "$2"\nsleep 5\n')
    p = run_probe(place, "null")
    ended = time.time()
    assert p.returncode == 1
    assert ended - float(marker.read_text()) < 1.0
    log = place.crash_log(p.pid).read_text()
    assert "\nMultiple Signal Handlers called: sig=11, cnt=2\n" in log, log
    assert "-- end of ABORT report" in place.report(p.pid).read_text()


# ---- the launcher --------------------------------------------------------------------------


class Launcher(Place):
    """An installation whose launcher runs `desc` with the maps `maps`."""

    def __init__(self, root, desc, maps, aliases=None):
        super().__init__(root)
        for d in ("config", "systems", "maps", "data/in", "data/out"):
            (self.home / d).mkdir(parents=True, exist_ok=True)
        ini = (SOURCE / "examples/config/zyr.ini").read_text()
        if aliases:
            (self.home / "config/aliases.txt").write_text(aliases)
            ini = ini.replace("[Launcher]\n", "[Launcher]\nResourceCfgFile=config/aliases.txt\n")
        (self.home / "config/zyr.ini").write_text(ini)
        (self.home / "systems/test.desc").write_text(desc)
        subprocess.run([str(ZPFWRITE), str(self.home / "systems/test.desc"), str(self.home / "systems/test.zpf")],
                       check=True, capture_output=True)
        for name, text in maps.items():
            (self.home / "maps" / name).write_text(text)
            subprocess.run([str(MAPC), str(self.home / "maps" / name)], check=True, capture_output=True)
        self.trace = None

    def start(self):
        env = self.env()
        env["ZYR_DEBUG"] = "TRUE"
        p = subprocess.Popen([str(LAUNCHER), *with_ports([])], cwd=self.home, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=no_core)
        self.procs.append(p)
        self.trace = self.tmp / f"ioDebug_{p.pid}.log"
        # All threads of the start-up run once the dispatcher is there.
        assert wait_for(lambda: "Created 1 QuorInitPendingProc" in self.traced(), 120), p.stderr
        return p

    def traced(self):
        return self.trace.read_text(errors="replace") if self.trace and self.trace.exists() else ""

    def threads(self, p):
        return {int(t) for t in os.listdir(f"/proc/{p.pid}/task")}


TIME_WATCH = """[system test]
version = 25
[watch]
szMapFile = maps/idle.kvb
szComponent = idle
usPriority = 3
bTimeOn = 1
usInterval = 1
usUnit = 2
[output]
szTarget = ../data/out/idle.txt
"""
IDLE_MAP = {"idle.mps": 'map "idle"\noutput 1 "Out" file "x"\n  record "idle"\nend\n'}


@pytest.fixture
def launcher(tmp_path):
    made = []

    def make(desc=TIME_WATCH, maps=IDLE_MAP, aliases=None):
        i = Launcher(tmp_path / f"l{len(made)}", desc, maps, aliases)
        made.append(i)
        return i

    yield make
    for i in made:
        i.cleanup()


def test_kill_segv_on_a_running_launcher(launcher):
    inst = launcher()
    inst.abort_script('echo "abort script: $1 $2 $3"\n')
    p = inst.start()
    p.send_signal(signal.SIGSEGV)
    assert p.wait(timeout=60) == -signal.SIGSEGV
    report = inst.report(p.pid).read_text()
    # A thread without a map run: the short report.
    assert re.fullmatch(r"\n -- ABORT report - \n -- Program Name: launcher\n\n -- Thread Reference: \d+ - \n"
                        r"\nSignal Received: SIGSEGV\n\n -- end of ABORT report\n", report), report
    log = inst.crash_log(p.pid).read_text()
    assert log.startswith(f"{SYSTEM} -> inside stack trace\nReceived signal: 11\n"), log
    assert any(re.search(r"/launcher:sigSegvHandler\+0x[0-9a-f]+$", l) for l in frames(log)), log
    assert re.search(rf"{SYSTEM} -> stack trace end\nabort script: {p.pid} \d+ launcher\n$", log), log
    trace = inst.traced()
    assert "sigSegvHandler() - received SIGSEGV: 11." in trace
    assert f"system command : >{inst.home}/bin/{SYSTEM}_abort.sh {p.pid} " in trace


SLOW_WATCH = """[system test]
version = 25
[watch]
szMapFile = maps/slow.kvb
szComponent = slow
usPriority = 3
[input]
szSource = ../data/in/*.txt
bTrigger = 1
[output]
szTarget = ../data/out/${PW}.txt
"""
SLOW_MAP = {"slow.mps": 'map "slow"\ndelay 600000\ninput 1 "In" file "in.txt"\nend\n'
                        'output 1 "Out" file "out.txt"\n  record $1\nend\n'}


def test_fault_in_a_map_run_names_component_map_and_masked_cards(launcher):
    inst = launcher(SLOW_WATCH, SLOW_MAP, aliases="[global]\n*PW = tiger\n")
    p = inst.start()
    before = inst.threads(p)
    (inst.home / "data/in/order.txt").write_text("1\n")
    assert wait_for(lambda: "Map run starting" in (inst.home / "launcher.log").read_text(errors="replace")
                    if (inst.home / "launcher.log").exists() else False, 120)
    workers = inst.threads(p) - before
    assert len(workers) == 1, workers
    # The signal goes to the worker's thread.
    os.kill(workers.pop(), signal.SIGSEGV)
    assert p.wait(timeout=60) == -signal.SIGSEGV
    report = inst.report(p.pid).read_text()
    assert re.search(r"Signal Received: SIGSEGV\n\nComponent: slow\nMap:       .*/maps/slow\.kvb\n"
                     r"\n INACTIVE Input Card 1:    0 .*/data/in/order\.txt"
                     r"\n INACTIVE Output Card 1:   0 \.\./data/out/\*\*\*\*\*\*\*\*\.txt"
                     r"\n\nEXIT type: 0\nCleanup: 0\n\nRUN map: <none>\n\n -- end of ABORT report\n$", report), report
    assert "tiger" not in report


@pytest.mark.parametrize("plant", ["link", "directory"])
def test_crash_directory_planted_by_another_user_is_not_used(launcher, plant):
    inst = launcher()
    p = inst.start()
    planted = inst.crash_dir(p.pid)
    target = inst.root / "elsewhere"
    target.mkdir()
    if plant == "link":
        planted.symlink_to(target)
        os.lchown(planted, OTHER_USER, OTHER_USER)
    else:
        planted.mkdir()
        os.chown(planted, OTHER_USER, OTHER_USER)
        target = planted
    p.send_signal(signal.SIGSEGV)
    assert p.wait(timeout=60) == -signal.SIGSEGV
    assert list(target.iterdir()) == []
    # The crash log goes to the home directory instead.
    log = (inst.home / "crash.log").read_text()
    assert f"{SYSTEM} -> stack trace end\n" in log
    assert inst.report(p.pid).exists()
    assert f"Could not create dir = {planted}" in inst.traced()
