"""The launcher log and the audit log as an operator reads them on the example
home: launcher.txt with its header, a configuration section per watch, the
start-up, a MAP FAILED section and the exit statistics; audit logs that are
well-formed XML and keep their history when a launcher is killed during a
run and started again; a message log at the file-size limit; and a secret
alias that none of them shows."""

import os
import re
import shutil
import signal
import subprocess
import time
import xml.etree.ElementTree as ET

import pytest

from launcherhome import MAPC, drop, orders, wait_for
from quortest import in_process, small_fs_wrap

FAILING = """[system failing]
[watch]
szMapFile = maps/fail30.kvb
szComponent = fail30
usPriority = 3
bTimeOn = 1
usInterval = 30
usUnit = 4
[output]
szTarget = ../data/out/fail30.txt
"""


def llog(inst):
    """launcher.txt up to its last separator: the sections written whole (a
    reader can meet the last one half written)."""
    p = inst.home / "launcher.txt"
    text = p.read_text(errors="replace") if p.exists() else ""
    return text[:text.rfind("=" * 78) + 78] if "=" * 78 in text else ""


def up(inst, p, timeout=60):
    """Waits until launcher p has written its start-up section as running."""
    return wait_for(lambda: p.poll() is None and "Start-up:              successful" in llog(inst), timeout)


def add_map(inst, name, source):
    src = inst.home / "maps" / f"{name}.mps"
    src.write_text(source)
    subprocess.run([str(MAPC), str(src)], check=True, capture_output=True)


def test_launcher_log_of_the_example_home(inst):
    add_map(inst, "fail30", 'map "fail30"\nreturn 30\noutput 1 "Out" file "x"\n  record "never"\nend\n')
    inst.build_system("failing", FAILING)
    p = inst.start()
    assert up(inst, p), inst.log()
    assert wait_for(lambda: "MAP FAILED" in llog(inst), 60), llog(inst)
    text = llog(inst)
    header, _, rest = text.partition("=" * 78 + "\n\n")
    # The title names the system the launcher runs on.
    assert header.startswith(f"***\t\tNimbrel Ostrevin Launcher for {os.uname().sysname}\n")
    assert "Logging:               configuration, start-up, errors, warnings, exit statistics" in header

    config, _, rest = rest.partition("=" * 78 + "\n\n")
    assert config.startswith("LAUNCHER CONFIGURATION\n")
    parts = config.split("      " + "-" * 66 + "\n\n")[1:]
    components = sorted(line.split()[-1] for part in parts for line in part.splitlines()
                        if line.startswith("Component:"))
    assert components == ["copy", "fail30", "stamp", "tick"], config
    copy = next(part for part in parts if "Component:             copy" in part)
    assert "Input 1 (trigger)\tFile: " in copy and "data/in/*.txt" in copy
    assert "Time trigger:          none" in copy
    tick = next(part for part in parts if "Component:             tick" in part)
    assert "Time trigger:          every 5 seconds" in tick

    assert "LAUNCHER START-UP\n\nStart-up:              successful\n" in rest
    failed = rest[rest.index("MAP FAILED\n"):]
    failed = failed[:failed.index("=" * 78)]
    assert "Component:             fail30" in failed
    assert "Return code:           30 (A map function failed)" in failed
    assert "Run number:" in failed
    assert "Output 1 (File):" in failed and "fail30.txt" in failed

    assert "LAUNCHER EXIT STATISTICS" not in text
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    final = (inst.home / "launcher.txt").read_text(errors="replace")  # the launcher has ended: all of it
    assert final.startswith(text), "sections are only ever added"
    stats = final[final.index("LAUNCHER EXIT STATISTICS"):]
    maps_run = int(next(line for line in stats.splitlines() if line.startswith("Maps run:")).split()[-1])
    failures = int(next(line for line in stats.splitlines() if line.startswith("Maps failed:")).split()[-1])
    assert maps_run >= 1 and failures >= 1, stats


