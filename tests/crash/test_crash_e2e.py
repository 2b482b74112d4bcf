"""Processes that really crash: the abort report, the crash log with its
stack trace, the abort script and the end by the signal, on crashprobe (which
sets itself up as the launcher does and then faults) and on the launcher;
and the next start after a crash, which holds the crashing run's input.

Under the sanitizer build the programs carry AddressSanitizer, which installs
its own fault handling and gives every thread an alternate signal stack: the
programs' own handlers replace its fault handling, and the stack-overflow
cases run both on its alternate stacks and, with use_sigaltstack=0, on the
ones the programs make themselves."""

import os
import re
import resource
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "launcher"))
from launcherhome import BUILD, MAPC, Installation, wait_for  # noqa: E402
from quortest import run_tool, stop_env, whole_lines  # noqa: E402

PROBE = BUILD / "tests" / "crashprobe"
SYSTEM = os.uname().sysname
OTHER_USER = 65534

# The processes here crash on purpose: no core files.
resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))


class CrashHome(Installation):
    """An installation of the example home, and what a crash leaves in it."""

    def env(self, asan="", **extra):
        env = super().env(**extra)
        if asan:
            env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), asan]))
        return env

    def use_system(self, desc, maps, aliases=None):
        """Replaces the example's watches by `desc` with the maps `maps`."""
        self.build_system("demo", desc)
        for name, text in maps.items():
            (self.home / "maps" / name).write_text(text)
            run_tool([MAPC, self.home / "maps" / name])
        if aliases:
            (self.home / "config/aliases.txt").write_text(aliases)
            ini = self.home / "config/zyr.ini"
            ini.write_text(ini.read_text().replace("[Launcher]\n", "[Launcher]\nResourceCfgFile=config/aliases.txt\n"))

    def abort_script(self, body):
        script = self.home / "bin" / f"{SYSTEM}_abort.sh"
        script.parent.mkdir(exist_ok=True)
        script.write_text("#!/bin/sh\n" + body)
        script.chmod(0o755)

    def start_traced(self):
        """The launcher with its debug trace, once all its start-up threads run."""
        p = self.start(env=self.env(ZYR_DEBUG="TRUE"))
        assert wait_for(lambda: "Created 1 QuorInitPendingProc" in self.traced(p), 120), "no start-up"
        return p

    def traced(self, p):
        trace = self.tmp / f"ioDebug_{p.pid}.log"
        return trace.read_text(errors="replace") if trace.exists() else ""

    def traced_all(self):
        return "".join(t.read_text(errors="replace") for t in self.tmp.glob("ioDebug_*.log"))

    def report(self, pid):
        return self.home / f"ABORT-{pid}.txt"

    def crash_dir(self, pid):
        return self.tmp / f"launcher_{pid}"

    def crash_log(self, pid):
        return self.crash_dir(pid) / "crash.log"


@pytest.fixture
def place(tmp_path):
    p = CrashHome(tmp_path)
    yield p
    p.cleanup()


def run_probe(place, how, asan="", extra=None):
    p = subprocess.Popen([str(PROBE), how], env=place.env(asan, **(extra or {})), stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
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


def test_threads_that_end_give_their_alternate_stacks_back(place):
    p = subprocess.run([str(PROBE), "threads"], env=place.env("use_sigaltstack=0"), capture_output=True,
                       text=True, timeout=120)
    assert p.returncode == 0, p.stderr
    before, after = map(int, p.stdout.split("mappings ")[1].split())
    # 200 threads: a stack left behind by each would add 400 mappings.
    assert after - before < 50, p.stdout


def running(pid):
    """The process runs (a zombie waiting to be reaped does not)."""
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, IndexError):
        return False


