"""Upgrading under a running launcher: an install over the installation it
runs from, and the build's link step, replace each file by a rename, so the
launcher keeps running on the files it has mapped and whoever opens a name
finds a whole file."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from quortest import BUILD, SOURCE, ipc_tmp_dir, launcher_env, run_tool, start_launcher, wait_for

LINK = SOURCE / "cmake/quorlink.sh"
BUNDLE = "lib/voklres_dat/voklres/root.res"


def install(prefix):
    r = subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], capture_output=True, text=True,
                       timeout=600)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


def old_bundle(prefix, tmp_path):
    """The installation's message bundle replaced by one whose text of a
    run's end says "(old)", as an earlier version's would differ."""
    text = (SOURCE / "platform/voklicu/voklres/root.txt").read_text()
    old = text.replace('"2122" { "Map run ended" }', '"2122" { "Map run ended (old)" }')
    assert old != text
    src = tmp_path / "old/root.txt"
    src.parent.mkdir()
    src.write_text(old)
    run_tool(["genrb", "-q", "-k", "-e", "UTF-8", "-d", src.parent, src])
    os.replace(src.parent / "root.res", prefix / BUNDLE)


def mapped(pid, name):
    """The lines of /proc/PID/maps of the files called name."""
    return [line for line in Path(f"/proc/{pid}/maps").read_text().splitlines()
            if re.search(rf"/{re.escape(name)}( \(deleted\))?$", line)]


def test_a_launcher_keeps_running_through_an_install_over_its_installation(tmp_path):
    prefix = tmp_path / "quorvane"
    install(prefix)
    old_bundle(prefix, tmp_path)
    # Every program and library older than the build's, as a new version
    # finds them: the install replaces each.
    for f in [*(prefix / "bin").iterdir(), *(prefix / "lib").glob("*.so")]:
        os.utime(f, (1_000_000_000, 1_000_000_000))

    home, tmp = tmp_path / "home", tmp_path / "tmp"
    shutil.copytree(prefix / "share/quorvane/examples", home, symlinks=True)
    desc = home / "systems/demo.desc"
    desc.write_text(re.sub(r"(?m)^usInterval = 5$", "usInterval = 1", desc.read_text()))
    run_tool([prefix / "bin/zpfwrite", desc, home / "systems/demo.zpf"])
    ipc_tmp_dir(tmp)
    env = launcher_env(home, tmp)
    for k in ("LD_LIBRARY_PATH", "QUOR_BUILD", "QUOR_SOURCE"):
        env.pop(k, None)
    proc = start_launcher(home, tmp, env=env, program=prefix / "bin/launcher", out_dir=tmp_path)
    log = home / "launcher.log"
    ended = lambda: log.read_text().count("Map run ended (old)") if log.exists() else 0
    assert wait_for(lambda: ended() >= 1, 60), proc.stderr_text()
    before = {name: (prefix / name).stat().st_ino for name in (BUNDLE, "lib/libvoklicu.so", "bin/launcher")}

    out = install(prefix)
    assert f"Installing: {prefix}/{BUNDLE}" in out and f"Installing: {prefix}/bin/launcher" in out, out
    # The tick goes on running with the bundle it has mapped: two more ends
    # logged, one of a run started after the install.
    runs = ended()
    assert wait_for(lambda: ended() >= runs + 2, 60), log.read_text()[-2000:]
    assert proc.poll() is None
    (home / "data/in/orders.txt").write_text("order 1001|bolts|12\n")
    copied = home / "data/out/copy.txt"
    assert wait_for(lambda: copied.exists() and copied.read_text() == "order 1001: 12 x bolts\n", 60)

    # Each file was replaced, not written over: the launcher maps the old
    # ones, which are gone from the tree; the names hold the new ones whole.
    for name, ino in before.items():
        assert (prefix / name).stat().st_ino != ino, name
    for name in (BUNDLE, "lib/libvoklicu.so"):
        lines = mapped(proc.pid, Path(name).name)
        assert lines and all(line.endswith("(deleted)") for line in lines), (name, lines)
    assert (prefix / BUNDLE).read_bytes() == (BUILD / BUNDLE).read_bytes()
    assert oct((prefix / "bin/launcher").stat().st_mode & 0o777) == "0o755"
    assert oct((prefix / BUNDLE).stat().st_mode & 0o777) == "0o644"
    link = prefix / "share/quorvane/examples/function_libs/libresolvo.so"
    assert os.readlink(link) == str(prefix / "lib/libresolvo.so")
    left = [p for p in prefix.rglob(".quor-install*")]
    assert not left, left
    # What a new start takes: the installed tree's own texts.
    r = subprocess.run([str(prefix / "bin/qvxr"), str(home / "maps/copy"), "-IF1", str(home / "data/in"), "-L"],
                       cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "Incoming" in r.stderr, r.stderr

    # Nothing new to install: every file stays as it is.
    now = {name: (prefix / name).stat().st_ino for name in before}
    out = install(prefix)
    assert f"Up-to-date: {prefix}/bin/launcher" in out, out
    assert {name: (prefix / name).stat().st_ino for name in before} == now
    assert proc.stop() == 0


# ---- the build's link step ------------------------------------------------------

# A linker that writes the first half of its output, says so and waits for
# the word to go on; it then writes the rest, or fails when told to.
FAKE_LINKER = r"""
import os, sys, time
out = sys.argv[sys.argv.index("-o") + 1]
with open(out, "wb") as f:
    f.write(b"new-half;")
    f.flush()
    open(sys.argv[1] + ".half", "w").close()
    end = time.monotonic() + 60
    while not os.path.exists(sys.argv[1] + ".go") and time.monotonic() < end:
        time.sleep(0.01)
    if open(sys.argv[1] + ".go").read() == "fail":
        sys.exit(3)
    f.write(b"new-rest")
