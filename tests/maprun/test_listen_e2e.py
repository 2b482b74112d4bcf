"""Adapter listeners on the real launcher: a test library that a map loads
through an exit call registers, pauses, resumes and unregisters listeners,
and events injected through the resource manager's trigger spool reach
them, while the launcher's own watches (one on the same adapter and
command, one on time) keep running."""

from pathlib import Path

from quortest import BUILD, ipc_tmp_dir, start_launcher, launcher_env, system_home, wait_for, whole_lines

LIB = BUILD / "tests/lib/libquortlsn.so"
QUEUE = "../data/queue.txt"

CONTROL = f"""map "control"
input 1 "Commands" file "cmd.txt"
end
output 1 "Results" file "results.txt"
  record $0 + " -> " + exit("{LIB}", "Listen", $0)
end
"""

WATCHED = """map "watched"
input 1 "Queue" TESTSTREAM "queue.txt"
end
output 1 "Seen" file "seen.txt"
  record "watch:" + $0
end
"""

TICK = """map "tick"
output 1 "Tick" file "tick.txt"
  record "tick"
end
"""

SYSTEM = f"""[system listen]
version = 25
[watch]
szMapFile = maps/control.kvb
szComponent = control
usPriority = 3
[input]
szSource = ../data/in/*.cmd
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/results.txt
bAppend = 1
[watch]
szMapFile = maps/watched.kvb
szComponent = watched
usPriority = 3
[input]
szSource = {QUEUE}
usType = 120
bTrigger = 1
[output]
szTarget = ../data/out/seen.txt
bAppend = 1
[watch]
szMapFile = maps/tick.kvb
szComponent = tick
usPriority = 3
bTimeOn = 1
usInterval = 1
usUnit = 4
[output]
szTarget = ../data/out/tick.txt
bAppend = 1
"""


def read(path):
    """The whole lines of a file that the launcher (or the listener) may be
    appending to."""
    return whole_lines(path.read_text()) if path.exists() else ""


class Home:
    def __init__(self, root):
        self.home = system_home(root / "home", SYSTEM,
                                {"control.mps": CONTROL, "watched.mps": WATCHED, "tick.mps": TICK})
        self.tmp = root / "tmp"
        ipc_tmp_dir(self.tmp)
        self.spool_dir = root / "spool"
        self.spool_dir.mkdir()
        ini = self.home / "config/zyr.ini"
        ini.write_text(ini.read_text().replace("[Resource Manager]\n",
                                               f"[Resource Manager]\nTriggerSpoolDir={self.spool_dir}\n"))
        self.heard = {1: root / "heard1.log", 2: root / "heard2.log"}
        self.commands = 0
        self.rows = 0
        self.proc = None

    def start(self):
        self.proc = start_launcher(self.home, self.tmp, env=launcher_env(self.home, self.tmp))
        assert wait_for(lambda: (self.home / ".launcherPID").exists(), 60), "launcher did not start"

    def command(self, *lines):
        """Runs commands through the library, one run at a time; their
        results."""
        self.commands += 1
        name = f"c{self.commands}"
        part = self.home / "data/in" / f"{name}.tmp"
        part.write_text("".join(line + "\n" for line in lines))
        part.rename(self.home / "data/in" / f"{name}.cmd")
        results = self.home / "data/out/results.txt"
        self.rows += len(lines)
        assert wait_for(lambda: len(read(results).splitlines()) >= self.rows, 60), read(results)
        rows = read(results).splitlines()[self.rows - len(lines):self.rows]
        assert [row.partition(" -> ")[0] for row in rows] == list(lines)
        return [row.partition(" -> ")[2] for row in rows]

    def queued(self, name):
        """An event on the watch's queue: the watch's run reads the file
        the event names."""
        (self.home / "data" / f"{name}.txt").write_text(name + "\n")
        return ("@TESTSTREAM", QUEUE, f"../data/{name}.txt")

    def spool(self, name, *events):
        part = self.spool_dir / f"{name}.tmp"
        part.write_text("".join("\t".join(e) + "\n" for e in events))
        part.rename(self.spool_dir / f"{name}.evt")

    def heard_lines(self, id):
        return read(self.heard[id]).splitlines()

    def seen(self):
        return read(self.home / "data/out/seen.txt").splitlines()

    def ticks(self):
        return len(read(self.home / "data/out/tick.txt").splitlines())


def test_listeners_fire_pause_and_resume_beside_the_launchers_watches(tmp_path):
    h = Home(tmp_path)
    h.start()
    assert h.command(f"register TESTSTREAM {QUEUE} {h.heard[1]}",
                     f"register TESTSTREAM other-queue {h.heard[2]}") == ["id=1", "id=2"]
    assert h.command("register NOSUCH q x.log") == ["id=0"]

    # One event on the watch's own adapter and command reaches both the
    # watch and listener 1; the other only listener 2.
    h.spool("e1", h.queued("both-1"), ("@TESTSTREAM", "other-queue", "listener-2"))
    assert wait_for(lambda: h.heard_lines(1) == ["1 TESTSTREAM ../data/both-1.txt"], 60), h.heard_lines(1)
    assert wait_for(lambda: h.heard_lines(2) == ["2 TESTSTREAM listener-2"], 60), h.heard_lines(2)
    assert wait_for(lambda: h.seen() == ["watch:both-1"], 60), h.seen()

    # Paused: listener 2's event waits until its resume.
    assert h.command("pause 2") == ["rc=0"]
    h.spool("e2", ("@TESTSTREAM", "other-queue", "while-paused"), h.queued("after-pause"))
    assert wait_for(lambda: "1 TESTSTREAM ../data/after-pause.txt" in h.heard_lines(1), 60), h.heard_lines(1)
    assert wait_for(lambda: len(h.seen()) == 2, 60), h.seen()
    assert h.heard_lines(2) == ["2 TESTSTREAM listener-2"]
    assert h.command("resume 2") == ["rc=0"]
    assert wait_for(lambda: "2 TESTSTREAM while-paused" in h.heard_lines(2), 60), h.heard_lines(2)

    # Unregistered: listener 1 hears nothing more; the watch goes on.
    ticks = h.ticks()
    assert h.command("unregister 1", "unregister 1", "pause 1") == ["rc=0", "rc=-1", "rc=-1"]
    h.spool("e3", h.queued("after-unregister"))
    assert wait_for(lambda: len(h.seen()) == 3, 60), h.seen()
    h.spool("e4", ("@TESTSTREAM", "other-queue", "last"))
    assert wait_for(lambda: "2 TESTSTREAM last" in h.heard_lines(2), 60), h.heard_lines(2)
    assert h.heard_lines(1) == ["1 TESTSTREAM ../data/both-1.txt", "1 TESTSTREAM ../data/after-pause.txt"]
    assert wait_for(lambda: h.ticks() > ticks, 60), "the time watch stopped"
    # Only the events of its own queue reached the launcher's watch, each
    # once, and no scratch map was left.
    assert h.seen() == ["watch:both-1", "watch:after-pause", "watch:after-unregister"]
    assert not list(h.home.glob("**/zyxwvu")) and not list(h.home.glob("**/adapter_listener*"))
    assert h.proc.stop(90) == 0
