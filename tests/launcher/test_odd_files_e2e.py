"""Files the launcher reads or writes by name when they are not what they
ought to be: an initialisation file that is a FIFO, a device, not text or
text with a byte-order mark; a registry file that is a FIFO; symbolic links an administrator made to its
logs, and links planted where they go; and the modes its logs get."""

import os
import stat

import pytest

from launcherhome import wait_for


def fifo(path):
    os.mkfifo(path)


def zero_link(path):
    os.symlink("/dev/zero", path)


def text_of(data):
    return lambda path: path.write_bytes(data)


EXAMPLE = b"[Launcher]\nMaxThreads=4\nDebugLog=launcher.log\nLogInfo=1\n"


@pytest.mark.parametrize("make,why", [
    (fifo, "it is not a regular file but a FIFO"),
    (zero_link, "it is not a regular file but a character device (it is a link to /dev/zero)"),
    (text_of("\ufeff".encode() + EXAMPLE.decode().encode("utf-16-le")), "UTF-16"),
    (text_of(EXAMPLE.replace(b"\n", b"\r")), "its lines end in a carriage return alone"),
    (text_of(b"\x7fELF\x02\x01\x01\x00\x00\x00" + EXAMPLE), "it holds NUL bytes"),
], ids=["fifo", "link-to-dev-zero", "utf-16", "cr-only", "binary"])
def test_an_initialisation_file_that_is_no_text_file_is_refused(inst, make, why):
    ini = inst.home / "config/odd.ini"
    make(ini)
    p = inst.start(f"-N={ini}")
    # A FIFO held the start-up in its open for as long as nobody wrote to it.
    assert p.wait(timeout=60) == 255
    err = p.stderr_text()
    assert f"launcher: the initialisation file {ini} cannot be read: " in err and why in err, err


@pytest.mark.parametrize("name,status", [(".quorShm", 155), (".quorPid", 158)])
def test_a_registry_file_that_is_a_fifo_is_refused_by_name(inst, name, status):
    fifo(inst.tmp / name)
    p = inst.start(env=inst.env(ZYR_FILE_LOCKING="TRUE"))
    assert p.wait(timeout=60) == status, p.stderr_text()
    why = f"the registry file {inst.tmp}/{name} cannot be opened: it is not a regular file but a FIFO"
    assert f"launcher: {why}\n" in p.stderr_text(), p.stderr_text()
    assert why in inst.log(), inst.log()
    assert stat.S_ISFIFO((inst.tmp / name).lstat().st_mode), "left as it is"


def test_a_byte_order_mark_before_the_first_section_is_skipped(inst):
    ini = inst.home / "config/zyr.ini"
    ini.write_bytes(b"\xef\xbb\xbf" + ini.read_bytes())
    p = inst.start()
    # The [Launcher] section is read: its message log and launcher log exist.
    assert inst.started(p), p.stderr_text()
    assert (inst.home / "launcher.txt").exists()
    assert p.stop() == 0


def test_logs_follow_an_administrators_links_and_keep_the_mode_of_a_file_there(inst, tmp_path):
    # The logs live elsewhere; the home holds links to them.
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "messages.log").write_text("earlier lines\n")
    (logs / "messages.log").chmod(0o600)
    (inst.home / "launcher.log").symlink_to(logs / "messages.log")
    (inst.home / ".launcherExitStatus").symlink_to(logs / "exit-status")
    (logs / "report.txt").write_text("the previous start's report\n")
    (inst.home / "launcher.txt").symlink_to(logs / "report.txt")
    p = inst.start(umask=0)
    assert inst.started(p), p.stderr_text()
    # The launcher log starts anew in the file its link leads to.
    report = logs / "report.txt"
    assert wait_for(lambda: "Start-up:              successful" in report.read_text(), 60), report.read_text()
    assert "previous start" not in report.read_text()
    assert p.stop() == 0
    assert "cannot open the message log" not in p.stderr_text(), p.stderr_text()
    text = (logs / "messages.log").read_text()
    assert text.startswith("earlier lines\nZYRLN") and "Watch 1 (tick)" in text
    # The existing file keeps its mode; the one the launcher made through
    # its link gets LogFilePermissions.
    assert stat.S_IMODE((logs / "messages.log").stat().st_mode) == 0o600
    assert (logs / "exit-status").read_bytes() == b"0\0"
    assert stat.S_IMODE((logs / "exit-status").stat().st_mode) == 0o640
    assert (inst.home / "launcher.log").is_symlink() and (inst.home / "launcher.txt").is_symlink()


def public_link(inst, tmp_path, victim):
    public = tmp_path / "public"
    public.mkdir()
    public.chmod(0o1777)
    (public / "launcher.log").symlink_to(victim)
    return public / "launcher.log", "it is a symbolic link in a directory other users can write"


def foreign_link(inst, tmp_path, victim):
    (inst.home / "launcher.log").symlink_to(victim)
    os.lchown(inst.home / "launcher.log", 54321, 54321)
    return inst.home / "launcher.log", "it is a symbolic link of another user than the launcher's and the file's"


@pytest.mark.parametrize("plant", [
    public_link,
    pytest.param(foreign_link, marks=pytest.mark.skipif(os.geteuid() != 0, reason="only root gives a link away")),
], ids=["in-a-public-directory", "of-another-user"])
def test_logs_are_never_written_through_a_link_anybody_could_have_planted(inst, tmp_path, plant):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    victim.chmod(0o600)
    link, why = plant(inst, tmp_path, victim)
    ini = inst.home / "config/zyr.ini"
    ini.write_text(ini.read_text().replace("DebugLog=launcher.log", f"DebugLog={link}"))
    p = inst.start()
    assert wait_for(lambda: p.poll() is not None or (inst.home / ".launcherPID").exists(), 60)
    assert p.stop() == 0
    assert victim.read_text() == "precious\n"
    assert stat.S_IMODE(victim.stat().st_mode) == 0o600
    err = p.stderr_text()
    assert f"cannot open the message log {link}: {why}" in err, err


def test_log_files_are_made_0640_unless_set_otherwise(inst):
    ini = inst.home / "config/zyr.ini"
    ini.write_text("".join(line for line in ini.read_text().splitlines(True)
                           if not line.startswith("LogFilePermissions")))
    p = inst.start(umask=0)
    assert inst.started(p), p.stderr_text()
    assert p.stop() == 0
    for name in ("launcher.log", "launcher.txt", ".launcherExitStatus"):
        assert stat.S_IMODE((inst.home / name).stat().st_mode) == 0o640, name
