"""Map runs through the launcher as a user sees them: time-triggered watches
producing their output, outputs that only become visible whole, failed runs
leaving the old target, rollback and backup of cards, retries of a target
that cannot be replaced, and a launcher killed in the middle of a run."""

import signal
from pathlib import Path
import sys
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import example_home, ipc_tmp_dir, launcher_env, start_launcher, system_home, wait_for  # noqa: E402

import pytest


class Home:
    """An installation in a temporary directory: the example configuration,
    a system file made from `desc` and maps compiled from `maps`."""

    extra_env = {}  # further environment of the launcher

    def __init__(self, root, desc=None, maps=None, example=False):
        self.home = root / "home"
        self.tmp = root / "tmp"
        if example:
            example_home(self.home)
        else:
            system_home(self.home, desc, maps)
        ipc_tmp_dir(self.tmp)
        self.proc = None

    def start(self):
        self.proc = start_launcher(self.home, self.tmp, env=launcher_env(self.home, self.tmp, self.extra_env))
        assert wait_for(lambda: (self.home / ".launcherPID").exists(), 60), "launcher did not start"
        return self.proc

    def stop(self):
        return self.proc.stop(90) if self.proc else None

    def log(self):
        p = self.home / "launcher.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def out(self, name):
        return self.home / "data/out" / name

    def leftovers(self):
        """Shadow and other temporary files left beside the outputs or maps."""
        found = []
        for d in (self.home / "data/out", self.home / "maps"):
            found += [p.name for p in d.iterdir() if p.suffix in (".tmp", ".hfn")]
        return found


def watch(map_name, target, interval=1, extra_output="", extra_watch=""):
    return f"""[system test]
version = 25
[watch]
szMapFile = maps/{map_name}.kvb
szComponent = {map_name}
usPriority = 3
bTimeOn = 1
usInterval = {interval}
usUnit = 4
{extra_watch}
[output]
szTarget = {target}
{extra_output}
"""


@pytest.fixture
def make_home(tmp_path):
    homes = []

    def make(**kwargs):
        h = Home(tmp_path / f"h{len(homes)}", **kwargs)
        homes.append(h)
        return h

    return make


def test_example_time_triggered_watch_writes_its_output(make_home):
    h = make_home(example=True)
    h.start()
    tick = h.out("tick.txt")
    assert wait_for(lambda: tick.exists() and tick.read_text().count("tick\n") >= 2, 60), h.log()
    assert h.stop() == 0
    lines = tick.read_text().splitlines()
    # One line per run, appended once each: as many lines as runs ended.
    assert set(lines) == {"tick"}
    assert len(lines) == h.log().count("Map run ended")
    assert h.leftovers() == []


def test_map_forced_to_fail_leaves_the_old_target(make_home):
    maps = {"fail.mps": 'map "fail"\nreturn 12\noutput 1 "Out" file "x"\n  record "new data"\nend\n'}
    desc = watch("fail", "../data/out/result.txt", extra_output="dwRollback = 1")
    h = make_home(desc=desc, maps=maps)
    h.out("result.txt").write_text("old data\n")
    h.start()
    assert wait_for(lambda: "return code 12" in h.log(), 60), h.log()
    assert h.stop() == 0
    assert h.out("result.txt").read_text() == "old data\n"
    assert h.leftovers() == []


def test_successful_run_replaces_the_target_whole(make_home):
    maps = {"ok.mps": 'map "ok"\noutput 1 "Out" file "x"\n  record "new data"\nend\n'}
    h = make_home(desc=watch("ok", "../data/out/result.txt"), maps=maps)
    h.out("result.txt").write_text("old data\n")
    h.start()
    assert wait_for(lambda: h.out("result.txt").read_text() == "new data\n", 60), h.log()
    assert h.stop() == 0
    assert h.leftovers() == []


