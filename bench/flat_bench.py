#!/usr/bin/env python3
"""Flat retrieval benchmark: get_molecules_flat beside NumPy memory maps with fancy indexing.

One database file per compression holds the same molecules: 20,000 x 64 atoms with float32
positions and forces, float64 energy, cell, pbc, one float64 molecule property of 6 values
("virial") and one float32 atom property ("hirshfeld"). The baseline is the same data as
stacked .npy files (one per field) opened with numpy.load(mmap_mode='r') and read with fancy
indexing into one dictionary per batch, which is the practical ceiling for fixed-size
molecules. Both read the same 40 batches of 256 random indices, over and over, on 1 and 4
Python threads; each figure is the median of --repeat timed runs of --seconds each.

Prints batches/s, the ratio to the .npy baseline on the same number of threads, and the ratio
to the same configuration on one thread. Files are written once into the folder and reused
when they are already there.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/flat_bench.py [--molecules N]
       [--seconds S] [--repeat R] [--threads 1,4] [--only none] [folder]
"""

import argparse
import os
import statistics
import tempfile
import threading
import time

import numpy as np

from corvelin._corvelin_rs import PyAtomDatabase

ATOMS = 64
BATCHES = 40
BATCH = 256
COMPRESSIONS = ("none", "lz4", "zstd")


def make_arrays(count):
    """The stacked fields of `count` molecules."""
    rng = np.random.default_rng(7)
    return {
        "positions": (rng.normal(size=(count, ATOMS, 3)) * 4).astype(np.float32),
        "atomic_numbers": rng.integers(1, 20, (count, ATOMS), dtype=np.uint8),
        "forces": rng.normal(size=(count, ATOMS, 3)).astype(np.float32),
        "energy": rng.normal(-200.0, 5.0, count),
        "cell": np.repeat(np.eye(3)[None] * 12.0, count, axis=0),
        "pbc": np.ones((count, 3), dtype=bool),
        "virial": rng.normal(size=(count, 6)),
        "hirshfeld": rng.normal(size=(count, ATOMS)).astype(np.float32),
    }


def write_database(path, arrays, compression):
    db = PyAtomDatabase(path, compression=compression, overwrite=True)
    db.add_arrays_batch(
        arrays["positions"],
        arrays["atomic_numbers"],
        energy=arrays["energy"],
        forces=arrays["forces"],
        cell=arrays["cell"],
        pbc=arrays["pbc"],
        properties={"virial": arrays["virial"]},
        atom_properties={"hirshfeld": arrays["hirshfeld"]},
    )
    db.flush()


def prepare(folder, count):
    """Writes the database files and the .npy files unless they are there already."""
    marker = os.path.join(folder, f"flat-bench-{count}-v2.done")
    if os.path.exists(marker):
        return
    arrays = make_arrays(count)
    for compression in COMPRESSIONS:
        start = time.perf_counter()
        write_database(os.path.join(folder, f"flat-{compression}.cvl"), arrays, compression)
        print(f"  wrote {compression} database in {time.perf_counter() - start:.1f} s")
    for name, values in arrays.items():
        np.save(os.path.join(folder, f"{name}.npy"), values)
    open(marker, "w").close()


def npy_reader(folder):
    arrays = {
        name: np.load(os.path.join(folder, f"{name}.npy"), mmap_mode="r")
        for name in ("positions", "atomic_numbers", "forces", "energy", "cell", "pbc", "virial",
                     "hirshfeld")
    }

    def read(idx):
        return {
            "n_atoms": np.full(len(idx), ATOMS, dtype=np.uint32),
            "positions": arrays["positions"][idx].reshape(-1, 3),
            "atomic_numbers": arrays["atomic_numbers"][idx].reshape(-1),
            "cell": arrays["cell"][idx],
            "energy": arrays["energy"][idx],
            "forces": arrays["forces"][idx].reshape(-1, 3),
            "pbc": arrays["pbc"][idx],
            "atom_properties": {"hirshfeld": arrays["hirshfeld"][idx].reshape(-1)},
            "properties": {"virial": arrays["virial"][idx].reshape(-1)},
        }

    return read


def rate(read, batches, threads, seconds):
    """Batches per second of `read` over `batches`, on `threads` Python threads."""
    deadline = [0.0]
    done = [0] * threads
    ready = threading.Barrier(threads + 1)

    def work(t):
        k = t * 7
        ready.wait()
        while time.perf_counter() < deadline[0]:
            for _ in range(8):
                read(batches[k % len(batches)])
                k += 1
            done[t] += 8

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    start = time.perf_counter()
    deadline[0] = start + seconds
    ready.wait()
    for w in workers:
        w.join()
    return sum(done) / (time.perf_counter() - start)


def median_rate(read, batches, threads, seconds, repeat):
    read(batches[0])  # warm the page cache and the pool
    return statistics.median(rate(read, batches, threads, seconds) for _ in range(repeat))


def check(flat, base):
    """The flat result of one batch equals the .npy reading of it."""
    for key, want in base.items():
        got = flat[key]
        if isinstance(want, dict):
            for k, v in want.items():
                assert got[k].dtype == v.dtype and np.array_equal(got[k], v), k
        else:
            assert got.dtype == want.dtype and np.array_equal(got, want), key


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--molecules", type=int, default=20000)
    parser.add_argument("--seconds", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", default="1,4")
    parser.add_argument("--only", default=",".join(COMPRESSIONS))
    args = parser.parse_args()
    folder = args.folder or os.path.join(tempfile.gettempdir(), "corvelin-flat-bench")
    os.makedirs(folder, exist_ok=True)
    prepare(folder, args.molecules)
    thread_counts = [int(t) for t in args.threads.split(",")]

    rng = np.random.default_rng(12)
    index_arrays = [rng.integers(0, args.molecules, BATCH) for _ in range(BATCHES)]
    index_lists = [a.tolist() for a in index_arrays]

    npy = npy_reader(folder)
    base = {t: median_rate(npy, index_arrays, t, args.seconds, args.repeat) for t in thread_counts}
    load = os.getloadavg()
    print(f"flat retrieval, {args.molecules} molecules x {ATOMS} atoms, {BATCHES} batches of "
          f"{BATCH}; load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"median of {args.repeat} x {args.seconds:.1f} s")
    print(f"{'reader':<26}{'threads':>8}{'batches/s':>12}{'vs .npy':>9}{'vs 1 thread':>13}")
    for t in thread_counts:
        print(f"{'.npy mmap + fancy index':<26}{t:>8}{base[t]:>12,.0f}{1.0:>9.2f}"
              f"{base[t] / base[thread_counts[0]]:>13.2f}")
    for compression in args.only.split(","):
        path = os.path.join(folder, f"flat-{compression}.cvl")
        for mmap in (True, False):
            db = PyAtomDatabase.open(path, mmap=mmap)
            check(db.get_molecules_flat(index_lists[0]), npy(index_arrays[0]))
            label = f"{compression} {'mapped' if mmap else 'unmapped'}"
            first = None
            for t in thread_counts:
                r = median_rate(db.get_molecules_flat, index_lists, t, args.seconds, args.repeat)
                first = first or r
                print(f"{label:<26}{t:>8}{r:>12,.0f}{r / base[t]:>9.2f}{r / first:>13.2f}")


if __name__ == "__main__":
    main()
