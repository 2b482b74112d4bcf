"""The outputs of the command-line tools mapc and zpfwrite, which write a new
file beside the name given and rename it onto that name: what is there and is
no regular file (a device such as /dev/null, a FIFO, a directory) is left as
it is and the tool fails saying so, where the rename would have replaced it.
Their sources alike: a FIFO, a device or a directory is refused at once, not
waited on or read without end."""
import os
import stat
import subprocess

import pytest

BUILD = os.environ["QUOR_BUILD"]
SOURCE = os.environ["QUOR_SOURCE"]
SOURCES = {"mapc": os.path.join(SOURCE, "examples/maps/copy.mps"),
           "zpfwrite": os.path.join(SOURCE, "examples/systems/demo.desc")}
TOOLS = {
    "mapc": lambda out, src=SOURCES["mapc"]: [os.path.join(BUILD, "bin", "mapc"), src, "-o", out],
    "zpfwrite": lambda out, src=SOURCES["zpfwrite"]: [os.path.join(BUILD, "bin", "zpfwrite"), src, out],
}


def fifo(path):
    os.mkfifo(path)
    return stat.S_ISFIFO, "a FIFO"


def directory(path):
    os.mkdir(path)
    return stat.S_ISDIR, "a directory"


def device(path):
    os.mknod(path, 0o666 | stat.S_IFCHR, os.makedev(1, 3))  # as /dev/null
    return stat.S_ISCHR, "a character device"


@pytest.mark.parametrize("tool", sorted(TOOLS))
@pytest.mark.parametrize("make", [
    fifo, directory,
    pytest.param(device, marks=pytest.mark.skipif(os.geteuid() != 0, reason="only root makes a device")),
], ids=["fifo", "directory", "device"])
def test_an_output_that_is_no_regular_file_is_left_as_it_is(tmp_path, tool, make):
    out = str(tmp_path / "out")
    still, kind = make(out)
    r = subprocess.run(TOOLS[tool](out), capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stderr
    assert f"{tool}: {out} is {kind}, not a regular file: it is left as it is and nothing is written" in r.stderr
    assert still(os.lstat(out).st_mode)
    assert os.listdir(tmp_path) == ["out"], "no temporary file is left"


@pytest.mark.parametrize("tool", sorted(TOOLS))
def test_a_regular_output_and_a_link_to_one_are_replaced(tmp_path, tool):
    for name in ("old", "link"):
        (tmp_path / "old").write_bytes(b"old")
        if name == "link":
            (tmp_path / "link").symlink_to(tmp_path / "old")
        r = subprocess.run(TOOLS[tool](str(tmp_path / name)), capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / name).read_bytes() != b"old"


@pytest.mark.parametrize("tool", sorted(TOOLS))
@pytest.mark.parametrize("source, kind", [
    (None, "a FIFO"),  # made by the test, with no writer
    ("/dev/zero", "a character device"),
    ("/tmp", "a directory"),
], ids=["fifo", "endless-device", "directory"])
def test_a_source_that_is_no_regular_file_is_refused_at_once(tmp_path, tool, source, kind):
    if source is None:
        source = str(tmp_path / "fifo")
        os.mkfifo(source)
    out = str(tmp_path / "out")
    r = subprocess.run(TOOLS[tool](out, source), capture_output=True, text=True, timeout=60)
    assert r.returncode == 1, r.stderr
    assert f"{tool}: cannot read {source}: it is not a regular file but {kind}\n" == r.stderr
    assert not os.path.exists(out)
