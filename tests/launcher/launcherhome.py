"""A launcher installation for end-to-end tests: a copy of the example home
with its system file and maps built, its own temporary directory and ports,
and the launcher processes started on it (through the shared helpers of
tests/common, which report on them when a test fails)."""

import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import (BUILD, LAUNCHER, MAPC, SOURCE, ZPFWRITE, example_home, ipc_tmp_dir,  # noqa: E402,F401
                      launcher_env, process_state, remove_ipc, start_launcher, stop_env, wait_for, zpfwrite)


class Installation:
    def __init__(self, root):
        self.home = example_home(root / "home")
        self.tmp = root / "tmp"
        ipc_tmp_dir(self.tmp)
        self.procs = []
        self.last_watch = "Watch 1 (tick)"  # what the log says once the watches are loaded

    def build_system(self, name, desc=None):
        """Writes systems/<name>.zpf from systems/<name>.desc (replaced by
        `desc` when given)."""
        d = self.home / "systems" / f"{name}.desc"
        if desc is not None:
            d.write_text(desc)
        zpfwrite(d, d.with_suffix(".zpf"))

    def launcher_setting(self, key, value):
        """Sets `key` of the [Launcher] section of the home's zyr.ini."""
        ini = self.home / "config/zyr.ini"
        text = ini.read_text()
        assert "[Launcher]\n" in text
        ini.write_text(text.replace("[Launcher]\n", f"[Launcher]\n{key}={value}\n", 1))

    def without_tick(self):
        """Takes the tick watch out of the example's system.  A test-build stop
        point counts its passes in every run of the launcher, and the tick's
        run appends to tick.txt every five seconds: a test that stops a copy
        run's commit at a point would otherwise now and then stop a tick's."""
        d = self.home / "systems/demo.desc"
        text = d.read_text()
        start = text.index("# Runs the tick map")
        end = text.index("[watch]", text.index("szComponent = tick"))
        self.build_system("demo", text[:start] + text[end:])
        self.last_watch = "Watch 1 (stamp)"
        return self

    def env(self, **extra):
        return launcher_env(self.home, self.tmp, extra)

    def start(self, *args, env=None, umask=None, ports=True, wrap=()):
        p = start_launcher(self.home, self.tmp, args, env=env or self.env(), ports=ports, umask=umask, wrap=wrap)
        self.procs.append(p)
        return p

    def file(self, name):
        return self.home / name

    def log(self):
        p = self.home / "launcher.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def started(self, p, timeout=60, since=0):
        """Waits until launcher p has loaded the example's watches (told in
        the log after its first `since` characters, those of the launchers
        before it)."""
        pid_file = self.file(".launcherPID")
        return wait_for(lambda: p.poll() is None and pid_file.exists() and pid_file.stat().st_size > 0
                        and self.last_watch in self.log()[since:], timeout)

    def stopped_at(self, point, name, text):
        """Starts the launcher to stop itself (SIGSTOP) the first time it
        passes the test-build stop point `point`, then drops `name` holding
        `text` into data/in; the launcher, once stopped there."""
        p = self.start(env=self.env(**stop_env(f"{point}:1:stop")))
        assert self.started(p), self.log()
        drop(self.home, name, text)
        assert wait_for(lambda: process_state(p.pid) == "T", 120), self.log()
        return p

    def cleanup(self):
        """Ends the launchers started here (and any other process a test put
        in procs) and removes the System V objects of the temporary directory."""
        for p in self.procs:
            if hasattr(p, "end"):
                p.end()
                continue
            if p.poll() is None:
                p.kill()
            p.communicate(timeout=30)
        remove_ipc(self.tmp)


def orders(tag, n):
    """n order records of an input `tag` for the example's copy map, and the
    lines the map makes of them."""
    records = "".join(f"order {tag}-{i}|bolts|12\n" for i in range(n))
    lines = "".join(f"order {tag}-{i}: 12 x bolts\n" for i in range(n))
    return records, lines


def drop(home, name, text):
    """Puts <home>/data/in/<name> in place whole, as a producer does (write,
    then rename)."""
    part = Path(home) / "data/in" / (name + ".part")
    part.write_text(text)
    os.rename(part, Path(home) / "data/in" / name)
