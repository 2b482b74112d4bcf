"""Arriving files start map runs, as a user sees it: files copied, moved and
written slowly into a watched directory each run the map once and their
outputs appear in data/out; two-input watches pair their inputs; a thousand
files at once are all served once, by no more workers than MaxThreads; the high mark pauses and resumes; kept
inputs wait for a change, also one made by truncate on the name; names that
hold a new line or a tab run; a stop while files arrive loses none; an input
directory renamed away and made again is watched again."""

import os
import shutil
import subprocess
import threading
import time
from pathlib import Path
import sys
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import BUILD, compile_maps, ipc_tmp_dir, start_launcher, wait_for, zpfwrite  # noqa: E402

import pytest

INI = """[Launcher]
MaxThreads=8
TriggerTime={trigger_time}
DebugLog=launcher.log
LogInfo=1
LogWarning=1
LogError=1
LogFatal=1
"""

COPY_MAP = """map "copy"
input 1 "In" file "in.txt"
  onsuccess delete
end
output 1 "Out" file "out.txt"
  record $0
end
"""

PAIR_MAP = """map "pair"
input 1 "A" file "a.dat"
  onsuccess delete
end
input 2 "B" file "b.dat"
  onsuccess delete
end
output 1 "Out" file "out.txt"
  from 1
  record $0 + "|" + $2.0
end
"""

SLOW_MAP = """map "slow"
delay 300
input 1 "In" file "in.txt"
  onsuccess delete
end
output 1 "All" file "all.log"
  append on
  record $0
end
"""

KEEP_MAP = """map "keep"
input 1 "In" file "in.txt"
  onsuccess keep
end
output 1 "All" file "all.log"
  append on
  record $0
end
"""


class Home:
    """A launcher home with its own maps and one system file."""

    def __init__(self, root, maps, desc, trigger_time=1, ini_extra=""):
        self.home = root / "home"
        self.tmp = root / "tmp"
        for d in ("config", "systems", "maps", "lib", "data/in", "data/out", "data/pair", "data/keep"):
            (self.home / d).mkdir(parents=True, exist_ok=True)
        ipc_tmp_dir(self.tmp)
        (self.home / "config/zyr.ini").write_text(INI.format(trigger_time=trigger_time) + ini_extra)
        # The file adapter is installed in the home's lib directory.
        (self.home / "lib/libq7file.so").symlink_to(BUILD / "lib/libq7file.so")
        for name, text in maps.items():
            (self.home / "maps" / f"{name}.mps").write_text(text)
        compile_maps(self.home / "maps")
        (self.home / "systems/t.desc").write_text("[system t]\nversion = 25\n" + desc)
        zpfwrite(self.home / "systems/t.desc", self.home / "systems/t.zpf")
        self.proc = None

    def start(self, *args):
        self.proc = start_launcher(self.home, self.tmp, args)
        # The log is appended to: this start is done once it adds its own line.
        log = self.home / "launcher.log"
        before = log.read_bytes().count(b"File-adapter extras set") if log.exists() else 0
        assert wait_for(lambda: log.exists() and log.read_bytes().count(b"File-adapter extras set") > before, 60), \
            "start-up did not complete"
        return self.proc

    def stop(self):
        status = self.proc.stop(120)
        self.proc = None
        return status

    def log(self):
        p = self.home / "launcher.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def lines(self, name):
        p = self.home / "data/out" / name
        return p.read_text().splitlines() if p.exists() else []

    def runs_settled(self):
        """Every run that started has ended."""
        log = self.log()
        return log.count("Map run starting") == log.count("Map run ended")

    def settle(self, done, *files):
        """Puts last files (paths below the home, each holding its own stem)
        where a watch finds them only by its rescan (hard links: no write or
        move event) and waits until done() says their run has happened and
        every run has ended.  Whatever earlier files could still cause (more
        runs, offers again) would have shown by then."""
        for f in files:
            staged = self.home / Path(f).name
            staged.write_text(f"{Path(f).stem}\n")
            os.link(staged, self.home / f)
            staged.unlink()
        assert wait_for(lambda: done() and self.runs_settled(), 120), f"the run of {files} did not end"