# The second fault comes once the script runs, or while the handler is still
# starting it (the process held at that moment until the fault is sent).
@pytest.mark.parametrize("stop, send", [
    (None, 'kill -SEGV "$2"\n'),
    ("abort.script:stop", 'until grep -q "^State:.*T" /proc/$1/status; do sleep 0.01; done\n'
                          'kill -SEGV "$2"\nkill -CONT "$1"\n'),
], ids=["script-running", "script-starting"])
def test_fault_while_handling_a_fault_ends_with_status_1_at_once(place, stop, send):
    # The abort script runs while the handler waits for it; it faults the
    # handling thread a second time, with a process of its own still running.
    marker = place.tmp / "second-fault"
    started = place.tmp / "script-pids"
    place.abort_script(f'date +%s.%N > "{marker}"\nsleep 60 &\necho $$ $! > "{started}"\n'
                       f'{send}sleep 60\n')
    p = run_probe(place, "null", extra=stop_env(stop) if stop else {})
    ended = time.time()
    assert p.returncode == 1
    # The bound is the behaviour: the process ends at the second fault, not
    # after the script's minute of sleep; 20 s leaves room for a sanitizer
    # build on a loaded machine.
    assert ended - float(marker.read_text()) < 20
    log = place.crash_log(p.pid).read_text()
    assert "\nMultiple Signal Handlers called: sig=11, cnt=2\n" in log, log
    assert "-- end of ABORT report" in place.report(p.pid).read_text()
    # The script and what it started end with the process.
    script, child = map(int, started.read_text().split())
    assert wait_for(lambda: not running(script) and not running(child), 10), (script, child)


def test_fault_of_another_thread_waits_for_the_first_report(place):
    # While the main thread's fault is reported, the abort script faults the
    # probe's other threads, each by a signal of its own (a kill would let the
    # kernel hand it to the faulting thread): they wait, and the first fault
    # ends the process by its signal.
    place.abort_script(f'for t in /proc/$1/task/*; do [ "${{t##*/}}" = "$2" ] || {{ '
                       f'"{PROBE}" signal "$1" "${{t##*/}}" {int(signal.SIGBUS)} && '
                       'echo "signalled ${t##*/}"; }; done\n'
                       'sleep 1\necho "script done"\n')
    p = run_probe(place, "null2")
    assert p.returncode == -signal.SIGSEGV
    log = place.crash_log(p.pid).read_text()
    assert re.search(r"\nsignalled \d+\n", log), log
    assert log.endswith("script done\n"), log
    assert "Multiple Signal Handlers" not in log
    assert "RUN map: <none>\n\n -- end of ABORT report\n" in place.report(p.pid).read_text()


# ---- the launcher --------------------------------------------------------------------------


def threads(p):
    return {int(t) for t in os.listdir(f"/proc/{p.pid}/task")}


def test_kill_segv_on_a_running_launcher(place):
    place.abort_script('echo "abort script: $1 $2 $3"\n')
    p = place.start_traced()
    p.send_signal(signal.SIGSEGV)
    assert p.wait(timeout=60) == -signal.SIGSEGV
    report = place.report(p.pid).read_text()
    # The main thread runs no map: the short report.
    assert re.fullmatch(r"\n -- ABORT report - \n -- Program Name: launcher\n\n -- Thread Reference: \d+ - \n"
                        r"\nSignal Received: SIGSEGV\n\n -- end of ABORT report\n", report), report
    log = place.crash_log(p.pid).read_text()
    assert log.startswith(f"{SYSTEM} -> inside stack trace\nReceived signal: 11\n"), log
    assert any(re.search(r"/launcher:sigSegvHandler\+0x[0-9a-f]+$", l) for l in frames(log)), log
    assert re.search(rf"{SYSTEM} -> stack trace end\nabort script: {p.pid} \d+ launcher\n$", log), log
    trace = place.traced(p)
    assert "sigSegvHandler() - received SIGSEGV: 11." in trace
    assert f"system command : >{place.home}/bin/{SYSTEM}_abort.sh {p.pid} " in trace


def file_watch(map_name, component, target):
    """A watch that runs map_name for every text file arriving in data/in."""
    return f"""[system demo]
version = 25
[watch]
szMapFile = maps/{map_name}.kvb
szComponent = {component}
usPriority = 3
[input]
szSource = ../data/in/*.txt
bTrigger = 1
[output]
szTarget = {target}
"""


def fault_the_worker(place, running):
    """Starts the launcher, starts a run with an arriving file, and once
    running() says the run has got where the test wants it, sends SIGSEGV
    to the worker's thread; the abort report."""
    p = place.start_traced()
    before = threads(p)
    (place.home / "data/in/order.txt").write_text("1\n")
    assert wait_for(running, 120), place.log()
    workers = threads(p) - before
    assert len(workers) == 1, workers
    os.kill(workers.pop(), signal.SIGSEGV)
    assert p.wait(timeout=60) == -signal.SIGSEGV
    return place.report(p.pid).read_text()


