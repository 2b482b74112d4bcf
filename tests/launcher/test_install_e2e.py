"""The installed tree as an operator gets it from `cmake --install`: every
program and library of the build, the message bundle and a ready example
home; run from a home of its own, away from the build tree, with nothing of
the build tree loaded; the systemd unit it brings, which names the
installation (systemd-analyze verify, where that is installed), and the log
rotation it documents (copytruncate: the launcher writes on at the start of
its truncated logs and keeps running)."""

import hashlib
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from quortest import BUILD, SOURCE, ipc_tmp_dir, launcher_env, start_launcher, wait_for


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    root = tmp_path_factory.mktemp("inst")
    (root / "x").mkdir()
    # A prefix given with a detour, as a relative one would be.
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", f"{root}/x/../quorvane"], capture_output=True,
                       text=True, timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    return root / "quorvane"


def elf_paths(path):
    """The RPATH and RUNPATH entries of an ELF file."""
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, timeout=60).stdout
    return re.findall(r"\((?:RPATH|RUNPATH)\)\s+Library (?:rpath|runpath): \[(.*)\]", out)


def test_every_program_and_library_is_installed_without_the_build_tree(installed):
    for part in ("bin", "lib"):
        built = sorted(p.name for p in (BUILD / part).iterdir())
        assert sorted(p.name for p in (installed / part).iterdir()) == built, part
    assert (installed / "lib/voklres_dat/voklres/root.res").is_file()
    # Programs and libraries look for libraries beside themselves only.
    for f in [*(installed / "bin").iterdir(), *(installed / "lib").glob("*.so")]:
        assert elf_paths(f) in ([], ["$ORIGIN/../lib"]), (f.name, elf_paths(f))
    assert elf_paths(installed / "bin/launcher") == ["$ORIGIN/../lib"]
    home = installed / "share/quorvane/examples"
    assert sorted(p.name for p in (home / "maps").glob("*.kvb")) == ["copy.kvb", "stamp.kvb", "tick.kvb"]
    assert (home / "systems/demo.zpf").is_file()
    link = os.readlink(home / "function_libs/libresolvo.so")
    assert link == str(installed / "lib/libresolvo.so"), link
    # One version label on everything installed.
    labels = subprocess.run([str(installed / "bin/zyrver"), "-r", "-d", str(installed)], capture_output=True,
                            text=True, timeout=60).stdout
    found = set(re.findall(r"-->\t(\S+)\t <--", labels))
    assert len(found) == 1 and labels.count("-->") >= 20, labels