COPY_WATCH = """[watch]
szMapFile = maps/copy.kvb
szComponent = copy
usPriority = 3
nWorkFileType = 1
[input]
szSource = ../data/in/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/*.out
"""


SETTLE = "zz-settle"


def outputs(h):
    """Contents of the copy watch's outputs by input name (but the file that
    settles a test)."""
    return {p.stem: p.read_text() for p in (h.home / "data/out").glob("*.out") if p.stem != SETTLE}


def settle_copy(h):
    """Settles a home of the copy watch (see Home.settle)."""
    h.settle(lambda: (h.home / f"data/out/{SETTLE}.out").exists(), f"data/in/{SETTLE}.txt")


@pytest.fixture
def make_home(tmp_path):
    homes = []

    def make(maps, desc, **kw):
        h = Home(tmp_path / f"h{len(homes)}", maps, desc, **kw)
        homes.append(h)
        return h

    return make


def test_copied_moved_and_slowly_written_files_each_run_once(make_home, tmp_path):
    # The slow writer pauses 0.4 s between lines: far below the trigger time,
    # however loaded the machine.
    h = make_home({"copy": COPY_MAP}, COPY_WATCH, trigger_time=3)
    inbox = h.home / "data/in"
    (inbox / "early.txt").write_text("early\n")  # there before the start
    h.start()
    (tmp_path / "moved.txt").write_text("moved\n")
    os.rename(tmp_path / "moved.txt", inbox / "moved.txt")
    with open(inbox / "copied.txt", "w") as f:
        f.write("copied\n")
    (inbox / "ignored.dat").write_text("no match\n")
    slow_lines = [f"slow {i}" for i in range(6)]

    def slow_writer():
        with open(inbox / "slow.txt", "w") as f:
            for line in slow_lines:
                f.write(line + "\n")
                f.flush()
                time.sleep(0.4)

    t = threading.Thread(target=slow_writer)
    t.start()
    t.join()
    out = h.home / "data/out"
    names = ["early", "moved", "copied", "slow"]
    assert wait_for(lambda: all((out / f"{n}.out").exists() for n in names), 120), "not every file ran"
    assert wait_for(lambda: not any((inbox / f"{n}.txt").exists() for n in names)), "inputs not deleted"
    settle_copy(h)
    assert (out / "slow.out").read_text().splitlines() == slow_lines, "taken before it was complete"
    for n in ("early", "moved", "copied"):
        assert (out / f"{n}.out").read_text() == f"{n}\n"
    assert sorted(outputs(h)) == sorted(names)
    assert h.log().count("Map run starting") == len(names) + 1, "each file ran the map once"
    assert (inbox / "ignored.dat").exists()
    assert not (out / "ignored.out").exists()
    assert h.stop() == 0


def test_a_refused_item_does_not_drop_the_rest_of_its_list(make_home):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    inbox = h.home / "data/in"
    # Found together by the first scan, so offered in one list, the refused
    # one first: its wildcard value ".." must not reach the output's name.
    for name in ("..bad", "good1", "good2"):
        (inbox / f"{name}.txt").write_text(f"{name}\n")
    h.start()
    assert wait_for(lambda: sorted(outputs(h)) == ["good1", "good2"], 60), "the good files did not run"
    settle_copy(h)
    assert sorted(outputs(h)) == ["good1", "good2"]
    assert (inbox / "..bad.txt").exists(), "refused, not lost"
    log = h.log()
    assert log.count("Wildcard value refused") == 1, "logged once, not offered again unchanged"
    # Counted as a run that failed, once, its cause naming the file.
    assert log.count("return code 8 (An input is not valid)") == 1, log
    assert "data/in/..bad.txt: its wildcard value cannot name the watch's other cards" in log
    assert "launchadapter called with 3 trigger combos" in log
    assert h.stop() == 0


