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
