"""No leaks: building, reading and dropping molecules and atoms keeps memory flat."""

import os
import pickle

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtom, PyMolecule, _molecule_from_pickle_bytes

N_ATOMS = 32
POSITIONS = np.arange(3 * N_ATOMS, dtype=np.float64).reshape(N_ATOMS, 3)
POSITIONS_F32 = np.asfortranarray(POSITIONS.astype(np.float32))
NUMBERS = np.arange(1, N_ATOMS + 1, dtype=np.uint8)
PER_ATOM = np.arange(N_ATOMS, dtype=np.float32)
TENSOR = np.arange(24, dtype=np.int64).reshape(2, 3, 4)


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def cycle():
    m = PyMolecule(
        POSITIONS,
        NUMBERS,
        energy=-1.5,
        forces=POSITIONS_F32,
        charges=PER_ATOM,
        cell=np.eye(3),
        pbc=(True, False, True),
        name="m",
    )
    m.set_property("q", PER_ATOM, scope="atom")
    m.set_property("t", TENSOR)
    m.set_property("s", "text")
    m.set_property("v", POSITIONS_F32)
    m.stress = np.eye(3, dtype=np.float32)
    for value in (m.positions, m.atomic_numbers, m.forces, m.charges, m.cell, m.stress, m.pbc):
        assert value is not None
    assert m["t"].shape == (2, 3, 4) and m.get_property("q").shape == (N_ATOMS,)
    assert m.property_keys() == ["q", "s", "t", "v"] and m.has_property("s", scope="molecule")
    atoms = m.atoms()
    assert len(list(m)) == N_ATOMS and repr(m[-1]) == repr(atoms[-1])
    copy = m.to_owned()
    copy.delete_property("s")
    assert copy.energy == m.energy and repr(m).startswith("Molecule(")
    assert len(pickle.loads(pickle.dumps(m))) == N_ATOMS
    exported = m._ase_payload()
    assert exported[9]["q"].shape == (N_ATOMS,) and exported[10]["s"] == "text"
    a = PyAtom(1.0, 2.0, 3.0, 6)
    assert a.distance_to(atoms[0]) >= 0 and a.position() and repr(a)
    for bad in (
        lambda: m.set_property("q", np.zeros(3), scope="atom"),
        lambda: m.set_property("k", [1.0]),
        lambda: PyMolecule(POSITIONS, NUMBERS[:-1]),
        lambda: m[N_ATOMS],
        lambda: m["missing"],
        lambda: PyAtom(0, 0, 0, 256),
        lambda: _molecule_from_pickle_bytes(m.__reduce__()[1][0][:-40]),
    ):
        with pytest.raises((ValueError, IndexError, KeyError, OverflowError)):
            bad()


def test_memory_stays_flat_over_100000_cycles():
    for _ in range(5000):
        cycle()
    before = rss_bytes()
    for _ in range(100_000):
        cycle()
    after = rss_bytes()
    growth = after - before
    print(f"RSS before {before / 2**20:.1f} MiB, after {after / 2**20:.1f} MiB, "
          f"growth {growth / 2**20:.2f} MiB over 100000 cycles")
    # A leak of even one small array per cycle would exceed this many times over.
    assert growth < 16 * 2**20