def test_names_holding_a_new_line_or_a_tab_run_and_are_shown_escaped(make_home):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    inbox = h.home / "data/in"
    names = ["line\nbreak", "tab\there", "both\t\n"]
    h.start()
    for name in names:
        (inbox / f"{name}.txt").write_text(f"{name!r}\n")
    # Their value names the output, as any other name's does.
    assert wait_for(lambda: outputs(h) == {n: f"{n!r}\n" for n in names}, 60), outputs(h)
    assert wait_for(lambda: not any((inbox / f"{n}.txt").exists() for n in names)), "inputs not deleted"
    settle_copy(h)
    log = h.log()
    for shown in ("line\\nbreak", "tab\\there", "both\\t\\n"):
        assert f"data/in/{shown}.txt" in log, shown
    assert "line\nbreak" not in log and "tab\there" not in log, "a name as it stands breaks the log's lines"
    assert "Wildcard value refused" not in log and "return code" not in log
    assert h.stop() == 0


def test_two_input_watch_pairs_its_inputs_by_wildcard(make_home):
    desc = PAIR_WATCH.format(marks="")
    h = make_home({"pair": PAIR_MAP}, desc)
    h.start()
    d = h.home / "data/pair"
    (d / "a_1.dat").write_text("A1\n")
    (d / "b_2.dat").write_text("B2\n")
    out = h.home / "data/out"
    h.settle(lambda: (out / "pair_9.txt").exists(), "data/pair/a_9.dat", "data/pair/b_9.dat")
    assert (out / "pair_9.txt").read_text() == "a_9|b_9\n"
    assert sorted(p.name for p in out.glob("pair_*.txt")) == ["pair_9.txt"], "a half pair does not run"
    (d / "b_1.dat").write_text("B1\n")
    (d / "a_2.dat").write_text("A2\n")
    assert wait_for(lambda: (out / "pair_1.txt").exists() and (out / "pair_2.txt").exists()), "pairs did not run"
    assert wait_for(lambda: not list(d.iterdir()))
    assert (out / "pair_1.txt").read_text() == "A1|B1\n"
    assert (out / "pair_2.txt").read_text() == "A2|B2\n"
    assert "PEND: missing input 2" in h.log()
    assert h.stop() == 0


def test_a_thousand_files_at_once_are_each_served_once_by_a_pool_of_max_threads_workers(make_home, tmp_path):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    tasks = Path(f"/proc/{h.start().pid}/task")
    staging = tmp_path / "staging"
    staging.mkdir()
    n = 1000
    for i in range(n):
        (staging / f"m{i:04d}.txt").write_text(f"file {i}\n")
    inbox = h.home / "data/in"
    # Once the first file has run, every thread of the launcher has started,
    # and one worker.
    os.rename(staging / "m0000.txt", inbox / "m0000.txt")
    assert wait_for(lambda: (h.home / "data/out/m0000.out").exists(), 60), "the first file did not run"
    threads = len(list(tasks.iterdir())) - 1
    for i in range(1, n):
        os.rename(staging / f"m{i:04d}.txt", inbox / f"m{i:04d}.txt")
    assert wait_for(lambda: len(outputs(h)) >= n and not list(inbox.iterdir()), 600, 0.5), \
        f"{len(outputs(h))} of {n} served"
    settle_copy(h)
    assert outputs(h) == {f"m{i:04d}": f"file {i}\n" for i in range(n)}, "none lost"
    assert h.log().count("Map run starting") == n + 1, "none twice"
    # A worker frees its slot before its run stops counting, so the
    # dispatcher hands the next file to a free worker rather than starting
    # a thread beyond MaxThreads=8 for it.
    workers = len(list(tasks.iterdir())) - threads
    assert 1 <= workers <= 8, f"{workers} worker threads for MaxThreads=8"
    assert h.stop() == 0


