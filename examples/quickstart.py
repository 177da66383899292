#!/usr/bin/env python3
"""Quickstart: write a database of a few thousand molecules, read it back, check every value.

Builds molecules with every builtin field (positions, atomic numbers, energy, forces, charges,
velocities, cell, stress, periodic flags, name) and four custom properties, stores them in one
database file per compression, commits with flush, reopens the file memory-mapped (read-only)
and unmapped (appendable), reads single molecules, whole lists and flat batches (one dictionary
of concatenated arrays) back, and checks that every field and property equals what was
written. Prints what it did and how fast.

Usage: PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py [count] [folder]
"""

import os
import sys
import tempfile
import time

import numpy as np

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

FIELDS = ("positions", "atomic_numbers", "forces", "charges", "velocities", "cell", "stress")


def make_molecule(i, rng):
    """Molecule i: 8 to 64 atoms, every builtin field, two molecule and two atom properties."""
    n = int(rng.integers(8, 65))
    m = PyMolecule(
        rng.normal(size=(n, 3)).astype(np.float32) * 5,
        rng.integers(1, 90, n, dtype=np.uint8),
        energy=float(rng.normal(-100.0, 10.0)),
        forces=rng.normal(size=(n, 3)).astype(np.float32),
        charges=rng.normal(size=n),
        velocities=rng.normal(size=(n, 3)).astype(np.float32),
        cell=np.diag(rng.uniform(10.0, 20.0, 3)),
        stress=rng.normal(size=(3, 3)),
        pbc=(True, True, bool(i % 2)),
        name=f"structure-{i}",
    )
    m.set_property("step", i, scope="molecule")
    m.set_property("method", "dft-pbe" if i % 3 else "dft-b3lyp", scope="molecule")
    m.set_property("magmom", rng.normal(size=n), scope="atom")
    m.set_property("descriptor", rng.normal(size=(n, 4)).astype(np.float32), scope="atom")
    return m


def same(a, b):
    """Whether two molecules hold equal fields and properties (same dtypes too)."""
    if len(a) != len(b) or a.energy != b.energy or a.pbc != b.pbc:
        return False
    for field in FIELDS:
        x, y = getattr(a, field), getattr(b, field)
        if (x is None) != (y is None):
            return False
        if x is not None and (x.dtype != y.dtype or not np.array_equal(x, y)):
            return False
    if a.property_keys() != b.property_keys():
        return False
    for key in a.property_keys():
        x, y = a.get_property(key), b.get_property(key)
        if isinstance(x, np.ndarray):
            if x.dtype != y.dtype or not np.array_equal(x, y):
                return False
        elif x != y:
            return False
    return True


def same_flat(flat, molecules, picks):
    """Whether a get_molecules_flat dictionary holds exactly the molecules at `picks`."""
    chosen = [molecules[i] for i in picks]
    stacked = {
        "n_atoms": np.array([len(m) for m in chosen], dtype=np.uint32),
        "positions": np.concatenate([m.positions for m in chosen]),
        "atomic_numbers": np.concatenate([m.atomic_numbers for m in chosen]),
        "charges": np.concatenate([m.charges for m in chosen]),
        "cell": np.stack([m.cell for m in chosen]),
        "energy": np.array([m.energy for m in chosen]),
        "forces": np.concatenate([m.forces for m in chosen]),
        "pbc": np.array([m.pbc for m in chosen]),
        "stress": np.stack([m.stress for m in chosen]),
        "velocities": np.concatenate([m.velocities for m in chosen]),
    }
    scoped = {
        "atom_properties": ("descriptor", "magmom"),
        "properties": ("step",),
    }
    for scope, keys in scoped.items():
        for key in keys:
            stacked[key] = np.concatenate([np.atleast_1d(m.get_property(key)) for m in chosen])
    if flat["name"] != [f"structure-{i}" for i in picks]:
        return False
    if flat["properties"]["method"] != [m.get_property("method") for m in chosen]:
        return False
    for key, want in stacked.items():
        scope = next((s for s, keys in scoped.items() if key in keys), None)
        got = flat[scope][key] if scope else flat[key]
        if got.dtype != want.dtype or not np.array_equal(got, want):
            return False
    return True


def timed(action):
    start = time.perf_counter()
    result = action()
    return result, time.perf_counter() - start


