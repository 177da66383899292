"""No leaks: building, reading and dropping molecules and atoms, flat reads and stacked
appends keep memory flat."""

import os
import pickle

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtom, PyAtomDatabase, PyMolecule, _molecule_from_pickle_bytes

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


def growth_over(cycle, warm_up, cycles):
    """RSS growth over `cycles` calls of `cycle` after `warm_up` calls (which fill the caches)."""
    for _ in range(warm_up):
        cycle()
    before = rss_bytes()
    for _ in range(cycles):
        cycle()
    after = rss_bytes()
    growth = after - before
    print(f"RSS before {before / 2**20:.1f} MiB, after {after / 2**20:.1f} MiB, "
          f"growth {growth / 2**20:.2f} MiB over {cycles} cycles")
    return growth


def test_memory_stays_flat_over_100000_cycles():
    # A leak of even one small array per cycle would exceed this many times over.
    assert growth_over(cycle, 5000, 100_000) < 16 * 2**20


def flat_molecule(i, n):
    m = PyMolecule(np.full((n, 3), i, np.float32), np.full(n, 1 + i % 90, np.uint8),
                   energy=-1.0 * i, forces=np.ones((n, 3), np.float32), name=f"m{i}")
    m.set_property("t", np.full((2, 2), i, np.int64))
    m.set_property("q", np.arange(n, dtype=np.float32), scope="atom")
    return m


def flat_handles(tmp_path):
    """Both roads (mapped, unmapped) of an uncompressed and a compressed file, in both modes:
    ordered, and keyed (the first molecule lacks a section of the lock)."""
    full = [flat_molecule(i, 40) for i in range(50)]
    bare = PyMolecule(np.zeros((40, 3), np.float32), np.ones(40, np.uint8), energy=2.0)
    bare.set_property("t", np.zeros((2, 2), np.int64))
    bare.set_property("q", np.zeros(40, np.float32), scope="atom")
    handles = []
    for compression in ("none", "zstd"):
        for mode, molecules in (("ordered", full), ("keyed", [bare] + full)):
            path = str(tmp_path / f"{compression}-{mode}.cvl")
            db = PyAtomDatabase(path, compression=compression)
            db.add_molecules(molecules)
            db.flush()
            handles += [PyAtomDatabase.open(path, mmap=mmap) for mmap in (True, False)]
    return handles


# Small outputs, outputs with buffers of 64 KiB and more (mapped ones), repeated records, an
# int64 index array, and a request that fails.
FLAT_REQUESTS = ([0], [0, 3, 3, 7], list(range(50)) * 40, np.array([0, 9, 8, 1], np.int64))


def test_flat_reads_keep_memory_flat(tmp_path):
    handles = flat_handles(tmp_path)

    def flat_cycle():
        for db in handles:
            for request in FLAT_REQUESTS:
                got = db.get_molecules_flat(request)
                assert len(got["n_atoms"]) == len(request)
                assert got["properties"]["t"].shape[1:] == (2, 2)
            with pytest.raises(ValueError):
                db.get_molecules_flat([0, 99])

    # Each cycle returns about 18 MiB of arrays; a leak of one small array or record per read
    # would pass the bound many times over.
    assert growth_over(flat_cycle, 50, 600) < 16 * 2**20


def test_stacked_appends_keep_memory_flat(tmp_path):
    b, n = 64, 20
    rng = np.random.default_rng(5)
    columns = dict(
        energy=rng.normal(size=b), forces=rng.normal(size=(b, n, 3)).astype(np.float32),
        cell=np.repeat(np.eye(3)[None], b, axis=0), pbc=np.ones((b, 3), bool),
        name=[f"m{i}" for i in range(b)],
        properties={"step": np.arange(b), "label": [f"s{i}" for i in range(b)],
                    "grid": rng.normal(size=(b, 2, 3))},
        atom_properties={"q": rng.normal(size=(b, n)).astype(np.float32)})
    positions = rng.normal(size=(b, n, 3)).astype(np.float32)
    numbers = np.ones((b, n), np.uint8)
    # Single-precision energies take the general path, canonical precisions the fast one.
    general = dict(columns, energy=columns["energy"].astype(np.float32))

    def append_cycle():
        for name, batch in (("fast.cvl", columns), ("general.cvl", general)):
            db = PyAtomDatabase(str(tmp_path / name), compression="lz4", overwrite=True)
            db.add_arrays_batch(positions, numbers, **batch)
            with pytest.raises(ValueError):
                db.add_arrays_batch(positions, numbers[:-1], **batch)
            db.add_arrays_batch(positions, numbers, **batch)
            db.flush()
            assert len(db) == 2 * b

    # Each cycle writes and drops 256 molecules; a leak of one record or array per call would
    # pass the bound many times over.
    assert growth_over(append_cycle, 50, 1000) < 8 * 2**20