def test_high_mark_pauses_the_watch_and_files_arriving_meanwhile_run_after(make_home):
    desc = """[watch]
szMapFile = maps/slow.kvb
szComponent = slow
usPriority = 3
nWorkFileType = 1
usMaxInstances = 1
nPendingHigh = 3
nPendingLow = 1
[input]
szSource = ../data/in/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/all.log
bAppend = 1
"""
    h = make_home({"slow": SLOW_MAP}, desc)
    h.start()
    inbox = h.home / "data/in"
    n = 20
    for i in range(n):
        (inbox / f"p{i:02d}.tmp").write_text(f"p{i}\n")
        os.rename(inbox / f"p{i:02d}.tmp", inbox / f"p{i:02d}.txt")
        time.sleep(0.05)
    assert wait_for(lambda: "HI-LO PAUSE" in h.log(), 60), "the watch was not paused"
    assert wait_for(lambda: len(h.lines("all.log")) >= n and not list(inbox.iterdir()), 180), "not all ran"
    h.settle(lambda: SETTLE in h.lines("all.log"), f"data/in/{SETTLE}.txt")
    assert sorted(h.lines("all.log")) == sorted([f"p{i}" for i in range(n)] + [SETTLE])
    log = h.log()
    assert "HI-LO CONTINUE" in log
    assert h.stop() == 0


KEEP_WATCH = """[watch]
szMapFile = maps/keep.kvb
szComponent = keep
usPriority = 3
nWorkFileType = 1
[input]
szSource = ../data/keep/*.txt
bTrigger = 1
usDelete = 0
[output]
szTarget = ../data/out/all.log
bAppend = 1
"""


def test_kept_inputs_fire_again_only_when_changed(make_home):
    h = make_home({"keep": KEEP_MAP}, KEEP_WATCH)
    h.start()
    k = h.home / "data/keep/k.txt"
    k.write_text("one\n")
    assert wait_for(lambda: h.lines("all.log") == ["one"], 60), "the kept input did not run"
    h.settle(lambda: "z1" in h.lines("all.log"), "data/keep/z1.txt")
    assert h.lines("all.log") == ["one", "z1"], "an unchanged kept input does not fire again"
    assert k.exists()
    with open(k, "a") as f:
        f.write("two\n")
    assert wait_for(lambda: len(h.lines("all.log")) == 4, 60), "the changed input did not run again"
    h.settle(lambda: "z2" in h.lines("all.log"), "data/keep/z2.txt")
    assert h.lines("all.log") == ["one", "z1", "one", "two", "z2"]
    assert h.stop() == 0


def test_a_kept_input_changed_by_truncate_on_its_name_runs_again(make_home):
    # truncate(2) on the path: the directory reports the file modified and
    # never closed.  Once it has held still long enough it is taken.
    h = make_home({"keep": KEEP_MAP}, KEEP_WATCH)
    h.start()
    k = h.home / "data/keep/k.txt"
    k.write_text("one\ntwo\n")
    assert wait_for(lambda: h.lines("all.log") == ["one", "two"], 60), "the kept input did not run"
    os.truncate(k, 4)
    assert wait_for(lambda: h.lines("all.log") == ["one", "two", "one"], 60), "the truncated input did not run again"
    h.settle(lambda: "z1" in h.lines("all.log"), "data/keep/z1.txt")
    assert h.lines("all.log") == ["one", "two", "one", "z1"], "it runs once for its change"
    assert h.stop() == 0


def test_a_stop_while_files_arrive_loses_none(make_home):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH)
    h.start()
    inbox = h.home / "data/in"
    n = 150
    stopped = threading.Event()

    def drop():
        for i in range(n):
            (inbox / f"s{i:03d}.tmp").write_text(f"s{i}\n")
            os.rename(inbox / f"s{i:03d}.tmp", inbox / f"s{i:03d}.txt")
            if i == n // 3:
                stopped.set()
            time.sleep(0.01)

    t = threading.Thread(target=drop)
    t.start()
    stopped.wait(30)
    assert h.stop() == 0
    t.join()
    h.start()  # the next start serves what the stop left
    assert wait_for(lambda: not list(inbox.iterdir()), 300, 0.5), f"left: {sorted(os.listdir(inbox))[:10]}"
    assert outputs(h) == {f"s{i:03d}": f"s{i}\n" for i in range(n)}, "none lost"
    assert h.stop() == 0


