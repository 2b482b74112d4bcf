"""Running maps by hand with qvxr, and through the map-run library from
Python: the example's map on a file, the card listing, the help, Control-C
during a long run, RunMap called through ctypes, a compressed input card,
the work files a run leaves and the backups of output cards; a sized echo
input, work files kept when asked, a burst's elapsed time after dropped
bursts and the semaphore sets a traced run leaves; a map or database file
that cannot be opened named with its error."""

import gzip
import json
import os
import queue
import re
import resource
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import zlib
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from quortest import (BUILD, compile_maps, example_home, ipc_ids, ipc_tmp_dir, launcher_env, processes_with, remove_ipc,
                      small_fs_wrap, test_stops_built)

QVXR = BUILD / "bin" / "qvxr"
LIBRARY = BUILD / "lib" / "libquormapr.so"
HERE = Path(__file__).resolve().parent


@pytest.fixture
def home(tmp_path):
    """The example home with its maps compiled, and a temporary directory;
    afterwards the System V objects of runs with the debug trace go."""
    ipc_tmp_dir(tmp_path / "tmp")
    yield example_home(tmp_path / "home")
    remove_ipc(tmp_path / "tmp")


def env_for(home):
    return launcher_env(home, home.parent / "tmp")


def qvxr(home, *args):
    return subprocess.run([str(QVXR), *args], cwd=home / "maps", env=env_for(home),
                          capture_output=True, text=True, timeout=120)


def test_the_example_map_runs_on_a_file(home, tmp_path):
    orders = tmp_path / "orders.txt"
    orders.write_text("order 1001|bolts|12\norder 1002|nuts|3\n")
    report = tmp_path / "report.txt"
    r = qvxr(home, "copy", "-IF1", str(orders), "-OF1", str(report))
    assert r.returncode == 0, r.stderr
    assert report.read_text() == "order 1001: 12 x bolts\norder 1002: 3 x nuts\n"
    assert "qvxr: return code 0: Map completed" in r.stderr


@pytest.mark.parametrize("refresh, told", [([], True), (["-R0"], False)], ids=["default", "R0"])
def test_an_echo_output_alone_goes_to_standard_output(home, tmp_path, refresh, told):
    orders = tmp_path / "orders.txt"
    orders.write_text("order 1001|bolts|12\n")
    r = qvxr(home, "copy", "-IF1", str(orders), "-OE1", *refresh)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "order 1001: 12 x bolts\n"
    # The completion message is the console's, on standard error; -R0 asks
    # for no screen output.
    assert ("Map completed, return code 0" in r.stderr) == told, r.stderr


def test_an_echo_output_onto_a_closed_standard_output_fails_and_goes_nowhere_else(home, tmp_path):
    # Standard output closed (`qvxr ... -OE1 >&-`): its number must not go to
    # a file qvxr opens, the temporary directory's shared zyrAbort.log
    # first, which would take the records while the run says it completed.
    orders = tmp_path / "orders.txt"
    orders.write_text("order 1001|bolts|12\n")
    r = subprocess.run([str(QVXR), "copy", "-IF1", str(orders), "-OE1"], cwd=home / "maps", env=env_for(home),
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=120,
                       preexec_fn=lambda: os.close(1))
    assert r.returncode == 16, r.stderr
    assert "qvxr: return code 16: Disk write error" in r.stderr
    shared = [p for p in (home.parent / "tmp").iterdir() if p.is_file() and "bolts" in p.read_text(errors="replace")]
    assert shared == []


def test_the_cards_of_a_map_are_listed(home):
    r = qvxr(home, "copy", "-L")
    assert r.returncode == 0, r.stderr
    assert re.search(r" Input #   1  Incoming +F \.\./data/in/arrived\.txt", r.stderr), r.stderr
    assert re.search(r"Output #   1  Copied +F \.\./data/out/copy\.txt", r.stderr), r.stderr
    assert not (home / "data/out/copy.txt").exists()


def test_help(home):
    r = qvxr(home, "-?")
    assert r.returncode == 0
    assert "Usage: <map> [options]" in r.stderr
    t = qvxr(home, "-?T")
    assert t.returncode == 0 and "Trace files: -T" in t.stderr and "Usage:" not in t.stderr
    h = qvxr(home, "--help")
    assert h.returncode == 0 and h.stdout.startswith("usage: qvxr")


def test_the_help_lists_only_what_qvxr_takes(home):
    # qvxr refuses -E (it edits no cards): neither its help nor its usage may
    # offer it, and every topic letter they name must explain an option.
    general = qvxr(home, "-?").stderr
    options = re.findall(r"^  (-\w)", general, re.M)
    assert "-I" in options and "-E" not in options, general
    letters = re.search(r"the letters ([A-Z@ ]+) choose a topic", general).group(1).split()
    usage = re.search(r"help on the options \(([A-Z@ ]+)\)", qvxr(home, "--help").stdout).group(1).split()
    assert sorted(letters) == sorted(usage) and "E" not in letters, (letters, usage)
    for letter in letters:
        topic = qvxr(home, "-?" + letter)
        assert topic.returncode == 0 and topic.stderr and "Usage:" not in topic.stderr, (letter, topic.stderr)
    shown = qvxr(home, "-?E")
    assert shown.returncode == 0 and shown.stderr == general, "no topic: the general help"


