"""A stop ends in bounded time whatever its runs wait for, on the example
home's copy watch (each *.txt of data/in appended, reworded, to
data/out/copy.txt, the input deleted on success): a commit whose target an
outside program holds with flock, a commit whose target cannot be written,
retried; on watches of their own: a card open waiting on its retries; a run
that ends within the stop's grace (a program exit, a delay), which commits;
a program that ignores SIGTERM and a second stop signal long after the
first; and on a watch whose map calls a function library: a function that
never returns (also with a pause asked before the stop), one that calls
exit().  Each stop is timed
from outside; a run the stop cut short keeps its input and the next
launcher runs it once."""

import os
import re
import signal
import subprocess
import time

import pytest

from launcherhome import BUILD, drop, orders, wait_for
from quortest import compile_maps, processes_with, whole_lines

# The time a stop may take: the grace the test home gives running maps
# (StopGraceSeconds), the 4 s the launcher then waits for the runs it ends,
# and room for a loaded machine to end the process (the sanitizer build's
# exit alone can take a second or more); a stop that hangs takes 120 s.
GRACE = 2
STOP_BOUND = GRACE + 4 + 6


def set_grace(inst):
    inst.launcher_setting("StopGraceSeconds", GRACE)


def trace(inst, p):
    path = inst.tmp / f"ioDebug_{p.pid}.log"
    return path.read_text(errors="replace") if path.exists() else ""


def timed_stop(p, sig=signal.SIGUSR1):
    """Sends sig and returns the seconds until the launcher ended."""
    start = time.monotonic()
    p.send_signal(sig)
    try:
        p.wait(timeout=120)
    except subprocess.TimeoutExpired:
        raise AssertionError("the launcher did not end within 120 s of the stop")
    return time.monotonic() - start


def runs_again_once(inst, name, before, lines):
    """A new launcher on the home runs the kept input `name` once: copy.txt
    holds `before` and the input's lines once, the input is gone."""
    p = inst.start()
    copy = inst.home / "data/out/copy.txt"
    assert wait_for(lambda: not (inst.home / "data/in" / name).exists() and copy.read_text() == before + lines,
                    120), inst.log()
    assert timed_stop(p) < STOP_BOUND
    assert copy.read_text() == before + lines


def stop_while_committing(inst, name, waiting, while_waiting=None):
    """Drops input `name` for the copy watch, waits until its commit is
    waiting (`waiting` in the debug trace), calls while_waiting(launcher)
    if given, stops the launcher and checks the stop: in time, nothing
    committed, the input kept.  The input's records and the lines they
    make."""
    p = inst.start(env=inst.env(ZYR_DEBUG="TRUE"))
    assert inst.started(p), inst.log()
    records, lines = orders(name, 20)
    drop(inst.home, name, records)
    assert wait_for(lambda: waiting in trace(inst, p), 120), inst.log()
    if while_waiting:
        while_waiting(p)

    took = timed_stop(p)
    assert took < STOP_BOUND, f"the stop took {took:.1f} s"
    assert p.returncode == 0
    assert (inst.home / "data/in" / name).read_text() == records
    assert "copy.kvb - return code 76 (An output adapter failed to commit): the launcher stopped while the commit " \
           "onto" in inst.log(), inst.log()
    return lines


