#!/usr/bin/env python3
"""Quickstart: write a database of a few thousand molecules, read it back, check every value.

Builds molecules with every builtin field (positions, atomic numbers, energy, forces, charges,
velocities, cell, stress, periodic flags, name) and four custom properties, and stores them
twice per compression: as PyMolecule objects with add_molecules, and as stacked arrays (one
add_arrays_batch call per atom count) without a molecule object each. Commits with flush,
reopens every file memory-mapped (read-only) and unmapped (appendable), reads single molecules,
whole lists and flat batches (one dictionary of concatenated arrays) back, and checks that every
field and property equals what was written. Prints what it did and how fast; the time of the
check itself is the checker's (plain Python and NumPy), shown apart as verification.

Usage: bash scripts/example.sh [count] [folder], which builds the module first, or after a build
       PYTHONPATH=build/python /usr/bin/python3 examples/quickstart.py [count] [folder]
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

FIELDS = ("positions", "atomic_numbers", "forces", "charges", "velocities", "cell", "stress")


def make_fields(i, rng):
    """Molecule i's values: 8 to 64 atoms, every builtin field, two molecule and two atom
    properties."""
    n = int(rng.integers(8, 65))
    return {
        "positions": rng.normal(size=(n, 3)).astype(np.float32) * 5,
        "atomic_numbers": rng.integers(1, 90, n, dtype=np.uint8),
        "energy": float(rng.normal(-100.0, 10.0)),
        "forces": rng.normal(size=(n, 3)).astype(np.float32),
        "charges": rng.normal(size=n),
        "velocities": rng.normal(size=(n, 3)).astype(np.float32),
        "cell": np.diag(rng.uniform(10.0, 20.0, 3)),
        "stress": rng.normal(size=(3, 3)),
        "pbc": (True, True, bool(i % 2)),
        "name": f"structure-{i}",
        "properties": {"step": i, "method": "dft-pbe" if i % 3 else "dft-b3lyp"},
        "atom_properties": {
            "magmom": rng.normal(size=n),
            "descriptor": rng.normal(size=(n, 4)).astype(np.float32),
        },
    }


def make_molecule(fields):
    f = dict(fields)
    properties, atom_properties = f.pop("properties"), f.pop("atom_properties")
    m = PyMolecule(f.pop("positions"), f.pop("atomic_numbers"), **f)
    for key, value in properties.items():
        m.set_property(key, value, scope="molecule")
    for key, value in atom_properties.items():
        m.set_property(key, value, scope="atom")
    return m


def stacked_batches(fields):
    """One add_arrays_batch argument set per atom count, with the indices of its molecules."""
    groups = {}
    for i, f in enumerate(fields):
        groups.setdefault(len(f["atomic_numbers"]), []).append(i)
    out = []
    for indices in groups.values():
        group = [fields[i] for i in indices]

        def stack(key, scope=None):
            return np.stack([(f[scope] if scope else f)[key] for f in group])

        out.append((indices, {
            **{key: stack(key) for key in ("positions", "atomic_numbers", "energy", "forces",
                                           "charges", "velocities", "cell", "stress", "pbc")},
            "name": [f["name"] for f in group],
            "properties": {"step": stack("step", "properties"),
                           "method": [f["properties"]["method"] for f in group]},
            "atom_properties": {key: stack(key, "atom_properties")
                                for key in ("magmom", "descriptor")},
        }))
    return out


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


def same_flat(flat, molecules, names, picks):
    """Whether a get_molecules_flat dictionary holds exactly the molecules at `picks` (names are
    given apart: a molecule's name cannot be read back from Python)."""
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
    scoped = {"atom_properties": ("descriptor", "magmom"), "properties": ("step",)}
    for keys in scoped.values():
        for key in keys:
            stacked[key] = np.concatenate([np.atleast_1d(m.get_property(key)) for m in chosen])
    if flat["name"] != [names[i] for i in picks]:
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


def check_reads(path, molecules, names, mmap, rng):
    """Reads single molecules, the whole list and flat batches back; returns (ok, report
    lines)."""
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
        and same_flat(flat_all, molecules, names, every_index)
        and all(same_flat(f, molecules, names, b) for f, b in zip(flat_batches, batches))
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
        f"      verify: every value equal to what was written: {'yes' if ok else 'NO'} "
        f"({checked:,} molecules read, checked in {check_s:.3f} s)",
    ]
    return ok, lines


