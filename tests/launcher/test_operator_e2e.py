"""An operator's first day on the example home: a prompt stop, SIGTERM and
SIGHUP stopping the launcher as SIGUSR1 does (the log names who asked), one
launcher a home, warnings for an initialisation file with typos, and --help
of every program."""

import os
import signal
import socket
import subprocess
import time

import pytest

from launcherhome import BUILD, SOURCE, wait_for


def idle(inst, p, mark):
    """Started, and the time-triggered watch's first run is over (in the
    message log after `mark`)."""
    return inst.started(p) and wait_for(lambda: "Map run ended" in inst.log()[mark:], 60)


def test_idle_launcher_stops_promptly(inst):
    times = []
    for _ in range(5):
        mark = len(inst.log())
        p = inst.start()
        assert idle(inst, p, mark), inst.log()
        began = time.monotonic()
        p.send_signal(signal.SIGUSR1)
        assert p.wait(timeout=60) == 0
        times.append(time.monotonic() - began)
    print("idle stops (s): " + ", ".join(f"{t:.3f}" for t in times))
    # The bound is the behaviour: an idle launcher stops in a fraction of a
    # second, not after the service threads' 10 s time-outs; 8 s leaves room
    # for a sanitizer build on a loaded machine.
    assert max(times) < 8, times


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_sigterm_and_sighup_stop_as_sigusr1(inst, sig):
    p = inst.start()
    assert idle(inst, p, 0), inst.log()
    p.send_signal(sig)
    assert p.wait(timeout=60) == 0
    assert inst.file(".launcherExitStatus").read_bytes() == b"0\0"
    assert not inst.file(".launcherPID").exists()
    # The stop names the signal and who sent it.
    assert (f"Launcher stopping : asked by signal {signal.Signals(sig).name} from process {os.getpid()} "
            f"(user {os.geteuid()})") in inst.log()


def test_second_launcher_on_the_same_home_is_refused(inst):
    first = inst.start()
    assert inst.started(first), inst.log()
    llog = inst.file("launcher.txt")
    assert wait_for(llog.exists, 60)
    written = llog.read_text()
    second = inst.start()
    assert second.wait(timeout=60) == 192, second.stderr_text()
    assert not inst.file(".launcherExitStatus").exists()
    assert f"another launcher (process {first.pid}) runs on the home {inst.home}" in second.stderr_text()
    assert "Another launcher runs on this home" in inst.log()
    # The running launcher keeps its PID file and its launcher log, and goes on.
    assert inst.file(".launcherPID").read_bytes() == str(first.pid).encode() + b"\0"
    assert llog.read_text().startswith(written)
    assert first.poll() is None
    first.send_signal(signal.SIGTERM)
    assert first.wait(timeout=60) == 0
    assert not inst.file(".launcherPID").exists()
    # Its lock went with it: the next launcher starts.
    third = inst.start()
    assert inst.started(third), inst.log()
    third.send_signal(signal.SIGTERM)
    assert third.wait(timeout=60) == 0


@pytest.mark.parametrize("args, ini, env, status", [
    (["-X"], None, {}, 2),
    ([], ("MaxThreads=8", "MaxThreads=0"), {}, 2),
    ([], None, {"ZYR_TMP_DIR": "/nonexistent/tmp"}, 167),
], ids=["unknown-option", "setting", "temporary-directory"])
def test_a_refused_start_leaves_no_exit_status_of_the_launcher_before(inst, args, ini, env, status):
    # The launcher before it ended well and left 0.
    p = inst.start()
    assert inst.started(p), inst.log()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    assert inst.file(".launcherExitStatus").read_bytes() == b"0\0"
    if ini:
        conf = inst.file("config/zyr.ini")
        conf.write_text(conf.read_text().replace(*ini))
    refused = inst.start(*args, env=inst.env(**env))
    assert refused.wait(timeout=60) == status, refused.stderr_text()
    assert not inst.file(".launcherExitStatus").exists()
    assert not inst.file(".launcherPID").exists()

    # While a launcher runs on the home, a refused start leaves its files alone.
    if ini:
        conf.write_text(conf.read_text().replace(ini[1], ini[0]))
    running = inst.start()
    assert inst.started(running), inst.log()
    if ini:
        conf.write_text(conf.read_text().replace(*ini))
    refused = inst.start(*args, env=inst.env(**env))
    assert refused.wait(timeout=60) == status, refused.stderr_text()
    assert inst.file(".launcherPID").read_bytes() == str(running.pid).encode() + b"\0"
    assert running.poll() is None
    running.send_signal(signal.SIGTERM)
    assert running.wait(timeout=60) == 0
    assert inst.file(".launcherExitStatus").read_bytes() == b"0\0"


def test_a_refusal_keeps_the_pid_file_a_killed_launcher_left(inst):
    p = inst.start()
    assert inst.started(p), inst.log()
    p.kill()
    p.wait(timeout=60)
    left = inst.file(".launcherPID").read_bytes()
    refused = inst.start("-X")
    assert refused.wait(timeout=60) == 2, refused.stderr_text()
    # Its number stays for the next start, which looks for that launcher's crash.
    assert inst.file(".launcherPID").read_bytes() == left == str(p.pid).encode() + b"\0"


