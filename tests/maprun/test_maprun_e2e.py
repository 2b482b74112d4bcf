"""Maps that run maps, as a user sees them: a watch of the launcher whose map
calls run() puts the sub-map's output into its own, a RUN with a bad option
fails the calling map, the launcher loads a sub-map once for all its runs
and again once it is compiled anew, and maps that run themselves stop at
the nesting limit without taking the launcher down."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "worker"))
from test_worker_e2e import Home, wait_for  # noqa: E402
from quortest import compile_maps, ipc_ids  # noqa: E402

SUB_MAP = """map "sub"
input 1 "In" file "none.txt"
end
output 1 "Out" file "none.out"
  record "sub:" + $1 + "/" + $3
end
"""

WATCH = """[system test]
version = 25
[watch]
szMapFile = maps/main.kvb
szComponent = main
usPriority = 3
bTimeOn = 1
usInterval = 30
usUnit = 4
[input]
szSource = ../data/in/orders.txt
bTrigger = 0
[output]
szTarget = ../data/out/result.txt
"""


def main_map(record):
    return f"""map "main"
input 1 "In" file "x"
end
output 1 "Out" file "y"
  record {record}
end
"""


class TracedHome(Home):
    """A home whose launcher writes the debug trace."""

    extra_env = {"ZYR_DEBUG": "TRUE"}

    def trace(self):
        return "".join(p.read_text(errors="replace") for p in self.tmp.glob("ioDebug*.log"))


@pytest.fixture
def make_home(tmp_path):
    homes = []

    def make(record):
        h = TracedHome(tmp_path / f"h{len(homes)}", desc=WATCH,
                       maps={"main.mps": main_map(record), "sub.mps": SUB_MAP})
        (h.home / "data/in/orders.txt").write_text("order 1001|bolts|12\norder 1002|nuts|3\n")
        homes.append(h)
        return h

    return make


def test_a_sub_maps_output_goes_into_the_calling_maps_output(make_home):
    h = make_home("""run("sub", "-IE1 '" + $0 + "' -OE1")""")
    h.start()
    result = h.out("result.txt")
    assert wait_for(lambda: result.exists() and "Map run ended" in h.log(), 60), h.log()
    assert h.stop() == 0
    # The sub-map's record and terminator, then the calling map's terminator.
    assert result.read_text() == "sub:order 1001/12\n\nsub:order 1002/3\n\n"
    assert "return code" not in h.log()
    # The sub-map's messages reach the launcher's log through the calling run.
    assert "RUN: map completed : 0" in h.log()
    assert h.leftovers() == []


def test_a_run_with_a_bad_option_fails_the_calling_map(make_home):
    h = make_home("""run("sub", "-Q")""")
    h.start()
    assert wait_for(lambda: "return code 30" in h.log(), 60), h.log()
    assert h.stop() == 0
    assert not h.out("result.txt").exists()
    assert "Run Command Returns: 56; Invalid command line" in h.trace()
    assert h.leftovers() == []


FILE_WATCH = """[system test]
version = 25
[watch]
szMapFile = maps/main.kvb
szComponent = main
usPriority = 3
[input]
szSource = ../data/in/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/*.out
"""


def test_the_launcher_loads_a_sub_map_once_and_again_when_it_changes(tmp_path):
    h = TracedHome(tmp_path / "h", desc=FILE_WATCH,
                   maps={"main.mps": main_map("""run("sub", "-IE1 '" + $0 + "' -OE1")"""), "sub.mps": SUB_MAP})
    h.start()

    def run_file(name, line):
        (h.home / "data/in" / f"{name}.tmp").write_text(line + "\n")
        (h.home / "data/in" / f"{name}.tmp").rename(h.home / "data/in" / f"{name}.txt")
        out = h.out(f"{name}.out")
        assert wait_for(lambda: out.exists() and not (h.home / "data/in" / f"{name}.txt").exists(), 60), h.log()
        return out.read_text()

    def lines(text):
        return [line for line in h.trace().splitlines() if text in line]

    assert run_file("a", "order 1|bolts|12") == "sub:order 1/12\n\n"
    assert run_file("b", "order 2|nuts|3") == "sub:order 2/3\n\n"
    # Two runs of the watch, each with a RUN of the sub-map: one load, then
    # the cached map.
    assert len(lines("GETMAPTABLE OUT NEW=")) == 1, h.trace()
    assert len(lines("GETMAPTABLE OUT FOUND=")) == 1, h.trace()
    assert len(lines("InitializeRunMapTable FirstTime=YES")) == 1

    # The sub-map compiled anew: the next run loads it again.
    (h.home / "maps/sub.mps").write_text(SUB_MAP.replace('"sub:"', '"new sub:"'))
    compile_maps(h.home / "maps")
    assert run_file("c", "order 3|pins|40") == "new sub:order 3/40\n\n"
    assert lines("GETMAPTABLE CHANGED"), h.trace()
    assert len(lines("GETMAPTABLE OUT NEW=")) == 2, h.trace()
    assert run_file("d", "order 4|pegs|5") == "new sub:order 4/5\n\n"
    assert len(lines("GETMAPTABLE OUT FOUND=")) == 2, h.trace()

    assert h.stop() == 0
    assert lines("DestroyRunMapTablen - done!"), h.trace()
    assert ipc_ids(h.tmp) == [], "the traced launcher left semaphore sets behind"
    assert "return code" not in h.log()
    assert h.leftovers() == []


def test_maps_that_run_themselves_stop_at_the_nesting_limit_and_the_launcher_lives(tmp_path):
    # main runs loop, which runs main again, without end.
    loop = main_map("""run("main", "-IE1 '" + $0 + "' -OE1")""").replace('"main"', '"loop"', 1)
    h = TracedHome(tmp_path / "h", desc=FILE_WATCH,
                   maps={"main.mps": main_map("""run("loop", "-IE1 '" + $0 + "' -OE1")"""), "loop.mps": loop})
    h.start()
    (h.home / "data/in/a.tmp").write_text("order 1|bolts|12\n")
    (h.home / "data/in/a.tmp").rename(h.home / "data/in/a.txt")
    assert wait_for(lambda: "return code 30" in h.log(), 120), h.log()[-3000:]
    assert h.proc.poll() is None, "the launcher died"
    nested = [line for line in h.log().splitlines() if "maps nested too deep" in line]
    assert len(nested) == 1 and "32 maps deep: " in nested[0], nested
    # The failed run keeps its input and writes nothing.
    assert (h.home / "data/in/a.txt").exists()
    assert not h.out("a.out").exists()
    assert h.stop() == 0
    assert h.leftovers() == []
