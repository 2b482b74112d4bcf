"""Calls RunMap of the map-run library through ctypes, as an outside caller
does: the block is built from the offsets of its fields.  Prints one JSON
line with what each request gave back, and whether the calls left the
caller's working directory alone.

Usage: runmap_ctypes.py LIBRARY  (in the directory of the compiled maps)"""

import ctypes
import json
import os
import struct
import sys

lib = ctypes.CDLL(sys.argv[1])
lib.RunMap.restype = ctypes.c_void_p
lib.RunMap.argtypes = [ctypes.c_void_p]
libc = ctypes.CDLL(None)
libc.free.argtypes = [ctypes.c_void_p]


def run(text, size=808, flags=0):
    block = ctypes.create_string_buffer(808)
    # The text is not terminated, and what follows it is not part of it.
    raw = text.encode() + b" -Q"
    data = ctypes.create_string_buffer(raw, len(raw))
    struct.pack_into("=I", block, 0, size)
    struct.pack_into("=I", block, 4, len(text.encode()))
    struct.pack_into("=Q", block, 32, ctypes.addressof(data))
    struct.pack_into("=B", block, 167, flags)
    lib.RunMap(block)
    result_len, = struct.unpack_from("=I", block, 8)
    result_ptr, = struct.unpack_from("=Q", block, 40)
    result = ctypes.string_at(result_ptr, result_len).decode() if result_ptr else ""
    if result_ptr:
        libc.free(result_ptr)
    return {
        "size": struct.unpack_from("=I", block, 0)[0],
        "code": struct.unpack_from("=i", block, 64)[0],
        "message": block.raw[68:167].split(b"\0")[0].decode(),
        "result": result,
    }


answers = {
    "short": run("copy", size=807),
    "echo": run("copy -IE1 'order 7|pins|40' -OE1"),
    "logging": run("copy -IE1 x -OE1", flags=2),
}
# A map named relative to the caller's directory, twice: the first run must
# leave the caller where it was.
os.chdir("..")
here = os.getcwd()
answers["relative"] = [run("maps/copy -IE1 'order 8|nuts|2' -OE1") for _ in range(2)]
answers["cwd_kept"] = os.getcwd() == here
print(json.dumps(answers))