@pytest.mark.parametrize("kind, make, line", [
    ("missing", None, "Initialisation file missing: {ini}\n"),
    ("fifo", lambda ini: os.mkfifo(ini),
     "Initialisation file refused: {ini}: it is not a regular file but a FIFO\n"),
    ("utf16", lambda ini: ini.write_bytes("[Launcher]\n".encode("utf-16")),
     "Initialisation file refused: {ini}: it is UTF-16 or UTF-32 text"),
])
def test_unusable_initialisation_file_is_named_in_the_start_up_section(inst, kind, make, line):
    ini = inst.home / f"config/{kind}.ini"
    if make:
        make(ini)
    p = inst.start(f"-N={ini}", "-Lsh")
    assert p.wait(timeout=120) == 255
    text = llog(inst)
    assert text.startswith("***\t\t"), text
    assert "Start-up:              failed" in text
    assert line.format(ini=ini) in text, text
    if make:
        assert "Initialisation file missing" not in text, "a file that is there is not missing"
    assert "LAUNCHER EXIT STATISTICS" not in text, "a launcher that never ran has no exit statistics"


def audit_watch(levels, append=1):
    fields = "\n".join(f"{k} = {v}" for k, v in levels.items())
    return f"""[system audited]
[watch]
szMapFile = maps/slowtick.kvb
szComponent = slowtick
usPriority = 3
bTimeOn = 1
usInterval = 1
usUnit = 4
bAudit = 1
bAuditAppend = {append}
szAuditFile = ../data/out/slowtick.log
{fields}
[output]
szTarget = ../data/out/slow.txt
bAppend = 1
"""


def runs(inst, what):
    return sum(1 for line in inst.log().splitlines() if f"{what} : " in line and "slowtick.kvb" in line)


def audits(text):
    """The audit documents of a log, each parsed; a cut last one (of a run
    that was killed) gives None."""
    docs = []
    for piece in text.split("<MapAudit StartTime=")[1:]:
        try:
            docs.append(ET.fromstring("<MapAudit StartTime=" + piece))
        except ET.ParseError:
            docs.append(None)
    return docs


@pytest.mark.parametrize("levels", [
    {"nSummaryExecLevel": 1, "dwBurstDataLevel": 1, "nBurstExecLevel": 1},  # written straight into the log
    {"nSummaryExecLevel": 1, "dwBurstDataLevel": 2},                        # through a temporary file
], ids=["direct", "temporary"])
def test_audit_history_survives_a_killed_launcher(inst, levels):
    add_map(inst, "slowtick", 'map "slowtick"\ndelay 1500\noutput 1 "Ticks" file "../data/out/slow.txt"\n'
                              '  append on\n  record "tick"\nend\n')
    inst.build_system("audited", audit_watch(levels))
    log = inst.home / "data/out/slowtick.log"

    p = inst.start()
    assert up(inst, p), inst.log()
    assert wait_for(lambda: log.exists() and len([d for d in audits(log.read_text()) if d is not None]) >= 2,
                    90), inst.log()
    # Killed while a run writes its log (each run takes 1.5 s, one after the
    # other): more runs started than ended.
    assert wait_for(lambda: runs(inst, "Map run starting") > runs(inst, "Map run ended"), 30), inst.log()
    before = log.read_text()
    p.send_signal(signal.SIGKILL)
    p.wait(timeout=60)

    p = inst.start()
    assert up(inst, p), inst.log()
    assert wait_for(lambda: len([d for d in audits(log.read_text()) if d is not None])
                    >= len(audits(before)) + 1, 90), log.read_text()
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0

    after = log.read_text()
    assert after.startswith(before), "the history is only ever added to"
    docs = audits(after)
    complete = [d for d in docs if d is not None]
    # Only the run that was killed can have left a cut log behind.
    assert len(docs) - len(complete) <= 1
    for n, d in enumerate(complete):
        summary = d.find("ExecutionSummary")
        # The last run may be the one the stop interrupted (code 1).
        ok = ("Valid", "0") if n + 1 < len(complete) else (summary.get("MapStatus"), summary.get("mapreturn"))
        assert (summary.get("MapStatus"), summary.get("mapreturn")) == ok
        assert ok in (("Valid", "0"), ("Error", "1"))
        # A run the stop interrupted was rolled back: its target was not
        # written (nor opened, when the stop came during the map's delay).
        written = "Data written successfully" if ok == ("Valid", "0") else \
            "Nothing written: the run failed and the target was left as it was"
        target = summary.find("TargetReport")
        if target is not None or ok == ("Valid", "0"):
            assert target.findtext("Message") == written
    leftovers = [f.name for f in (inst.home / "data/out").iterdir() if f.name.endswith(".log.tmp")]
    assert leftovers == [], "the killed run's temporary log went at the start"


