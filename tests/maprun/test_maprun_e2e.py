"""Maps that run maps, as a user sees them: a watch of the launcher whose map
calls run() puts the sub-map's output into its own, and a RUN with a bad
option fails the calling map."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "worker"))
from test_worker_e2e import Home, wait_for  # noqa: E402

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
