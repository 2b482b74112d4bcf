"""Helpers shared by the end-to-end tests that start a launcher: ports of its
own for every launcher, and removal of the System V objects keyed by a test's
temporary directory."""

import os
import socket
import subprocess


def port_option():
    """The -S option naming a free status, monitor and control port."""
    socks, ports = [], []
    for _ in range(3):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return "-S{},{},{}".format(*ports)


def with_ports(args):
    """args with a -S option added unless it already has one, so launchers
    of tests running side by side never meet on the default ports."""
    args = list(args)
    if not any(a.startswith("-S") for a in args):
        args.append(port_option())
    return args


def ftok(path, proj):
    st = os.stat(path)
    return ((proj & 0xFF) << 24) | ((st.st_dev & 0xFF) << 16) | (st.st_ino & 0xFFFF)


def remove_ipc(tmp_dir):
    """Removes the semaphore sets and shared memory keyed by tmp_dir (the
    registry, trace and resource-manager projects 711 to 715)."""
    keys = {ftok(tmp_dir, p) for p in range(711, 716)}
    for kind in ("-s", "-m"):
        out = subprocess.run(["ipcs", kind], capture_output=True, text=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) > 2 and parts[0].startswith("0x") and int(parts[0], 16) in keys:
                subprocess.run(["ipcrm", kind, parts[1]], capture_output=True)
