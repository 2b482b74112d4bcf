"""A launcher installation for end-to-end tests: a copy of the example home
with its system file and maps built, its own temporary directory and ports,
and the launcher processes started on it."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import remove_ipc, with_ports  # noqa: E402

BUILD = Path(os.environ["QUOR_BUILD"])
SOURCE = Path(os.environ["QUOR_SOURCE"])
LAUNCHER = BUILD / "bin" / "launcher"
ZPFWRITE = BUILD / "bin" / "zpfwrite"
MAPC = BUILD / "bin" / "mapc"


def wait_for(cond, timeout=60.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


class Installation:
    def __init__(self, root):
        self.home = root / "home"
        self.tmp = root / "tmp"
        shutil.copytree(SOURCE / "examples", self.home)
        (self.home / "demo.sh").unlink()
        self.tmp.mkdir()
        self.build_system("demo")
        for src in sorted((self.home / "maps").glob("*.mps")):
            subprocess.run([str(MAPC), str(src)], check=True, capture_output=True)
        self.procs = []

    def build_system(self, name, desc=None):
        """Writes systems/<name>.zpf from systems/<name>.desc (replaced by
        `desc` when given)."""
        d = self.home / "systems" / f"{name}.desc"
        if desc is not None:
            d.write_text(desc)
        subprocess.run([str(ZPFWRITE), str(d), str(d.with_suffix(".zpf"))], check=True, capture_output=True)

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZYR_", "QUOR_DEBUG", "QUOR_FILE_LOCKING", "QUOR_DBG"))}
        env.update(ZYR_HOME_DIR=str(self.home), ZYR_TMP_DIR=str(self.tmp))
        env.update(extra)
        return env

    def start(self, *args, env=None, umask=None, ports=True):
        pre = (lambda: os.umask(umask)) if umask is not None else None
        argv = [str(LAUNCHER), *(with_ports(args) if ports else args)]
        p = subprocess.Popen(argv, cwd=self.home, env=env or self.env(), preexec_fn=pre,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def file(self, name):
        return self.home / name

    def log(self):
        p = self.home / "launcher.log"
        return p.read_text(errors="replace") if p.exists() else ""

    def started(self, p, timeout=60):
        """Waits until launcher p has loaded the example's watches."""
        pid_file = self.file(".launcherPID")
        return wait_for(lambda: p.poll() is None and pid_file.exists() and pid_file.stat().st_size > 0
                        and "Watch 1 (tick)" in self.log(), timeout)

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
            for s in (p.stdout, p.stderr):
                if s:
                    s.close()
        remove_ipc(self.tmp)