def test_a_commit_waiting_for_a_target_held_outside_ends_at_the_stop(inst):
    set_grace(inst)
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("before\n")
    # A reader, a backup tool or an editor holds the target.
    holder = subprocess.Popen(["flock", str(copy), "sleep", "300"], start_new_session=True)
    inst.procs.append(holder)
    assert wait_for(lambda: subprocess.run(["flock", "-n", str(copy), "true"]).returncode != 0, 30)

    def shown_waiting(p):
        # The operator sees the run waiting for its target, by name and card
        # (the copy watch's output, its second card).
        r = subprocess.run([str(BUILD / "bin/quorctl"), "--port", str(p.ports()[0]), "running"],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert re.search(r"waiting: file in use +2 +copy\.txt ", r.stdout), r.stdout

    lines = stop_while_committing(inst, "a.txt", "Target In Use, Waiting: ", shown_waiting)
    assert copy.read_text() == "before\n"

    os.killpg(holder.pid, signal.SIGKILL)  # flock and the sleep that holds the lock
    holder.wait()
    runs_again_once(inst, "a.txt", "before\n", lines)


def test_a_commit_retrying_a_target_that_cannot_be_written_ends_at_the_stop(inst):
    set_grace(inst)
    # The copy watch's output retried 6 times 5 s apart.
    desc = (inst.home / "systems/demo.desc").read_text()
    card = "szTarget = ../data/out/copy.txt\n"
    assert card in desc
    inst.build_system("demo", desc.replace(card, card + "nRetries = 6\nnRetryInterval = 5\n", 1))
    copy = inst.home / "data/out/copy.txt"
    # A target that cannot be appended to: a directory in its place.  Once
    # the first try has failed the next waits 5 s.
    copy.mkdir()
    lines = stop_while_committing(inst, "b.txt", "In Accessing Original File")
    # Its shadow went with it.
    assert {f.name for f in (inst.home / "data/out").iterdir()} - {".keep", "tick.txt"} == {"copy.txt"}

    copy.rmdir()
    runs_again_once(inst, "b.txt", "", lines)


# ---- watches of their own ----------------------------------------------------------

def add_watch(inst, name, suffix, map_text, more_inputs=""):
    """Adds to the example system a watch `name` on data/in/*.<suffix> whose
    map (maps/<name>.mps, `map_text`) appends to data/out/<name>.txt; its
    input is deleted once the run has succeeded.  `more_inputs`: the
    [input] sections of its further input cards."""
    (inst.home / f"maps/{name}.mps").write_text(map_text)
    compile_maps(inst.home / "maps")
    desc = inst.home / "systems/demo.desc"
    desc.write_text(desc.read_text() + f"""
[watch]
szMapFile = maps/{name}.kvb
szComponent = {name}
usPriority = 3
nWorkFileType = 1
[input]
szSource = ../data/in/*.{suffix}
bTrigger = 1
usDelete = 1
{more_inputs}[output]
szTarget = ../data/out/{name}.txt
bAppend = 1
""")
    inst.build_system("demo")


def one_card_map(name, suffix, record, before=""):
    """A map that writes `record` for each record of its input."""
    return (f'map "{name}"\n{before}input 1 "In" file "in.{suffix}"\nend\n'
            f'output 1 "Out" file "out.txt"\n  append on\n  record {record}\nend\n')


# ---- a card open waiting on its retries ---------------------------------------------

def test_a_card_open_waiting_on_its_retries_ends_as_stopped_at_the_stop(inst):
    # The second input of the watch is not there yet and is retried 30
    # times 5 s apart: the stop ends the wait, and the run is stopped by
    # the stop (rolled back, its input kept), not failed by its card.
    map_text = ('map "pair"\ninput 1 "A" file "a.ord"\n  onsuccess delete\nend\ninput 2 "B" file "b.dat"\nend\n'
                'output 1 "Out" file "out.txt"\n  append on\n  record $0 + "|" + $2.0\nend\n')
    add_watch(inst, "pair", "ord", map_text,
              more_inputs="[input]\nszSource = ../data/in/extra.dat\nnRetries = 30\nnRetryInterval = 5\n")
    set_grace(inst)
    p = inst.start()
    assert inst.started(p), inst.log()
    drop(inst.home, "a.ord", "order 1\n")
    assert wait_for(lambda: re.search(r"Map run starting : \S*/pair\.kvb", inst.log()), 120), inst.log()

    took = timed_stop(p)
    assert took < STOP_BOUND, f"the stop took {took:.1f} s"
    assert p.returncode == 0
    log = inst.log()
    assert "pair.kvb - return code 1 (Map stopped by the user)" in log, log
    assert "pair.kvb - return code 12" not in log, log
    assert (inst.home / "data/in/a.ord").read_text() == "order 1\n"
    out = inst.home / "data/out/pair.txt"
    assert not out.exists()

    # Once the second input is there the next launcher runs the kept one.
    (inst.home / "data/in/extra.dat").write_text("extra\n")
    again = inst.start()
    assert wait_for(lambda: not (inst.home / "data/in/a.ord").exists() and out.exists(), 120), inst.log()
    assert timed_stop(again) < STOP_BOUND
    assert out.read_text() == "order 1|extra\n"


# ---- runs that end within the grace -----------------------------------------------

@pytest.mark.parametrize("kind", ["program", "delay"])
def test_a_run_that_ends_within_the_grace_commits_at_the_stop(inst, kind):
    # A routine run of about 3 s (a program exit, or the engine's delay) and a
    # stop in its middle: the run goes on, ends as it would have, commits and
    # deletes its input, so that the next start does not run it (and its
    # program) again.
    mark = inst.home / "in-the-run"
    if kind == "program":
        record = f'"[" + exit("/bin/touch", "{mark}; /bin/sleep 3; /bin/echo", $0) + "]"'
        map_text = one_card_map("slow", "slow", record)
    else:
        map_text = one_card_map("slow", "slow", "$0", before="delay 3000\n")
    add_watch(inst, "slow", "slow", map_text)
    inst.launcher_setting("StopGraceSeconds", 60)
    p = inst.start()
    assert inst.started(p), inst.log()
    drop(inst.home, "a.slow", "order 1\n")
    if kind == "program":
        assert wait_for(mark.exists, 120), inst.log()
    else:
        assert wait_for(lambda: "Map run starting : " in inst.log() and "slow.kvb" in inst.log(), 120), inst.log()

    took = timed_stop(p)
    # Well before the grace: the stop waited for the run, not for the grace.
    assert took < 30, f"the stop took {took:.1f} s"
    assert p.returncode == 0
    out = inst.home / "data/out/slow.txt"
    assert out.read_text() == ("[order 1\n]\n" if kind == "program" else "order 1\n"), inst.log()
    assert not (inst.home / "data/in/a.slow").exists()
    assert "slow.kvb - return code" not in inst.log(), inst.log()


# ---- a second stop signal -------------------------------------------------------

def test_a_second_stop_signal_long_after_the_first_still_waits_for_the_program_it_ends(inst):
    # A program that ignores SIGTERM (SIGKILL ends it 2 s later), a long
    # grace, and a second stop signal once more time has passed since the
    # first than the launcher gives the runs the stop ends: the grace ends
    # at the second signal, and the launcher still waits for the program to
    # be ended and its run rolled back before it exits.
    sleeper = "sleep 6003"
    record = f"""exit("/bin/sh", "-c \\"trap '' TERM; {sleeper}; echo late\\" sh", $0)"""
    add_watch(inst, "hang", "hang", one_card_map("hang", "hang", record))
    inst.launcher_setting("StopGraceSeconds", 600)
    p = inst.start()
    assert inst.started(p), inst.log()
    drop(inst.home, "a.hang", "order 1\n")
    assert wait_for(lambda: processes_with(sleeper, inst.home), 120), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert wait_for(lambda: "Launcher stopping" in inst.log(), 60), inst.log()
    # What is waited out is the launcher's 4 s for the ended runs, counted
    # from the first signal: the fault was a launcher that gave up at once.
    time.sleep(5)
    assert p.poll() is None

    took = timed_stop(p, signal.SIGTERM)
    # Running the program's SIGTERM, its SIGKILL 2 s after and the roll-back.
    assert took < 5, f"the stop took {took:.1f} s"
    assert p.returncode == 0
    left = processes_with(sleeper, inst.home)
    for pid in left:  # a program that outlived the launcher goes with the test
        os.kill(pid, signal.SIGKILL)
    assert left == []
    log = inst.log()
    assert "Second stop signal: running maps are not waited for any longer" in log, log
    assert "hang.kvb - return code 1 (Map stopped by the user)" in log, log
    assert "Runs still running after the stop's grace" not in log, log
    assert (inst.home / "data/in/a.hang").read_text() == "order 1\n"
    assert not (inst.home / "data/out/hang.txt").exists()


# ---- a launcher killed ----------------------------------------------------------

def test_a_program_exit_running_when_the_launcher_is_killed_ends_with_it(inst):
    # The run's program is under way when the launcher is killed: it and
    # what it started end with the launcher instead of going on beside the
    # next launcher, which runs the kept input and its exit again.  A
    # program it started to run on its own (in a session of its own) is
    # the operator's and stays.
    # The sleeps are told by their times, which their shells' command lines
    # hold too; a sleep's own command line has them as its second word.
    late = inst.home / "late"
    detached, running = "6022", "6021"
    record = (f"""exit("/bin/sh", "-c \\"setsid sleep {detached} </dev/null >/dev/null 2>&1 & """
              f"""sleep {running}; touch {late}\\" sh", $0)""")
    add_watch(inst, "kept", "kept", one_card_map("kept", "kept", record))
    p = inst.start()
    assert inst.started(p), inst.log()
    drop(inst.home, "a.kept", "order 1\n")
    try:
        assert wait_for(lambda: processes_with(f"sleep\x00{running}", inst.home)
                        and processes_with(f"sleep\x00{detached}", inst.home), 120), inst.log()
        p.kill()
        p.wait(timeout=60)
        assert wait_for(lambda: not processes_with(running, inst.home), 30), "the program outlived the launcher"
        assert processes_with(f"sleep\x00{detached}", inst.home)
    finally:
        for pid in processes_with(running, inst.home) + processes_with(detached, inst.home):
            os.kill(pid, signal.SIGKILL)
    assert not late.exists()
    assert (inst.home / "data/in/a.kept").read_text() == "order 1\n"


# ---- function libraries --------------------------------------------------------
# A watch on data/in/*.lib whose map calls a function of the test exit library
# libquortexa.so, installed in the home's function_libs.

def library_home(inst, function):
    add_watch(inst, "libcall", "lib", one_card_map("libcall", "lib", f'call("quortexa->{function}", $0)'))
    libs = inst.home / "function_libs"
    libs.mkdir(exist_ok=True)
    (libs / "libquortexa.so").symlink_to(BUILD / "tests/lib/libquortexa.so")


def start_a_run_that_never_returns(inst, grace):
    """A launcher with the given grace whose run of data/in/order.lib is in
    the library function TestHang, which never returns; the launcher and
    the input."""
    library_home(inst, "TestHang")
    inst.launcher_setting("StopGraceSeconds", grace)
    mark = inst.home / "hanging"
    p = inst.start(env=inst.env(QUOR_TEST_HANG_MARK=str(mark)))
    assert inst.started(p), inst.log()
    order = inst.home / "data/in/order.lib"
    drop(inst.home, "order.lib", "1\n")
    assert wait_for(mark.exists, 120), inst.log()
    return p, order


def lib_output(inst):
    out = inst.home / "data/out/libcall.txt"
    return out.read_text() if out.exists() else ""


@pytest.mark.parametrize("grace, signals", [
    # The grace passes: the launcher ends anyway.
    (GRACE, [signal.SIGUSR1]),
    # A long grace, cut short by a second stop signal.
    (600, [signal.SIGTERM, signal.SIGTERM]),
], ids=["grace-passes", "second-sigterm"])
def test_a_library_function_that_never_returns_does_not_hold_the_stop(inst, grace, signals):
    p, order = start_a_run_that_never_returns(inst, grace)

    start = time.monotonic()
    p.send_signal(signals[0])
    if len(signals) > 1:
        assert wait_for(lambda: "Launcher stopping" in inst.log(), 60), inst.log()
        p.send_signal(signals[1])
    p.wait(timeout=120)
    took = time.monotonic() - start
    bound = (grace if len(signals) == 1 else 0) + STOP_BOUND - GRACE
    assert took < bound, f"the stop took {took:.1f} s"
    assert p.returncode == 0
    log = inst.log()
    assert re.search(r"Runs still running after the stop's grace, ended with the launcher; their inputs are kept : "
                     r"1 run after \d+ s, in \S+/function_libs/libquortexa\.so "
                     r"function TestHang \(map \S+/maps/libcall\.kvb\)", log), log
    if len(signals) > 1:
        assert "Second stop signal: running maps are not waited for any longer" in log
    assert order.read_text() == "1\n" and lib_output(inst) == ""
    assert not (inst.home / ".launcherPID").exists()
    assert (inst.home / ".launcherExitStatus").read_bytes() == b"0\0"

    # The next launcher (its function returns) runs the input once.
    again = inst.start()
    assert wait_for(lambda: not order.exists() and lib_output(inst), 120), inst.log()
    assert timed_stop(again) < STOP_BOUND
    assert len(lib_output(inst).splitlines()) == 1


@pytest.mark.parametrize("resumed", [False, True], ids=["paused", "paused-and-resumed"])
def test_a_stop_after_a_pause_ends_in_time_while_a_library_function_never_returns(inst, resumed):
    # The pause waits for the run, which never ends; the stop that follows
    # (with the pause still asked, or once it was withdrawn) is not held by
    # it either.
    p, order = start_a_run_that_never_returns(inst, GRACE)

    def control(command):
        r = subprocess.run([str(BUILD / "bin/quorctl"), "--port", str(p.ports()[2]), command],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr

    control("pause")
    assert wait_for(lambda: "Pausing the launcher : getting ready to pause" in inst.log(), 60), inst.log()
    if resumed:
        control("resume")
        assert wait_for(lambda: "Launcher resumed" in inst.log(), 60), inst.log()

    took = timed_stop(p)
    assert took < STOP_BOUND, f"the stop took {took:.1f} s"
    assert p.returncode == 0
    log = inst.log()
    assert "Runs still running after the stop's grace, ended with the launcher" in log, log
    # A stop that withdraws the pause is no resume.
    assert log.count("Launcher resumed") == (1 if resumed else 0), log
    assert order.read_text() == "1\n" and lib_output(inst) == ""
    assert not (inst.home / ".launcherPID").exists()


def test_a_library_function_that_calls_exit_ends_the_launcher_and_its_run_counts_as_crashed(inst):
    library_home(inst, "TestExit")
    set_grace(inst)
    p = inst.start(env=inst.env(QUOR_TEST_EXIT="1"))
    assert inst.started(p), inst.log()
    order = inst.home / "data/in/order.lib"
    start = time.monotonic()
    drop(inst.home, "order.lib", "1\n")
    # Ended at once by the library, with the status it gave.
    assert p.wait(timeout=120) == 3
    assert time.monotonic() - start < STOP_BOUND + 5
    log = inst.log()
    assert re.search(r"The process was ended by a library while maps ran: their runs count as crashed : exit\(3\) "
                     r"in \S+/function_libs/libquortexa\.so function TestExit \(map \S+/maps/libcall\.kvb\)", log), log
    report = inst.home / f"ABORT-{p.pid}.txt"
    assert re.search(r"Ended By: exit\(3\) in .*\n\nComponent: libcall\nMap: .*/maps/libcall\.kvb\n"
                     r"\n ACTIVE-> Input Card 1:    0 \S*/data/in/order\.lib", report.read_text()), report.read_text()
    assert order.read_text() == "1\n" and lib_output(inst) == ""

    # The next start holds the input as after a crash, until it changes;
    # then it runs once.
    mark = len(inst.log())
    again = inst.start()
    assert wait_for(lambda: "Input held after a crash" in whole_lines(inst.log()[mark:]), 60), inst.log()[mark:]
    log = whole_lines(inst.log()[mark:])
    assert f"Previous launcher was ended by a library while maps ran : process {p.pid} (exit(3) in " in log, log
    assert re.search(r"Input held after a crash: it runs again when it changes : \S*/data/in/order\.lib", log), log
    drop(inst.home, "order.lib", "2\n")
    assert wait_for(lambda: not order.exists() and lib_output(inst), 120), inst.log()
    assert timed_stop(again) < STOP_BOUND
    assert len(lib_output(inst).splitlines()) == 1