@pytest.mark.parametrize("args, told", [
    ([], "qvxr: no map named"),
    (["--bogus"], "qvxr: unknown option --bogus"),
    (["copy", "--trace"], "qvxr: unknown option --trace"),
    (["copy", "-X"], "qvxr: unknown option -X"),
    (["copy", "-R9x"], "qvxr: Invalid refresh rate option (-R)"),
    (["-IF1", "orders.txt", "copy"], "qvxr: -I before a map name"),
], ids=["nothing", "double-dash", "double-dash-after-map", "unknown-letter", "bad-value", "override-before-map"])
def test_usage_errors_exit_2_and_run_nothing(home, args, told):
    r = qvxr(home, *args)
    assert r.returncode == 2, r.stderr
    assert told in r.stderr, r.stderr
    assert "qvxr --help" in r.stderr
    assert "return code" not in r.stderr, "nothing is run"
    assert not (home / "data/out/copy.txt").exists()


def test_a_map_named_like_an_option_is_given_with_its_directory(home, tmp_path):
    (home / "maps/-dash.mps").write_text('map "dash"\noutput 1 "Out" file "dash.out"\n  record "ok"\nend\n')
    compile_maps(home / "maps")
    r = qvxr(home, "./-dash")
    assert r.returncode == 0, r.stderr
    assert (home / "maps/dash.out").read_text() == "ok\n"
    # An echo input's data may well start with dashes: it is the value of -IE1.
    e = qvxr(home, "copy", "-IE1", "--x|y|z", "-OE1")
    assert e.returncode == 0, e.stderr
    assert e.stdout == "--x: z x y\n"


def test_an_output_that_cannot_be_created_is_named(home, tmp_path):
    orders = tmp_path / "orders.txt"
    orders.write_text("order 1001|bolts|12\n")
    missing = tmp_path / "missing"
    r = qvxr(home, "copy", "-IF1", str(orders), "-OF1", str(missing / "report.txt"))
    assert r.returncode == 9, r.stderr
    assert re.search(r"qvxr: return code 9: An output cannot be opened: the shadow file cannot be created: "
                     + re.escape(str(missing)) + r"/Quo_copy_\S+\.O1\.tmp: No such file or directory", r.stderr), r.stderr
    assert orders.exists() and not missing.exists()


def test_every_open_the_descriptor_limit_refuses_is_named_with_its_error(home, tmp_path):
    # Under a descending open-file limit each open of the run fails in turn:
    # the map, the work files, the output's shadow; each run that fails says
    # which file and why, and leaves the output as it was.
    # (The sanitizer's check of an object's type tests its memory through a
    # pipe of its own, which the limit refuses too: that check is left out.)
    orders = tmp_path / "orders.txt"
    orders.write_text("order 1001|bolts|12\n")
    (tmp_path / "ubsan.supp").write_text("vptr:*\n")
    env = env_for(home)
    env["UBSAN_OPTIONS"] = env.get("UBSAN_OPTIONS", "halt_on_error=1") + f":suppressions={tmp_path}/ubsan.supp"
    seen = {}
    for limit in range(40, 3, -1):
        out = tmp_path / f"out{limit}.txt"
        r = subprocess.run(["prlimit", f"--nofile={limit}", str(QVXR), "copy", "-IF1", str(orders), "-OF1", str(out)],
                           cwd=home / "maps", env=env, capture_output=True, text=True, timeout=120)
        last = r.stderr.strip().splitlines()[-1]
        if r.returncode == 0:
            assert out.read_text() == "order 1001: 12 x bolts\n"
            continue
        assert not out.exists()
        assert re.fullmatch(r"qvxr: return code \d+: [^:]+: .*/\S+.*: Too many open files", last), last
        seen.setdefault(r.returncode, last)
    assert 9 in seen and "(the shadow file of " in seen[9], seen


DB_INPUT = 'map "dbin"\ninput 1 "Rows" database "-DB ../data/none.db -QUERY \\"select 1\\""\nend\n' \
           'output 1 "Out" file "dbin.out"\n  record $1\nend\n'
DB_OUTPUT = 'map "dbout"\ninput 1 "In" file "../data/in/one.txt"\nend\n' \
            'output 1 "Rows" database "-DB ../data/none.db -TABLE t"\n  record $1\nend\n'
DB_LOOKUP = 'map "dblk"\ninput 1 "In" file "../data/in/one.txt"\nend\n' \
            'output 1 "Out" file "dblk.out"\n  record dblookup("select 1", "-DB ../data/none.db", $1)\nend\n'
