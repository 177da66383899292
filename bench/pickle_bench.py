#!/usr/bin/env python3
"""Benchmark: pickling molecules and exporting them for ASE.

1. pickle.dumps + pickle.loads of 64-atom molecules with every builtin field, one molecule at a
   time (as a data loader's workers send them), beside the same fields held as a dict of NumPy
   arrays and Python values. Owned molecules and view-backed ones (read from a database) are
   both measured.
2. The ASE export tuple (_ase_payload) of view-backed molecules, alone and followed by the
   construction of the ase.Atoms object, beside ase.db's get_atoms for the same molecules in an
   SQLite database.

Every figure is the best of several rounds, in microseconds per molecule.

Usage: PYTHONPATH=build/python /usr/bin/python3 bench/pickle_bench.py [count] [rounds]
"""

import os
import pickle
import sys
import tempfile
import time

import numpy as np

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

N_ATOMS = 64


def fields_of(i, rng):
    n = N_ATOMS
    return {
        "positions": rng.normal(size=(n, 3)) * 5,
        "atomic_numbers": rng.integers(1, 90, n, dtype=np.uint8),
        "energy": float(rng.normal(-100.0, 10.0)),
        "forces": rng.normal(size=(n, 3)),
        "charges": rng.normal(size=n),
        "velocities": rng.normal(size=(n, 3)),
        "cell": np.diag(rng.uniform(10.0, 20.0, 3)),
        "stress": rng.normal(size=(3, 3)),
        "pbc": (True, True, bool(i % 2)),
        "name": f"structure-{i}",
    }


def molecule_of(fields):
    f = dict(fields)
    return PyMolecule(f.pop("positions"), f.pop("atomic_numbers"), **f)


def best_us(fn, items, rounds):
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        fn(items)
        best = min(best, time.perf_counter() - start)
    return best / len(items) * 1e6


def round_trip(items):
    for item in items:
        pickle.loads(pickle.dumps(item, protocol=pickle.HIGHEST_PROTOCOL))


def ase_payloads(molecules):
    for m in molecules:
        m._ase_payload()


def ase_atoms(molecules):
    from ase import Atoms
    from ase.calculators.singlepoint import SinglePointCalculator

    for m in molecules:
        numbers, positions, cell, pbc, velocities, energy, forces, stress, charges, arrays, info = (
            m._ase_payload()
        )
        atoms = Atoms(numbers=numbers, positions=positions, cell=cell, pbc=pbc)
        atoms.set_velocities(velocities)
        atoms.set_initial_charges(charges)
        atoms.calc = SinglePointCalculator(atoms, energy=energy, forces=forces, stress=stress)


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rng = np.random.default_rng(13)
    dicts = [fields_of(i, rng) for i in range(count)]
    owned = [molecule_of(d) for d in dicts]

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bench.cvl")
        db = PyAtomDatabase(path)
        db.add_molecules(owned)
        db.flush()
        del db
        views = PyAtomDatabase.open(path).get_molecules(range(count))

        payload = len(pickle.dumps(owned[0], protocol=pickle.HIGHEST_PROTOCOL))
        dict_payload = len(pickle.dumps(dicts[0], protocol=pickle.HIGHEST_PROTOCOL))
        print(f"{count} molecules of {N_ATOMS} atoms, every builtin field; best of {rounds}")
        print(f"pickled size: molecule {payload} bytes, dict of arrays {dict_payload} bytes")
        print("pickle.dumps + pickle.loads, us per molecule:")
        dict_us = best_us(round_trip, dicts, rounds)
        owned_us = best_us(round_trip, owned, rounds)
        view_us = best_us(round_trip, views, rounds)
        print(f"  dict of NumPy arrays      {dict_us:8.2f}")
        print(f"  owned PyMolecule          {owned_us:8.2f}  ({dict_us / owned_us:.1f}x the dict)")
        print(f"  view-backed PyMolecule    {view_us:8.2f}  ({dict_us / view_us:.1f}x the dict)")

        try:
            import ase.db
        except ImportError:
            print("ase is not installed: the ASE comparison is skipped")
            return
        from ase import Atoms
        from ase.calculators.singlepoint import SinglePointCalculator

        ase_path = os.path.join(folder, "bench.db")
        with ase.db.connect(ase_path) as ase_db:
            for d in dicts:
                atoms = Atoms(numbers=d["atomic_numbers"], positions=d["positions"],
                              cell=d["cell"], pbc=d["pbc"])
                atoms.set_velocities(d["velocities"])
                atoms.set_initial_charges(d["charges"])
                atoms.calc = SinglePointCalculator(atoms, energy=d["energy"], forces=d["forces"],
                                                   stress=d["stress"])
                ase_db.write(atoms)
        ase_db = ase.db.connect(ase_path)
        ids = list(range(1, count + 1))

        def get_atoms(selection):
            for i in selection:
                ase_db.get_atoms(id=i)

        print("ASE export of view-backed molecules, us per molecule:")
        tuple_us = best_us(ase_payloads, views, rounds)
        atoms_us = best_us(ase_atoms, views, rounds)
        ase_us = best_us(get_atoms, ids, rounds)
        print(f"  _ase_payload              {tuple_us:8.2f}")
        print(f"  _ase_payload + Atoms      {atoms_us:8.2f}")
        print(f"  ase.db get_atoms          {ase_us:8.2f}  ({ase_us / atoms_us:.1f}x the export)")


if __name__ == "__main__":
    main()