def test_a_file_name_cannot_forge_message_log_lines(inst):
    # The name of an arriving file holds a new line followed by what looks
    # like a message of its own; a carriage return and an escape besides.
    # Without the tick: its first run may be under way at the stop, and a
    # run the stop cuts short is told with a 4103 message of the launcher's
    # own.
    inst.without_tick()
    p = inst.start()
    assert inst.started(p), inst.log()
    name = "evil\nZYRLN4103E - Thu Jan  1 00:00:00 2026 - forged : x (lnchwork:1)\r\x1b[2J.txt"
    (inst.home / "data/in" / name).write_text("order 1|x|1\n")
    shown = "evil\\nZYRLN4103E - Thu Jan  1 00:00:00 2026 - forged : x (lnchwork:1)\\r\\x1b[2J.txt"
    # The run ends before the stop: a run the stop cuts short is told with a
    # 4103 message of the launcher's own.
    assert wait_for(lambda: shown in inst.log() and re.search(r"Map run ended : \S*/copy\.kvb", inst.log()), 60), \
        inst.log()[-3000:]
    assert p.stop() == 0
    raw = (inst.home / "launcher.log").read_bytes()
    assert b"\r" not in raw and b"\x1b" not in raw
    lines = raw.decode(errors="replace").splitlines()
    # Every line is one message of the launcher's own, and none is forged.
    assert all(re.match(r"ZYR(LN|RM|CM)\d{4}[TDIWEF] - ", line) for line in lines), \
        [line for line in lines if not line.startswith("ZYR")]
    assert not any(line.startswith("ZYRLN4103E") for line in lines)


def test_a_message_log_renamed_or_removed_under_the_launcher_is_told(inst):
    # Rotated without copytruncate: the launcher writes on into the file it
    # has open, and says so once when it is renamed and once when it is
    # removed; a copy and truncate in place is no rotation to tell.
    p = inst.start()
    assert up(inst, p), inst.log()
    log = inst.home / "launcher.log"
    runs = iter(range(1000))

    def run_one():
        n = next(runs)
        records, lines = orders(f"r{n}", 1)
        drop(inst.home, f"r{n}.txt", records)
        copy = inst.home / "data/out/copy.txt"
        assert wait_for(lambda: copy.exists() and lines in copy.read_text(), 60)

    def told():
        return [line for line in p.stderr_text().splitlines() if "message log" in line]

    shutil.copy(log, inst.home / "launcher.log.0")
    os.truncate(log, 0)
    truncated = time.monotonic()
    while time.monotonic() < truncated + 2.5:  # the log is looked at once a second
        run_one()
    assert told() == [] and log.stat().st_size > 0
    os.rename(log, inst.home / "launcher.log.1")
    renamed = "launcher: the message log launcher.log was renamed: its lines go on into the renamed file"
    assert wait_for(lambda: run_one() or told(), 60, 0.2), p.stderr_text()
    assert told()[0].startswith(renamed), told()
    size = (inst.home / "launcher.log.1").stat().st_size
    run_one()
    assert (inst.home / "launcher.log.1").stat().st_size > size and not log.exists()
    (inst.home / "launcher.log.1").unlink()
    removed = "launcher: the message log launcher.log was removed: its lines are lost until the launcher starts again"
    assert wait_for(lambda: run_one() or len(told()) > 1, 60, 0.2), p.stderr_text()
    assert len(told()) == 2 and told()[1].startswith(removed), told()
    assert p.stop() == 0


