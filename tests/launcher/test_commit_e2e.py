"""The commit of a run's outputs and the on-success action of its inputs on
the example home's copy watch (each *.txt of data/in appended, reworded, to
data/out/copy.txt, the input deleted on success): an output file system that
fills during the append, an input replaced under its name while its run
commits, and other processes meeting a commit in progress."""

import fcntl
import os
import signal
import subprocess
import time

import pytest

from launcherhome import BUILD, MAPC, drop, orders, wait_for
from quortest import in_process, process_state, run_tool, small_fs_wrap, stop_env

QVXR = BUILD / "bin" / "qvxr"
SHM_HELPER = BUILD / "tests" / "shm_helper"


def ended(inst, n):
    """The number of copy runs that have ended is at least n."""
    return sum(1 for line in inst.log().splitlines() if "Map run ended" in line and "/copy.kvb" in line) >= n


def test_full_disk_during_an_append_leaves_the_target_whole_and_nothing_twice(inst):
    out = inst.home / "data/out"
    p = inst.start(wrap=small_fs_wrap(out, 512 * 1024))
    assert inst.started(p), inst.log()
    seen = in_process(p.pid, out)
    first, first_lines = orders("a", 4000)
    drop(inst.home, "a.txt", first)
    assert wait_for(lambda: ended(inst, 1) and (seen / "copy.txt").exists(), 120), inst.log()
    assert (seen / "copy.txt").read_text() == first_lines
    # Room for the next run's shadow, not for its append as well.
    free = os.statvfs(seen)
    (seen / "filler").write_bytes(b"f" * (free.f_bavail * free.f_frsize - 3 * len(first_lines) // 2))

    second, second_lines = orders("b", 4000)
    drop(inst.home, "b.txt", second)
    assert wait_for(lambda: ended(inst, 2), 120), inst.log()
    assert "copy.kvb - return code 76 (" in inst.log(), inst.log()
    # The append was undone, its shadow went, the input stays.
    assert (seen / "copy.txt").read_text() == first_lines
    assert sorted(f.name for f in seen.iterdir() if "tick" not in f.name) == ["copy.txt", "filler"]
    assert (inst.home / "data/in/b.txt").read_text() == second

    # The space comes back and the input, touched, runs again: once.
    (seen / "filler").unlink()
    os.utime(inst.home / "data/in/b.txt")
    assert wait_for(lambda: not (inst.home / "data/in/b.txt").exists() and ended(inst, 3), 120), inst.log()
    assert (seen / "copy.txt").read_text() == first_lines + second_lines
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0


def test_an_input_replaced_while_its_run_commits_is_kept_and_runs(inst):
    # The launcher stops itself just before it deletes the run's input.
    first, first_lines = orders("a", 50)
    p = inst.without_tick().stopped_at("inputs.delete", "a.txt", first)
    # A producer puts a newer file under the same name meanwhile.
    second, second_lines = orders("b", 50)
    drop(inst.home, "a.txt", second)
    os.kill(p.pid, signal.SIGCONT)
    copy = inst.home / "data/out/copy.txt"
    assert wait_for(lambda: ended(inst, 2) and not (inst.home / "data/in/a.txt").exists(), 120), inst.log()
    assert copy.read_text() == first_lines + second_lines
    assert "Input replaced by a newer file after the run read it" in inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0


@pytest.mark.parametrize("keep", ["0", "2"], ids=["kept", "kept-when-not-empty"])
def test_a_shadow_removed_before_its_commit_fails_the_run_and_keeps_its_input(inst, keep):
    # Someone removes the output's shadow (a cleaner of old .tmp files) as
    # the run is about to commit: the run fails naming it, and its input is
    # kept; an output kept only when not empty does not take it for empty.
    desc = inst.home / "systems/demo.desc"
    text = desc.read_text().replace("szTarget = ../data/out/copy.txt\nbAppend = 1\n",
                                    f"szTarget = ../data/out/copy.txt\nbAppend = 1\nusDelete = {keep}\n")
    inst.build_system("demo", text)
    records, lines = orders("a", 5)
    p = inst.without_tick().stopped_at("commit.begin", "a.txt", records)
    shadows = list((inst.home / "data/out").glob("Quo_copy_*.O1.tmp"))
    assert len(shadows) == 1, shadows
    shadows[0].unlink()
    os.kill(p.pid, signal.SIGCONT)
    assert wait_for(lambda: ended(inst, 1), 120), inst.log()
    failed = [line for line in inst.log().splitlines() if "4103E" in line]
    assert len(failed) == 1 and "return code 76" in failed[0], failed
    assert f"{shadows[0].name} of " in failed[0] and "cannot be reached: No such file or directory" in failed[0]
    assert (inst.home / "data/in/a.txt").read_text() == records
    assert not (inst.home / "data/out/copy.txt").exists()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0


PEEK = """map "peek"
input 1 "Seen" file "seen.txt"
  retry 60 1
end
output 1 "Lines" file "lines.txt"
  record $0
end
"""


@pytest.mark.parametrize("other", ["reader", "committer"])
def test_nobody_sees_or_makes_a_half_done_commit(inst, other):
    """The launcher stops itself in the middle of an append to copy.txt;
    meanwhile a qvxr run sharing its registry reads copy.txt (a reader), or
    appends its own records to it (another committer)."""
    (inst.home / "maps/peek.mps").write_text(PEEK)
    run_tool([MAPC, inst.home / "maps/peek.mps"])
    inst.without_tick()
    env = inst.env(ZYR_FILE_LOCKING="TRUE")
    p = inst.start(env=dict(env, **stop_env("commit.append:1:stop")))
    assert inst.started(p), inst.log()
    copy = inst.home / "data/out/copy.txt"
    first, first_lines = orders("a", 10)
    drop(inst.home, "a.txt", first)
    assert wait_for(lambda: ended(inst, 1) and copy.exists(), 120), inst.log()
    second, second_lines = orders("b", 20000)  # several chunks
    drop(inst.home, "b.txt", second)
    assert wait_for(lambda: process_state(p.pid) == "T", 120), inst.log()

    own, own_lines = orders("q", 10)
    (inst.home / "q.txt").write_text(own)
    result = inst.home / "lines.txt"
    args = ["peek", "-IF1", copy, "-OF1", result] if other == "reader" else \
           ["copy", "-IF1", inst.home / "q.txt", "-OF1", copy]
    q = subprocess.Popen([str(QVXR), *map(str, args)], cwd=inst.home / "maps", env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    inst.procs.append(q)
    # Held by the stopped commit: the other process waits for it.  An absence
    # over a window: a process that did not wait would have ended within it.
    time.sleep(3)
    assert q.poll() is None, q.stderr.read()
    os.kill(p.pid, signal.SIGCONT)
    assert q.wait(timeout=120) == 0, q.stderr.read()
    assert wait_for(lambda: ended(inst, 2), 120), inst.log()
    if other == "reader":
        assert result.read_text() == first_lines + second_lines
        assert copy.read_text() == first_lines + second_lines
    else:
        assert copy.read_text() == first_lines + second_lines + own_lines
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0


class RegistryReader:
    """A process of a launcher's registry that reads `path` as a map's input
    does: granted it shared in the registry, without its flock, until it
    lets go (or ends)."""

    def __init__(self, inst, path):
        self.p = subprocess.Popen([str(SHM_HELPER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                  env=dict(os.environ, ZYR_TMP_DIR=str(inst.tmp)))
        inst.procs.append(self)
        assert self.p.stdout.readline().startswith("ready")
        assert self.ask("join") == "0"
        assert self.ask(f"open r {path}") == "0"
        assert self.ask("fac 0 1") == "0 4"  # granted

    def ask(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def let_go(self):
        assert self.ask("fac 0 3") == "0 5"  # released

    def end(self):
        if self.p.poll() is None:
            self.ask("quit")
        self.p.communicate(timeout=30)


def flock_held(path):
    """Whether another process holds path's flock."""
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


@pytest.mark.parametrize("reader", ["lets go", "holds on", "is left by a stop"])
def test_an_append_waits_for_a_reader_granted_the_target_meanwhile(inst, reader):
    """With file locking on, another process of the registry reads copy.txt
    (granted it, without its flock) when a run's append to it commits: the
    commit holds the target's flock and waits for the grant instead of
    failing the run, and appends once the reader lets go.  A reader that
    holds on longer than the wait (3 s here) fails the run as before: 76,
    copy.txt as it was, the input kept to run again; a stop ends the wait."""
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("earlier\n")
    inst.without_tick()
    wait = 3 if reader == "holds on" else 600
    p = inst.start(env=inst.env(ZYR_FILE_LOCKING="TRUE", QUOR_TEST_WAIT=f"commit.grant={wait}"))
    assert inst.started(p), inst.log()
    held = RegistryReader(inst, copy)
    records, lines = orders("a", 10)
    drop(inst.home, "a.txt", records)
    arrived = inst.home / "data/in/a.txt"
    if reader == "holds on":
        assert wait_for(lambda: ended(inst, 1), 120), inst.log()
        assert "return code 76 (An output adapter failed to commit): the output cannot be appended to" in inst.log(), \
            inst.log()
        assert copy.read_text() == "earlier\n"
        assert arrived.read_text() == records
        held.let_go()
        os.utime(arrived)
        assert wait_for(lambda: not arrived.exists() and ended(inst, 2), 120), inst.log()
        assert copy.read_text() == "earlier\n" + lines
    else:
        # The commit waits, the target's flock held, its run not ended (once
        # the run has started: the start-up's cut-back of torn appends holds
        # the target's flock for a moment too, before any run).
        assert wait_for(lambda: ("Map run starting" in inst.log() and flock_held(copy)) or ended(inst, 1), 120), \
            inst.log()
        assert not ended(inst, 1), inst.log()
        if reader == "lets go":
            held.let_go()
            assert wait_for(lambda: not arrived.exists() and ended(inst, 1), 120), inst.log()
            assert "return code" not in inst.log(), inst.log()
            assert copy.read_text() == "earlier\n" + lines
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    if reader == "is left by a stop":
        assert "the launcher stopped while the commit onto" in inst.log(), inst.log()
        assert copy.read_text() == "earlier\n"
        assert arrived.read_text() == records
    assert [f.name for f in copy.parent.iterdir() if f.suffix == ".tmp"] == []


def test_the_worker_runs_the_next_map_while_an_append_waits_for_its_target(inst):
    """One worker (MaxThreads=1) and copy.txt's flock held by another
    process: a's append waits for the target, and meanwhile the worker runs
    b's map; neither run ends while the target is held.  Once the holder lets
    go both appends are made, each input's lines in copy.txt once, both
    inputs gone."""
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("earlier\n")
    inst.without_tick()
    ini = inst.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("MaxThreads=8", "MaxThreads=1", 1))
    holder = subprocess.Popen(["flock", str(copy), "sleep", "300"], start_new_session=True)
    inst.procs.append(holder)
    assert wait_for(lambda: flock_held(copy), 30)
    # The target's turn is waited for 600 s here, not 10 s: b's map runs
    # well within it.
    p = inst.start(env=inst.env(QUOR_TEST_WAIT="commit.turn=600"))
    assert inst.started(p), inst.log()

    def started(n):
        return sum(1 for line in inst.log().splitlines() if "Map run starting" in line and "/copy.kvb" in line) >= n

    a, a_lines = orders("a", 10)
    b, b_lines = orders("b", 10)
    drop(inst.home, "a.txt", a)
    assert wait_for(lambda: started(1), 60), inst.log()
    drop(inst.home, "b.txt", b)
    assert wait_for(lambda: started(2), 120), inst.log()
    assert not ended(inst, 1), inst.log()
    assert copy.read_text() == "earlier\n"

    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()
    assert wait_for(lambda: ended(inst, 2) and not any((inst.home / "data/in").glob("*.txt")), 120), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert "return code" not in inst.log(), inst.log()
    assert copy.read_text() in ("earlier\n" + a_lines + b_lines, "earlier\n" + b_lines + a_lines)


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_runs_onto_a_held_target_wait_together_each_for_its_own_wait(inst):
    """Once eight runs have appended, copy.txt's flock is held by another
    process, its turn waited for 20 s (test build): 20 inputs dropped at once
    wait for it together, behind one run's wait, not one wait after another,
    and without a thread each: all twenty are refused (76, inputs kept,
    copy.txt as it was) within a few seconds of one another.  Once the
    holder lets go, each appends once."""
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("earlier\n")
    inst.without_tick()
    p = inst.start(env=inst.env(QUOR_TEST_WAIT="commit.turn=20"))
    assert inst.started(p), inst.log()
    # The worker pool (MaxThreads=8) and the commit threads that a burst of
    # eight runs starts.
    warm = {f"w{k}.txt": orders(f"w{k}", 3) for k in range(8)}
    for name, (records, _) in warm.items():
        drop(inst.home, name, records)
    assert wait_for(lambda: ended(inst, 8) and not any((inst.home / "data/in").glob("w*.txt")), 120), inst.log()
    before = threads(p.pid)
    holder = subprocess.Popen(["flock", str(copy), "sleep", "300"], start_new_session=True)
    inst.procs.append(holder)
    assert wait_for(lambda: flock_held(copy), 30)

    runs = {f"r{k:02d}.txt": orders(f"r{k:02d}", 3) for k in range(20)}
    for name, (records, _) in runs.items():
        drop(inst.home, name, records)
    assert wait_for(lambda: sum(1 for l in inst.log().splitlines() if "Map run starting" in l) >= 28, 120), \
        inst.log()
    # Waiting behind one run's wait: no thread each, however many of them
    # have handed their append on when it is looked at.
    most, until = before, time.monotonic() + 300
    while not ended(inst, 9) and p.poll() is None and time.monotonic() < until:
        most = max(most, threads(p.pid))
        time.sleep(0.1)
    assert ended(inst, 9), inst.log()
    first_refused = time.monotonic()
    assert most < before + 10, (before, most)
    assert wait_for(lambda: ended(inst, 28), 600), inst.log()
    # One after another, each would end 20 s after the one before it.
    assert time.monotonic() - first_refused < 10, inst.log()
    assert sum(1 for l in inst.log().splitlines() if "Map failed" in l and "return code 76" in l) == 20, inst.log()
    kept = copy.read_text()
    assert sorted(kept.splitlines(keepends=True)) == sorted(("earlier\n" + "".join(l for _, l in warm.values()))
                                                           .splitlines(keepends=True))
    for name, (records, _) in runs.items():
        assert (inst.home / "data/in" / name).read_text() == records

    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()
    for name in runs:
        os.utime(inst.home / "data/in" / name)
    assert wait_for(lambda: not any((inst.home / "data/in").glob("r*.txt")), 120), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert copy.read_text().startswith(kept)
    appended = copy.read_text()[len(kept):].splitlines(keepends=True)
    assert sorted(appended) == sorted("".join(lines for _, lines in runs.values()).splitlines(keepends=True))


def test_an_append_waiting_for_a_held_target_holds_up_no_other_run(inst):
    """copy.txt's flock held by another process: a's append, left to its
    target's stage when its worker went on, waits for the target (600 s a
    try here, the card retrying), and meanwhile a burst for another watch,
    which appends to a target of its own, runs and completes, each input
    gone within a's first wait.  Once the holder lets go, a's append is
    made, once."""
    copy = inst.home / "data/out/copy.txt"
    copy.write_text("earlier\n")
    inst.without_tick()
    # The other watch: the copy watch again, for *.ord files, onto other.txt.
    maps, systems = inst.home / "maps", inst.home / "systems"
    (maps / "other.mps").write_text((maps / "copy.mps").read_text().replace('"copy"', '"other"')
                                    .replace("arrived.txt", "arrived.ord").replace("copy.txt", "other.txt"))
    run_tool([MAPC, maps / "other.mps"])
    desc = (systems / "demo.desc").read_text()
    copy_watch = desc[desc.index("[watch]"):desc.index("[watch]", desc.index("szComponent = copy"))]
    other_watch = copy_watch.replace("copy", "other").replace("*.txt", "*.ord")
    desc = desc.replace("szTarget = ../data/out/copy.txt\nbAppend = 1\n",
                        "szTarget = ../data/out/copy.txt\nbAppend = 1\nnRetries = 20\nnRetryInterval = 0\n", 1)
    inst.build_system("demo", desc + other_watch)
    inst.last_watch = "Watch 2 (other)"
    holder = subprocess.Popen(["flock", str(copy), "sleep", "300"], start_new_session=True)
    inst.procs.append(holder)
    assert wait_for(lambda: flock_held(copy), 30)
    # The target's turn is waited for 600 s here, not 10 s: the burst
    # completes well within a's first wait.
    p = inst.start(env=inst.env(QUOR_TEST_WAIT="commit.turn=600"))
    assert inst.started(p), inst.log()

    a, a_lines = orders("a", 10)
    drop(inst.home, "a.txt", a)
    assert wait_for(lambda: "Map run starting" in inst.log() and "/copy.kvb" in inst.log(), 60), inst.log()
    burst = {f"b{k:02d}.ord": orders(f"b{k:02d}", 5) for k in range(10)}
    for name, (records, _) in burst.items():
        drop(inst.home, name, records)
    assert wait_for(lambda: not any((inst.home / "data/in").glob("*.ord")), 120), inst.log()
    assert (inst.home / "data/in/a.txt").exists() and copy.read_text() == "earlier\n"
    other = (inst.home / "data/out/other.txt").read_text()
    assert sorted(other.splitlines(keepends=True)) == sorted("".join(lines for _, lines in burst.values())
                                                              .splitlines(keepends=True))

    os.killpg(holder.pid, signal.SIGKILL)
    holder.wait()
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists(), 60), inst.log()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert "return code" not in inst.log(), inst.log()
    assert copy.read_text() == "earlier\n" + a_lines