def rate(count, seconds):
    return f"{count / seconds:>10,.0f} molecules/s" if seconds > 0 else "         - molecules/s"


def check_reads(path, molecules, mmap, rng):
    """Reads single molecules and the whole list back; returns (ok, report lines)."""
    db, open_s = timed(lambda: PyAtomDatabase.open(path, mmap=mmap))
    mode = "mmap=True " if mmap else "mmap=False"
    if len(db) != len(molecules):
        return False, [f"    open {mode}: {len(db)} molecules, expected {len(molecules)}"]
    picks = [int(i) for i in rng.integers(0, len(molecules), 500)]
    # Reads return lazy molecules: each field is decoded from the record when it is used.
    singles, single_s = timed(lambda: [db[i] for i in picks])
    everything, list_s = timed(lambda: db.get_molecules(list(range(len(molecules)))))
    # Flat reads decode many molecules straight into one dictionary of concatenated arrays:
    # the whole database, then training batches of 256 random molecules.
    every_index = list(range(len(molecules)))
    flat_all, flat_s = timed(lambda: db.get_molecules_flat(every_index))
    batches = [[int(i) for i in rng.integers(0, len(molecules), 256)] for _ in range(20)]
    flat_batches, batch_s = timed(lambda: [db.get_molecules_flat(b) for b in batches])
    ok, check_s = timed(
        lambda: all(same(m, molecules[i]) for i, m in zip(picks, singles))
        and all(same(m, w) for m, w in zip(everything, molecules))
        and same_flat(flat_all, molecules, every_index)
        and all(same_flat(f, molecules, b) for f, b in zip(flat_batches, batches))
    )
    checked = len(singles) + 2 * len(everything) + 256 * len(batches)
    lines = [
        f"    open {mode} {open_s * 1e3:8.2f} ms",
        f"      {'db[i] for ' + str(len(picks)) + ' indices':<28}{single_s:7.3f} s "
        f"{rate(len(picks), single_s)}",
        f"      {'get_molecules(all ' + str(len(everything)) + ')':<28}{list_s:7.3f} s "
        f"{rate(len(everything), list_s)}",
        f"      {'get_molecules_flat(all)':<28}{flat_s:7.3f} s {rate(len(molecules), flat_s)}",
        f"      {'get_molecules_flat(256) x ' + str(len(batches)):<28}{batch_s:7.3f} s "
        f"{rate(256 * len(batches), batch_s)}",
        f"      {'decode and compare all read':<28}{check_s:7.3f} s {rate(checked, check_s)}",
        f"      every value equal to what was written: {'yes' if ok else 'NO'}",
    ]
    return ok, lines


def run(count, folder):
    rng = np.random.default_rng(2024)
    molecules, build_s = timed(lambda: [make_molecule(i, rng) for i in range(count)])
    atoms = sum(len(m) for m in molecules)
    print(f"corvelin quickstart: {count} molecules, {atoms} atoms "
          f"(every builtin field, 4 custom properties)")
    print(f"  built in Python in {build_s:.3f} s")

    all_ok = True
    for compression in ("none", "lz4", "zstd"):
        path = os.path.join(folder, f"quickstart-{compression}.cvl")
        db = PyAtomDatabase(path, compression=compression, overwrite=True)
        _, add_s = timed(lambda: db.add_molecules(molecules))
        _, flush_s = timed(db.flush)
        del db
        size = os.path.getsize(path)
        print(f"\n  compression {compression}: file {size / 1e6:.2f} MB")
        print(f"      {'add_molecules(all)':<28}{add_s:7.3f} s {rate(count, add_s)}")
        print(f"      {'flush':<28}{flush_s:7.3f} s")
        for mmap in (True, False):
            ok, lines = check_reads(path, molecules, mmap, rng)
            all_ok = all_ok and ok
            print("\n".join(lines))

    print("\nresult:", "all molecules read back equal" if all_ok else "MISMATCH")
    return 0 if all_ok else 1


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    if count < 1:
        sys.exit("usage: quickstart.py [count >= 1] [folder]")
    if len(sys.argv) > 2:
        os.makedirs(sys.argv[2], exist_ok=True)
        return run(count, sys.argv[2])
    with tempfile.TemporaryDirectory(prefix="corvelin-quickstart-") as folder:
        return run(count, folder)


if __name__ == "__main__":
    sys.exit(main())