WORK_DIR = 'map "work"\noption workdir "{tmp}/nowork"\ninput 1 "In" file "../data/in/one.txt"\nend\n' \
           'output 1 "Out" file "work.out"\n  record $1\nend\n'
NO_DB = "resource manager: database {maps}/../data/none.db: No such file or directory"


# What cannot be opened is named with the system's error: the compiled map
# at the path tried, its directory, the database file of a card or function,
# a work file, an input card's file.
# Listing (-L) or editing (-E) the cards of a map fails as running it would.
@pytest.mark.parametrize("name, code, cause", [
    ("nosuch", 3, "The compiled map cannot be opened: {maps}/nosuch.kvb: No such file or directory"),
    ("nosuch -L", 3, "The compiled map cannot be opened: {maps}/nosuch.kvb: No such file or directory"),
    ("nosuch -EIF1 x", 3, "The compiled map cannot be opened: {maps}/nosuch.kvb: No such file or directory"),
    ("adir -L", 4, "The compiled map cannot be read: {maps}/adir.kvb: it is a directory"),
    ("{tmp}/nodir/m", 3, "The compiled map cannot be opened: the map directory {tmp}/nodir cannot be reached: "
                         "No such file or directory"),
    ("adir", 4, "The compiled map cannot be read: {maps}/adir.kvb: it is a directory"),
    ("dbin", 5, "An input cannot be read: input card 1: " + NO_DB),
    ("dbout", 11, "An output cannot be built: output card 1: " + NO_DB),
    ("dblk", 30, 'A map function failed: DBLOOKUP failed (-6): ' + NO_DB),
    ("work", 13, "A work file cannot be opened: the work file {tmp}/nowork/work.I01 cannot be opened: "
                 "No such file or directory"),
    ("copy -IF1 {tmp}/none.txt", 12, "An input cannot be opened: input card 1: {tmp}/none.txt cannot be opened: "
                                     "No such file or directory"),
    ("copy -IF1 {tmp}", 5, "An input cannot be read: input card 1: {tmp} cannot be read: Is a directory"),
    ("@{tmp}/none.cmd", 103, "The command file cannot be opened: the command file {tmp}/none.cmd: "
                             "No such file or directory"),
    ("@{tmp}", 104, "The command file cannot be read: the command file {tmp}: it is a directory"),
    ("copy -AE={tmp}/noaudit/copy.log", 53, "The audit log cannot be opened: the audit log {tmp}/noaudit/copy.log "
                                            "cannot be opened: No such file or directory"),
    ("copy -AE+={tmp}/planted.log", 53, "The audit log cannot be opened: the audit log {tmp}/planted.log cannot be "
                                        "opened: it is a symbolic link, which is not followed"),
], ids=["no-map", "list-no-map", "edit-no-map", "list-map-is-a-directory", "no-directory", "map-is-a-directory", "db-input", "db-output", "db-lookup", "work-directory", "no-input", "input-is-a-directory", "no-command-file", "command-file-is-a-directory", "audit-directory", "audit-link"])
def test_what_cannot_be_opened_is_named_with_its_error(home, tmp_path, name, code, cause):
    maps = home / "maps"
    (maps / "adir.kvb").mkdir()
    (home / "data/in/one.txt").write_text("1\n")
    (tmp_path / "victim").write_text("precious\n")
    (tmp_path / "planted.log").symlink_to(tmp_path / "victim")
    for file, text in (("dbin.mps", DB_INPUT), ("dbout.mps", DB_OUTPUT), ("dblk.mps", DB_LOOKUP),
                       ("work.mps", WORK_DIR.format(tmp=tmp_path))):
        (maps / file).write_text(text)
    compile_maps(maps)
    r = qvxr(home, *name.format(tmp=tmp_path).split())
    assert r.returncode == code, r.stderr
    assert f"qvxr: return code {code}: " + cause.format(maps=maps, tmp=tmp_path) + "\n" in r.stderr, r.stderr
    assert not (home / "data/none.db").exists(), "only an existing database is opened"
    assert (tmp_path / "victim").read_text() == "precious\n"


# With file locking on, a file that another process of the registry holds
# for writing fails the run naming the file and why: the map's work file (a
# second qvxr of the same map in the same directory) or the input card's file.
@pytest.mark.parametrize("held, code, cause", [
    ("{maps}/copy.I01", 13, "A work file cannot be opened: the work file {held} cannot be opened: "),
    ("{tmp}/orders.txt", 12, "An input cannot be opened: input card 1: {held} cannot be opened: "),
], ids=["work-file", "input"])
def test_a_file_another_process_holds_is_named_with_its_holder(home, tmp_path, held, code, cause):
    orders = tmp_path / "orders.txt"
    orders.write_text("order 1001|bolts|12\n")
    held = held.format(maps=home / "maps", tmp=tmp_path)
    holder = subprocess.Popen([str(BUILD / "tests" / "shm_helper")], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=dict(os.environ, ZYR_TMP_DIR=str(home.parent / "tmp")))
    try:
        def ask(line):
            holder.stdin.write(line + "\n")
            holder.stdin.flush()
            return holder.stdout.readline().strip()
        assert holder.stdout.readline().startswith("ready")
        assert ask("join") == "0" and ask(f"open c {held}") == "0" and ask("fac 0 2") == "0 4"
        r = subprocess.run([str(QVXR), "copy", "-IF1", str(orders), "-OF1", str(tmp_path / "report.txt")],
                           cwd=home / "maps", env=launcher_env(home, home.parent / "tmp", {"ZYR_FILE_LOCKING": "TRUE"}),
                           capture_output=True, text=True, timeout=120)
        ask("quit")
    finally:
        if holder.poll() is None:
            holder.kill()
        holder.communicate(timeout=30)
    assert r.returncode == code, r.stderr
    assert f"qvxr: return code {code}: " + cause.format(held=held) + \
        "another process holds it (the file registry of ZYR_TMP_DIR)\n" in r.stderr, r.stderr
    assert not (tmp_path / "report.txt").exists()


