"""Where the three services listen: the loopback addresses by default, the
addresses of the ListenAddress setting, the IPv4 fallback without IPv6, and
the ports of the -S option."""

import os
import socket
import subprocess
import time

import pytest

from statclient import BUILD, Launcher, free_ports, has_ipv6_loopback, listening, wait_for

NOIPV6 = BUILD / "tests" / "lib" / "libsvc_noipv6.so"
LATE = BUILD / "tests" / "lib" / "libsvc_lateresolve.so"


@pytest.fixture
def make(tmp_path):
    made = []

    def start(**kw):
        lx = Launcher(tmp_path / str(len(made)), **kw)
        made.append(lx)
        return lx
    yield start
    for lx in made:
        lx.cleanup()


def ports(lx):
    return (lx.status, lx.monitor, lx.control)


def refused(host, port):
    fam = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(fam) as s:
        s.settimeout(5)
        try:
            s.connect((host, port))
        except OSError:
            return True
    return False


def test_loopback_only_by_default(make):
    lx = make()
    lx.running_client().close()
    want = ["127.0.0.1", "::1"] if has_ipv6_loopback() else ["127.0.0.1"]
    for p in ports(lx):
        assert wait_for(lambda: listening(p) == want, 30), (p, listening(p))
    # Another address of this host reaches none of them.
    others = [a for a in subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split()
              if not a.startswith(("127.", "fe80"))]
    for a in others[:2]:
        assert all(refused(a, p) for p in ports(lx))


@pytest.mark.parametrize("setting,want,reach,refuse", [
    ("127.0.0.2", ["127.0.0.2"], "127.0.0.2", "127.0.0.1"),
    ("192.0.2.7, 127.0.0.3", ["127.0.0.3"], "127.0.0.3", "127.0.0.1"),   # an address not on this host is skipped
    ("0.0.0.0", ["0.0.0.0"], "127.0.0.1", None),
], ids=["one-address", "unavailable-address-skipped", "ipv4-any"])
def test_configured_addresses(make, setting, want, reach, refuse):
    lx = make(listen=setting)
    c = lx.connect(host=reach)
    assert c.counters()[0] == 124
    c.close()
    for p in ports(lx):
        assert wait_for(lambda: listening(p) == want, 30), (p, listening(p))
        if refuse:
            assert refused(refuse, p)


@pytest.mark.parametrize("setting,want,skipped", [
    ("127.0.0.1, 127.0.0.1", ["127.0.0.1"], ["127.0.0.1 skipped, given twice"]),
    ("localhost, 127.0.0.1, ::1", ["127.0.0.1", "::1"], [" skipped, bound already through localhost"]),
    ("*, 127.0.0.1", ["::"], ["127.0.0.1 skipped, bound already through *"]),
    ("127.0.0.1, ::1, *", ["::"], ["127.0.0.1 skipped, bound already through *",
                                   "::1 skipped, bound already through *"]),
    ("127.0.0.2, 0.0.0.0", ["0.0.0.0"], ["127.0.0.2 skipped, bound already through 0.0.0.0"]),
], ids=["duplicate", "localhost-and-its-addresses", "star-then-address", "addresses-then-star", "ipv4-any"])
def test_overlapping_addresses_are_bound_once(make, setting, want, skipped):
    if not has_ipv6_loopback():
        if "::" in setting or setting.startswith("localhost"):
            pytest.skip("needs IPv6")
    lx = make(listen=setting)
    c = lx.running_client()
    assert c.counters()[0] == 124
    c.close()
    for p in ports(lx):
        assert wait_for(lambda: listening(p) == want, 30), (p, listening(p))
    log = lx.log()
    # Each service says what it binds and what it skips, and fails nowhere.
    for name, p in (("status", lx.status), ("monitor", lx.monitor), ("control", lx.control)):
        warned = [line for line in log.splitlines() if f" - Listen address skipped : {name} port {p}: " in line]
        assert len(warned) == len(skipped) and all(w in line for w, line in zip(skipped, warned)), warned
        assert f" - Service listening : {name} port {p} on " in log
    assert "Socket error" not in log, [line for line in log.splitlines() if "Socket error" in line]
    assert lx.stop() == 0