@pytest.mark.parametrize("before", [20000, 30000], ids=["reached-while-running", "passed-before-the-start"])
def test_a_message_log_at_the_file_size_limit_is_told_once_and_the_launcher_goes_on(inst, before):
    # The message log is kept from start to start; the launcher runs under a
    # file-size limit of 24,000 bytes and its log holds `before` bytes: it
    # fills up with the start-up and the runs, or is past the limit from the
    # start.  The launcher is not ended by the limit's signal, runs every
    # file, says once on standard error that its log is no longer written,
    # and never leaves half a line in it.
    limit = 24000
    old = "ZYRLN2104I - an older launcher's line\n"
    log = inst.home / "launcher.log"
    log.write_text(old * (before // len(old)))
    p = inst.start(wrap=("prlimit", f"--fsize={limit}", "--"))
    assert wait_for(lambda: p.poll() is not None or (inst.home / ".launcherPID").exists(), 60)
    assert p.poll() is None, p.returncode
    names = [f"f{i}.txt" for i in range(40)]
    for name in names:
        (inst.home / "data/in" / name).write_text(f"order {name}|bolts|1\n")
    copy = inst.home / "data/out/copy.txt"
    assert wait_for(lambda: copy.exists() and all(f"order {n}: 1 x bolts" in copy.read_text() for n in names), 120)
    assert p.stop() == 0
    told = [line for line in p.stderr_text().splitlines() if "message log" in line]
    # Named as the home's zyr.ini names it.
    assert told == [f"launcher: the message log launcher.log is not written any more: File too large "
                    f"(the file-size limit of {limit} bytes)"], p.stderr_text()
    text = log.read_text()
    assert len(text) <= max(limit, before) and text.endswith("\n")
    assert all(line.startswith("ZYR") for line in text.splitlines())


def test_logs_on_a_disk_that_fills_up_keep_whole_lines_and_say_what_was_lost(inst):
    # Both logs live on a small file system of their own, and a watch that
    # fails every second writes to both.  The disk fills up, then gets room
    # again.  What a write the full disk cut short had put in a log is taken
    # back, so that every line of the message log and every section of the
    # launcher log stays whole; standard error says when each cannot be
    # written and, once it is written again, how much was lost, and each log
    # says where (3141, SECTIONS NOT WRITTEN).
    add_map(inst, "fail30", 'map "fail30"\nreturn 30\noutput 1 "Out" file "x"\n  record "never"\nend\n')
    inst.build_system("failing", FAILING.replace("usInterval = 30", "usInterval = 1"))
    logs = inst.home / "logs"
    logs.mkdir()
    ini = inst.home / "config/zyr.ini"
    text = ini.read_text()
    assert "DebugLog=launcher.log\n" in text and "LauncherLog=cewsh\n" in text
    ini.write_text(text.replace("DebugLog=launcher.log\n", "DebugLog=logs/launcher.log\n")
                   .replace("LauncherLog=cewsh\n", f"LauncherLog=cewsh={logs}/launcher.txt\n"))
    p = inst.start(wrap=small_fs_wrap(logs, 256 * 1024))
    seen = in_process(p.pid, logs)

    def read(name):
        f = seen / name
        return f.read_text(errors="replace") if p.poll() is None and f.exists() else ""

    def told(*words):
        return all(any(w in line for line in p.stderr_text().splitlines()) for w in words)

    assert wait_for(lambda: "MAP FAILED" in read("launcher.txt"), 60), p.stderr_text()
    fd = os.open(seen / "filler", os.O_WRONLY | os.O_CREAT)
    try:
        while os.write(fd, b"f" * 65536) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    cannot = "cannot be written: No space left on device; what it would hold is lost until it can be written again"
    assert wait_for(lambda: told(f"the message log logs/launcher.log {cannot}",
                                 f"the launcher log {logs}/launcher.txt {cannot}"), 60), p.stderr_text()
    time.sleep(2)  # lines and sections lost while the disk stays full
    (seen / "filler").unlink()

    # What a log takes back of a write the full disk cut short frees room on
    # it, so a line or a section may fit meanwhile and the disk fill again:
    # each such episode is told, and each is noted in its log, one for one.
    def episodes(log, what):
        text = p.stderr_text()
        return (text.count(f"the {log} {cannot}"),
                [int(n) for n in re.findall(rf"the {re.escape(log)} is written again: (\d+) {what} were not written", text)])

    def gaps(launcher_log):
        sections = launcher_log.split("=" * 78 + "\n\n")[:-1]
        return [int(s.split()[4]) for s in sections if s.startswith("SECTIONS NOT WRITTEN\n\nSections:  ")]

    def settled():
        full, lines = episodes("message log logs/launcher.log", "lines")
        fullx, sections = episodes(f"launcher log {logs}/launcher.txt", "sections")
        launcher_log = read("launcher.txt")
        return (lines and sections and full == len(lines) and fullx == len(sections)
                and len(gaps(launcher_log)) == len(sections)
                and "MAP FAILED" in launcher_log.rpartition("SECTIONS NOT WRITTEN")[2])

    assert wait_for(settled, 60), p.stderr_text()
    message_log, launcher_log = read("launcher.log"), read("launcher.txt")
    lines = episodes("message log logs/launcher.log", "lines")[1]
    sections = episodes(f"launcher log {logs}/launcher.txt", "sections")[1]
    assert all(n > 0 for n in lines + sections), p.stderr_text()
    assert p.stop() == 0

    whole = message_log[:message_log.rfind("\n") + 1].splitlines()
    assert all(re.fullmatch(r"ZYR(LN|RM|CM)\d{4}[TDIWEF] - .* \(\w+:\d+\)", line) and line.count(" - tid:") == 1
               for line in whole), [line for line in whole if line.count(" - tid:") != 1]
    notes = [line for line in whole if line.startswith("ZYRLN3141W")]
    assert [int(re.search(r": (\d+) lines from ", n).group(1)) for n in notes] == lines, notes
    failed = [s for s in launcher_log.split("=" * 78 + "\n\n")[:-1] if "MAP FAILED" in s]
    assert failed and all(s.startswith("MAP FAILED\n\n") and s.count("System:") == 1 and "Audit log:" in s
                          for s in failed), failed
    assert gaps(launcher_log) == sections, launcher_log


def test_a_launcher_log_that_cannot_be_opened_is_told_and_its_lost_sections_are_counted(inst):
    # The launcher log is named in a directory that is made only later: its
    # header and first sections cannot even be opened.  Standard error says
    # so at the start, as for a log that cannot be written, and once the
    # directory is there the log says where its sections are missing.
    add_map(inst, "fail30", 'map "fail30"\nreturn 30\noutput 1 "Out" file "x"\n  record "never"\nend\n')
    inst.build_system("failing", FAILING.replace("usInterval = 30", "usInterval = 1"))
    logs = inst.home / "logs"
    ini = inst.home / "config/zyr.ini"
    text = ini.read_text()
    assert "LauncherLog=cewsh\n" in text
    ini.write_text(text.replace("LauncherLog=cewsh\n", f"LauncherLog=cewsh={logs}/launcher.txt\n"))
    p = inst.start()

    def told(words):
        return any(words in line for line in p.stderr_text().splitlines())

    cannot = (f"launcher: the launcher log {logs}/launcher.txt cannot be written: No such file or directory; "
              "what it would hold is lost until it can be written again")
    assert wait_for(lambda: told(cannot), 60), p.stderr_text()
    assert wait_for(lambda: "ZYRLN4103E" in inst.log(), 60), inst.log()  # a section lost
    logs.mkdir()
    log = logs / "launcher.txt"
    assert wait_for(lambda: log.exists() and "MAP FAILED" in log.read_text(), 60), p.stderr_text()
    assert wait_for(lambda: told(f"the launcher log {logs}/launcher.txt is written again: "), 60), p.stderr_text()
    assert p.stop() == 0
    assert [line for line in p.stderr_text().splitlines() if "cannot be written" in line] == [cannot]
    first = log.read_text().split("=" * 78 + "\n\n")[0]
    assert first.startswith("SECTIONS NOT WRITTEN\n\nSections:  ") and int(first.split()[4]) > 1, first


def test_a_watched_directory_that_does_not_exist_is_told_at_start_up(inst):
    # The example's copy and stamp watches take their files from data/in:
    # without it none can ever arrive.
    shutil.rmtree(inst.home / "data/in")
    p = inst.start()
    assert up(inst, p), llog(inst)
    p.send_signal(signal.SIGTERM)
    assert p.wait(timeout=60) == 0
    startup = llog(inst).split("LAUNCHER START-UP", 1)[1].splitlines()
    at = startup.index("Warning: watch 1: the input directory does not exist:")
    assert startup[at + 1].strip() == f"{inst.home}/maps/../data/in"
    assert startup[startup.index("Warning: watch 3: the input directory does not exist:") + 1].strip() == \
        f"{inst.home}/maps/../data/in"
    told = [line for line in inst.log().splitlines() if line.startswith("ZYRLN3123W")]
    assert len(told) == 2, told
    for watch, told_of in zip(("0 (copy)", "2 (stamp)"), told):
        assert f"watch {watch}: the input directory does not exist: {inst.home}/maps/../data/in" in told_of
        # And on standard error, where a launcher without a message log tells it.
        assert (f"launcher: warning: watch {watch}: the input directory does not exist: "
                f"{inst.home}/maps/../data/in\n") in p.stderr_text()


NOISY = """[system noisy]
[watch]
szMapFile = maps/noisy.kvb
szComponent = noisy
usPriority = 3
bTimeOn = 1
usInterval = 1
usUnit = 4
[output]
szTarget = ../data/out/noisy.txt
bAppend = 1
"""


@pytest.mark.parametrize("closed", ["2>&-", "<&- >&- 2>&-"], ids=["stderr", "all-three"])
def test_a_launcher_started_with_its_standard_descriptors_closed_keeps_other_text_out_of_its_files(inst, closed):
    # Started as an init script may start it, with standard error (or all
    # three) closed: the numbers must not go to the message log, the PID
    # file or a service socket, where the launcher's warnings on standard
    # error and the error output of its programs would land.
    shutil.rmtree(inst.home / "data/in")  # a start-up warning, told on standard error too
    add_map(inst, "noisy", 'map "noisy"\noutput 1 "Out" file "x"\n'
                           '  record exit("/bin/sh", "-c \'echo noisy-stderr >&2; echo ok\'", "")\nend\n')
    inst.build_system("noisy", NOISY)
    p = inst.start(wrap=("sh", "-c", f'exec "$@" {closed}', "sh"))
    assert up(inst, p), inst.log()
    out = inst.home / "data/out/noisy.txt"
    assert wait_for(lambda: out.exists() and out.read_text().count("ok\n") >= 2, 60), inst.log()[-3000:]
    pid = (inst.home / ".launcherPID").read_text()
    assert pid.rstrip("\0\n").isdigit(), pid
    assert p.stop() == 0
    text = inst.log()
    assert "noisy-stderr" not in text and "launcher: warning" not in text
    assert all(line.startswith("ZYR") for line in text.splitlines()), \
        [line for line in text.splitlines() if not line.startswith("ZYR")]
    assert "noisy-stderr" not in llog(inst)


# ---- secrets of resource-name aliases ----

SECRET = "tiger7q"

SECRET_WATCH = """[system secret]
[watch]
szMapFile = maps/secret.kvb
szComponent = secret
usPriority = 3
bAudit = 1
nSummaryExecLevel = 1
nDataSettingsLevel = 1
nMapSettingsLevel = 1
szAuditFile = ${OUT}/${PW}.log
bTrace = 1
bTraceInput = 1
szTraceFile = ${OUT}/${PW}.mtr
szWorkDir = ${OUT}/${PW}w
[input]
szSource = ../data/in/*.sec
bTrigger = 1
usDelete = 1
[output]
szTarget = ${OUT}/${PW}.txt
szBackup = ${OUT}/${PW}.bak
usBackupFlags = 0x15
[output]
szTarget = -FILE ${OUT}/${PW}.gz
usType = 102
[output]
szTarget = ${OUT}/fail-${PW}.txt
"""


TRACED = """[system traced]
[watch]
szMapFile = maps/copy.kvb
szComponent = traced
usPriority = 3
bTrace = 1
bTraceSummary = 1
szTraceFile = ../data/missing/traced.trc
[input]
szSource = ../data/in/*.ord
bTrigger = 1
usDelete = 1
[output]
szTarget = ../data/out/traced.txt
bAppend = 1
"""


def test_a_map_trace_that_cannot_be_written_is_told_once_a_run_and_the_run_goes_on(inst):
    inst.build_system("traced", TRACED)
    p = inst.start()
    assert inst.started(p), inst.log()
    records, lines = orders("t", 3)
    drop(inst.home, "first.ord", records)
    out = inst.home / "data/out/traced.txt"
    assert wait_for(lambda: out.exists() and out.read_text() == lines, 60), inst.log()[-3000:]
    assert wait_for(lambda: not (inst.home / "data/in/first.ord").exists(), 60), "the run succeeded: its input goes"
    told = [line for line in inst.log().splitlines() if line.startswith("ZYRLN5128")]
    assert len(told) == 1, told
    assert re.search(r"Map trace cannot be written: the run goes on without it : the map trace \S*/data/missing/"
                     r"traced\.trc cannot be written: No such file or directory; the map runs on without it", told[0]), \
        told[0]
    assert p.stop() == 0


def monitor_bytes(port, stop):
    """Everything the monitor service sends until stop() says enough."""
    import socket
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
        s.settimeout(0.2)
        while not stop(got):
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            got += chunk
    return got


def test_a_secret_alias_shows_in_no_log_report_trace_or_monitor_record(inst):
    """Every name a secret alias goes into: the audit log, the map trace, the
    work files, an output with its backup, an adapter command and a second
    output whose run fails."""
    (inst.home / "config/aliases.txt").write_text(f"[global]\n*PW = {SECRET}\nOUT = ../data/out\n")
    ini = inst.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("[Launcher]\n", "[Launcher]\nResourceCfgFile=config/aliases.txt\n"))
    (inst.home / f"data/out/{SECRET}w").mkdir()
    add_map(inst, "secret", 'map "secret"\ninput 1 "In" file "in.txt"\nend\n'
                            'output 1 "Out" file "o.out"\n  record $0\nend\n'
                            'output 2 "Z" GZIP "-FILE o.gz"\n  record $0\nend\n'
                            'output 3 "F" file "f.out"\n  record $1 + exit("/bin/false", "")\nend\n')
    inst.build_system("secret", SECRET_WATCH)
    p = inst.start(env=inst.env(ZYR_DEBUG="TRUE"))
    assert up(inst, p), inst.log()
    monitor = p.ports()[1]
    import threading
    seen = {}
    ended = threading.Event()
    t = threading.Thread(target=lambda: seen.setdefault("bytes", monitor_bytes(monitor, lambda _: ended.is_set())))
    t.start()
    time.sleep(1)
    (inst.home / "data/in/a.sec").write_text("order 1|bolts\n")
    assert wait_for(lambda: "MAP FAILED" in llog(inst) and "secret.kvb" in llog(inst), 60), llog(inst)
    time.sleep(1)
    ended.set()
    t.join(timeout=30)
    p.send_signal(signal.SIGUSR1)
    assert p.wait(timeout=120) == 0
    assert b"/data/out/" in seen["bytes"], "no run-end card records came"
    assert SECRET.encode() not in seen["bytes"]
    # Nothing the launcher writes of its own holds it: logs, traces, the
    # launcher log, the audit log and the map trace (the alias file, the
    # outputs' data and the files' own names are the user's).
    shown = []
    for root in (inst.home, inst.tmp):
        for f in root.rglob("*"):
            if f.is_file() and f.parent.name != "config" and f.suffix in (".log", ".txt", ".mtr") and \
                    SECRET in f.read_text(errors="replace"):
                shown.append(str(f))
    assert shown == []
