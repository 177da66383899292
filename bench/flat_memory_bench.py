#!/usr/bin/env python3
"""Flat retrieval memory as a user measures it: resident memory (RSS) after many flat reads, and
the peak of one large read.

Two databases per compression: "small", 20,000 x 64 atoms with the fields of flat_bench.py, and
"big", 2,000 x 500 atoms with velocities and charges as well (one read of all of it is a 47 MiB
flat result). Each figure is measured in a fresh interpreter of its own:
  - loops (mapped "small" file): RSS above where it was before the first flat read, after
    --cycling reads of request sizes 1, 2, ..., 4,096, 1, ... (consecutive molecules from a
    random start), then after --large reads of 13,000 to 26,500 random molecules (26 to 53 MB
    results, single arrays up to about 20 MiB); every result is dropped before the next read.
    The anonymous part is memory the process holds (the output buffer cache among it), the
    file part the pages of the mapped database that reads touched.
  - peak (mapped "big" file, each compression): how far the process's peak RSS rises over one
    read of all 2,000 molecules, and how much of that is pages of the mapped file.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/flat_memory_bench.py [--cycling N]
       [--large N] [--only none,lz4,zstd] [folder]
"""

import argparse
import os
import random
import subprocess
import sys
import tempfile

import numpy as np

from corvelin._corvelin_rs import PyAtomDatabase

COMPRESSIONS = ("none", "lz4", "zstd")
SHAPES = {"small": (20000, 64), "big": (2000, 500)}


def make_arrays(count, atoms, rich):
    rng = np.random.default_rng(7)
    arrays = dict(
        positions=(rng.normal(size=(count, atoms, 3)) * 4).astype(np.float32),
        atomic_numbers=rng.integers(1, 20, (count, atoms), dtype=np.uint8),
        energy=rng.normal(-200.0, 5.0, count),
        forces=rng.normal(size=(count, atoms, 3)).astype(np.float32),
        cell=np.repeat(np.eye(3)[None] * 12.0, count, axis=0),
        pbc=np.ones((count, 3), dtype=bool),
        properties={"virial": rng.normal(size=(count, 6))},
        atom_properties={"hirshfeld": rng.normal(size=(count, atoms)).astype(np.float32)})
    if rich:
        arrays.update(velocities=rng.normal(size=(count, atoms, 3)).astype(np.float32),
                      charges=rng.normal(size=(count, atoms)))
    return arrays


def prepare(folder):
    """Writes the database files unless they are there already."""
    for name, (count, atoms) in SHAPES.items():
        arrays = None
        for compression in COMPRESSIONS:
            path = os.path.join(folder, f"{name}-{compression}.cvl")
            if os.path.exists(path):
                continue
            arrays = arrays or make_arrays(count, atoms, rich=name == "big")
            db = PyAtomDatabase(path + ".part", compression=compression, overwrite=True)
            rest = dict(arrays)
            db.add_arrays_batch(rest.pop("positions"), rest.pop("atomic_numbers"), **rest)
            db.flush()
            del db
            os.replace(path + ".part", path)


def status_mib(*fields):
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in fields:
                out[key] = int(value.split()[0]) / 1024
    return out


def result_bytes(got):
    arrays = [v for v in got.values() if isinstance(v, np.ndarray)]
    arrays += [v for key in ("atom_properties", "properties") for v in got[key].values()
               if isinstance(v, np.ndarray)]
    return sum(a.nbytes for a in arrays), max(a.nbytes for a in arrays)


def run_loops(folder, cycling, large):
    db = PyAtomDatabase.open(os.path.join(folder, "small-none.cvl"))
    n = len(db)
    rng = random.Random(3)
    fields = ("VmRSS", "RssAnon", "RssFile")
    base = status_mib(*fields)

    def show(label):
        now = status_mib(*fields)
        print(f"{label}: RSS +{now['VmRSS'] - base['VmRSS']:.1f} MiB (anonymous "
              f"+{now['RssAnon'] - base['RssAnon']:.1f}, mapped file "
              f"+{now['RssFile'] - base['RssFile']:.1f})")

    for k in range(cycling):
        size = k % 4096 + 1
        start = rng.randrange(n - size)
        got = db.get_molecules_flat(list(range(start, start + size)))
        del got
    show(f"after {cycling:,} reads of 1 to 4,096 molecules")
    low, high, largest = float("inf"), 0, 0
    for k in range(large):
        indices = np.random.default_rng(k).integers(0, n, rng.randrange(13000, 26500))
        total, biggest = result_bytes(db.get_molecules_flat(indices))
        low, high, largest = min(low, total), max(high, total), max(largest, biggest)
    show(f"then after {large:,} reads of {low / 1e6:.0f} to {high / 1e6:.0f} MB (largest array "
         f"{largest / 2**20:.1f} MiB)")


def run_peak(folder, compression):
    db = PyAtomDatabase.open(os.path.join(folder, f"big-{compression}.cvl"))
    db.get_molecules_flat([0])
    before = status_mib("VmRSS", "RssFile")
    got = db.get_molecules_flat(list(range(len(db))))
    after = status_mib("VmHWM", "RssFile")
    print(f"{compression:>5}: {result_bytes(got)[0] / 2**20:.1f} MiB result, peak RSS "
          f"+{after['VmHWM'] - before['VmRSS']:.1f} MiB (mapped file pages "
          f"+{after['RssFile'] - before['RssFile']:.1f} MiB)")


def child(*args):
    command = [sys.executable, __file__, *sys.argv[1:], "--child", *args]
    print(subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout, end="")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--cycling", type=int, default=200_000)
    parser.add_argument("--large", type=int, default=2_000)
    parser.add_argument("--only", default=",".join(COMPRESSIONS))
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    folder = args.folder or os.path.join(tempfile.gettempdir(), "corvelin-flat-memory")
    if args.child:
        if args.child[0] == "loops":
            run_loops(folder, args.cycling, args.large)
        else:
            run_peak(folder, args.child[1])
        return
    os.makedirs(folder, exist_ok=True)
    prepare(folder)
    load = os.getloadavg()
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; each block in a fresh "
          "interpreter\n\nRSS above the RSS before the first flat read, mapped 'small' file:")
    child("loops")
    print("\nOne read of all of the mapped 'big' file:")
    for compression in args.only.split(","):
        child("peak", compression)


if __name__ == "__main__":
    main()
