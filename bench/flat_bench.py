#!/usr/bin/env python3
"""Flat retrieval benchmark: get_molecules_flat beside the same data as .npy files.

One database file per compression holds the same molecules: 20,000 x 64 atoms with float32
positions and forces, uint8 atomic numbers, float64 energy, cell, pbc, one float64 molecule
property of 6 values ("virial") and one float32 atom property ("hirshfeld"). The baseline is
what a careful NumPy user writes for the same eight fields (plus n_atoms) on the same thread:
one stacked .npy file per field, opened with numpy.load(mmap_mode="r") and taken as a plain
ndarray view of the map (np.asarray, so no np.memmap object adds its per-index overhead),
read into one dictionary per call:
  - random batches (256, 1,024 and 4,096 molecules): the indices become one intp array once,
    then one fancy index per field;
  - sequential chunks (1,024 molecules i..i+1023 in order, walking through the file): one
    slice copy per field (arr[i:j].copy()), no index array at all.
Ours is given the same molecules as a Python list of ints and as an int64 ndarray (users pass
both); the baseline is given the same kind of index (a list costs it one conversion too).
Every result of ours is checked against the baseline's before it is timed.

One thread is the calling thread itself; more threads are Python threads that share the
requests. Each figure is the median of --repeat timed runs of --seconds each, and every round
times the baseline and each of our readers one after the other, so drift in the machine's
load touches all alike. Prints the load average, calls/s and molecules/s, the ratio to the
baseline on the same number of threads ("vs .npy"), the ratio to the baseline on its best
number of threads ("vs best": when threads contending for the interpreter lock slow the
baseline down, "vs .npy" flatters us), the ratio to one thread, and minor page faults per
call (ru_minflt of the process over the run, divided by the calls).

Each block of a table (one workload, index kind and number of threads) is measured by this
script in a fresh interpreter of its own. glibc's allocator keeps state from call to call (its
mmap and trim thresholds only grow, threads get arenas of their own), and that state decides
whether a call's fresh output memory costs page faults: inherited from another block, it can
change the baseline's sequential copies about fourfold. Files are written once into the folder
and reused when they are already there.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/flat_bench.py [--molecules N]
       [--random 256,1024,4096] [--sequential 1024] [--threads 1,4] [--only none,lz4,zstd]
       [--maps mapped,unmapped] [--indices list,int64] [--seconds S] [--repeat R] [folder]
"""

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

from corvelin._corvelin_rs import PyAtomDatabase

ATOMS = 64
BATCHES = 40
COMPRESSIONS = ("none", "lz4", "zstd")
FIELDS = ("positions", "atomic_numbers", "forces", "energy", "cell", "pbc", "virial",
          "hirshfeld")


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


def load_npy(folder):
    """Each field as a plain ndarray over its read-only map."""
    arrays = {}
    for name in FIELDS:
        array = np.asarray(np.load(os.path.join(folder, f"{name}.npy"), mmap_mode="r"))
        assert type(array) is np.ndarray, name
        arrays[name] = array
    return arrays


def as_flat(rows, count):
    """Per-field rows of `count` molecules in the layout of get_molecules_flat."""
    return {
        "n_atoms": np.full(count, ATOMS, dtype=np.uint32),
        "positions": rows["positions"].reshape(-1, 3),
        "atomic_numbers": rows["atomic_numbers"].reshape(-1),
        "cell": rows["cell"],
        "energy": rows["energy"],
        "forces": rows["forces"].reshape(-1, 3),
        "pbc": rows["pbc"],
        "atom_properties": {"hirshfeld": rows["hirshfeld"].reshape(-1)},
        "properties": {"virial": rows["virial"].reshape(-1)},
    }


def npy_fancy_reader(arrays):
    def read(indices):
        idx = np.asarray(indices, dtype=np.intp)
        return as_flat({name: a[idx] for name, a in arrays.items()}, len(idx))

    return read


def npy_slice_reader(arrays):
    def read(part):
        return as_flat({name: a[part].copy() for name, a in arrays.items()},
                       part.stop - part.start)

    return read


def minor_faults():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt


def calls_until(read, requests, k, deadline):
    """Calls `read` on requests k, k+1, ... (cycling) until `deadline`; returns the calls."""
    calls = 0
    while time.perf_counter() < deadline:
        read(requests[k % len(requests)])
        k += 1
        calls += 1
    return calls


def measure(read, requests, threads, seconds):
    """(calls/s, minor page faults per call) of `read` over `requests` on `threads` threads;
    one thread is the calling thread."""
    faults = minor_faults()
    if threads == 1:
        start = time.perf_counter()
        calls = calls_until(read, requests, 0, start + seconds)
    else:
        done = [0] * threads
        deadline = [0.0]
        ready = threading.Barrier(threads + 1)

        def work(t):
            ready.wait()
            done[t] = calls_until(read, requests, t * 7, deadline[0])

        workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        start = time.perf_counter()
        deadline[0] = start + seconds
        ready.wait()
        for w in workers:
            w.join()
        calls = sum(done)
    elapsed = time.perf_counter() - start
    return calls / elapsed, (minor_faults() - faults) / max(calls, 1)


def check(flat, base):
    """The flat result of one request equals the baseline's reading of it."""
    for key, want in base.items():
        got = flat[key]
        if isinstance(want, dict):
            for k, v in want.items():
                assert got[k].dtype == v.dtype and np.array_equal(got[k], v), k
        else:
            assert got.dtype == want.dtype and np.array_equal(got, want), key