def test_every_address_with_a_star(make):
    lx = make(listen="*")
    lx.connect(host="127.0.0.1").close()
    if has_ipv6_loopback():
        lx.connect(host="::1").close()
    for p in ports(lx):
        assert wait_for(lambda: listening(p) in (["::"], ["0.0.0.0"]), 30), (p, listening(p))


@pytest.mark.parametrize("setting,want", [(None, ["127.0.0.1"]), ("*", ["0.0.0.0"])], ids=["default", "star"])
def test_without_ipv6_the_listeners_fall_back_to_ipv4(make, setting, want):
    lx = make(listen=setting, env=preloaded(NOIPV6))
    c = lx.running_client()
    assert c.report(13)[0] == 1
    c.close()
    for p in ports(lx):
        assert wait_for(lambda: listening(p) == want, 30), (p, listening(p))


def test_status_port_alone_leaves_the_control_port_to_the_system(make, tmp_path):
    lx = make()
    lx.running_client().close()
    assert lx.stop() == 0  # only its home is used here
    p = lx.proc = lx.start(f"-S{lx.status}")
    try:
        lx.running_client().close()
        log = wait_for(lambda: "chosen by the system" in lx.log() and lx.log(), 30)
        lines = [l for l in log.splitlines() if "Service ports" in l]
        assert f"status {lx.status}, monitor 2226, control 0" in lines[-2]
        told = int(lines[-1].split("control ")[1].split(",")[0])  # "control N, chosen by the system"

        def pid_ports():
            out = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True).stdout
            mine = [l.split()[3].rsplit(":", 1)[1] for l in out.splitlines() if f"pid={p.pid}," in l]
            return sorted({int(x) for x in mine})
        found = wait_for(lambda: (lambda s: s if len(s) >= 2 else None)(pid_ports()), 30)
        assert found and lx.status in found
        chosen = [x for x in found if x not in (lx.status, 2226)]
        assert chosen and all(x > 1024 for x in chosen)
        assert told in chosen
    finally:
        assert lx.stop() == 0