def test_typos_in_the_initialisation_file_are_warned_of_with_their_line(inst):
    ini = inst.file("config/zyr.ini")
    lines = ini.read_text().splitlines()
    at = lines.index("MaxThreads=8")
    lines[at] = "MaxThreds=8"
    lines.insert(at + 1, "TriggerTime=abc")
    lines += ["[Laucher]", "MaxThreads=4"]
    ini.write_text("\n".join(lines) + "\n")
    p = inst.start()
    assert inst.started(p), inst.log()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    log = inst.log()
    n = at + 1
    for text in (f"zyr.ini line {n}: MaxThreds=8 in [Launcher] is not a setting the launcher knows",
                 f"zyr.ini line {n + 1}: TriggerTime=abc in [Launcher] is not a number",
                 f"zyr.ini line {len(lines) - 1}: section [Laucher] is not read by the launcher"):
        assert text in log, log
    assert log.count("ZYRLN3103W") == 2 and log.count("ZYRLN3104W") == 1, log


def test_every_program_answers_help_and_makes_nothing(tmp_path):
    home, tmp, work = tmp_path / "home", tmp_path / "tmp", tmp_path / "work"
    for d in (home, tmp, work):
        d.mkdir()
    env = dict(os.environ, ZYR_HOME_DIR=str(home), ZYR_TMP_DIR=str(tmp))
    programs = sorted((BUILD / "bin").iterdir())
    assert {p.name for p in programs} >= {"launcher", "mapc", "quorshmview", "zpfwrite", "zyrver"}
    for prog in programs:
        r = subprocess.run([str(prog), "--help"], cwd=work, env=env, capture_output=True, timeout=60)
        assert r.returncode == 0, (prog.name, r.stderr)
        assert r.stdout.decode().lower().startswith("usage: "), (prog.name, r.stdout)
        assert r.stderr == b"", (prog.name, r.stderr)
        assert [list(d.iterdir()) for d in (home, tmp, work)] == [[], [], []], prog.name


def test_a_warning_of_a_run_is_told_with_its_text(inst):
    p = inst.start()
    assert inst.started(p), inst.log()
    # A record without the quantity the map uses: warning 28.
    (inst.home / "data/in/o.part").write_text("order 7|nuts\n")
    os.rename(inst.home / "data/in/o.part", inst.home / "data/in/o.txt")
    assert wait_for(lambda: "copy.kvb - return code 28" in inst.log(), 60), inst.log()
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    ended = [line for line in inst.log().splitlines() if "copy.kvb - return code 28" in line]
    assert any("ZYRLN3107W" in line and "Map completed with a warning" in line for line in ended), ended
    assert any("Map run ended" in line and "(An input contains errors (warning))" in line for line in ended), ended


def test_one_version_label_and_the_platform_in_every_title(inst):
    """The message log, the launcher log's header, qvxr's banner and the
    label stamped into the programs give one version; the titles name the
    system the programs run on."""
    p = inst.start()
    assert inst.started(p), inst.log()
    label = subprocess.run([str(BUILD / "bin/zyrver"), str(BUILD / "bin/launcher")], capture_output=True,
                           text=True, timeout=60).stdout.split("\t")[1]
    assert label and " " not in label
    system = os.uname().sysname
    assert f"Launcher version : {label} -- process ID {p.pid}" in inst.log()
    header = inst.file("launcher.txt").read_text()
    assert header.startswith(f"***\t\tNimbrel Ostrevin Launcher for {system}\n")
    assert f"\nVersion:               {label}\n" in header
    banner = subprocess.run([str(BUILD / "bin/qvxr"), "copy", "-L"], cwd=inst.home / "maps", env=inst.env(),
                            capture_output=True, text=True, timeout=60).stderr
    assert f"Command server for {system}, version {label}" in banner, banner
    assert "Solaris" not in inst.log() + header + banner
    assert p.stop() == 0


def test_the_demo_says_when_its_ports_are_taken(tmp_path):
    """./run demo runs examples/demo.sh on the default service ports; with
    one of them taken it says so and fails, before it starts anything."""
    holder = socket.socket()
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        holder.bind(("127.0.0.1", 2225))
        holder.listen()
    except OSError:
        pass  # taken already: the demo must say so all the same
    try:
        r = subprocess.run(["bash", str(SOURCE / "examples/demo.sh"), str(BUILD)], capture_output=True, text=True,
                           timeout=120, env=dict(os.environ, TMPDIR=str(tmp_path)))
    finally:
        holder.close()
    assert r.returncode != 0, r.stdout
    assert "demo: the launcher's ports are taken" in r.stderr and "2225 on 127.0.0.1" in r.stderr, r.stderr
    assert "Traceback" not in r.stderr and "starting the launcher" not in r.stdout
    assert list(tmp_path.iterdir()) == [], "nothing was made"
