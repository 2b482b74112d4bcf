"""The launcher as a user runs it: start-up on the example home, the PID and
exit-status files, SIGUSR1 stop, SIGINT ignored, and failed start-ups."""

import signal
from pathlib import Path

import pytest

from launcherhome import wait_for
from quortest import ipc_ids, zpfwrite


def signal_pending(pid, sig):
    """True while sig waits to be taken by the process (its shared mask)."""
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("ShdPnd:"):
            return bool(int(line.split()[1], 16) & (1 << (sig - 1)))
    return False


def ipc_keys_present(tmp_dir, projects):
    return {key for key, _ in ipc_ids(tmp_dir, "-s", projects)}


@pytest.mark.parametrize("settings", [{}, {"ZYR_FILE_LOCKING": "TRUE", "ZYR_DEBUG": "TRUE"}],
                         ids=["plain", "file-locking-and-trace"])
def test_start_and_stop_with_sigusr1(inst, settings):
    p = inst.start(env=inst.env(**settings))
    pid_file = inst.file(".launcherPID")
    assert wait_for(lambda: pid_file.exists() and pid_file.stat().st_size > 0), "no PID file"
    assert pid_file.read_bytes() == str(p.pid).encode() + b"\0"
    # The start-up finishes: the watches of the example were read.
    log = inst.file("launcher.log")
    assert wait_for(lambda: log.exists() and b"Watch 1 (tick)" in log.read_bytes())
    assert not inst.file(".launcherExitStatus").exists()

    # SIGINT from outside changes nothing: once the signal thread has taken
    # it, the launcher still runs.
    p.send_signal(signal.SIGINT)
    assert wait_for(lambda: not signal_pending(p.pid, signal.SIGINT), 60), "SIGINT never taken"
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
    assert p.wait(timeout=60) == 168
    assert "Fatal error: ZYR_HOME_DIR not set\n" in p.stdout_text()
    assert not inst.file(".launcherPID").exists()
    assert not inst.file(".launcherExitStatus").exists()


@pytest.mark.parametrize("desc", [
    # refused by the system-file reader (zpfwrite refuses to write version
    # 26: its header is patched afterwards)
    "[system bad]\nversion = 25 # 26\n[watch]\nszMapFile = maps/copy.kvb\n",
    "[system bad]\nnNextBlock = 0\n[watch]\nszMapFile = maps/copy.kvb\n",
    # refused when the trigger table is built: the map has two cards
    "[system bad]\n[watch]\nszMapFile = maps/copy.kvb\n[output]\nszTarget = x.txt\n",
    # refused when the trigger table is built: no such map
    "[system bad]\n[watch]\nszMapFile = maps/none.kvb\n[output]\nszTarget = x.txt\n",
])
def test_bad_system_file_named_on_the_command_line(inst, desc):
    d = inst.home / "bad.desc"
    d.write_text(desc)
    zpfwrite(d, inst.home / "bad.zpf")
    if "# 26" in desc:
        image = bytearray((inst.home / "bad.zpf").read_bytes())
        image[24:26] = (26).to_bytes(2, "big")  # the block header's version
        (inst.home / "bad.zpf").write_bytes(bytes(image))
    p = inst.start(str(inst.home / "bad.zpf"))
    assert p.wait(timeout=120) == 255
    assert inst.file(".launcherExitStatus").read_bytes() == b"4294967295\0"
    assert not inst.file(".launcherPID").exists()


def test_no_system_files(inst):
    (inst.home / "systems" / "demo.zpf").unlink()
    p = inst.start()
    assert p.wait(timeout=120) == 255
    assert inst.file(".launcherExitStatus").read_bytes() == b"4294967295\0"
