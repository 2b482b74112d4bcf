"""A launcher run whose output, appended or replacing its target, is a FIFO
(the example's copy.txt, journal on): a reader that opened it before the
launcher started gets the records once and the input goes; with no reader
the run fails saying so and keeps its input; the FIFO stays a FIFO."""

import os
import threading

import pytest

from launcherhome import drop, orders, wait_for


@pytest.mark.parametrize("append", [True, False], ids=["appended", "replaced"])
def test_a_fifo_output_reaches_its_reader_once_and_fails_without_one(inst, append):
    inst.without_tick()
    if not append:
        d = inst.home / "systems/demo.desc"
        text = d.read_text()
        anchor = "szTarget = ../data/out/copy.txt\nbAppend = 1\n"
        assert anchor in text
        inst.build_system("demo", text.replace(anchor, "szTarget = ../data/out/copy.txt\nbAppend = 0\n"))
    copy = inst.home / "data/out/copy.txt"
    copy.unlink(missing_ok=True)
    os.mkfifo(copy)
    got = []
    # Waiting in its open from before the start: the start-up leaves it be.
    reader = threading.Thread(target=lambda: got.append(open(copy).read()))
    reader.start()
    p = inst.start()
    assert inst.started(p), inst.log()
    records, lines = orders("a", 3)
    drop(inst.home, "a.txt", records)
    assert wait_for(lambda: not (inst.home / "data/in/a.txt").exists(), 60), inst.log()
    reader.join(timeout=60)
    assert got == [lines]
    assert "return code 76" not in inst.log()

    def failed():
        return [line for line in inst.log().splitlines() if "Map run ended" in line and "return code 76" in line]

    drop(inst.home, "b.txt", orders("b", 3)[0])
    assert wait_for(failed, 60), inst.log()
    assert len(failed()) == 1 and "it is a FIFO that no process opened for reading" in failed()[0], failed()
    assert (inst.home / "data/in/b.txt").exists()
    assert copy.is_fifo()
    assert p.stop() == 0