def test_an_edit_of_the_cards_runs_nothing_and_says_so(home, tmp_path):
    # qvxr edits no cards: -E must not end as "completed" with nothing done.
    orders = tmp_path / "orders.txt"
    orders.write_text("order 1001|bolts|12\n")
    report = tmp_path / "report.txt"
    r = qvxr(home, "copy", "-EIF1", str(orders), "-OF1", str(report))
    assert r.returncode == 56, r.stderr
    assert "qvxr: return code 56: Invalid command line: -E asks to edit the map's cards, which this console " \
           "cannot do: the map was not run" in r.stderr, r.stderr
    assert "Map completed" not in r.stderr
    assert not report.exists()
    assert orders.read_text() == "order 1001|bolts|12\n"


def test_an_input_name_holding_a_new_line_and_a_tab_reads_back_whole_from_the_audit_log(home, tmp_path):
    name = home / "maps/in\nput\t.txt"
    name.write_text("order 1001|bolts|12\n")
    r = qvxr(home, "copy", "-IF1", str(name), "-OF1", str(tmp_path / "o.txt"), "-AEC")
    assert r.returncode == 0, r.stderr
    text = (home / "maps/copy.log").read_text()
    assert "in&#10;put&#9;.txt" in text and "in\nput" not in text, "kept as character references"
    audit = ET.fromstring(text)
    assert audit.find("DataSettings/InputData/Source/Resource").text == str(name)
    assert audit.find("ExecutionSummary/SourceReport/Settings").text == str(name)


@pytest.mark.parametrize("hang, record", [("delay 600000", '"done"'), ("", 'exit("/bin/sleep", "6003")')],
                         ids=["delay", "program"])
