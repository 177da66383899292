#!/usr/bin/env python3
"""Benchmark: stacked-array batch ingestion (add_arrays_batch + flush) against numpy.save.

Writes one batch of molecules of one atom count (float32 positions and forces, float64 energy,
cell, pbc, one per-molecule float64 array of 6 values and one per-atom float32 property) into a
new database file for each compression; the database's creation is not timed, its flush (which
fsyncs the file) is. The baseline writes the same arrays the way a careful NumPy user makes
them durable, and three such ways are timed:
  - numpy.save of each array in turn into one file, then one fsync of that file;
  - numpy.save of each array into its own file, each file fsynced;
  - numpy.savez of all arrays into one file, then one fsync (the zip format costs a CRC-32).
The first has been the fastest here (a file each took 10 to 25 % longer, savez 65 to 90 %),
and the ratios are taken against whichever of the three has the lowest median in the run,
named in the output, so the baseline never flatters us. Every round times each baseline and
each compression one after the other (A B A B ...), so drift in the machine's load touches
both sides alike. Each figure is the median of the rounds: ms, molecules/s, MB/s of input array
bytes, and the ratio to the baseline. For reference it also times the road through one
PyMolecule per structure and add_molecules.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/batch_bench.py
           [--molecules 20000] [--atoms 64] [--repeat 15] [--folder DIR]
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

COMPRESSIONS = ("none", "lz4", "zstd")


def make_batch(batch, n_atoms):
    rng = np.random.default_rng(11)
    return {
        "positions": rng.normal(size=(batch, n_atoms, 3)).astype(np.float32),
        "atomic_numbers": rng.integers(1, 90, (batch, n_atoms), dtype=np.uint8),
        "energy": rng.normal(-100.0, 10.0, batch),
        "forces": rng.normal(size=(batch, n_atoms, 3)).astype(np.float32),
        "cell": np.tile(np.eye(3) * 12.0, (batch, 1, 1)),
        "pbc": np.ones((batch, 3), dtype=bool),
        "properties": {"virial": rng.normal(size=(batch, 6))},
        "atom_properties": {"magmom": rng.normal(size=(batch, n_atoms)).astype(np.float32)},
    }


def arrays_of(data):
    """Every input array, the custom ones included, in a fixed order."""
    out = {k: v for k, v in data.items() if isinstance(v, np.ndarray)}
    for scope in ("properties", "atom_properties"):
        out.update({f"{scope}.{k}": v for k, v in data[scope].items()})
    return out


def time_batch(path, data, compression):
    """add_arrays_batch + flush into a new database (its creation is not timed)."""
    db = PyAtomDatabase(path, compression=compression, overwrite=True)
    start = time.perf_counter()
    db.add_arrays_batch(
        data["positions"],
        data["atomic_numbers"],
        energy=data["energy"],
        forces=data["forces"],
        cell=data["cell"],
        pbc=data["pbc"],
        properties=data["properties"],
        atom_properties=data["atom_properties"],
    )
    db.flush()
    seconds = time.perf_counter() - start
    del db
    os.remove(path)
    return seconds


def timed_removed(write, paths):
    """Seconds of write(); then the files at `paths` are removed (untimed)."""
    start = time.perf_counter()
    write()
    seconds = time.perf_counter() - start
    for path in paths:
        os.remove(path)
    return seconds


def save_one_file(folder, arrays):
    """numpy.save of each array in turn into one file, then one fsync."""
    path = os.path.join(folder, "arrays.npy")

    def write():
        with open(path, "wb") as f:
            for array in arrays.values():
                np.save(f, array)
            f.flush()
            os.fsync(f.fileno())

    return timed_removed(write, [path])


def save_each_file(folder, arrays):
    """numpy.save of each array into its own file, each fsynced."""
    paths = [os.path.join(folder, f"{name}.npy") for name in arrays]

    def write():
        for path, array in zip(paths, arrays.values()):
            with open(path, "wb") as f:
                np.save(f, array)
                f.flush()
                os.fsync(f.fileno())

    return timed_removed(write, paths)


def savez_one_file(folder, arrays):
    """numpy.savez of every array into one file, then one fsync."""
    path = os.path.join(folder, "arrays.npz")

    def write():
        with open(path, "wb") as f:
            np.savez(f, **arrays)
            f.flush()
            os.fsync(f.fileno())

    return timed_removed(write, [path])


BASELINES = {
    "numpy.save, one file + fsync": save_one_file,
    "numpy.save, a file each + fsync each": save_each_file,
    "numpy.savez, one file + fsync": savez_one_file,
}


def time_molecules(path, data):
    """One PyMolecule per structure, then add_molecules + flush (building included, the
    database's creation not)."""
    db = PyAtomDatabase(path, overwrite=True)
    start = time.perf_counter()
    molecules = []
    virial = data["properties"]["virial"]
    magmom = data["atom_properties"]["magmom"]
    for i in range(len(data["positions"])):
        m = PyMolecule(
            data["positions"][i],
            data["atomic_numbers"][i],
            energy=float(data["energy"][i]),
            forces=data["forces"][i],
            cell=data["cell"][i],
            pbc=tuple(bool(b) for b in data["pbc"][i]),
        )
        m.set_property("virial", virial[i], scope="molecule")
        m.set_property("magmom", magmom[i], scope="atom")
        molecules.append(m)
    db.add_molecules(molecules)
    db.flush()
    seconds = time.perf_counter() - start
    del db
    os.remove(path)
    return seconds


def line(label, count, nbytes, seconds, baseline=None):
    ratio = f"{baseline / seconds:6.2f}x baseline" if baseline else ""
    return (f"  {label:<38}{seconds * 1e3:9.1f} ms {count / seconds:>12,.0f} molecules/s "
            f"{nbytes / seconds / 1e6:8.0f} MB/s  {ratio}")


def run(args, folder):
    data = make_batch(args.molecules, args.atoms)
    arrays = arrays_of(data)
    nbytes = sum(a.nbytes for a in arrays.values())
    count = args.molecules
    load = os.getloadavg()
    print(f"batch_bench: {count} molecules x {args.atoms} atoms, {nbytes / 1e6:.1f} MB of input "
          f"arrays, median of {args.repeat} rounds (load average {load[0]:.2f} {load[1]:.2f} "
          f"{load[2]:.2f})")

    times = {name: [] for name in (*BASELINES, *COMPRESSIONS)}
    for _ in range(args.repeat):
        # Both sides in every round, so that a change in the machine's load touches them alike.
        for name, save in BASELINES.items():
            times[name].append(save(folder, arrays))
        for compression in COMPRESSIONS:
            path = os.path.join(folder, f"batch-{compression}.cvl")
            times[compression].append(time_batch(path, data, compression))
    median = {name: statistics.median(values) for name, values in times.items()}
    fastest = min(BASELINES, key=median.get)
    baseline = median[fastest]
    print(f"  baseline: {fastest} (the fastest median of the three)")
    for name in BASELINES:
        print(line(name, count, nbytes, median[name], baseline))
    for compression in COMPRESSIONS:
        print(line(f"add_arrays_batch + flush ({compression})", count, nbytes, median[compression],
                   baseline))
    if args.molecules_road:
        seconds = statistics.median(
            time_molecules(os.path.join(folder, "molecules.cvl"), data) for _ in range(3))
        print(line("PyMolecule each + add_molecules", count, nbytes, seconds, baseline))
    load = os.getloadavg()
    print(f"  load average at the end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--molecules", type=int, default=20000)
    parser.add_argument("--atoms", type=int, default=64)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--folder", help="where the files are written (a temporary folder)")
    parser.add_argument("--no-molecules-road", dest="molecules_road", action="store_false",
                        help="skip the PyMolecule + add_molecules reference")
    args = parser.parse_args()
    if args.folder:
        os.makedirs(args.folder, exist_ok=True)
        run(args, args.folder)
    else:
        with tempfile.TemporaryDirectory(prefix="corvelin-batch-bench-") as folder:
            run(args, folder)


if __name__ == "__main__":
    main()
