"""Database files are untrusted: sizes a damaged file claims cost no memory the records do not
really need, and memory that a file asks for and cannot have is a MemoryError, never a crash."""

ZSTD_A = bytes.fromhex("28b52ffd000009000041")  # one frame, no declared size, decodes to b"A"

# Builds, in the child, a committed Zstandard database of one record whose index entry claims
# `uncompressed` bytes; `record` is the stored frame.
WRITE_FILE = """
import resource, struct, sys, zlib
from corvelin._corvelin_rs import PyAtomDatabase

def slot(index_offset, index_len):
    b = bytearray(4096)
    struct.pack_into("<4sIQQQQQB3xiIQQ", b, 0, b"CVLN", 2, 1, 8192, index_offset, index_len, 1,
                     2, 3, 2, 0, 0)
    struct.pack_into("<I", b, 4092, zlib.adler32(bytes(b[:4092])))
    return bytes(b)

def status(field):
    # A field of this process's status in KiB; the peak (VmHWM) is this program's own, unlike
    # getrusage's, which an exec keeps from the parent.
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

def rle_bomb(gib):
    # A frame of 128 KiB run-length blocks decoding to `gib` GiB of b"x": no declared size,
    # a 128 KiB window.
    block = struct.pack("<I", (1 << 17) << 3 | 1 << 1)[:3] + b"x"
    last = struct.pack("<I", (1 << 17) << 3 | 1 << 1 | 1)[:3] + b"x"
    return bytes.fromhex("28b52ffd0038") + block * (gib * 8192 - 1) + last

def write(path, record, uncompressed):
    index = struct.pack("<QQIII", 1, 8192, len(record), uncompressed, 1)
    header = slot(8192 + len(record), len(index))
    with open(path, "wb") as f:
        f.write(header + header + record + index)
"""


def test_claimed_size_of_four_gib_costs_only_what_the_frame_produces(tmp_path, python_subprocess):
    path = tmp_path / "claims.cvl"
    run = python_subprocess(
        WRITE_FILE
        + f"""
write({str(path)!r}, {ZSTD_A!r}, 0xFFFFFFFF)
import os
print(os.path.getsize({str(path)!r}))
for mmap in (True, False):
    db = PyAtomDatabase.open({str(path)!r}, mmap=mmap)
    for read in (lambda: db.get_molecule(0), lambda: db.get_molecules([0] * 64)):
        try:
            read()
        except ValueError as e:
            print(type(e).__name__, e)
print(status("VmHWM") // 1024)
"""
    )
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    assert lines[0] == "8230"
    # The frame decodes to one byte, which a shorter output than the entry claims may be; the
    # one-byte record then fails to parse.
    parse = "ValueError Invalid data: SOA record too small"
    assert lines[1:5] == [parse, parse, parse, "ValueError Invalid data: ValueError: " + parse[11:]]
    assert int(lines[5]) < 256, f"peak resident set of {lines[5]} MiB"


def test_memory_a_file_asks_for_and_cannot_have_is_a_memory_error(tmp_path, python_subprocess):
    path = tmp_path / "bomb.cvl"
    run = python_subprocess(
        WRITE_FILE
        + f"""
write({str(path)!r}, rle_bomb(2), 0xFFFFFFFF)
db = PyAtomDatabase.open({str(path)!r}, mmap=False)
limit = status("VmSize") * 1024 + (768 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
for _ in range(2):
    try:
        db.get_molecule(0)
    except MemoryError as e:
        print(type(e).__name__, e)
"""
    )
    assert run.returncode == 0, run.stderr
    text = (
        "MemoryError Compression error: Zstd decompression failed: "
        "Allocation error : not enough memory"
    )
    assert run.stdout.splitlines() == [text, text]
