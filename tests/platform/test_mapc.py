"""The map compiler as a user runs it."""
import os
import subprocess
import tempfile

BUILD = os.environ["QUOR_BUILD"]
SOURCE = os.environ["QUOR_SOURCE"]
MAPC = os.path.join(BUILD, "bin", "mapc")


def run(*args, cwd):
    return subprocess.run([MAPC, *args], cwd=cwd, capture_output=True, text=True, timeout=60)


def test_compiles_the_example_beside_its_source():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "orders.mps")
        with open(os.path.join(SOURCE, "platform/vorncore/examples/orders.mps")) as f, open(src, "w") as out:
            out.write(f.read())
        r = run("orders.mps", cwd=tmp)
        assert r.returncode == 0, r.stderr
        with open(os.path.join(tmp, "orders.kvb"), "rb") as f:
            image = f.read()
        assert image.startswith(b"QVKBMAP\0")
        assert sorted(os.listdir(tmp)) == ["orders.kvb", "orders.mps"]  # no temporary left


def test_bad_source_names_its_line_and_writes_nothing():
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "bad.mps"), "w") as f:
            f.write('output 1 "Out" file "o"\n  record frob($1)\nend\n')
        r = run("bad.mps", "-o", "out.kvb", cwd=tmp)
        assert r.returncode == 1
        assert "line 2: unknown function frob" in r.stderr
        assert not os.path.exists(os.path.join(tmp, "out.kvb"))
        r = run("missing.mps", cwd=tmp)
        assert r.returncode == 1 and "cannot read" in r.stderr
        assert run(cwd=tmp).returncode == 2
        for option in ("-o", "--c-array"):
            r = run("bad.mps", option, cwd=tmp)
            assert r.returncode == 2 and r.stderr.startswith(f"mapc: {option} needs a value\n"), r.stderr


def test_c_array_for_a_built_in_map():
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "l.mps"), "w") as f:
            f.write('input 1 "Listener" application "listener"\nend\n'
                    'output 1 "Null" file "/dev/null"\n  record $0\nend\n')
        r = run("l.mps", "-o", "l.h", "--c-array", "gListenerMap", cwd=tmp)
        assert r.returncode == 0, r.stderr
        run("l.mps", cwd=tmp)
        with open(os.path.join(tmp, "l.h")) as f:
            text = f.read()
        with open(os.path.join(tmp, "l.kvb"), "rb") as f:
            image = f.read()
        assert "static const unsigned char gListenerMap[] = {" in text
        assert "gListenerMap_len = %du;" % len(image) in text
        body = text.split("{", 1)[1].split("}", 1)[0]
        assert bytes(int(x, 16) for x in body.replace("\n", " ").split(",")) == image
        assert run("l.mps", "-o", "x.h", "--c-array", "9bad", cwd=tmp).returncode == 2