def preloaded(shim, **env):
    """The environment of a launcher with the stand-in `shim` preloaded."""
    return {"LD_PRELOAD": str(shim), **env,
            "ASAN_OPTIONS": (os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")}


def test_a_listen_address_that_cannot_be_resolved_is_named_and_the_others_serve(make):
    # "no!such" is refused by the resolver itself: no name server is asked.
    lx = make(listen="no!such, 127.0.0.1")
    c = lx.connect(host="127.0.0.1")
    assert c.counters()[0] == 124
    c.close()
    services = (("status", lx.status), ("monitor", lx.monitor), ("control", lx.control))
    for _, port in services:
        assert wait_for(lambda: listening(port) == ["127.0.0.1"], 30), (port, listening(port))
    err, log = lx.proc.stderr_text(), lx.log()
    for name, port in services:
        told = f"the {name} service cannot listen on no!such port {port}: it cannot be resolved: "
        assert err.count(told) == 1, err
        assert f"{name} port {port}: the listen address no!such cannot be resolved: " in log, log[-3000:]
    assert lx.stop() == 0


@pytest.mark.parametrize("others", ["127.0.0.2", None], ids=["beside-another", "alone"])
def test_a_listen_name_that_resolves_after_the_start_is_taken_up(make, tmp_path, others):
    """The name server does not know later.test at the start (a stand-in
    for it), then names 127.0.0.1 for it: each service is told unable to
    listen there once, and listens there once it resolves, also a service
    that had no other address meanwhile."""
    known = tmp_path / "known"
    env = preloaded(LATE, QUOR_TEST_LATE_HOST="later.test", QUOR_TEST_LATE_FILE=str(known))
    lx = make(listen="later.test" + (f", {others}" if others else ""), env=env)
    services = (("status", lx.status), ("monitor", lx.monitor), ("control", lx.control))
    told = "cannot be resolved: Temporary failure in name resolution; tried again every second while the launcher runs"
    for name, port in services:
        assert wait_for(lambda: f"{name} port {port}: the listen address later.test {told}" in lx.log(), 60), \
            lx.log()[-3000:]
    for _, port in services:
        assert wait_for(lambda: listening(port) == ([others] if others else []), 30), (port, listening(port))
    known.touch()
    for name, port in services:
        assert wait_for(lambda: listening(port) == sorted(["127.0.0.1"] + ([others] if others else [])), 60), \
            (port, listening(port))
        assert f"Service listening : {name} port {port} on 127.0.0.1, the address of later.test, resolved since " \
               "the start" in lx.log(), lx.log()[-3000:]
    c = lx.connect(host="127.0.0.1")
    assert c.counters()[0] == 124
    c.close()
    # Told once for each service, not at every try.
    err, log = lx.proc.stderr_text(), lx.log()
    for name, port in services:
        assert err.count(f"the {name} service cannot listen on later.test port {port}: it cannot be resolved: ") \
            == 1, err
        assert log.count(f"{name} port {port}: the listen address later.test cannot be resolved") == 1, log[-3000:]
    assert lx.stop() == 0


def test_a_listen_name_resolved_onto_a_port_in_use_keeps_the_listener_serving(make, tmp_path):
    """later.test resolves, after the start, to an address whose port another
    program holds: the running listener tries it once and goes on serving
    its other address (the rebind tries it again), rather than trying it
    for seconds on end while its clients wait."""
    known = tmp_path / "known"
    env = preloaded(LATE, QUOR_TEST_LATE_HOST="later.test", QUOR_TEST_LATE_FILE=str(known))
    lx = make(listen="later.test, 127.0.0.2", env=env)
    lx.connect(host="127.0.0.2").close()
    holder = socket.socket(socket.AF_INET)
    holder.bind(("127.0.0.1", lx.status))
    holder.listen(1)
    try:
        known.touch()
        t0 = time.monotonic()
        told = f"the status service cannot listen on 127.0.0.1 port {lx.status}: Address already in use"
        assert wait_for(lambda: told in lx.proc.stderr_text(), 60), lx.proc.stderr_text()
        # Told within the resolver's second of looking again and one try:
        # ten tries of the address in use held the listener 4.5 s more.
        assert time.monotonic() - t0 < 4.0
        c = lx.connect(host="127.0.0.2")
        assert c.counters()[0] == 124
        c.close()
    finally:
        holder.close()
    assert wait_for(lambda: "127.0.0.1" in listening(lx.status), 60), listening(lx.status)
    assert lx.stop() == 0


def test_a_port_held_at_the_start_is_taken_up_once_it_is_free(make):
    ports = free_ports(3)
    families = [(socket.AF_INET, "127.0.0.1")] + ([(socket.AF_INET6, "::1")] if has_ipv6_loopback() else [])
    taken = []
    for fam, host in families:
        s = socket.socket(fam)
        s.bind((host, ports[1]))
        s.listen(1)
        taken.append(s)
    try:
        lx = make(ports=ports)
        # The start-up completes without the monitor service.
        c = lx.running_client()
        assert c.report(13)[0] == 1
        c.close()
    finally:
        for s in taken:
            s.close()
    # Once the other program has let them go, the launcher listens there.
    hosts = [host for _, host in families]
    assert wait_for(lambda: sorted(listening(lx.monitor)) == sorted(hosts), 60), listening(lx.monitor)
    for host in hosts:
        assert wait_for(lambda: f"Service listening : monitor port {lx.monitor} on {host}, free again since the start"
                        in lx.log(), 60), lx.log()[-3000:]
    with socket.create_connection(("127.0.0.1", lx.monitor), timeout=30):
        pass
    # Said once for each address, on standard error and in the message log,
    # not at every try.
    err, log = lx.proc.stderr_text(), lx.log()
    for host in hosts:
        told = f"the monitor service cannot listen on {host} port {lx.monitor}: Address already in use; tried again"
        assert err.count(told) == 1, err
        assert log.count(f"port {lx.monitor} on {host} cannot be bound: Address already in use") == 1, log[-3000:]
    assert lx.stop() == 0