def test_files_arriving_while_the_launcher_is_killed_and_restarted_run_once_each(make_home, tmp_path):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH, trigger_time=0)
    h.start()
    inbox = h.home / "data/in"
    staging = tmp_path / "staging"
    staging.mkdir()
    n = 400
    # Several lines each, so that a half-written output would show.
    expected = {f"k{i:03d}": "".join(f"k{i} line {j}\n" for j in range(40)) for i in range(n)}
    for name, text in expected.items():
        (staging / f"{name}.txt").write_text(text)
    moved = []

    def drop():
        for name in expected:
            os.rename(staging / f"{name}.txt", inbox / f"{name}.txt")
            moved.append(name)
            time.sleep(0.005)

    t = threading.Thread(target=drop)
    t.start()
    kills = 0
    for share in (4, 2):
        # Killed while files arrive and runs are under way.
        assert wait_for(lambda: len(moved) >= n // share and len(outputs(h)) > 0, 120), h.log()
        h.proc.kill()
        h.proc.wait(timeout=30)
        kills += 1
        h.start()
    t.join()
    assert wait_for(lambda: not list(inbox.iterdir()), 300, 0.2), f"left: {sorted(os.listdir(inbox))[:10]}"
    assert h.stop() == 0
    assert outputs(h) == expected, "none lost, none partial"
    assert not [p.name for p in (h.home / "data/out").iterdir() if p.suffix != ".out"], "no shadow left"
    # Only the runs a kill cut short (at most MaxThreads each time) run again.
    runs = h.log().count("Map run starting")
    assert n <= runs <= n + kills * 8, runs


JOIN_WATCH = """[watch]
szMapFile = maps/pair.kvb
szComponent = pair
usPriority = 3
nWorkFileType = 1
[input]
szSource = ../data/in/x_*_a.txt
bTrigger = 1
usDelete = 1
[input]
szSource = ../data/in/*.dat
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/j_*.txt
"""


@pytest.mark.parametrize("first", ["txt", "dat"])
def test_every_wildcard_pair_joins_whatever_the_order_of_names_and_arrivals(make_home, first):
    # Numbers whose names sort differently on the two cards (x_2_a after
    # x_25_a, 2.dat before 25.dat): every first half waits, then each second
    # half must find its own.
    h = make_home({"pair": PAIR_MAP}, JOIN_WATCH, trigger_time=0)
    h.start()
    inbox, out = h.home / "data/in", h.home / "data/out"
    numbers = [25, 14, 7, 32, 2]
    halves = {"txt": lambda n: inbox / f"x_{n}_a.txt", "dat": lambda n: inbox / f"{n}.dat"}
    second = "dat" if first == "txt" else "txt"
    for n in numbers:
        halves[first](n).write_text(f"{first}{n}\n")
    assert wait_for(lambda: h.log().count("PEND: missing input") == len(numbers), 60), "first halves not pending"
    for n in sorted(numbers, key=str):
        halves[second](n).write_text(f"{second}{n}\n")
    assert wait_for(lambda: len(list(out.glob("j_*.txt"))) == len(numbers) and not list(inbox.iterdir()), 60), \
        f"joined: {sorted(p.name for p in out.glob('j_*.txt'))}, left: {sorted(os.listdir(inbox))}"
    for n in numbers:
        assert (out / f"j_{n}.txt").read_text() == f"txt{n}|dat{n}\n"
    log = h.log()
    assert "Duplicate trigger refused" not in log and "Request cannot be queued" not in log
    assert log.count("Map run starting") == len(numbers)
    assert h.stop() == 0


PAIR_WATCH = """[watch]
szMapFile = maps/pair.kvb
szComponent = pair
usPriority = 3
nWorkFileType = 1
{marks}
[input]
szSource = ../data/pair/a_*.dat
bTrigger = 1
usDelete = 1
[input]
szSource = ../data/pair/b_*.dat
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/pair_*.txt
"""


@pytest.mark.parametrize("marks, ini", [
    ("nPendingHigh = 2\nnPendingLow = 1", ""),
    ("", "InitPendingHigh=2\nInitPendingLow=1\n"),
], ids=["watch marks", "global marks"])
def test_requests_held_at_the_high_mark_are_still_completed(make_home, marks, ini):
    h = make_home({"pair": PAIR_MAP}, PAIR_WATCH.format(marks=marks), trigger_time=0, ini_extra=ini)
    h.start()
    d, out = h.home / "data/pair", h.home / "data/out"
    for n in (1, 2):
        (d / f"a_{n}.dat").write_text(f"A{n}\n")
    assert wait_for(lambda: h.log().count("PEND: missing input 2") == 2, 60), "first halves not pending"
    pause = "HI-LO PAUSE" if marks else "All triggers paused"
    assert wait_for(lambda: pause in h.log(), 30), "not paused at the high mark"
    # A third first half waits while the watch is paused; the second halves
    # complete what it holds.
    (d / "a_3.dat").write_text("A3\n")
    for n in (1, 2):
        (d / f"b_{n}.dat").write_text(f"B{n}\n")
    assert wait_for(lambda: (out / "pair_1.txt").exists() and (out / "pair_2.txt").exists(), 60), \
        "the held requests were never completed"
    (d / "b_3.dat").write_text("B3\n")
    assert wait_for(lambda: (out / "pair_3.txt").exists() and not list(d.iterdir()), 60), \
        "the file held back at the high mark did not run after it"
    for n in (1, 2, 3):
        assert (out / f"pair_{n}.txt").read_text() == f"A{n}|B{n}\n"
    assert h.stop() == 0


def test_a_fired_name_too_long_for_its_card_is_refused_once_never_cut(make_home, tmp_path):
    # A watched directory deep enough that a long file name in it does not
    # fit the card's name (2049 characters): cut, it would name the file
    # beside it whose name is its first part, which matches no watch.
    maps = tmp_path / "h0/home/maps"
    relative = "../data/in/"
    deep = []
    while len(str(maps) + "/" + relative + "/".join(deep)) < 1850:
        deep.append("d" * 200)
    deep = "/".join(deep)
    prefix = str(maps) + "/" + relative + deep + "/"
    watch = COPY_WATCH.replace("../data/in/*.txt", relative + deep + "/*.txt")
    h = make_home({"copy": COPY_MAP}, watch, trigger_time=0)
    d = h.home / "data/in" / deep
    d.mkdir(parents=True)
    keep = 2049 - len(prefix)
    unrelated = d / ("a" * keep)
    unrelated.write_text("not for any watch\n")
    long_name = d / ("a" * (keep + 20) + ".txt")
    long_name.write_text("too long\n")
    assert len(str(maps) + "/" + relative + deep + "/" + long_name.name) > 2049
    h.start()
    assert wait_for(lambda: "Trigger name too long" in h.log(), 60), "the long name was not refused"
    time.sleep(5)  # an input offered again would come back within 4 s
    log = h.log()
    assert log.count("Trigger name too long") == 1, "refused once, not offered again unchanged"
    assert "Map run starting" not in log
    # Counted once as a run that failed, its cause giving the name's size.
    fired = str(maps) + "/" + relative + deep + "/" + long_name.name
    assert log.count(f"return code 8 (An input is not valid): input 1: a name of {len(fired)} characters, "
                     "at most 2049 fit") == 1, log[-3000:]
    assert unrelated.read_text() == "not for any watch\n" and long_name.exists(), "nothing taken, nothing lost"
    assert h.stop() == 0


def test_a_fifo_named_like_a_spool_event_blocks_nothing(make_home):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH, trigger_time=0,
                  ini_extra="[Resource Manager]\nTriggerSpoolDir=spool\nLogWarning=1\n")
    spool = h.home / "spool"
    spool.mkdir()
    os.mkfifo(spool / "trap.evt")
    h.start()
    (h.home / "data/in/after.txt").write_text("after\n")
    assert wait_for(lambda: outputs(h) == {"after": "after\n"}, 60), "no file fires any more"
    # Another event file and a rescan of the spool: the FIFO is passed over
    # again, never opened for reading.
    (spool / "w.tmp").write_text("# nothing to fire\n")
    os.rename(spool / "w.tmp", spool / "w.evt")
    (h.home / "data/in/later.txt").write_text("later\n")
    assert wait_for(lambda: "later" in outputs(h), 60), "blocked by the second look at the spool"
    assert (spool / "trap.evt").exists()
    assert h.log().count("trap.evt: not a regular file") == 1, "refused once"
    assert h.stop() == 0


