#!/usr/bin/env python3
"""Benchmark: stacked-array batch ingestion (add_arrays_batch + flush) against numpy.save.

Writes one batch of molecules of one atom count (float32 positions and forces, float64 energy,
cell, pbc, one per-molecule float64 array of 6 values and one per-atom float32 property) into a
new database file for each compression, and, in the same run, the same stacked arrays with
numpy.save into one file followed by an fsync. The database's creation is not timed. Each
measurement is repeated and the median is printed: molecules/s, MB/s of input array bytes, and
the ratio to numpy.save. For reference it also times the road through one PyMolecule per
structure and add_molecules.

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


def time_numpy_save(path, arrays):
    start = time.perf_counter()
    with open(path, "wb") as f:
        for array in arrays.values():
            np.save(f, array)
        f.flush()
        os.fsync(f.fileno())
    seconds = time.perf_counter() - start
    os.remove(path)
    return seconds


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
    ratio = f"{baseline / seconds:6.2f}x numpy.save" if baseline else ""
    return (f"  {label:<34}{seconds * 1e3:9.1f} ms {count / seconds:>12,.0f} molecules/s "
            f"{nbytes / seconds / 1e6:8.0f} MB/s  {ratio}")


def run(args, folder):
    data = make_batch(args.molecules, args.atoms)
    arrays = arrays_of(data)
    nbytes = sum(a.nbytes for a in arrays.values())
    count = args.molecules
    print(f"batch_bench: {count} molecules x {args.atoms} atoms, {nbytes / 1e6:.1f} MB of input "
          f"arrays, median of {args.repeat} runs (load average {os.getloadavg()[0]:.2f})")

    times = {name: [] for name in ("numpy.save", *COMPRESSIONS)}
    for _ in range(args.repeat):
        # Interleaved, so that a change in the machine's load touches every measurement alike.
        times["numpy.save"].append(time_numpy_save(os.path.join(folder, "arrays.npy"), arrays))
        for compression in COMPRESSIONS:
            path = os.path.join(folder, f"batch-{compression}.cvl")
            times[compression].append(time_batch(path, data, compression))
    median = {name: statistics.median(values) for name, values in times.items()}
    baseline = median["numpy.save"]
    print(line("numpy.save + fsync", count, nbytes, baseline))
    for compression in COMPRESSIONS:
        print(line(f"add_arrays_batch + flush ({compression})", count, nbytes, median[compression],
                   baseline))
    if args.molecules_road:
        seconds = statistics.median(
            time_molecules(os.path.join(folder, "molecules.cvl"), data) for _ in range(3))
        print(line("PyMolecule each + add_molecules", count, nbytes, seconds, baseline))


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
