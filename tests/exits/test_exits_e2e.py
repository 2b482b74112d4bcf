"""Exits and map functions on the real launcher: the file adapter's delete
function bound at start-up, programs run as exits without a shell, function
libraries of the home, and a function library that crashes."""

import shutil
from pathlib import Path

from quortest import BUILD, SOURCE, compile_maps, launcher_env, start_launcher, wait_for, zpfwrite


class Home:
    """An installation in a temporary directory: the example configuration,
    a system file made from `desc` and maps compiled from `maps`."""

    def __init__(self, root, desc, maps):
        self.home = root / "home"
        self.tmp = root / "tmp"
        (self.home / "config").mkdir(parents=True)
        shutil.copy(SOURCE / "examples/config/zyr.ini", self.home / "config/zyr.ini")
        for d in ("systems", "maps", "data/in", "data/out", "function_libs"):
            (self.home / d).mkdir(parents=True, exist_ok=True)
        (self.home / "systems/test.desc").write_text(desc)
        zpfwrite(self.home / "systems/test.desc", self.home / "systems/test.zpf")
        for name, text in maps.items():
            (self.home / "maps" / name).write_text(text)
        compile_maps(self.home / "maps")
        self.tmp.mkdir()
        self.proc = None

    def start(self, **env):
        self.proc = start_launcher(self.home, self.tmp, env=launcher_env(self.home, self.tmp, env))
        assert wait_for(lambda: (self.home / ".launcherPID").exists(), 60), "launcher did not start"
        return self.proc

    def stop(self):
        return self.proc.stop(90)

    def trace(self):
        p = self.tmp / f"ioDebug_{self.proc.pid}.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def out(self, name):
        return self.home / "data/out" / name


def timed_watch(map_name, target):
    return f"""[system test]
version = 25
[watch]
szMapFile = maps/{map_name}.kvb
szComponent = {map_name}
usPriority = 3
bTimeOn = 1
usInterval = 1
usUnit = 4
[output]
szTarget = {target}
bAppend = 1
"""


TICK = """map "tick"
output 1 "Ticks" file "../data/out/tick.txt"
  append on
  record "tick"
end
"""


def test_the_file_adapters_delete_function_is_bound_at_start_up(tmp_path):
    h = Home(tmp_path, timed_watch("tick", "../data/out/tick.txt"), {"tick.mps": TICK})
    h.start(ZYR_DEBUG="TRUE")
    assert wait_for(lambda: h.out("tick.txt").exists(), 60)
    lib = BUILD / "lib" / "libq7file.so"
    bound = f"Lib: [{lib}], Func: [FileDelete]"
    assert wait_for(lambda: bound in h.trace(), 60), h.trace()[-3000:]
    assert "Entry Not Created" not in h.trace()
    assert h.stop() == 0