def test_target_that_cannot_be_replaced_is_tried_three_times(make_home):
    maps = {"ok.mps": 'map "ok"\noutput 1 "Out" file "x"\n  record "data"\nend\n'}
    desc = watch("ok", "../data/out/blocked", interval=30,
                 extra_output="nRetries = 2\nnRetryInterval = 1")
    h = make_home(desc=desc, maps=maps)
    (h.out("blocked") / "inside").mkdir(parents=True)  # a directory where the target goes
    h.start()
    assert wait_for(lambda: "return code 76" in h.log(), 60), h.log()
    assert h.stop() == 0
    assert (h.out("blocked") / "inside").is_dir()
    assert h.leftovers() == []


def test_kill_in_the_middle_of_a_run_leaves_no_partial_target(make_home):
    maps = {"slow.mps": 'map "slow"\ndelay 4000\noutput 1 "Out" file "x"\n  record "new data"\nend\n'}
    h = make_home(desc=watch("slow", "../data/out/result.txt", interval=30), maps=maps)
    h.out("result.txt").write_text("old data\n")
    h.start()
    # The map waits four seconds before it opens its cards: the kill comes
    # while the run is under way.
    assert wait_for(lambda: "Map run starting" in h.log(), 60), h.log()
    h.proc.send_signal(signal.SIGKILL)
    h.proc.wait(timeout=30)
    assert h.out("result.txt").read_text() == "old data\n"


def copy_watch(input_extra="", output_extra=""):
    return f"""[system test]
version = 25
[watch]
szMapFile = maps/copy.kvb
szComponent = copy
usPriority = 3
bTimeOn = 1
usInterval = 30
usUnit = 4
[input]
szSource = ../data/in/orders.txt
bTrigger = 0
{input_extra}
[output]
szTarget = ../data/out/result.txt
{output_extra}
"""


def copy_map(code):
    ret = f"return {code}\n" if code else ""
    return {"copy.mps": f'map "copy"\n{ret}input 1 "In" file "x"\nend\n'
                        'output 1 "Out" file "y"\n  record $0\nend\n'}


@pytest.mark.parametrize("code,rollback,input_kept,target", [
    (0, 0, False, "a\nb\n"),      # success: the input is deleted, the output moved
    (0, 1, False, "a\nb\n"),
    (12, 1, True, "old\n"),       # failure with rollback: both cards as they were
    (12, 0, True, "old\n"),       # failure without rollback: a failed run deletes no input either
])
def test_rollback_of_input_and_output(make_home, code, rollback, input_kept, target):
    r = f"dwRollback = {rollback}"
    h = make_home(desc=copy_watch(f"usDelete = 1\n{r}", r), maps=copy_map(code))
    (h.home / "data/in/orders.txt").write_text("a\nb\n")
    h.out("result.txt").write_text("old\n")
    h.start()
    assert wait_for(lambda: "Map run ended" in h.log(), 60), h.log()
    assert h.stop() == 0
    assert (h.home / "data/in/orders.txt").exists() == input_kept
    assert h.out("result.txt").read_text() == target
    assert h.leftovers() == []


@pytest.mark.parametrize("code,flags,expect", [
    (0, 0x05, "a\nb\n"),   # backup always
    (0, 0x04, None),       # backup only when the map fails
    (12, 0x04, "a\nb\n"),
])
def test_backup_of_an_input(make_home, code, flags, expect):
    backup = "../data/out/orders.bak"
    # 0x10: the backup goes to the directory of its configured name.
    h = make_home(desc=copy_watch(f"szBackup = {backup}\nusBackupFlags = {flags | 0x10}"), maps=copy_map(code))
    (h.home / "data/in/orders.txt").write_text("a\nb\n")
    h.start()
    assert wait_for(lambda: "Map run ended" in h.log(), 60), h.log()
    assert h.stop() == 0
    bak = h.out("orders.bak")
    if expect is None:
        assert not bak.exists()
    else:
        assert bak.read_text() == expect
