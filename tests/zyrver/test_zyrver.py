"""zyrver run as a user runs it, on trees of fixture files."""
import os
import re
import stat
import subprocess
import time
from pathlib import Path

import pytest

BUILD = Path(os.environ.get("QUOR_BUILD", "build"))
ZYRVER = BUILD / "bin" / "zyrver"
LABEL = b"QuorVerLabel="


def run(args, cwd):
    env = dict(os.environ, TZ="UTC")
    proc = subprocess.run([str(ZYRVER), *args], cwd=cwd, env=env, capture_output=True, timeout=120)
    assert proc.returncode == 0, proc
    return proc.stdout.decode()


def records(out):
    """Normal-mode output as {path: label line}: every record is two lines."""
    lines = out.splitlines()
    assert len(lines) % 2 == 0, out
    return {lines[i]: lines[i + 1] for i in range(0, len(lines), 2)}


def expected_line(path, value):
    st = os.stat(path)
    os.environ["TZ"] = "UTC"
    time.tzset()
    return "-->\t%s\t <-- %s - %d bytes" % (value, time.ctime(st.st_mtime), st.st_size)


def write(path, data, mode=0o644):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    path.chmod(mode)
    return path


@pytest.fixture
def tree(tmp_path):
    top = tmp_path / "top"
    files = {}
    # A library with the label after NUL bytes and after a stray "Q" in the same chunk.
    files["lib"] = write(top / "libx.so", b"\x7fELF\0\0\0\x01" + b"\0" * 40 + b"QQuorVerLabel=8.2.0.0(183)_64bit\0tail")
    # A label that starts near the end of one 511-byte chunk and ends in the next.
    files["split"] = write(top / "libsplit.a", b"\x01" * 505 + LABEL + b"7.1.0.0(12)_64bit\0")
    # Only the first label counts; the value is cut at its last double quote.
    files["quoted"] = write(top / "libq.sl", b'x "QuorVerLabel=6.0.0.0(1)_64bit" y\nQuorVerLabel=second\n')
    files["script"] = write(top / "run", b"#!/bin/sh\n# QuorVerLabel=9.9.9.9(2)_64bit\nexit 0\n", 0o755)
    # Neither executable nor a library: never opened.
    files["text"] = write(top / "notes", b"QuorVerLabel=should-not-show\n")
    files["txt"] = write(top / "readme.txt", b"QuorVerLabel=should-not-show\n")
    files["nolabel"] = write(top / "libnone.so", b"\0" * 2000 + b"QuorVerLabe\0QuorVer")
    files["deep"] = write(top / "sub" / "libdeep.so", b"\0QuorVerLabel=5.5.5.5(5)_64bit\n")
    files["deeper"] = write(top / "sub" / "more" / "tool", b"QuorVerLabel=4.4.4.4(4)_64bit", 0o700)
    return top, files


def test_directory_without_r_checks_only_the_top_level(tree):
    top, files = tree
    got = records(run(["-d", str(top)], cwd=top.parent))
    want = {
        f"{top}/libx.so": expected_line(files["lib"], "8.2.0.0(183)_64bit"),
        f"{top}/libsplit.a": expected_line(files["split"], "7.1.0.0(12)_64bit"),
        f"{top}/libq.sl": expected_line(files["quoted"], "6.0.0.0(1)_64bit"),
        f"{top}/run": expected_line(files["script"], "9.9.9.9(2)_64bit"),
    }
    assert got == want


def test_recursive_walks_the_whole_tree(tree):
    top, files = tree
    got = records(run(["-r", "-d", str(top)], cwd=top.parent))
    assert got[f"{top}/sub/libdeep.so"] == expected_line(files["deep"], "5.5.5.5(5)_64bit")
    assert got[f"{top}/sub/more/tool"] == expected_line(files["deeper"], "4.4.4.4(4)_64bit")
    assert len(got) == 6
    assert not any("notes" in p or "readme" in p or "libnone" in p for p in got)


def test_current_directory_is_the_default(tree):
    top, files = tree
    got = records(run([], cwd=top))
    assert set(got) == {f"{top}/{n}" for n in ("libx.so", "libsplit.a", "libq.sl", "run")}


def test_single_file_argument(tree):
    top, files = tree
    got = records(run(["libx.so"], cwd=top))
    assert got == {"libx.so": expected_line(files["lib"], "8.2.0.0(183)_64bit")}


def test_fifos_and_devices_under_a_library_name_are_passed_over(tree):
    top, files = tree
    before = records(run(["-r", "-d", str(top)], cwd=top.parent))
    os.mkfifo(top / "libfifo.so")  # no writer: an open waiting for one never returns
    (top / "libzero.so").symlink_to("/dev/zero")  # read for ever
    (top / "zerotool").symlink_to("/dev/zero")
    os.mkfifo(top / "sub" / "libpipe.a")
    assert records(run(["-r", "-d", str(top)], cwd=top.parent)) == before
    assert run(["libfifo.so"], cwd=top) == ""


