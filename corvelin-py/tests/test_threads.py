"""Python threads that use the pool at once: appends on databases of their own (stacked batches,
which give the interpreter lock back while they compress and write, and add_molecules, which
keeps it) beside flat reads of another file. Each mix runs in a fresh interpreter on pools of 1,
2 and 4 threads under a timeout, so a deadlock fails the test instead of hanging it; every
thread checks what it wrote or read."""

import concurrent.futures
import os
import subprocess
import sys

import pytest

TIMEOUT = 120.0  # a run takes a few seconds; one still running after this is deadlocked

# Runs the threads of one mix for SECONDS each, then checks every file a writer made.
MIX_SCRIPT = r"""
import os, sys, threading, time
import numpy as np
from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

folder, mix = sys.argv[1], sys.argv[2]
SECONDS = 1.5
rng = np.random.default_rng(0)
# 9,000 molecules of 64 atoms: about 7.5 MB of records, two of the writer's windows.
positions = rng.normal(size=(9000, 64, 3)).astype(np.float32)
numbers = rng.integers(1, 90, (9000, 64), dtype=np.uint8)
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


def batch_writer(t, compression):
    # Three calls a file, then the file is checked and removed: the disk holds little.
    path = os.path.join(folder, f"batch{t}.cvl")
    end = time.monotonic() + SECONDS
    rounds = 0
    while rounds < 2 or time.monotonic() < end:
        db = PyAtomDatabase(path, compression=compression, overwrite=True)
        for call in range(3):
            db.add_arrays_batch(positions, numbers, energy=np.full(9000, float(call)))
        db.flush()
        del db
        db = PyAtomDatabase.open(path)
        check(len(db) == 27000, f"{path}: {len(db)} molecules")
        last = db.get_molecules_flat([18000, 26999])
        check(np.array_equal(last["positions"].reshape(2, 64, 3), positions[[0, -1]]), path)
        check(np.array_equal(last["energy"], [2.0, 2.0]), f"{path}: energy")
        del db, last
        os.remove(path)
        rounds += 1


def molecule_writer(t):
    path = os.path.join(folder, f"molecules{t}.cvl")
    molecules = [PyMolecule(positions[i], numbers[i], energy=float(i)) for i in range(300)]
    end = time.monotonic() + SECONDS
    rounds = 0
    while rounds < 2 or time.monotonic() < end:
        db = PyAtomDatabase(path, compression="zstd", overwrite=True)
        for _ in range(3):
            db.add_molecules(molecules)
        db.flush()
        del db
        db = PyAtomDatabase.open(path)
        check(len(db) == 900, f"{path}: {len(db)} molecules")
        check(np.array_equal(db[899].positions, positions[299]), path)
        del db
        os.remove(path)
        rounds += 1


def flat_reader(t, db):
    r = np.random.default_rng(t)
    end = time.monotonic() + SECONDS
    while time.monotonic() < end:
        request = r.integers(0, 4000, 64)
        got = db.get_molecules_flat(request)
        check(np.array_equal(got["positions"].reshape(64, 64, 3), positions[request]),
              f"flat read {t}")


def reader_file():
    path = os.path.join(folder, "read.cvl")
    db = PyAtomDatabase(path, compression="lz4")
    db.add_arrays_batch(positions[:4000], numbers[:4000])
    db.flush()
    del db
    return PyAtomDatabase.open(path)


if mix == "two_writers":
    jobs = [(batch_writer, (0, "zstd")), (batch_writer, (1, "zstd"))]
elif mix == "writer_and_reader":
    jobs = [(batch_writer, (0, "zstd")), (flat_reader, (1, reader_file()))]
else:  # batches, add_molecules and reads
    db = reader_file()
    jobs = [(batch_writer, (t, c)) for t, c in enumerate(("lz4", "zstd", "none"))]
    jobs += [(molecule_writer, (3,)), (flat_reader, (4, db)), (flat_reader, (5, db))]
threads = [threading.Thread(target=f, args=a) for f, a in jobs]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print("\n".join(failures))
sys.exit(1 if failures else 0)
"""


@pytest.mark.parametrize("mix", ["two_writers", "writer_and_reader", "batches_molecules_reads"])
def test_threads_using_the_pool_at_once_finish(tmp_path, mix):
    def run(pool_size):
        folder = tmp_path / str(pool_size)
        folder.mkdir()
        env = dict(os.environ, RAYON_NUM_THREADS=str(pool_size))
        try:
            return subprocess.run([sys.executable, "-c", MIX_SCRIPT, str(folder), mix],
                                  capture_output=True, text=True, timeout=TIMEOUT, env=env)
        except subprocess.TimeoutExpired:
            return None

    sizes = (1, 2, 4)
    with concurrent.futures.ThreadPoolExecutor(len(sizes)) as pool:
        results = dict(zip(sizes, pool.map(run, sizes)))
    hung = [size for size, r in results.items() if r is None]
    assert not hung, f"{mix} still running after {TIMEOUT} s on pools of {hung} threads"
    for size, r in results.items():
        assert r.returncode == 0, f"pool of {size}: {r.returncode}\n{r.stdout}\n{r.stderr}"
        assert r.stderr == ""
