"""libcodexa against outside references: md5sum and hashlib, the RFC 1738
character sets, Python's strict UTF-8 codec and Python's email package.

The library is driven through the cxdriver program (sanitizer builds of the
library cannot be loaded into Python)."""

import email
import email.policy
import hashlib
import json
import os
import random
import subprocess
from email.message import EmailMessage
from pathlib import Path

import pytest

BUILD = Path(os.environ["QUOR_BUILD"])
DRIVER = BUILD / "tests" / "cxdriver"


def drive(*args, data=b""):
    res = subprocess.run([str(DRIVER), *map(str, args)], input=data, capture_output=True,
                         timeout=300)
    assert res.returncode == 0, res.stderr.decode(errors="replace")
    return res.stdout


@pytest.fixture
def work(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


# --- MD5 ------------------------------------------------------------------

@pytest.mark.parametrize("size", [0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 65553, 1 << 20 | 3])
def test_md5_matches_md5sum(work, size):
    path = work / "data"
    path.write_bytes(random.Random(size).randbytes(size))
    ours = drive("md5", path).decode().strip()
    theirs = subprocess.run(["md5sum", str(path)], capture_output=True, check=True,
                            text=True).stdout.split()[0]
    assert ours == theirs == hashlib.md5(path.read_bytes()).hexdigest()


# --- URL ------------------------------------------------------------------

UNSAFE = set(b' <>"#%{}|\\^~[]`')
RESERVED = set(b";/?:@=&")


def test_url_encoding_follows_rfc1738_sets():
    table = {}
    for line in drive("urlenc-table").decode("latin-1").splitlines():
        code, _, text = line.partition(" ")
        table[int(code)] = text
    assert len(table) == 255
    for c in range(1, 256):
        if c >= 0x80 or c < 0x20 or c == 0x7F or c in UNSAFE or c in RESERVED:
            assert table[c] == "%%%02x" % c, c
        else:
            assert table[c] == chr(c), c


def test_url_decoding_matches_python():
    import urllib.parse
    rng = random.Random(7)
    alphabet = "%%%41aZ09fFgG/ "
    for _ in range(300):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(0, 20)))
        # %00 would end the driver's text; keep to what the text can carry.
        text = text.replace("%00", "%01")
        expected = urllib.parse.unquote_to_bytes(text)
        if b"\0" in expected:
            continue
        assert drive("urldec", data=text.encode()) == expected, text


# --- UTF-8 ----------------------------------------------------------------

def utf8_corpus():
    rng = random.Random(3629)
    cases = [b"", b"A", b"\x00"]
    # Every lead byte with the boundaries of its continuation bytes.
    for lead in range(0x80, 0x100):
        for cont in (0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0):
            for n in range(0, 4):
                cases.append(bytes([lead] + [cont] * n))
                cases.append(bytes([lead] + [cont] + [0x80] * n))
    # Encodings of boundary code points, whole and cut.
    for cp in (0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF):
        enc = chr(cp).encode()
        cases += [enc[:k] for k in range(1, len(enc) + 1)]
        cases.append(b"x" + enc + b"y")
    # Surrogates and values past U+10FFFF written the lax way.
    for cp in (0xD800, 0xDBFF, 0xDC00, 0xDFFF, 0x110000, 0x1FFFFF):
        if cp <= 0xFFFF:
            cases.append(bytes([0xE0 | cp >> 12, 0x80 | (cp >> 6) & 0x3F, 0x80 | cp & 0x3F]))
        else:
            cases.append(bytes([0xF0 | cp >> 18, 0x80 | (cp >> 12) & 0x3F,
                                0x80 | (cp >> 6) & 0x3F, 0x80 | cp & 0x3F]))
    # Random mixtures: valid text with damage, and noise.
    for _ in range(3000):
        text = "".join(chr(rng.choice([rng.randint(0x20, 0x7E), rng.randint(0x80, 0x7FF),
                                       rng.randint(0x800, 0xD7FF), rng.randint(0xE000, 0xFFFF),
                                       rng.randint(0x10000, 0x10FFFF)]))
                       for _ in range(rng.randint(1, 6))).encode()
        if rng.random() < 0.5:
            b = bytearray(text)
            b[rng.randrange(len(b))] = rng.randrange(256)
            text = bytes(b)
        cases.append(text)
    for _ in range(2000):
        cases.append(rng.randbytes(rng.randint(1, 6)))
    return cases


def test_utf8_decoding_matches_a_strict_decoder():
    cases = utf8_corpus()
    out = drive("utf8dec", data="".join(c.hex() + "\n" for c in cases).encode())
    lines = out.decode().splitlines()
    assert len(lines) == len(cases)
    for case, line in zip(cases, lines):
        try:
            expected = "1" + "".join(" %x" % ord(ch) for ch in case.decode("utf-8", "strict"))
        except UnicodeDecodeError:
            expected = "0"
        assert line == expected, case.hex()


