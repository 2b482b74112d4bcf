"""What the launcher says when a run fails, as an operator meets it: the
MAP FAILED section of launcher.txt, the run's end in the message log and the
audit log name the real cause (the file and the system's error, the map
function and why), and the inputs stay.  One launcher serves a watch per
case; each case drops one file into its own input directory."""

import os
import re
import shutil
import stat
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

from quortest import BUILD, ipc_tmp_dir, start_launcher, system_home, wait_for

SEPARATOR = "=" * 78

COPY_MAP = 'map "{name}"\ninput 1 "In" file "in.txt"\nend\noutput 1 "Out" file "out.txt"\n  append on\n  record {rule}\nend\n'

# name: (record rule, output target, extra watch fields, return-code line, cause pattern)
CASES = {
    "nodir": ("$0", "../data/missing/out.txt", "",
              "9 (An output cannot be opened)",
              r"the shadow file cannot be created: \S*/data/missing/Quo_nodir_\S+\.O1\.tmp: No such file or directory"),
    "toobig": ("$0", "../data/out/toobig.txt", "nWorkFileType = 2\n",
               "16 (Disk write error)",
               r"\S*/data/out/Quo_toobig_\S+\.O1\.tmp cannot be written \(the shadow file of \S*/data/out/toobig\.txt\):"
               r" File too large"),
    "append": ("$0", "../data/out/append.txt", "nWorkFileType = 2\n",
               "76 (An output adapter failed to commit)",
               r"the output cannot be appended to \S*/data/out/append\.txt: File too large"),
    "noprog": ('exit("/nonexistent/bin/convert", "-x", $0)', "../data/out/noprog.txt", "",
               "30 (A map function failed)",
               r'EXIT "/nonexistent/bin/convert" failed \(-99999\): the program ended with exit status 127 '
               r'\(the shell found no such program\)'),
    "status": ("exit(\"/bin/sh\", \"-c 'exit 3'\", $0)", "../data/out/status.txt", "",
               "30 (A map function failed)",
               r'EXIT "/bin/sh" failed \(-99999\): the program ended with exit status 3'),
    "signal": ("exit(\"/bin/sh\", \"-c 'kill -9 $$'\", $0)", "../data/out/signal.txt", "",
               "30 (A map function failed)",
               r"EXIT \"/bin/sh\" failed \(-99999\): the program ended with exit status 137 "
               r"\(the shell's status for signal 9, Killed\)"),
    "nofunc": ('call("resolvo->NOSUCH")', "../data/out/nofunc.txt", "",
               "30 (A map function failed)",
               r'CALL "resolvo->NOSUCH" failed \(-99999\): the library has no function NOSUCH'),
    "getfile": ('get("FILE", "../data/missing/head.txt")', "../data/out/getfile.txt", "",
                "30 (A map function failed)",
                r'GET "FILE" failed \(-99999\): \S*/data/missing/head\.txt cannot be read: No such file or directory'),
    "putfile": ('put("FILE", "../data/missing/last.txt", $0)', "../data/out/putfile.txt", "",
                "30 (A map function failed)",
                r'PUT "FILE" failed \(-99999\): \S*/data/missing/last\.txt cannot be written: no file can be made'
                r' beside it: No such file or directory'),
    "putbig": ('put("FILE", "../data/out/putbig.last", $0)', "../data/out/putbig.txt", "nWorkFileType = 2\n",
               "30 (A map function failed)",
               r'PUT "FILE" failed \(-99999\): \S*/data/out/putbig\.last cannot be written: File too large;'
               r' it is left as it was'),
    "putfifo": ('put("FILE", "../data/out/putfifo.fifo", $0)', "../data/out/putfifo.txt", "",
                "30 (A map function failed)",
                r'PUT "FILE" failed \(-99999\): \S*/data/out/putfifo\.fifo cannot be written: it is a FIFO, not a'
                r' regular file; it is left as it is'),
    "putdir": ('put("FILE", "../data/out/putdir.dir", $0)', "../data/out/putdir.txt", "",
               "30 (A map function failed)",
               r'PUT "FILE" failed \(-99999\): \S*/data/out/putdir\.dir cannot be written: it is a directory, not a'
               r' regular file; it is left as it is'),
    "putnoname": ('put("FILE", "", $0)', "../data/out/putnoname.txt", "",
                  "30 (A map function failed)",
                  r'PUT "FILE" failed \(-99999\): no file is named'),
    "getlongpath": ('get("FILE", "/' + "n" * 260 + '")', "../data/out/getlongpath.txt", "",
                    "30 (A map function failed)",
                    r"GET \"FILE\" failed \(-99999\): the file's path is longer than 260 characters"),
    "longcommand": ('put("GZIP", "-FILE /' + "f" * 2050 + '", $0)', "../data/out/longcommand.txt", "",
                    "30 (A map function failed)",
                    r'PUT "GZIP" failed \(-99999\): the adapter command is longer than 2050 characters'),
    # @HOME@ stands for the home's directory.
    "aliaslong": ('call("resolvo->GETRESOURCEALIAS", "@HOME@/data/long.krf", "${LONG}/x")', "../data/out/aliaslong.txt",
                  "", "30 (A map function failed)",
                  r'CALL "resolvo->GETRESOURCEALIAS" failed \(-1\): The resolved alias text is longer than 259'
                  r' characters\.'),
    "noaudit": ("$0", "../data/out/noaudit.txt", "",
                "53 (The audit log cannot be opened)",
                r"the audit log \S*/data/missing/noaudit\.log cannot be opened: No such file or directory"),
}

