"""The launcher as a user runs it: start-up on the example home, the PID and
exit-status files, SIGUSR1 stop, SIGINT ignored, and failed start-ups."""

import os
import shutil
import signal
import subprocess
import time
from pathlib import Path
import sys
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "common"))
from quortest import ftok, remove_ipc, with_ports  # noqa: E402,F401

import pytest

BUILD = Path(os.environ["QUOR_BUILD"])
SOURCE = Path(os.environ["QUOR_SOURCE"])
LAUNCHER = BUILD / "bin" / "launcher"
ZPFWRITE = BUILD / "bin" / "zpfwrite"
MAPC = BUILD / "bin" / "mapc"


class Installation:
    def __init__(self, root):
        self.home = root / "home"
        self.tmp = root / "tmp"
        shutil.copytree(SOURCE / "examples", self.home)
        (self.home / "demo.sh").unlink()
        self.tmp.mkdir()
        subprocess.run([str(ZPFWRITE), str(self.home / "systems/demo.desc"),
                        str(self.home / "systems/demo.zpf")], check=True)
        for src in sorted((self.home / "maps").glob("*.mps")):
            subprocess.run([str(MAPC), str(src)], check=True)
        self.procs = []

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("ZYR_", "QUOR_DEBUG", "QUOR_FILE_LOCKING", "QUOR_DBG"))}
        env.update(ZYR_HOME_DIR=str(self.home), ZYR_TMP_DIR=str(self.tmp))
        env.update(extra)
        return env

    def start(self, *args, env=None):
        p = subprocess.Popen([str(LAUNCHER), *with_ports(args)], cwd=self.home, env=env or self.env(),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(p)
        return p

    def file(self, name):
        return self.home / name

    def cleanup(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=30)
            for s in (p.stdout, p.stderr):
                if s:
                    s.close()
        remove_ipc(self.tmp)


@pytest.fixture
def inst(tmp_path):
    i = Installation(tmp_path)
    yield i
    i.cleanup()


def wait_for(cond, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return False


def ipc_keys_present(tmp_dir, projects):
    keys = {ftok(tmp_dir, p) for p in projects}
    out = subprocess.run(["ipcs", "-s"], capture_output=True, text=True).stdout
    return {int(l.split()[0], 16) for l in out.splitlines()
            if l.startswith("0x") and int(l.split()[0], 16) in keys}


@pytest.mark.parametrize("settings", [{}, {"ZYR_FILE_LOCKING": "TRUE", "ZYR_DEBUG": "TRUE"}],
                         ids=["plain", "file-locking-and-trace"])
def test_start_and_stop_with_sigusr1(inst, settings):
    p = inst.start(env=inst.env(**settings))
    pid_file = inst.file(".launcherPID")
    assert wait_for(lambda: pid_file.exists() and pid_file.stat().st_size > 0), p.stderr.read()
    assert pid_file.read_bytes() == str(p.pid).encode() + b"\0"
    # The start-up finishes: the watches of the example were read.
    log = inst.file("launcher.log")
    assert wait_for(lambda: log.exists() and b"Watch 1 (tick)" in log.read_bytes())
    assert not inst.file(".launcherExitStatus").exists()

    # SIGINT from outside changes nothing.
    p.send_signal(signal.SIGINT)
    time.sleep(1.5)
    assert p.poll() is None

    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert inst.file(".launcherExitStatus").read_bytes() == b"0\0"
    assert not pid_file.exists()
    # The configured LogFilePermissions applies to the exit-status file.
    assert inst.file(".launcherExitStatus").stat().st_mode & 0o777 == 0o640
    if settings:
        # The registry and the trace lock are given back at the stop.
        assert ipc_keys_present(inst.tmp, (711, 712)) == set()
        assert (inst.tmp / f"ioDebug_{p.pid}.log").stat().st_size > 0


def test_missing_initialisation_file(inst):
    inst.file("config/zyr.ini").unlink()
    p = inst.start()
    assert p.wait(timeout=120) == 255
    assert inst.file(".launcherExitStatus").read_bytes() == b"4294967295\0"
    assert not inst.file(".launcherPID").exists()


def test_home_directory_not_set(inst):
    env = inst.env()
    del env["ZYR_HOME_DIR"]
    p = inst.start(env=env)
    out, _ = p.communicate(timeout=60)
    assert b"Fatal error: ZYR_HOME_DIR not set\n" in out
    assert p.returncode == 168
    assert not inst.file(".launcherPID").exists()
    assert not inst.file(".launcherExitStatus").exists()


@pytest.mark.parametrize("desc", [
    # refused by the system-file reader
    "[system bad]\nversion = 26\n[watch]\nszMapFile = maps/copy.kvb\n",
    "[system bad]\nnNextBlock = 0\n[watch]\nszMapFile = maps/copy.kvb\n",
    # refused when the trigger table is built: the map has two cards
    "[system bad]\n[watch]\nszMapFile = maps/copy.kvb\n[output]\nszTarget = x.txt\n",
    # refused when the trigger table is built: no such map
    "[system bad]\n[watch]\nszMapFile = maps/none.kvb\n[output]\nszTarget = x.txt\n",
])
def test_bad_system_file_named_on_the_command_line(inst, desc):
    d = inst.home / "bad.desc"
    d.write_text(desc)
    subprocess.run([str(ZPFWRITE), str(d), str(inst.home / "bad.zpf")], check=True)
    p = inst.start(str(inst.home / "bad.zpf"))
    assert p.wait(timeout=120) == 255
    assert inst.file(".launcherExitStatus").read_bytes() == b"4294967295\0"
    assert not inst.file(".launcherPID").exists()


def test_no_system_files(inst):
    (inst.home / "systems" / "demo.zpf").unlink()
    p = inst.start()
    assert p.wait(timeout=120) == 255
    assert inst.file(".launcherExitStatus").read_bytes() == b"4294967295\0"