def test_a_file_still_being_written_is_taken_only_once_closed(make_home):
    # The writer pauses far longer than the trigger time with the file open:
    # it has not finished, however still the file holds.
    h = make_home({"copy": COPY_MAP}, COPY_WATCH, trigger_time=1)
    h.start()
    writer = subprocess.Popen(["sh", "-c", "( printf 'order 77|bol'; sleep 3.5; printf 'ts|12\\n' ) > data/in/slow.txt"],
                              cwd=h.home)
    assert writer.wait(30) == 0
    closed = time.monotonic()
    assert wait_for(lambda: "slow" in outputs(h), 60), "the written file did not run"
    assert time.monotonic() - closed >= 0.9, "taken before it held still for the trigger time once closed"
    assert outputs(h)["slow"] == "order 77|bolts|12\n", "taken while still being written"
    settle_copy(h)
    assert h.log().count("Map run starting") == 2
    assert h.stop() == 0


def test_the_command_lines_trigger_time_wins_over_the_initialisation_file(make_home, tmp_path):
    h = make_home({"copy": COPY_MAP}, COPY_WATCH, trigger_time=0)
    h.start("-T3")
    (tmp_path / "m.txt").write_text("m\n")
    os.rename(tmp_path / "m.txt", h.home / "data/in/m.txt")
    moved = time.monotonic()
    assert wait_for(lambda: "m" in outputs(h), 60)
    assert time.monotonic() - moved >= 2.9, "fired before it held still for the -T3 seconds"
    assert h.stop() == 0