def write_molecules(path, compression, molecules):
    db = PyAtomDatabase(path, compression=compression, overwrite=True)
    _, add_s = timed(lambda: db.add_molecules(molecules))
    _, flush_s = timed(db.flush)
    return f"{'add_molecules(all)':<28}{add_s:7.3f} s {rate(len(molecules), add_s)}", flush_s


def write_batches(path, compression, batches):
    db = PyAtomDatabase(path, compression=compression, overwrite=True)

    def add_all():
        for _, arrays in batches:
            arrays = dict(arrays)
            db.add_arrays_batch(arrays.pop("positions"), arrays.pop("atomic_numbers"), **arrays)

    _, add_s = timed(add_all)
    _, flush_s = timed(db.flush)
    count = sum(len(indices) for indices, _ in batches)
    label = f"add_arrays_batch(x{len(batches)})"
    return f"{label:<28}{add_s:7.3f} s {rate(count, add_s)}", flush_s


def run(count, folder, kept):
    rng = np.random.default_rng(2024)
    fields = [make_fields(i, rng) for i in range(count)]
    molecules, build_s = timed(lambda: [make_molecule(f) for f in fields])
    batches, stack_s = timed(lambda: stacked_batches(fields))
    # The batches store the molecules grouped by atom count: this is their database order.
    batch_order = [molecules[i] for indices, _ in batches for i in indices]
    names = [f["name"] for f in fields]
    batch_names = [names[i] for indices, _ in batches for i in indices]
    atoms = sum(len(m) for m in molecules)
    print(f"corvelin quickstart: {count} molecules, {atoms} atoms "
          f"(every builtin field, 4 custom properties)")
    print(f"  built as PyMolecule objects in {build_s:.3f} s, "
          f"stacked into {len(batches)} batches of one atom count in {stack_s:.3f} s")
    where = "kept" if kept else "temporary, removed at exit; give a folder to keep them"
    print(f"  files in {folder} ({where})")

    all_ok = True
    for compression in ("none", "lz4", "zstd"):
        for road, expected, expected_names in (("molecules", molecules, names),
                                               ("batch", batch_order, batch_names)):
            path = os.path.join(folder, f"quickstart-{compression}-{road}.cvl")
            if road == "molecules":
                add_line, flush_s = write_molecules(path, compression, molecules)
            else:
                add_line, flush_s = write_batches(path, compression, batches)
            size = os.path.getsize(path)
            print(f"\n  compression {compression}, {road}: file {size / 1e6:.2f} MB")
            print(f"      {add_line}")
            print(f"      {'flush':<28}{flush_s:7.3f} s")
            for mmap in (True, False):
                ok, lines = check_reads(path, expected, expected_names, mmap, rng)
                all_ok = all_ok and ok
                print("\n".join(lines))

    print("\nresult:", "all molecules read back equal" if all_ok else "MISMATCH")
    return 0 if all_ok else 1


def positive_count(text):
    try:
        count = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if count < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, got {count}")
    return count


def argument_parser():
    parser = argparse.ArgumentParser(
        prog="quickstart.py",
        description="Write molecules in every compression, read them back in every way and "
                    "check every value.",
        epilog="bash scripts/example.sh passes its arguments on here after building the module.")
    parser.add_argument("count", nargs="?", type=positive_count, default=5000,
                        help="how many molecules to write (default: 5000)")
    parser.add_argument("folder", nargs="?",
                        help="where to write the database files, created if missing, and keep "
                             "them (default: a temporary folder removed at exit)")
    return parser


def main():
    parser = argument_parser()
    args = parser.parse_args()
    if args.folder is not None:
        folder = os.path.abspath(args.folder)
        try:
            os.makedirs(folder, exist_ok=True)
        except OSError as error:
            parser.error(f"cannot make the folder {folder}: {error.strerror}")
        return run(args.count, folder, kept=True)
    with tempfile.TemporaryDirectory(prefix="corvelin-quickstart-") as folder:
        return run(args.count, folder, kept=False)


if __name__ == "__main__":
    sys.exit(main())