def test_built_library_carries_this_builds_label(tmp_path):
    header = (BUILD / "include" / "quorver.h").read_text()
    version = re.search(r'#define QUOR_VERSION_TEXT "([^"]*)"', header).group(1)
    lib = BUILD / "lib" / "libcodexa.so"
    got = records(run([str(lib)], cwd=tmp_path))
    assert got == {str(lib): expected_line(lib, version)}


def test_every_program_and_library_of_the_build_is_a_labelled_deliverable(tmp_path):
    """build/bin and build/lib hold the product alone, every file of it
    stamped with this build's label (test programs and libraries live under
    build/tests)."""
    header = (BUILD / "include" / "quorver.h").read_text()
    version = re.search(r'#define QUOR_VERSION_TEXT "([^"]*)"', header).group(1)
    files = sorted(p for d in ("bin", "lib") for p in (BUILD / d).iterdir() if p.is_file())
    assert any(p.name == "launcher" for p in files)
    # Beside them only the message bundle of the product.
    assert sorted(p.name for p in (BUILD / "lib").iterdir() if not p.is_file()) == ["voklres_dat"]
    assert sorted(p.name for p in (BUILD / "lib" / "voklres_dat").iterdir()) == ["voklres"]
    for f in files:
        got = records(run([str(f)], cwd=tmp_path))
        assert got == {str(f): expected_line(f, version)}, f"{f.name} carries no label of this build"


def test_size_of_2_gib_and_more_is_printed_whole(tmp_path):
    big = tmp_path / "libbig.so"
    with open(big, "wb") as f:
        f.write(b"QuorVerLabel=1.2.3.4(5)_64bit\0")
        f.truncate(5 * 1024 ** 3 // 2)  # sparse
    got = records(run([str(big)], cwd=tmp_path))
    assert got[str(big)].endswith("- 2684354560 bytes")


def test_label_value_is_cut_at_511_characters(tmp_path):
    lib = write(tmp_path / "liblong.so", LABEL + b"v" * 700 + b"\n")
    got = records(run([str(lib)], cwd=tmp_path))
    assert got[str(lib)] == expected_line(lib, "v" * 511)


@pytest.mark.parametrize(
    "line, printed",
    [
        (b'#define QUOR_VERSION_LABEL "QuorVerLabel=8.2.0.0(183)_64bit"\n', "8.2.0.0_183__64bit"),
        (b'#define L "QuorVerLabel=8.2.0.0_64bit"\n', "8.2.0.0_64bit"),
        (b'#define L "QuorVerLabel="\n', "-->\tUnknown version\t <--"),
    ],
)
def test_header_mode(tmp_path, line, printed):
    write(tmp_path / "quorver.h", b"/* version */\n" + line)
    assert run(["-h"], cwd=tmp_path) == printed + "\n"


@pytest.mark.parametrize(
    "args, output",
    [
        (["help"], "Usage: quorver [-d directory] [-r]\n"),
        (["-d", "help"], "Usage: quorver [-d directory] \n"),
        (["-d", "-r"], "Usage: quorver [-d directory] \n"),
        (["-d", "missing"], "Directory missing does not exist\n"),
        (["-d", "afile"], "Directory afile does not exist\n"),
        (["-d"], "Missing argument detected\nUsage: quorver [-d directory] [-r]\n"),
        (["-x"], "Usage: quorver [-d directory] [-r]\n"),
        (["missing"], "File missing does not exist\n"),
    ],
)
def test_command_line_messages(tmp_path, args, output):
    write(tmp_path / "afile", b"")
    assert run(args, cwd=tmp_path) == output


@pytest.mark.parametrize("args", [["--help"], ["-?"], ["-h"]])
def test_usage(tmp_path, args):
    # -h without ./quorver.h says so, then gives the usage.
    out = run(args, cwd=tmp_path)
    assert out.startswith("Filedoesnotexist\nusage: zyrver" if args == ["-h"] else "usage: zyrver"), out
    assert "-h checks ./quorver.h" in out


def test_double_dash_checks_the_current_directory(tree):
    top, files = tree
    assert set(records(run(["--"], cwd=top))) == {f"{top}/{n}" for n in ("libx.so", "libsplit.a", "libq.sl", "run")}


def test_symbolic_link_to_a_directory_is_not_walked(tree):
    top, files = tree
    (top / "link").symlink_to(top / "sub")
    assert f"{top}/link/libdeep.so" not in records(run(["-r", "-d", str(top)], cwd=top.parent))


def test_long_paths_are_checked_whole(tmp_path):
    deep = tmp_path
    for i in range(12):
        deep = deep / ("d%02d_" % i + "x" * 30)
    lib = write(deep / "liblong.so", b"QuorVerLabel=3.3(3)\n")
    assert len(str(lib)) > 400
    got = records(run(["-r", "-d", str(tmp_path)], cwd=tmp_path))
    assert got == {str(lib): expected_line(lib, "3.3(3)")}


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_unreadable_entries_are_reported_and_skipped(tree):
    top, files = tree
    files["lib"].chmod(0)
    (top / "sub").chmod(0)
    try:
        out = run(["-r", "-d", str(top)], cwd=top.parent)
    finally:
        (top / "sub").chmod(stat.S_IRWXU)
    assert f"cannot open {top}/libx.so\n err=13\n" in out
    assert f"Cannot read DIR {top}/sub\n" in out
