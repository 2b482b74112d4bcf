"""An output card whose target is a FIFO: qvxr's commit writes into it once
a reader has it open and fails the run with a clear cause when none opens
it in time (the records never go into a pipe nobody reads); outputs to
devices such as /dev/null go on as before."""

import gzip
import os
import subprocess
import threading

import pytest

from quortest import compile_maps, example_home, ipc_tmp_dir, launcher_env, remove_ipc, wait_for

from test_qvxr_e2e import PACK, QVXR, qvxr

RECORDS = "order 1|bolts|12\norder 2|nuts|3\n"
LINES = "order 1: 12 x bolts\norder 2: 3 x nuts\n"
NO_READER = "it is a FIFO that no process opened for reading"


@pytest.fixture
def home(tmp_path):
    ipc_tmp_dir(tmp_path / "tmp")
    yield example_home(tmp_path / "home")
    remove_ipc(tmp_path / "tmp")


def start(home, tmp_path, target):
    orders = tmp_path / "orders.txt"
    orders.write_text(RECORDS)
    return subprocess.Popen([str(QVXR), "copy", "-IF1", str(orders), "-OF1", str(target)], cwd=home / "maps",
                            env=launcher_env(home, home.parent / "tmp"), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)


def ended(p):
    try:
        code = p.wait(timeout=120)
    finally:
        p.kill()
    return code, p.stderr.read()


def shadow_made(tmp_path):
    return any(f.name.startswith("Quo_copy") for f in tmp_path.iterdir())


def test_the_commit_waits_for_a_reader_and_writes_to_it(home, tmp_path):
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)
    p = start(home, tmp_path, fifo)
    assert wait_for(lambda: shadow_made(tmp_path) or p.poll() is not None, 60)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo).read()))
    reader.start()
    code, err = ended(p)
    reader.join(timeout=60)
    assert code == 0, err
    assert got == [LINES]


def test_a_fifo_nobody_reads_fails_the_run_and_keeps_no_data(home, tmp_path):
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)
    code, err = ended(start(home, tmp_path, fifo))
    assert code == 76, err
    assert f"the output cannot be appended to {fifo}: {NO_READER}" in err
    # Still the FIFO, and nothing waits in it: a reader now sees no data.
    assert fifo.is_fifo()
    fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        assert os.read(fd, 100) == b""
    finally:
        os.close(fd)
    assert not shadow_made(tmp_path)


def test_an_output_that_replaces_its_target_writes_into_a_fifo_and_leaves_it_a_fifo(home, tmp_path):
    maps = home / "maps"
    (maps / "report.mps").write_text((maps / "copy.mps").read_text().replace('map "copy"', 'map "report"')
                                     .replace("  append on\n", ""))
    compile_maps(maps)
    orders = tmp_path / "orders.txt"
    fifo = tmp_path / "report.fifo"
    os.mkfifo(fifo)

    def run():
        orders.write_text(RECORDS)
        return subprocess.run([str(QVXR), "report", "-IF1", str(orders), "-OF1", str(fifo)], cwd=maps,
                              env=launcher_env(home, home.parent / "tmp"), capture_output=True, text=True,
                              timeout=120)

    r = run()
    assert r.returncode == 76, r.stderr
    assert f"the output cannot be written into {fifo}: {NO_READER}" in r.stderr
    assert fifo.is_fifo()

    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo).read()))
    reader.start()
    r = run()
    reader.join(timeout=60)
    assert r.returncode == 0, r.stderr
    assert got == [LINES]
    assert fifo.is_fifo()
    assert sorted(f.name for f in tmp_path.iterdir()) == ["home", "orders.txt", "report.fifo", "tmp"]


def test_an_output_to_dev_null_still_succeeds(home, tmp_path):
    code, err = ended(start(home, tmp_path, "/dev/null"))
    assert code == 0, err


def test_a_gzip_output_card_writes_a_fifo_to_its_reader_and_gives_up_without_one(home):
    maps = home / "maps"
    (maps / "pack.mps").write_text(PACK.format(hang=""))
    compile_maps(maps)
    (maps / "in.txt").write_text(RECORDS)
    fifo = maps / "out.gz"
    os.mkfifo(fifo)
    r = qvxr(home, "pack", "-R0")
    assert r.returncode == 11, r.stderr
    assert "cannot write .../home/maps/out.gz: No such device or address" in r.stderr

    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    r = qvxr(home, "pack", "-R0")
    reader.join(timeout=60)
    assert r.returncode == 0, r.stderr
    assert [gzip.decompress(g).decode() for g in got] == [RECORDS]