SLOW_MAP = {"slow.mps": 'map "slow"\ndelay 600000\ninput 1 "In" file "in.txt"\nend\n'
                        'output 1 "Out" file "out.txt"\n  record $1\nend\n'}


def test_fault_in_a_map_run_names_component_map_and_masked_cards(place):
    place.use_system(file_watch("slow", "slow", "../data/out/${PW}.txt"), SLOW_MAP,
                     aliases="[global]\n*PW = tiger\n")
    # The run's cards are in its report once its I/O table is made, before
    # its shadows are prepared and the queued request is let go.
    report = fault_the_worker(place, lambda: "Pending Thread Removed" in place.traced_all())
    assert re.search(r"Signal Received: SIGSEGV\n\nComponent: slow\nMap:       .*/maps/slow\.kvb\n"
                     r"\n INACTIVE Input Card 1:    0 .*/data/in/order\.txt"
                     r"\n          identity: dev=\d+ ino=\d+ size=\d+ mtime_ns=\d+"
                     r"\n INACTIVE Output Card 1:   0 \.\./data/out/\*\*\*\*\*\*\*\*\.txt"
                     r"\n\nEXIT type: 0\nCleanup: 0\n\nRUN map: <none>\n\n -- end of ABORT report\n$", report), report
    assert "tiger" not in report


@pytest.mark.parametrize("plant", ["link", "directory"])
def test_crash_directory_planted_by_another_user_is_not_used(place, plant):
    p = place.start_traced()
    planted = place.crash_dir(p.pid)
    target = place.tmp / "elsewhere"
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
    assert f"{SYSTEM} -> stack trace end\n" in (place.home / "crash.log").read_text()
    assert place.report(p.pid).exists()
    assert f"Could not create dir = {planted}" in place.traced(p)


RUN_MAPS = {
    "main.mps": 'map "main"\ninput 1 "In" file "in.txt"\nend\n'
                'output 1 "Out" file "out.txt"\n  record run("sub", "-OE1")\nend\n',
    # The sub-map's audit log is made before its run starts.
    "sub.mps": 'map "sub"\noption audit 1\noption summarylevel 1\noption auditfile "sub.log"\n'
               'delay 600000\noutput 1 "Out" file "sub.txt"\n  record "sub"\nend\n',
}


def test_fault_in_a_map_started_with_run_names_both_maps(place):
    place.use_system(file_watch("main", "caller", "../data/out/main.txt"), RUN_MAPS)
    # The sub-map's audit log (or its temporary) is there: the sub-map runs.
    report = fault_the_worker(place, lambda: list((place.home / "maps").glob("*sub*.log*")))
    assert re.search(r"Signal Received: SIGSEGV\n\nComponent: caller\nMap:       .*/maps/main\.kvb\n"
                     r"\n ACTIVE-> Input Card 1:    0 .*/data/in/order\.txt"
                     r"\n          identity: dev=\d+ ino=\d+ size=\d+ mtime_ns=\d+"
                     r"\n ACTIVE-> Output Card 1:   0 .*/data/out/main\.txt"
                     r"\n\nEXIT type: \d+\nCleanup: 0\n\nRUN map: .*/maps/sub\.kvb\n"
                     r"\n INACTIVE Output Card 1:   4 %lt;data;%gt;"
                     r"\n\nRUN EXIT type: \d+\nCleanup: 0\n\n -- end of ABORT report\n$", report), report


CRASH_WATCH = """[system demo]
version = 25
[watch]
szMapFile = maps/crash.kvb
szComponent = crasher
usPriority = 3
[input]
szSource = ../data/in/*.txt
bTrigger = 1
[output]
szTarget = ../data/out/${PW}.txt
"""
CRASH_MAPS = {"crash.mps": 'map "crash"\ninput 1 "In" file "in.txt"\nend\n'
                           'output 1 "Out" file "out.txt"\n  record call("quortexa->TestCrash")\nend\n'}