"""


def test_the_link_step_puts_a_whole_output_in_place(tmp_path):
    linker = tmp_path / "fakeld.py"
    linker.write_text(FAKE_LINKER)
    cases = [("go", b"new-half;new-rest", 0), ("fail", b"old library", 3)]
    for word, result, status in cases:
        out = tmp_path / "lib" / "libx.so"
        out.parent.mkdir(exist_ok=True)
        out.write_bytes(b"old library")
        signal = tmp_path / word
        p = subprocess.Popen([str(LINK), str(out), "--", sys.executable, str(linker), str(signal), "-shared",
                              "-o", str(out), "x.o"])
        try:
            assert wait_for(lambda: Path(str(signal) + ".half").exists(), 60)
            # Half linked: the name still holds the old file whole.
            assert out.read_bytes() == b"old library"
            Path(str(signal) + ".go").write_text(word)
            assert p.wait(timeout=60) == status, word
        finally:
            if p.poll() is None:
                p.kill()
        assert out.read_bytes() == result, word
        assert os.listdir(out.parent) == ["libx.so"], word  # nothing left beside it


def test_the_link_step_runs_a_command_without_its_output_as_it_is(tmp_path):
    # An archive step (ar names its output without -o) runs unchanged and
    # keeps its exit status.
    out = tmp_path / "libx.a"
    r = subprocess.run([str(LINK), str(out), "--", "sh", "-c", 'printf made > "$1"; exit 4', "sh", str(out)],
                       timeout=60)
    assert r.returncode == 4 and out.read_bytes() == b"made"
    assert os.listdir(tmp_path) == ["libx.a"]


# ---- the tools' own outputs -------------------------------------------------------

def test_the_tools_replace_their_outputs_whole_keeping_their_permissions(tmp_path):
    maps = tmp_path / "maps"
    shutil.copytree(SOURCE / "examples/maps", maps)
    shutil.copy(SOURCE / "examples/systems/demo.desc", tmp_path / "demo.desc")
    tools = [("mapc", [BUILD / "bin/mapc", maps / "copy.mps"], maps / "copy.kvb"),
             ("zpfwrite", [BUILD / "bin/zpfwrite", tmp_path / "demo.desc", tmp_path / "demo.zpf"],
              tmp_path / "demo.zpf")]
    old = os.umask(0o027)
    try:
        for name, argv, out in tools:
            # A new output: the tool's 0644 less the umask.
            run_tool(argv)
            assert out.stat().st_mode & 0o777 == 0o640, name
            # One the operator closed to others, open in a reader: a new
            # file in its place with the same permissions; the reader keeps
            # the old one whole.
            out.chmod(0o600)
            with open(out, "rb") as reader:
                first = out.read_bytes()
                ino = out.stat().st_ino
                run_tool(argv)
                assert out.stat().st_ino != ino and out.stat().st_mode & 0o777 == 0o600, name
                assert reader.read() == first, name
            assert sorted(p.name for p in out.parent.iterdir() if p.name.startswith(out.name)) == [out.name], name
    finally:
        os.umask(old)