class Workload:
    """One kind of request: the baseline's reader and requests, and ours, per index kind."""

    def __init__(self, title, size, base_label, base_read, base, ours):
        self.title, self.size = title, size
        self.base_label, self.base_read = base_label, base_read
        self.base, self.ours = base, ours


def workloads(args, arrays):
    rng = np.random.default_rng(12)
    fancy, slices = npy_fancy_reader(arrays), npy_slice_reader(arrays)
    out = []
    for size in args.random:
        picks = [rng.integers(0, args.molecules, size, dtype=np.int64) for _ in range(BATCHES)]
        ours = {"list": [p.tolist() for p in picks], "int64": picks}
        out.append(Workload(f"random batches of {size:,}", size, ".npy fancy index", fancy,
                            ours, ours))
    for size in args.sequential:
        parts = [slice(i, i + size) for i in range(0, args.molecules - size + 1, size)]
        ours = {
            "list": [list(range(p.start, p.stop)) for p in parts],
            "int64": [np.arange(p.start, p.stop, dtype=np.int64) for p in parts],
        }
        out.append(Workload(f"sequential chunks of {size:,} (walking the file)", size,
                            ".npy slice copy", slices, {kind: parts for kind in ours}, ours))
    return out


def medians(readers, requests, threads, args):
    """label -> [calls/s, faults/call], medians over rounds that time every reader in turn."""
    samples = {label: [] for label in readers}
    for _ in range(args.repeat):
        for label, read in readers.items():
            samples[label].append(measure(read, requests[label], threads, args.seconds))
    return {
        label: [statistics.median(s[0] for s in runs), statistics.median(s[1] for s in runs)]
        for label, runs in samples.items()
    }


def measure_block(args, folder):
    """In a fresh interpreter: checks, then times one workload, index kind and thread count,
    and prints the medians as one line of JSON."""
    number, kind, threads = args.block.split(",")
    work = workloads(args, load_npy(folder))[int(number)]
    readers = {work.base_label: work.base_read}
    requests = {work.base_label: work.base[kind]}
    want = work.base_read(work.base[kind][0])
    for compression in args.only:
        for maps in args.maps:
            db = PyAtomDatabase.open(os.path.join(folder, f"flat-{compression}.cvl"),
                                     mmap=maps == "mapped")
            check(db.get_molecules_flat(work.ours[kind][0]), want)
            readers[f"{compression} {maps}"] = db.get_molecules_flat
            requests[f"{compression} {maps}"] = work.ours[kind]
    print(json.dumps(medians(readers, requests, int(threads), args)))


def run_block(number, kind, threads):
    """The medians of one block, measured by this script in a child interpreter."""
    command = [sys.executable, __file__, *sys.argv[1:], "--block", f"{number},{kind},{threads}"]
    out = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.splitlines()[-1])


def run_workload(number, work, args):
    print(f"\n{work.title}")
    print(f"{'reader':<20}{'index':>7}{'threads':>8}{'calls/s':>10}{'molecules/s':>13}"
          f"{'vs .npy':>9}{'vs best':>9}{'vs 1 thr':>10}{'minflt/call':>13}")
    for kind in args.indices:
        results = {t: run_block(number, kind, t) for t in args.threads}
        best = max(results[t][work.base_label][0] for t in args.threads)
        for label in results[args.threads[0]]:
            one = results[args.threads[0]][label][0]
            for t in args.threads:
                r, faults = results[t][label]
                base = results[t][work.base_label][0]
                print(f"{label:<20}{kind:>7}{t:>8}{r:>10,.0f}{r * work.size:>13,.0f}"
                      f"{r / base:>9.2f}{r / best:>9.2f}{r / one:>10.2f}{faults:>13,.1f}")


def numbers(text):
    return [int(x) for x in text.split(",") if x]


def words(text):
    return [x for x in text.split(",") if x]


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("folder", nargs="?")
    parser.add_argument("--molecules", type=int, default=20000)
    parser.add_argument("--random", type=numbers, default=[256, 1024, 4096],
                        help="sizes of the random batches ('' for none)")
    parser.add_argument("--sequential", type=numbers, default=[1024],
                        help="sizes of the sequential chunks ('' for none)")
    parser.add_argument("--threads", type=numbers, default=[1, 4])
    parser.add_argument("--only", type=words, default=list(COMPRESSIONS),
                        help="compressions of the databases to read")
    parser.add_argument("--maps", type=words, default=["mapped", "unmapped"])
    parser.add_argument("--indices", type=words, default=["list", "int64"])
    parser.add_argument("--seconds", type=float, default=0.15)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--block", help=argparse.SUPPRESS)
    return parser.parse_args()


def main():
    args = parse_args()
    folder = args.folder or os.path.join(tempfile.gettempdir(), "corvelin-flat-bench")
    if args.block:
        measure_block(args, folder)
        return
    os.makedirs(folder, exist_ok=True)
    prepare(folder, args.molecules)
    load = os.getloadavg()
    print(f"flat retrieval, {args.molecules:,} molecules x {ATOMS} atoms; load average "
          f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cpus; median of "
          f"{args.repeat} x {args.seconds:.2f} s; ratios against the baseline on the same "
          f"index kind and threads")
    started = time.perf_counter()
    for number, work in enumerate(workloads(args, load_npy(folder))):
        run_workload(number, work, args)
    load = os.getloadavg()
    print(f"\nload average at the end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; "
          f"{time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