def test_a_function_library_that_crashes_is_named_in_the_report(place):
    place.use_system(CRASH_WATCH, CRASH_MAPS, aliases="[global]\n*PW = tiger\n")
    libs = place.home / "function_libs"
    libs.mkdir(exist_ok=True)
    (libs / "libquortexa.so").symlink_to(BUILD / "tests/lib/libquortexa.so")
    p = place.start_traced()
    (place.home / "data/in/order.txt").write_text("1\n")
    assert p.wait(timeout=120) == -signal.SIGSEGV
    report = place.report(p.pid).read_text()
    # The function library's call is the exit in progress (kind 9).
    assert re.search(r"Signal Received: SIGSEGV\n\nComponent: crasher\nMap:       .*/maps/crash\.kvb\n"
                     r"\n ACTIVE-> Input Card 1:    0 .*/data/in/order\.txt"
                     r"\n          identity: dev=\d+ ino=\d+ size=\d+ mtime_ns=\d+"
                     r"\n (ACTIVE->|INACTIVE) Output Card 1:   0 .*\*{8}\.txt"
                     r"\n\nEXIT type: 9\nCleanup: 0\n\nRUN map: <none>\n\n -- end of ABORT report\n$", report), report
    assert "tiger" not in report
    log = place.crash_log(p.pid).read_text()
    assert any(re.search(r"/libquortexa\.so:TestCrash\+0x[0-9a-f]+$", l) for l in frames(log)), log


# ---- the next start after a crash ----

def crash_on_an_order(place):
    """A launcher whose map crashes in its function library on
    data/in/order.txt; the ended launcher and the order."""
    place.use_system(CRASH_WATCH, CRASH_MAPS, aliases="[global]\n*PW = tiger\n")
    libs = place.home / "function_libs"
    libs.mkdir(exist_ok=True)
    (libs / "libquortexa.so").symlink_to(BUILD / "tests/lib/libquortexa.so")
    order = place.home / "data/in/order.txt"
    first = place.start_traced()
    order.write_text("1\n")
    assert first.wait(timeout=120) == -signal.SIGSEGV
    return first, order


def test_the_input_of_a_crashing_run_is_held_at_the_next_start_until_it_changes(place):
    first, order = crash_on_an_order(place)
    report = place.report(first.pid)
    # The next launcher says how the previous one ended, holds the input the
    # report names instead of crashing on it again, and runs on.
    mark = len(place.log())
    second = place.start_traced()
    # The line read to its end: the wait can meet it half written.
    assert wait_for(lambda: "Input held after a crash" in whole_lines(place.log()[mark:]), 60), place.log()[mark:]
    log = whole_lines(place.log()[mark:])
    assert (f"Previous launcher ended by a fatal signal : process {first.pid} (SIGSEGV): report {report} "
            in log), log
    assert re.search(rf"Input held after a crash: it runs again when it changes : \S*/data/in/order\.txt "
                     rf"\(named by {re.escape(str(report))}\)", log), log
    # An absence over a window: a held input that the directory's scans
    # took up again would have fired within it.
    time.sleep(3)
    assert second.poll() is None and order.exists()
    assert "Trigger fired" not in place.log()[mark:]
    # Changed, it runs again (and this map crashes again).
    order.write_text("2\n")
    assert second.wait(timeout=120) == -signal.SIGSEGV


def test_a_good_file_put_in_place_of_the_crashing_input_is_not_held(place):
    first, order = crash_on_an_order(place)
    assert re.search(r"Input Card 1:    0 \S*/data/in/order\.txt\n          identity: dev=\d+ ino=\d+ size=2 ",
                     place.report(first.pid).read_text())
    # The operator puts a mended file in its place, under the same name and
    # size, before the next start: it is another file, and runs (here the
    # map crashes on any input: the second launcher ends as the first).
    mended = place.home / "data/in/.order.txt.new"
    mended.write_text("2\n")
    os.rename(mended, order)
    mark = len(place.log())
    second = place.start_traced()
    assert second.wait(timeout=120) == -signal.SIGSEGV
    log = place.log()[mark:]
    assert "Previous launcher ended by a fatal signal" in log, log
    assert "Input held after a crash" not in log, log


def test_a_launcher_killed_from_outside_runs_its_inputs_again_at_once(place):
    place.use_system(file_watch("slow", "slow", "../data/out/slow.txt"), SLOW_MAP)
    first = place.start_traced()
    (place.home / "data/in/order.txt").write_text("1\n")
    assert wait_for(lambda: "Map run starting" in place.log(), 120), place.log()
    first.kill()
    first.wait(timeout=60)
    mark = len(place.log())
    second = place.start_traced()
    assert wait_for(lambda: "Map run starting" in place.log()[mark:], 60), place.log()[mark:]
    assert "Previous launcher ended by a fatal signal" not in place.log()[mark:]
    assert "Input held" not in place.log()[mark:]
    second.kill()