@pytest.mark.parametrize("away", ["renamed", "removed"])
def test_an_input_directory_gone_and_made_again_is_told_and_watched_again(make_home, away):
    # Directories rotated by a rename, or one removed by mistake: the new
    # directory of the watch's name is watched again, not only read by the
    # look at every directory that comes once a minute; the renamed one is
    # no longer the watch's.  The operator is told both.
    h = make_home({"copy": COPY_MAP}, COPY_WATCH, trigger_time=0)
    h.start()
    din = h.home / "data/in"
    (din / "a.txt").write_text("a\n")
    assert wait_for(lambda: "a" in outputs(h), 60), "the first file did not run"
    if away == "renamed":
        os.rename(din, h.home / "data/in.old")
    else:
        shutil.rmtree(din)
        (h.home / "data/in.old").mkdir()
    gone = "ZYRLN3136W"
    assert wait_for(lambda: gone in h.log(), 30), "the directory's going was not told"
    line = next(l for l in h.log().splitlines() if gone in l)
    assert "watch 0: " in line and "/data/in (removed, renamed away or its file system unmounted)" in line, line
    assert "ZYRLN2171I" not in h.log()
    din.mkdir()
    assert wait_for(lambda: "ZYRLN2171I" in h.log(), 30), "the directory made again was not told"
    (din / "b.tmp").write_text("b\n")
    os.rename(din / "b.tmp", din / "b.txt")
    assert wait_for(lambda: "b" in outputs(h), 30), "a file in the new directory waited for the minute's look"
    (h.home / "data/in.old/c.txt").write_text("c\n")
    settle_copy(h)
    assert sorted(outputs(h)) == ["a", "b"]
    assert (h.home / "data/in.old/c.txt").exists()
    assert h.stop() == 0
    assert h.log().count(gone) == 1 and h.log().count("ZYRLN2171I") == 1, "told once each"