def test_the_installed_tree_runs_a_home_of_its_own(installed, tmp_path):
    home, tmp, elsewhere = tmp_path / "home", tmp_path / "tmp", tmp_path / "elsewhere"
    shutil.copytree(installed / "share/quorvane/examples", home, symlinks=True)
    ipc_tmp_dir(tmp)
    elsewhere.mkdir()
    env = launcher_env(home, tmp)
    for k in ("LD_LIBRARY_PATH", "QUOR_BUILD", "QUOR_SOURCE"):
        env.pop(k, None)
    # The installed launcher, in the home (as the unit file starts it); the
    # tools from another directory.
    proc = start_launcher(home, tmp, env=env, program=installed / "bin/launcher", out_dir=tmp_path)
    log = home / "launcher.log"
    started = home / "launcher.txt"
    assert wait_for(lambda: started.exists() and "Start-up:              successful" in started.read_text(), 60), \
        proc.stderr_text()
    maps = Path(f"/proc/{proc.pid}/maps").read_text()
    loaded = {line.split()[-1] for line in maps.splitlines() if line.split()[-1].endswith(".so")}
    ours = {p for p in loaded if "/quorvane/lib/" in p}
    assert {Path(p).name for p in ours} >= {"libvoklpi.so", "libvoklicu.so", "libquorrmgr.so", "libq7file.so"}
    assert not [p for p in loaded if str(BUILD.resolve()) in p], loaded

    (home / "data/in/orders.txt").write_text("order 1001|bolts|12\n")
    note = tmp_path / "notes.dat"
    note.write_text("meeting at 10\n")
    os.rename(note, home / "data/in/notes.dat")
    copied, stamped = home / "data/out/copy.txt", home / "data/out/stamped.txt"
    assert wait_for(lambda: copied.exists() and stamped.exists(), 60), log.read_text()
    assert copied.read_text() == "order 1001: 12 x bolts\n"
    # The function library of the home, resolvo, from the installed lib.
    assert re.fullmatch(r"meeting at 10 \[\S+\]\n", stamped.read_text())
    # A text of the installed message bundle, logged once the run's outputs are in place.
    assert wait_for(lambda: "Map run ended" in log.read_text(), 60), log.read_text()

    # qvxr and quorctl from the installed bin, called from elsewhere.
    out = tmp_path / "report.txt"
    r = subprocess.run([str(installed / "bin/qvxr"), str(home / "maps/copy"), "-IF1", str(home / "data/in"),
                        "-L"], cwd=elsewhere, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "Incoming" in r.stderr, r.stderr
    orders = tmp_path / "o.txt"
    orders.write_text("order 7|nuts|3\n")
    r = subprocess.run([str(installed / "bin/qvxr"), str(home / "maps/copy"), "-IF1", str(orders), "-OF1",
                        str(out)], cwd=elsewhere, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and out.read_text() == "order 7: 3 x nuts\n", r.stderr

    # The logs rotated by copying and truncating them: the launcher is
    # not stopped and writes on at their start.
    rotate(home, tmp_path)
    assert proc.poll() is None
    (home / "data/in/more.txt").write_text("order 1002|nuts|3\n")
    assert wait_for(lambda: copied.read_text().count("order") == 2, 60)
    assert wait_for(lambda: "Map run ended" in log.read_text(), 60)
    assert not log.read_bytes().startswith(b"\0"), "the truncated log got a hole"
    rotated = sorted(p.name for p in home.iterdir() if p.name.startswith("launcher.log."))
    assert rotated, list(home.iterdir())
    assert proc.stop() == 0


def rotate(home, tmp_path):
    """The recipe of share/quorvane/service run by logrotate on this home
    where logrotate is installed, else what its copytruncate does."""
    recipe = (SOURCE / "examples/service/quorvane.logrotate").read_text()
    assert "copytruncate" in recipe and "postrotate" not in recipe
    logrotate = shutil.which("logrotate") or shutil.which("logrotate", path="/usr/sbin")
    if logrotate:
        conf = tmp_path / "rotate.conf"
        conf.write_text(recipe.replace("/srv/quorvane/home", str(home))
                        .replace("    su quorvane quorvane\n", "").replace("    compress\n", ""))
        r = subprocess.run([logrotate, "-f", "-s", str(tmp_path / "rotate.state"), str(conf)], capture_output=True,
                           text=True, timeout=120)
        assert r.returncode == 0, r.stderr
        return
    for name in ("launcher.log", "launcher.txt"):
        log = home / name
        shutil.copyfile(log, home / f"{name}.1")
        with open(log, "r+b") as f:
            f.truncate(0)


def test_a_reinstall_keeps_the_files_of_the_example_home_its_user_edited(tmp_path):
    prefix = tmp_path / "quorvane"

    def install():
        r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True,
                           text=True, timeout=600)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    install()
    share = prefix / "share/quorvane"
    shipped = {name: (share / name).read_text() for name in ("examples/config/zyr.ini", "examples/maps/copy.mps",
                                                             "examples/README.md", "service/quorvane.service")}
    record = share / ".installed-files.sha256"
    # Edited by its user; as an earlier version left it (its text recorded
    # by that install); as this version left it; removed.
    (share / "examples/config/zyr.ini").write_text(shipped["examples/config/zyr.ini"] + "MaxThreads=2\n")
    (share / "service/quorvane.service").write_text("# my own unit\n")
    older = "map \"copy\" of an earlier version\n"
    (share / "examples/maps/copy.mps").write_text(older)
    record.write_text(record.read_text().replace(
        re.search(r"^(\S+)  examples/maps/copy.mps$", record.read_text(), re.M).group(1),
        hashlib.sha256(older.encode()).hexdigest()))
    (share / "examples/README.md").unlink()
    out = install()

    assert (share / "examples/config/zyr.ini").read_text() == shipped["examples/config/zyr.ini"] + "MaxThreads=2\n"
    assert (share / "examples/config/zyr.ini.new").read_text() == shipped["examples/config/zyr.ini"]
    assert (share / "service/quorvane.service").read_text() == "# my own unit\n"
    assert (share / "service/quorvane.service.new").read_text() == shipped["service/quorvane.service"]
    for name in ("examples/maps/copy.mps", "examples/README.md"):
        assert (share / name).read_text() == shipped[name], name
        assert not (share / f"{name}.new").exists(), name
    assert f"Kept as edited: {share}/examples/config/zyr.ini" in out
    assert not [p for p in share.rglob(".quor-*")], list(share.rglob(".quor-*"))
    # Once more: the edited files are still kept, nothing else changes.
    install()
    assert (share / "examples/config/zyr.ini").read_text().endswith("MaxThreads=2\n")
    assert (share / "service/quorvane.service").read_text() == "# my own unit\n"


def test_an_install_staged_under_destdir_names_its_prefix(tmp_path):
    # As a package is built: everything is written under DESTDIR, nothing at
    # the prefix itself, which the installed files name.
    stage, prefix = tmp_path / "stage", tmp_path / "opt/quorvane"
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True, text=True,
                       timeout=600, env={**os.environ, "DESTDIR": str(stage)})
    assert r.returncode == 0, r.stdout + r.stderr
    assert not prefix.exists()
    staged = Path(f"{stage}{prefix}")
    assert (staged / "bin/launcher").is_file() and (staged / "lib/libresolvo.so").is_file()
    link = os.readlink(staged / "share/quorvane/examples/function_libs/libresolvo.so")
    assert link == str(prefix / "lib/libresolvo.so"), link
    assert f"{prefix}/bin/launcher" in (staged / "share/quorvane/service/quorvane.service").read_text()