def test_control_c_stops_a_long_run_with_its_code(home, hang, record):
    (home / "maps/slow.mps").write_text(
        f'map "slow"\n{hang}\noutput 1 "Out" file "slow.out"\n  record {record}\nend\n')
    compile_maps(home / "maps")
    p = subprocess.Popen([str(QVXR), "slow"], cwd=home / "maps", env=env_for(home),
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = queue.Queue()
    reader = threading.Thread(target=lambda: [lines.put(l) for l in p.stderr], daemon=True)
    reader.start()
    seen = []
    deadline = time.monotonic() + 60
    while not any(l.startswith("Map: slow") for l in seen):  # the banner comes before the run
        seen.append(lines.get(timeout=max(0.1, deadline - time.monotonic())))
    time.sleep(0.5)
    began = time.monotonic()
    p.send_signal(signal.SIGINT)
    assert p.wait(timeout=60) == 1
    assert time.monotonic() - began < 15, "the run was not cut short"
    reader.join(timeout=10)
    while not lines.empty():
        seen.append(lines.get())
    assert any("qvxr: return code 1: Map stopped by the user" in l for l in seen), seen
    assert not (home / "maps/slow.out").exists()
    assert processes_with("sleep 6003", home) == [], "the program lives on"


def test_control_c_stops_a_run_whose_input_fifo_has_no_writer(home, tmp_path):
    fifo = tmp_path / "orders.fifo"
    os.mkfifo(fifo)
    out = tmp_path / "report.txt"
    p = subprocess.Popen([str(QVXR), "copy", "-IF1", str(fifo), "-OF1", str(out)], cwd=home / "maps",
                         env=env_for(home), stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    seen = ""
    while "Map: copy" not in seen:  # the banner comes before the cards are opened
        line = p.stderr.readline()
        assert line, seen
        seen += line
    time.sleep(0.5)
    p.send_signal(signal.SIGINT)
    try:
        code = p.wait(timeout=60)
    finally:
        p.kill()
    seen += p.stderr.read()
    assert code == 1, seen
    assert "qvxr: return code 1: Map stopped by the user" in seen
    assert sorted(x.name for x in tmp_path.iterdir() if x.name != "home") == ["orders.fifo", "tmp"]


def test_runmap_through_ctypes(home, tmp_path):
    env = env_for(home)
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    # A library built with the sanitizers needs their run-times loaded first.
    needed = subprocess.run(["ldd", str(LIBRARY)], capture_output=True, text=True).stdout
    runtimes = re.findall(r"=> (\S*lib(?:asan|ubsan)\.so\S*)", needed)
    if runtimes:
        env["LD_PRELOAD"] = " ".join(runtimes)
        env["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0"
    r = subprocess.run([sys.executable, str(HERE / "runmap_ctypes.py"), str(LIBRARY)],
                       cwd=home / "maps", env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout.strip().splitlines()[-1])
    assert got["short"]["size"] == 808 and got["short"]["code"] == 138
    assert got["short"]["message"] == "Invalid exit parameter"
    assert got["echo"]["code"] == 0, got
    assert got["echo"]["result"] == "order 7: 40 x pins\n"
    assert got["logging"]["code"] == 137
    assert [r["code"] for r in got["relative"]] == [0, 0], got["relative"]
    assert got["relative"][1]["result"] == "order 8: 2 x nuts\n"
    assert got["cwd_kept"]


# ---- a compressed input, and the files a run leaves ----

UNPACK = """map "unpack"
{burst}
input 1 "Packed" GZIP "-FILE {source}"
  delimiter "|"
  transaction {transaction}
end
output 1 "Plain" file "out.txt"
  record $1 + ";" + $2
end
"""


def unpack_map(home, burst="", transaction="on", source="in.gz"):
    maps = home / "maps"
    (maps / "unpack.mps").write_text(UNPACK.format(burst=burst, transaction=transaction, source=source))
    compile_maps(maps)
    return maps


@pytest.mark.parametrize("burst", ["", "burst 1", "burst 2"])
@pytest.mark.parametrize("transaction", ["on", "off"])
def test_a_gzip_input_card_gives_each_record_once(home, tmp_path, burst, transaction):
    maps = unpack_map(home, burst, transaction)
    (maps / "in.gz").write_bytes(gzip.compress(b"a|1\nb|2\nc|3\n"))
    # Run from elsewhere: the relative -FILE is the map's.
    r = subprocess.run([str(QVXR), str(maps / "unpack.kvb")], cwd=tmp_path, env=env_for(home),
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert (maps / "out.txt").read_text() == "a;1\nb;2\nc;3\n"
    # The run's work files went with it.
    assert sorted(p.name for p in maps.glob("unpack.[IO]*")) == []


@pytest.mark.parametrize("pack", [gzip.compress, zlib.compress], ids=["gzip", "zlib"])
def test_a_gzip_input_card_reads_a_fifo_from_its_first_byte(home, pack):
    maps = unpack_map(home, source="in.fifo")
    fifo = maps / "in.fifo"
    os.mkfifo(fifo)
    records = "".join(f"order {i}|{i}\n" for i in range(2000))

    def write():
        with open(fifo, "wb") as f:
            f.write(pack(records.encode()))

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    r = qvxr(home, "unpack")
    writer.join(timeout=60)
    assert r.returncode == 0, r.stderr[-2000:]
    assert (maps / "out.txt").read_text() == records.replace("|", ";")
    assert fifo.is_fifo()


def test_a_gzip_input_with_data_after_its_last_member_fails_and_says_so(home):
    maps = unpack_map(home)
    packed = gzip.compress(b"a|1\nb|2\n")
    (maps / "in.gz").write_bytes(packed + b"c|3\n")  # written after it, not compressed
    (maps / "out.txt").write_text("from before\n")
    r = qvxr(home, "unpack")
    assert r.returncode == 5, r.stderr
    assert "input card 1: GetGzipFromFile_failed: 4 bytes after the last member are not gzip" in r.stderr, r.stderr
    assert (maps / "out.txt").read_text() == "from before\n"


def test_a_zlib_input_with_data_after_its_stream_fails_and_says_so(home):
    maps = unpack_map(home, source="in.z")
    (maps / "in.z").write_bytes(zlib.compress(b"a|1\nb|2\n") + b"c|3\n")  # written after it, not compressed
    (maps / "out.txt").write_text("from before\n")
    r = qvxr(home, "unpack")
    assert r.returncode == 5, r.stderr
    assert "input card 1: GetZlibFromFile_failed: 4 bytes after the end of the zlib stream are not part of it" \
        in r.stderr, r.stderr
    assert (maps / "out.txt").read_text() == "from before\n"


def test_a_failing_gzip_card_says_why_and_keeps_what_was_there(home):
    maps = unpack_map(home, source="none.gz")
    (maps / "out.txt").write_text("from before\n")
    env = env_for(home)
    env["ZYR_DEBUG"] = "TRUE"
    r = subprocess.run([str(QVXR), "unpack"], cwd=maps, env=env, capture_output=True, text=True, timeout=60)
    assert r.returncode == 5, r.stderr
    assert "qvxr: return code 5: An input cannot be read" in r.stderr
    trace = (home.parent / "tmp/ioDebug.log").read_text(errors="replace")
    # The card's status names the adapter, its library function and why; the
    # trace also the library's file.
    assert re.search(r"info: \[GZIP q7gzip Get: Get_function_failed: cannot read \S*/maps/none\.gz: "
                     r"No such file or directory\]", trace), trace[-3000:]
    assert re.search(r"Adapter Card: GZIP Input Card 1 Failed; Library: /\S*/libq7gzip\.so, Function: Get; "
                     r"\[Get_function_failed: cannot read \S*/maps/none\.gz: No such file or directory\]",
                     trace), trace[-3000:]
    assert (maps / "out.txt").read_text() == "from before\n"
    assert sorted(p.name for p in maps.glob("unpack.[IO]*")) == []


PACK = """map "pack"
{hang}
input 1 "In" file "in.txt"
end
output 1 "Packed" GZIP "-FILE out.gz"
  record $0
end
"""


@pytest.mark.parametrize("burst", ["", "burst 1", "burst 2"])
def test_a_gzip_output_card_holds_every_burst_of_the_run(home, burst):
    maps = home / "maps"
    (maps / "pack.mps").write_text(PACK.format(hang=burst))
    compile_maps(maps)
    records = "".join(f"order {i}|bolts|{i}\n" for i in range(5))
    (maps / "in.txt").write_text(records)
    (maps / "out.gz").write_bytes(gzip.compress(b"from before\n"))
    r = qvxr(home, "pack", "-R0")
    assert r.returncode == 0, r.stderr
    assert gzip.decompress((maps / "out.gz").read_bytes()).decode() == records
    assert sorted(p.name for p in maps.glob("out.gz*")) == ["out.gz"]


def test_a_gzip_put_removes_what_killed_puts_onto_its_file_left_and_only_that(home):
    maps = home / "maps"
    (maps / "pack.mps").write_text(PACK.format(hang=""))
    compile_maps(maps)
    records = "order 1|bolts|1\n"
    (maps / "in.txt").write_text(records)
    ended = subprocess.Popen(["true"])
    ended.wait()
    dead, alive = ended.pid, os.getpid()
    left = f"out.gz.{dead}.7.q7gz"
    kept = [f"out.gz.{alive}.3.q7gz",      # its process still runs
            f"out.gz.{dead}.x.q7gz",       # not a name a put makes
            f"other.gz.{dead}.1.q7gz"]     # another file's
    for name in [left, *kept]:
        (maps / name).write_bytes(b"cut short")
    r = qvxr(home, "pack", "-R0")
    assert r.returncode == 0, r.stderr
    assert gzip.decompress((maps / "out.gz").read_bytes()).decode() == records
    assert sorted(p.name for p in maps.glob("*.q7gz")) == sorted(kept)


def full_disk_run(home, maps, directory, *args):
    """qvxr run with `directory` a tmpfs of 64 KiB: a disk that fills."""
    directory.mkdir(exist_ok=True)
    return subprocess.run([*small_fs_wrap(directory, 64 * 1024), str(QVXR), *args], cwd=maps, env=env_for(home),
                          capture_output=True, text=True, timeout=120)


def orders(count):
    return "".join(f"order {i}|{'bolts' * (i % 7 + 1)}|{i * 7919 % 10007}\n" for i in range(count))


def test_a_gzip_output_onto_a_full_disk_names_the_file(home):
    maps = home / "maps"
    full = maps / "full"  # named from the map's directory: GZIP reads a '-' in a path as an option's start
    (maps / "packfull.mps").write_text('map "packfull"\ninput 1 "In" file "in.txt"\nend\n'
                                       'output 1 "Packed" GZIP "-FILE full/out.gz"\n  record $0\nend\n')
    compile_maps(maps)
    (maps / "in.txt").write_text(orders(20000))
    r = full_disk_run(home, maps, full, "packfull", "-R0")
    assert r.returncode == 11, r.stderr
    # The path is cut at its start to leave the message room for why.
    told = re.search(r"PutPlain_failed: cannot write (\S+): No space left on device\n", r.stderr)
    assert told and f"{full}/out.gz".endswith(told.group(1).lstrip(".")), r.stderr


@pytest.mark.parametrize("where", ["no-directory", "full-disk"])
def test_a_map_trace_that_cannot_be_written_is_told_once_and_the_map_runs_on(home, tmp_path, where):
    orders_file = tmp_path / "orders.txt"
    orders_file.write_text(orders(20000))
    report = tmp_path / "report.txt"
    trace = tmp_path / ("missing" if where == "no-directory" else "full") / "copy.trc"
    args = ["copy", "-IF1", str(orders_file), "-OF1", str(report), f"-TIS={trace}", "-R0"]
    r = full_disk_run(home, home / "maps", trace.parent, *args) if where == "full-disk" else qvxr(home, *args)
    assert r.returncode == 0, r.stderr
    why = "No such file or directory" if where == "no-directory" else "No space left on device"
    told = f"the map trace {trace} cannot be written: {why}; the map runs on without it\n"
    assert r.stderr.count(told) == 1 and r.stderr.count("map trace") == 1, r.stderr
    assert len(report.read_text().splitlines()) == 20000


@pytest.mark.skipif(not test_stops_built(), reason="the close's failure is made by the test build")
def test_a_put_whose_close_fails_names_the_close_s_error(home, tmp_path):
    maps = home / "maps"
    (tmp_path / "put").mkdir()
    last = tmp_path / "put/last.txt"
    last.write_text("from before\n")
    (maps / "putlast.mps").write_text(f'map "putlast"\ninput 1 "In" file "in.txt"\nend\n'
                                      f'output 1 "Out" file "out.txt"\n  record put("FILE", "{last}", $0)\nend\n')
    compile_maps(maps)
    (maps / "in.txt").write_text("order 1|bolts|1\n")
    env = env_for(home)
    env["QUOR_TEST_WAIT"] = "put.closefail=1"  # the close of the first put reports EIO after a good write and sync
    r = subprocess.run([str(QVXR), "putlast", "-R0"], cwd=maps, env=env, capture_output=True, text=True, timeout=120)
    assert r.returncode == 30, r.stderr
    assert f'PUT "FILE" failed (-99999): {last} cannot be written: Input/output error; it is left as it was' \
        in r.stderr, r.stderr
    assert last.read_text() == "from before\n"
    assert sorted(p.name for p in last.parent.iterdir()) == ["last.txt"], "nothing is left beside it"


def fsize_limit(limit):
    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


@pytest.mark.parametrize("how", ["work-file-full", "control-c"])
def test_a_run_that_fails_or_is_stopped_leaves_the_gzip_file_of_the_run_before(home, how):
    maps = home / "maps"
    (maps / "pack.mps").write_text(PACK.format(hang="delay 600000" if how == "control-c" else ""))
    compile_maps(maps)
    (maps / "in.txt").write_text("".join(f"order {i}|bolts|{i % 97}\n" for i in range(20000)))
    before = gzip.compress(b"from before\n")
    (maps / "out.gz").write_bytes(before)
    if how == "work-file-full":
        # The input's work file cannot be written whole: the run fails in its first burst.
        r = subprocess.run([str(QVXR), "pack", "-R0"], cwd=maps, env=env_for(home), capture_output=True,
                           text=True, timeout=120, preexec_fn=fsize_limit(64 * 1024))
        assert r.returncode == 16, r.stderr
        told = r.stderr
    else:
        p = subprocess.Popen([str(QVXR), "pack"], cwd=maps, env=env_for(home), stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        seen = ""
        while "Map: pack" not in seen:  # the banner comes before the run
            line = p.stderr.readline()
            assert line, seen
            seen += line
        time.sleep(0.5)
        p.send_signal(signal.SIGINT)
        told = seen + p.stderr.read()
        assert p.wait(timeout=60) == 1, told
    assert (maps / "out.gz").read_bytes() == before, told
    assert sorted(p.name for p in maps.glob("out.gz*")) == ["out.gz"]


# ---- backups of output cards ----

BACKED = """map "backed"
{ending}
input 1 "In" file "in.txt"
end
output 1 "Stream" TESTSTREAM "stream.out"
  record $0
end
output 2 "Rows" database "-DB shop.db -TABLE orders"
  record $0 + "|x"
end
output 3 "File" file "file.out"
  record $0
end
"""


def backed_run(home, ending, when):
    """Runs the map "backed" with a backup of each of its outputs: the
    result and the backups' paths."""
    maps = home / "maps"
    (maps / "backed.mps").write_text(BACKED.format(ending=ending))
    compile_maps(maps)
    (maps / "in.txt").write_text("1\n2\n")
    (maps / "file.out").write_text("from before\n")
    db = sqlite3.connect(maps / "shop.db")
    db.execute("create table if not exists orders(id integer, item text)")
    db.commit()
    db.close()
    bak = {n: maps / f"{n}.bak" for n in ("stream", "rows", "file")}
    return qvxr(home, "backed", "-R0", f"-OMTESTSTREAM1{when}'{bak['stream']}'", "-",
                f"-OD2{when}'{bak['rows']}'", "-", f"-OF3{when}'{bak['file']}'", "-"), bak


@pytest.mark.parametrize("ending, when, code", [("", "K", 0), ("return 30", "K1", 30), ("burst 1", "K", 0)],
                         ids=["always", "onerror-failing", "bursts"])
def test_backups_hold_what_the_run_produced(home, ending, when, code):
    maps = home / "maps"
    r, bak = backed_run(home, ending, when)
    assert r.returncode == code, r.stderr
    assert bak["stream"].read_text() == "1\n2\n"
    assert bak["rows"].read_text() == "1|x\n2|x\n"
    assert bak["file"].read_text() == "1\n2\n", "the run's own data, not the target's"
    assert (maps / "file.out").read_text() == ("1\n2\n" if code == 0 else "from before\n")


def test_backups_write_through_no_link_at_their_names(home, tmp_path):
    # A link planted where a backup goes is replaced by the backup; the file
    # it names keeps what it had, whatever kind of card is backed up.
    victims = {n: tmp_path / f"{n}.victim" for n in ("stream", "rows", "file")}
    for n, v in victims.items():
        v.write_text("not yours\n")
        (home / "maps" / f"{n}.bak").symlink_to(v)
    r, bak = backed_run(home, "", "K")
    assert r.returncode == 0, r.stderr
    for n, v in victims.items():
        assert v.read_text() == "not yours\n", n
        assert not bak[n].is_symlink(), n
    assert bak["stream"].read_text() == "1\n2\n"
    assert bak["file"].read_text() == "1\n2\n"


def test_a_stream_backup_cut_by_a_kill_leaves_the_backup_before_it(home):
    # The backup is written under a part name and takes its name once whole.
    maps = home / "maps"
    (maps / "streamed.mps").write_text('map "streamed"\ninput 1 "In" file "in.txt"\nend\n'
                                       'output 1 "Stream" TESTSTREAM "stream.out"\n  record $0\nend\n')
    compile_maps(maps)
    rows = "".join(f"row {i:05d} of the stream's backup\n" for i in range(3000))  # more than one chunk
    (maps / "in.txt").write_text(rows)
    bak = maps / "stream.bak"
    bak.write_text("the backup before\n")
    stop = {"QUOR_TEST_STOP": "backup.write:1"}
    r = subprocess.run([str(QVXR), "streamed", "-R0", f"-OMTESTSTREAM1K'{bak}'", "-"], cwd=maps,
                       env={**env_for(home), **stop}, capture_output=True, text=True, timeout=120)
    assert r.returncode == -signal.SIGKILL, r.stderr
    assert bak.read_text() == "the backup before\n"
    assert [p.name.endswith(".part") for p in maps.glob("stream.bak.*")] == [True]

    r = qvxr(home, "streamed", "-R0", f"-OMTESTSTREAM1K'{bak}'", "-")
    assert r.returncode == 0, r.stderr
    assert bak.read_text() == rows


# ---- smaller things a user of qvxr meets ----

def test_a_sized_echo_input_takes_its_data_without_the_quotes_qvxr_adds(home):
    # 11 bytes of data holding blanks: the shell gives them as one argument.
    r = qvxr(home, "copy", "-IE1S11", "order 7|x|1", "-OE1", "-R0")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "order 7: 1 x x\n"


@pytest.mark.parametrize("option, work, kept", [
    ([], "", False),                            # work files go with the run
    (["-W"], "", True),                         # -W without D keeps them
    (["-WD"], "", False),
    ([], "option deleteworkfiles 0\n", True),   # the map asks to keep them
    ([], "option deleteworkfiles 1\n", False),
], ids=["default", "W", "WD", "map-keeps", "map-deletes"])
def test_work_files_are_kept_only_when_the_run_asks(home, tmp_path, option, work, kept):
    maps = home / "maps"
    (maps / "kept.mps").write_text(f'map "kept"\n{work}input 1 "In" file "in.txt"\nend\n'
                                   'output 1 "Out" file "out.txt"\n  record $1\nend\n')
    compile_maps(maps)
    (maps / "in.txt").write_text("a|1\n")
    r = qvxr(home, "kept", "-R0", *option)
    assert r.returncode == 0, r.stderr
    left = sorted(p.name for p in maps.glob("kept.[IO]*"))
    assert left == (["kept.I01", "kept.O01"] if kept else []), left
    if kept:
        assert (maps / "kept.I01").read_text() == "a|1\n"


def test_a_burst_after_dropped_bursts_reports_its_own_elapsed_time(home):
    maps = home / "maps"
    (maps / "bursts.mps").write_text('map "bursts"\nburst 1\ninput 1 "In" file "in.txt"\n  fields 2\nend\n'
                                     'output 1 "Out" file "out.txt"\n  record $1\nend\n')
    compile_maps(maps)
    (maps / "in.txt").write_text("a|1\nb|2\nc|3|x\n")
    # The execution log of failing bursts only: bursts 1 and 2 leave none.
    r = qvxr(home, "bursts", "-R0", "-AEBR")
    assert r.returncode == 8, r.stderr
    logs = ET.fromstring((maps / "bursts.log").read_text()).findall("Burst")
    assert [b.get("count") for b in logs] == ["3"]
    elapsed = float(logs[0].find("ExecutionLog").get("ElapsedSec"))
    assert 0 <= elapsed < 60, elapsed


def test_a_traced_run_leaves_no_semaphore_set_behind(home):
    tmp = home.parent / "tmp"
    env = env_for(home)
    env["ZYR_DEBUG"] = "TRUE"
    r = subprocess.run([str(QVXR), "copy", "-IE1", "order 1|a|1", "-OE1", "-R0"], cwd=home / "maps", env=env,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert (tmp / "ioDebug.log").exists()
    assert ipc_ids(tmp) == []
