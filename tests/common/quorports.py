"""Ports for a launcher started by a test: every test's launcher listens on
ports of its own, so tests running side by side never meet on the defaults."""

import socket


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
    """args with a -S option added unless it already has one."""
    args = list(args)
    if not any(a.startswith("-S") for a in args):
        args.append(port_option())
    return args