def test_the_log_rotation_bounds_a_log_within_its_week(tmp_path):
    """logrotate's reading of the recipe (a dry run): a log rotated this week
    is rotated again once it has passed 1 GB, a small one waits its week."""
    logrotate = shutil.which("logrotate") or shutil.which("logrotate", path="/usr/sbin")
    if not logrotate:
        pytest.skip("logrotate is not installed")
    with open(tmp_path / "launcher.log", "wb") as f:
        f.truncate((1 << 30) + 4096)  # sparse: the dry run reads only its size
    (tmp_path / "launcher.txt").write_text("Start-up:              successful\n")
    conf = tmp_path / "rotate.conf"
    conf.write_text((SOURCE / "examples/service/quorvane.logrotate").read_text()
                    .replace("/srv/quorvane/home", str(tmp_path)).replace("    su quorvane quorvane\n", ""))
    now = time.strftime("%Y-%m-%d-%H:%M:%S")
    state = tmp_path / "rotate.state"
    state.write_text("logrotate state -- version 2\n" +
                     "".join(f'"{tmp_path / n}" {now}\n' for n in ("launcher.log", "launcher.txt")))
    r = subprocess.run([logrotate, "-d", "-s", str(state), str(conf)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    said = dict(re.findall(r"considering log (\S+)\n(?:  .*\n)*?  (log needs rotating|log does not need rotating)",
                           r.stdout + r.stderr))
    assert said == {str(tmp_path / "launcher.log"): "log needs rotating",
                    str(tmp_path / "launcher.txt"): "log does not need rotating"}, r.stdout + r.stderr


def test_the_service_files_name_the_installation(installed):
    # The prefix as installed to, its detour resolved: the unit starts the
    # launcher installed there.
    unit = (installed / "share/quorvane/service/quorvane.service").read_text()
    recipe = (installed / "share/quorvane/service/quorvane.logrotate").read_text()
    start = re.search(r"^ExecStart=(\S+)", unit, re.M).group(1)
    assert start == str(installed / "bin/launcher") and os.access(start, os.X_OK), start
    assert "/opt/quorvane" not in unit + recipe and ".." not in unit
    assert recipe == (SOURCE / "examples/service/quorvane.logrotate").read_text()


def test_the_systemd_unit_verifies(installed, tmp_path):
    analyze = shutil.which("systemd-analyze")
    if not analyze:
        pytest.skip("systemd-analyze is not installed")
    unit = (installed / "share/quorvane/service/quorvane.service").read_text()
    assert "Type=simple" in unit and "Environment=ZYR_HOME_DIR=/srv/quorvane/home" in unit
    assert "WorkingDirectory=/srv/quorvane/home" in unit
    prevented = set(re.search(r"^RestartPreventExitStatus=(.*)$", unit, re.M).group(1).split())
    assert {"2", "165", "166", "167", "168", "192", "193", "255"} <= prevented
    # systemd never kills a launcher still stopping in order: its default
    # grace for running maps (StopGraceSeconds) and 5 s.
    assert int(re.search(r"^TimeoutStopSec=(\d+)$", unit, re.M).group(1)) > 10 + 5
    home = tmp_path / "home"
    home.mkdir()
    user = subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    group = subprocess.run(["id", "-gn"], capture_output=True, text=True).stdout.strip()
    local = (unit.replace("/srv/quorvane/home", str(home))
             .replace("/srv/quorvane/tmp", str(tmp_path)).replace("User=quorvane", f"User={user}")
             .replace("Group=quorvane", f"Group={group}"))
    path = tmp_path / "quorvane.service"
    path.write_text(local)
    r = subprocess.run([analyze, "verify", str(path)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and r.stderr.strip() == "", r.stderr