def test_utf8_encoding_matches_python():
    rng = random.Random(2279)
    cases = [[0], [0x7F, 0x80], [0xD800], [0xDFFF], [0x10FFFF], [0x110000], [0x7FFFFFFF],
             [0x41, 0xDC00, 0x42]]
    for _ in range(2000):
        cases.append([rng.choice([rng.randint(0, 0x7F), rng.randint(0x80, 0xFFFF),
                                  rng.randint(0x10000, 0x10FFFF), rng.randint(0xD800, 0xDFFF),
                                  rng.randint(0x110000, 0x7FFFFFFF)])
                      for _ in range(rng.randint(1, 5))])
    data = "".join(" ".join("%x" % cp for cp in c) + "\n" for c in cases).encode()
    lines = drive("utf8enc", data=data).decode().splitlines()
    assert len(lines) == len(cases)
    for case, line in zip(cases, lines):
        try:
            expected = "1 " + "".join(chr(cp) for cp in case).encode("utf-8", "strict").hex()
        except (UnicodeEncodeError, ValueError):
            expected = "0"
        assert line.strip() == expected.strip(), case


# --- Messages -------------------------------------------------------------

PARSE = email.policy.default


@pytest.mark.parametrize("name,ctype", [
    ("report.pdf", "application/pdf"),
    ("with space and \"quotes\".bin", ""),
    ("back\\slash.txt", "text/plain"),
    (".tar.gz", "application/gzip"),
])
@pytest.mark.parametrize("size", [0, 1, 56, 57, 58, 3000])
def test_attachment_is_read_back_by_python(name, ctype, size):
    data = random.Random(size).randbytes(size)
    raw = drive("attach", name, ctype, data=data)
    msg = email.message_from_bytes(raw, policy=PARSE)
    assert not msg.defects
    assert msg.get_content_type() == (ctype or "application/octet-stream")
    assert msg["Content-Transfer-Encoding"] == "base64"
    assert msg.get_content_disposition() == "attachment"
    filename = msg.get_filename()
    if name.startswith("."):
        assert filename.startswith("file") and filename.endswith(name)
        assert len(filename) == len("file") + 6 + len(name)
    else:
        assert filename == name
    assert msg.get_param("name") == filename
    assert msg.get_payload(decode=True) == data


def test_multipart_is_read_back_by_python(work):
    rng = random.Random(2046)
    files = []
    for i, size in enumerate([0, 5, 57, 4000]):
        path = work / f"part{i}.bin"
        path.write_bytes(rng.randbytes(size))
        files.append(path)
    boundary = "b0und=ary:" + "x" * 20
    raw = drive("multipart", boundary, *files)
    msg = email.message_from_bytes(raw, policy=PARSE)
    assert not msg.defects
    assert msg.is_multipart()
    assert msg.get_boundary() == boundary
    assert msg["From"] == "sender@example.org"
    parts = list(msg.iter_parts())
    assert [p.get_filename() for p in parts] == [f.name for f in files]
    for part, path in zip(parts, files):
        assert not part.defects
        assert part.get_payload(decode=True) == path.read_bytes()


def python_message(rng):
    msg = EmailMessage(policy=email.policy.SMTP)
    msg["From"] = "Someone <someone@example.org>"
    msg["To"] = ", ".join(f"user{i}@example.org" for i in range(12))  # long: folded
    msg["Subject"] = " ".join(f"word{i}" for i in range(40))
    msg.set_content("Plain text body\nsecond line\n")
    payloads = [rng.randbytes(n) for n in (1, 100, 5000)]
    for i, data in enumerate(payloads):
        msg.add_attachment(data, maintype="application", subtype="octet-stream",
                           filename=f"file{i}.bin")
    return msg, payloads


def test_python_messages_are_decomposed_by_ours():
    msg, payloads = python_message(random.Random(822))
    raw = msg.as_bytes()
    assert b"\r\n " in raw  # the long headers really are folded
    got = json.loads(drive("decompose", data=raw))

    headers = [bytes.fromhex(h).decode() for h in got["headers"]]
    assert all(h.endswith("\r\n") and "\r\n" not in h[:-2] for h in headers)
    by_name = {h.split(":", 1)[0].lower(): h.split(":", 1)[1].strip() for h in headers}
    assert by_name["to"] == str(msg["To"])
    assert by_name["subject"] == str(msg["Subject"])
    assert by_name["content-type"].startswith("multipart/mixed;")

    parts = got["parts"]
    assert len(parts) == 1 + len(payloads)
    text = bytes.fromhex(parts[0]["body"]).decode()
    assert text.replace("\r\n", "\n") == "Plain text body\nsecond line\n"
    for part, data in zip(parts[1:], payloads):
        part_headers = [bytes.fromhex(h).decode().lower() for h in part["headers"]]
        assert any(h.startswith("content-transfer-encoding: base64") for h in part_headers)
        assert bytes.fromhex(part["body"]) == data


def test_single_part_base64_message_from_python():
    msg = EmailMessage(policy=email.policy.SMTP)
    msg["Subject"] = "one part"
    data = random.Random(1).randbytes(777)
    msg.set_content(data, maintype="image", subtype="png", cte="base64")
    got = json.loads(drive("decompose", data=msg.as_bytes()))
    assert bytes.fromhex(got["body"]) == data
    assert got["parts"] == []