# Audit logs elsewhere than data/out/<name>.log.
AUDIT_FILES = {"noaudit": "../data/missing/noaudit.log"}

# Outputs that hold data before the runs: a failed run leaves them as they were.
OLD = "old line\n"
KEPT_TARGETS = ("toobig", "status")
# The file a failed put("FILE", ...) was to replace.
PUT_KEPT = "putbig.last"

# The launcher writes no file larger than this; the toobig case's output is
# four times larger (its work files are kept in memory).  The append case's
# output fits, but not once added to its target, which is near the limit.
FILE_LIMIT = 256 * 1024
BIG_OLD = "old line\n" * (200 * 1024 // 9)


def watch(name, target, extra):
    return f"""[watch]
szMapFile = maps/{name}.kvb
szComponent = {name}
usPriority = 3
{extra}bAudit = 1
nSummaryExecLevel = 1
szAuditFile = {AUDIT_FILES.get(name, f"../data/out/{name}.log")}
[input]
szSource = ../data/in/{name}/*.txt
bTrigger = 1
usDelete = 1
[output]
szTarget = {target}
bAppend = 1
"""


def sections(text):
    """The MAP FAILED sections of launcher.txt by component.  A reader can
    meet a section while the launcher is still writing it: only those closed
    by their separator count."""
    return {re.search(r"^Component:\s+(\S+)", s, re.M).group(1): s
            for s in text.split(SEPARATOR)[:-1] if "MAP FAILED" in s}


@pytest.fixture
def failing_home(tmp_path):
    desc = "[system failures]\n" + "".join(watch(n, t, x) for n, (_, t, x, _, _) in CASES.items())
    maps = {f"{n}.mps": COPY_MAP.format(name=n, rule=rule.replace("@HOME@", str(tmp_path / "home")))
            for n, (rule, _, _, _, _) in CASES.items()}
    home = system_home(tmp_path / "home", desc, maps)
    (home / "data/long.krf").write_text("LONG = " + "v" * 258 + "\n")
    os.mkfifo(home / "data/out/putfifo.fifo")
    (home / "data/out/putdir.dir").mkdir()
    for name in CASES:
        (home / "data/in" / name).mkdir(parents=True)
    for name in KEPT_TARGETS:
        (home / "data/out" / f"{name}.txt").write_text(OLD)
    (home / "data/out/append.txt").write_text(BIG_OLD)
    (home / "data/out" / PUT_KEPT).write_text(OLD)
    (home / "function_libs").mkdir()
    os.symlink((BUILD / "lib/libresolvo.so").resolve(), home / "function_libs/libresolvo.so")
    ipc_tmp_dir(tmp_path / "tmp")
    return home


def limited(limit):
    """A wrapper that starts the launcher with its files limited to `limit`
    bytes.  SIGXFSZ is left to the launcher: a write beyond the limit must
    fail with EFBIG, not end the process by that signal."""
    code = ("import os, resource, sys; "
            f"resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit})); os.execv(sys.argv[1], sys.argv[1:])")
    return (sys.executable, "-c", code)


def test_each_failure_names_its_cause(failing_home, tmp_path):
    home = failing_home
    p = start_launcher(home, tmp_path / "tmp", wrap=limited(FILE_LIMIT))
    llog = home / "launcher.txt"
    assert wait_for(lambda: "Start-up:              successful" in (llog.read_text() if llog.exists() else "")), \
        p.stderr_text()
    for name in CASES:
        # The put case's one record is larger than the launcher may write.
        data = "y" * (FILE_LIMIT + 1024) + "\n" if name == "putbig" else "x" * 99 + "\n"
        lines = {"toobig": 4 * FILE_LIMIT // len(data), "append": 100 * 1024 // len(data)}.get(name, 1)
        staged = tmp_path / f"{name}.txt"
        staged.write_text(data * lines)
        shutil.move(staged, home / "data/in" / name / "order.txt")
    assert wait_for(lambda: len(sections(llog.read_text())) == len(CASES), 120), llog.read_text()
    found = sections(llog.read_text())
    messages = (home / "launcher.log").read_text()
    for name, (_, target, _, code, cause) in CASES.items():
        section = found[name]
        assert f"Return code:           {code}\n" in section, section
        shown = re.search(r"^Cause:\s+(.*)$", section, re.M)
        assert shown and re.fullmatch(cause, shown.group(1)), section
        # The run's cards are listed, whatever stopped it.
        assert "Input 1 (File):" in section and f"Output 1 (File):" in section, section
        assert "No cards" not in section and "Not enough memory" not in section, section
        # The end of the run in the message log says the same.
        ended = [line for line in messages.splitlines()
                 if re.search(rf"ZYRLN41(03|10)E .*/{name}\.kvb - return code", line)]
        assert ended and re.search(cause, ended[-1]), messages
        # The input stays for the next run.
        assert (home / "data/in" / name / "order.txt").exists()
    for name in KEPT_TARGETS:
        assert (home / "data/out" / f"{name}.txt").read_text() == OLD
    assert (home / "data/out/append.txt").read_text() == BIG_OLD, "a failed append leaves the target as it was"
    assert (home / "data/out" / PUT_KEPT).read_text() == OLD, "a failed put leaves its file as it was"
    assert not [f for f in os.listdir(home / "data/out") if f.startswith(PUT_KEPT + ".")], "nor a file beside it"
    # A put onto what is not a regular file leaves it as it is.
    assert stat.S_ISFIFO(os.lstat(home / "data/out/putfifo.fifo").st_mode)
    assert os.listdir(home / "data/out/putdir.dir") == []
    assert not [f for f in os.listdir(home / "data/out") if re.match(r"put(fifo|dir)\.\w+\.", f)], "nor a file beside it"

    # The audit log reports the target as not written, with the card's own
    # cause when the card failed; never as written.
    for name, why in (("toobig", CASES["toobig"][4]), ("append", CASES["append"][4]),
                      ("status", r"Nothing written: the run failed and the target was left as it was")):
        audit = ET.fromstring((home / "data/out" / f"{name}.log").read_text())
        summary = audit.find("ExecutionSummary")
        assert summary.get("MapStatus") == "Error"
        report = summary.find("TargetReport")
        assert re.fullmatch(why, report.findtext("Message")), ET.tostring(report, encoding="unicode")
        # A failed status (-99998: the shadow was not moved), nothing written.
        assert int(report.get("adapterreturn")) < 0 and report.get("bytes") == "0"
        assert report.find("TimeStamp") is None
    toobig = ET.fromstring((home / "data/out/toobig.log").read_text()).find("ExecutionSummary")
    assert re.fullmatch("Disk write error: " + CASES["toobig"][4], toobig.findtext("Message"))
    assert p.stop() == 0


def namespace_wrap(script):
    """A wrapper running the launcher in a mount namespace of its own after
    the shell commands `script`, or None where this host allows none."""
    base = ["unshare", "-m"] if os.geteuid() == 0 else ["unshare", "-r", "-m"]
    if not shutil.which("unshare"):
        return None
    probe = subprocess.run([*base, "sh", "-c", "mount -t tmpfs none /mnt 2>/dev/null || mount -t tmpfs none /tmp"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    return (*base, "sh", "-c", script + ' && exec "$@"', "sh")


def test_a_read_only_output_directory_is_named(tmp_path):
    desc = "[system readonly]\n" + watch("ro", "../data/ro/out.txt", "")
    home = system_home(tmp_path / "home", desc, {"ro.mps": COPY_MAP.format(name="ro", rule="$0")})
    (home / "data/in/ro").mkdir(parents=True)
    ro = home / "data/ro"
    ro.mkdir()
    (ro / "out.txt").write_text(OLD)
    wrap = namespace_wrap(f"mount --bind '{ro}' '{ro}' && mount -o remount,bind,ro '{ro}'")
    if wrap is None:
        pytest.skip("no mount namespace can be made here (unshare)")
    ipc_tmp_dir(tmp_path / "tmp")
    p = start_launcher(home, tmp_path / "tmp", wrap=wrap)
    llog = home / "launcher.txt"
    assert wait_for(lambda: llog.exists() and "Start-up:              successful" in llog.read_text()), \
        p.stderr_text()
    (home / "data/in/ro/order.txt").write_text("order 1\n")
    assert wait_for(lambda: "ro" in sections(llog.read_text()), 120), llog.read_text()
    section = sections(llog.read_text())["ro"]
    assert "Return code:           9 (An output cannot be opened)\n" in section, section
    assert re.search(r"^Cause:\s+the shadow file cannot be created: \S*/data/ro/Quo_ro_\S+: Read-only file system$",
                     section, re.M), section
    assert (home / "data/in/ro/order.txt").exists() and (ro / "out.txt").read_text() == OLD
    assert p.stop() == 0
