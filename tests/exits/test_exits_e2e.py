"""Exits and map functions on the real launcher: the file adapter's delete
function bound at start-up, programs run as exits through the shell with the
data out of its reach, function
libraries of the home, and a function library that crashes."""

import gzip
from pathlib import Path

from quortest import BUILD, example_home, ipc_tmp_dir, launcher_env, start_launcher, system_home, wait_for


class Home:
    """An installation in a temporary directory: the example configuration,
    a system file made from `desc` and maps compiled from `maps`."""

    def __init__(self, root, desc=None, maps=None):
        self.home = root / "home"
        self.tmp = root / "tmp"
        if desc is None:
            example_home(self.home)
        else:
            system_home(self.home, desc, maps)
        # The function libraries of the home, as the demo installs them.
        (self.home / "function_libs").mkdir(exist_ok=True)
        (self.home / "function_libs/libresolvo.so").symlink_to(BUILD / "lib/libresolvo.so")
        ipc_tmp_dir(self.tmp)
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


def watch(map_name, target, trigger="bTimeOn = 1\nusInterval = 1\nusUnit = 4"):
    """A system of one watch: time-triggered every second, or with
    trigger="input" on the text files arriving in data/in (deleted once
    their run succeeded)."""
    if trigger == "input":
        trigger = "[input]\nszSource = ../data/in/*.txt\nbTrigger = 1\nusDelete = 1"
    return f"""[system test]
version = 25
[watch]
szMapFile = maps/{map_name}.kvb
szComponent = {map_name}
usPriority = 3
{trigger}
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
    h = Home(tmp_path, watch("tick", "../data/out/tick.txt"), {"tick.mps": TICK})
    h.start(ZYR_DEBUG="TRUE")
    assert wait_for(lambda: h.out("tick.txt").exists(), 60)
    lib = BUILD / "lib" / "libq7file.so"
    bound = f"Lib: [{lib}], Func: [FileDelete]"
    assert wait_for(lambda: bound in h.trace(), 60), h.trace()[-3000:]
    assert "Entry Not Created" not in h.trace()
    assert h.stop() == 0


ECHO = """map "echo"
input 1 "In" file "in.txt"
  delimiter "\\t"
end
output 1 "Out" file "out.txt"
  append on
  record "[" + exit("/bin/echo", "x 2>/dev/null", $0) + "]"
end
"""


def test_a_program_exit_is_a_shell_command_and_gets_the_data_as_its_last_argument(tmp_path):
    desc = watch("echo", "../data/out/echo.txt", "input").replace(
        "usPriority = 3\n", "usPriority = 3\nbAudit = 1\nnSummaryExecLevel = 2\n")
    h = Home(tmp_path, desc, {"echo.mps": ECHO})
    h.start()
    marks = [tmp_path / m for m in ("p", "q", "r")]
    line = f"hello $(id) ; touch {marks[0]} $(touch {marks[1]}) `touch {marks[2]}` | x"
    (h.home / "data/in/a.tmp").write_text(line + "\n")
    (h.home / "data/in/a.tmp").rename(h.home / "data/in/a.txt")
    assert wait_for(lambda: h.out("echo.txt").exists() and not (h.home / "data/in/a.txt").exists(), 60)
    # The program's output is the function's value; the shell read the
    # map's command text (the redirection is gone) and handed the data over
    # as the last argument, one word as it stands.
    assert h.out("echo.txt").read_text() == f"[x {line}\n]\n"
    assert [m for m in marks if m.exists()] == []
    # A record longer than one argument may be fails its run, and its audit
    # says how to pass it; the input stays.
    (h.home / "data/in/b.tmp").write_text("y" * 200000 + "\n")
    (h.home / "data/in/b.tmp").rename(h.home / "data/in/b.txt")
    audit = h.home / "maps/echo.log"
    assert wait_for(lambda: audit.exists() and "</MapAudit>" in audit.read_text(), 60), h.proc.report()
    assert "is longer than a program argument may be" in audit.read_text()
    assert "use file=" in audit.read_text()
    assert (h.home / "data/in/b.txt").exists()
    assert h.out("echo.txt").read_text() == f"[x {line}\n]\n"
    assert h.stop() == 0


def test_the_example_homes_function_library_watch_adds_the_locale(tmp_path):
    h = Home(tmp_path)
    h.start(LANG="de_CH.UTF-8", LC_ALL="de_CH.UTF-8")
    (tmp_path / "notes.dat").write_text("meeting at 10\nlunch at 12\n")
    (tmp_path / "notes.dat").rename(h.home / "data/in/notes.dat")
    stamped = h.out("stamped.txt")
    assert wait_for(lambda: stamped.exists() and stamped.read_text().count("\n") >= 2, 60)
    assert stamped.read_text() == "meeting at 10 [de_CH]\nlunch at 12 [de_CH]\n"
    # Deleted once the run has succeeded, which is after its output is committed.
    assert wait_for(lambda: not (h.home / "data/in/notes.dat").exists(), 60), h.proc.report()
    assert h.stop() == 0


GZIP_MAP = """map "zip"
input 1 "In" file "in.txt"
end
output 1 "Out" file "out.txt"
  append on
  record put("GZIP", "-FILE \\"" + $1 + ".gz\\"", $2) + get("GZIP", "-FILE \\"" + $1 + ".gz\\"")
end
"""


def test_get_and_put_through_an_adapter_are_logged_and_reach_it(tmp_path):
    h = Home(tmp_path, watch("zip", "../data/out/zip.txt", "input"), {"zip.mps": GZIP_MAP})
    ini = h.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("[Launcher]\n", "[Launcher]\nLogTrace=1\n"))
    h.start()
    target = h.home / "data/out/packed"
    (h.home / "data/in/a.tmp").write_text(f"{target}|packed by the map\n")
    (h.home / "data/in/a.tmp").rename(h.home / "data/in/a.txt")
    assert wait_for(lambda: h.out("zip.txt").exists(), 60), (h.home / "launcher.log").read_text()
    assert h.out("zip.txt").read_text() == "packed by the map\n"
    assert gzip.decompress(Path(f"{target}.gz").read_bytes()) == b"packed by the map"
    log = (h.home / "launcher.log").read_text()
    for text in ("Adapter call starting : PUT: adpt=102 (", "Adapter call ended : PUT: adpt=102 rc=0 (",
                 "Adapter call starting : GET: adpt=102 (", "Adapter call ended : GET: adpt=102 rc=0 ("):
        assert text in log, log
    assert h.stop() == 0
