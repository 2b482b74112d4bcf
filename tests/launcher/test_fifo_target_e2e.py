"""A launcher run whose appended output is a FIFO (the example's copy.txt,
journal on): a reader that opened it before the launcher started gets the
records once and the input goes; with no reader the run fails saying so and
keeps its input."""

import os
import threading

from launcherhome import drop, orders, wait_for


def test_a_fifo_output_reaches_its_reader_once_and_fails_without_one(inst):
    inst.without_tick()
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
