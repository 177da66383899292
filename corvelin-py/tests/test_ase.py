"""The ASE export tuple: items, placement of custom properties, flags, both states of a molecule,
and real ase.Atoms objects built from the tuple of stored molecules."""

import itertools

import ase.build
import ase.collections
import numpy as np
import pytest
from ase import Atoms
from ase.calculators.singlepoint import SinglePointCalculator

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule
from test_database import committed

METHODS = ["_ase_payload", "_ase_builtin_tuple_fast"]
GETTERS = ["atomic_numbers", "positions", "cell", "pbc", "velocities", "energy", "forces",
           "stress", "charges"]


def same_value(a, b):
    if isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
        assert np.array_equal(a, b)
    else:
        assert type(a) is type(b) and a == b


def same_tuple(a, b):
    assert len(a) == len(b) == 11
    for x, y in zip(a[:9], b[:9]):
        same_value(x, y)
    for x, y in zip(a[9:], b[9:]):
        assert (x is None) == (y is None)
        if x is not None:
            assert x.keys() == y.keys()
            for key in x:
                same_value(x[key], y[key])


_database_names = itertools.count()


def in_state(tmp_path, molecule, state):
    """The molecule itself, or its view-backed copy read from a new database."""
    if state == "owned":
        return molecule
    path = committed(tmp_path, [molecule], name=f"{next(_database_names)}.cvl")
    return PyAtomDatabase.open(path)[0]


# ---- items and placement ----

PROPERTIES = [
    ("spin", np.arange(3.0), "atom"),
    ("forces", np.ones((3, 3)), "atom"),  # reserved: never exported from atom scope
    ("grid", np.arange(6).reshape(3, 2), "atom"),  # an atom-scope tensor
    ("per_atom", np.arange(3.0), "molecule"),
    ("ids", np.arange(3, dtype=np.int32), "molecule"),
    ("big_ids", np.arange(3, dtype=np.int64), "molecule"),
    ("halves", np.arange(3, dtype=np.float32), "molecule"),
    ("rows32", np.ones((3, 3), np.float32), "molecule"),  # a vector array of 3 rows
    ("rows64", np.ones((3, 3)), "molecule"),
    ("wide", np.ones((3, 4), np.float32), "molecule"),  # a tensor, whatever its first dimension
    ("column", np.ones((3, 1)), "molecule"),  # also a tensor
    ("four", np.arange(4.0), "molecule"),  # not one element per atom
    ("charges", np.arange(3.0), "molecule"),  # reserved: per-atom but never in the arrays dict
    ("energy", 1.5, "molecule"),
    ("label", "x", "molecule"),
    ("none", None, "molecule"),
    ("step", 7, "molecule"),
]
PER_ATOM = {"spin", "grid", "per_atom", "ids", "big_ids", "halves", "rows32", "rows64"}
MOLECULE_SCOPE = {key for key, _, scope in PROPERTIES if scope == "molecule"}


def placed_molecule():
    m = PyMolecule(np.arange(9.0).reshape(3, 3), np.array([1, 6, 8], np.uint8))
    for key, value, scope in PROPERTIES:
        m.set_property(key, value, scope=scope)
    return m


@pytest.mark.parametrize("state", ["owned", "view"])
@pytest.mark.parametrize(
    "copy_info, copy_arrays, arrays, info",
    [
        (True, True, PER_ATOM, MOLECULE_SCOPE - PER_ATOM),
        (True, False, None, MOLECULE_SCOPE),
        (False, True, PER_ATOM, None),
        (False, False, None, None),
    ],
)
def test_placement_of_custom_properties(tmp_path, state, copy_info, copy_arrays, arrays, info):
    m = in_state(tmp_path, placed_molecule(), state)
    got = m._ase_payload(copy_info=copy_info, copy_arrays=copy_arrays)
    for wanted, result in ((arrays, got[9]), (info, got[10])):
        if wanted is None:
            assert result is None
            continue
        assert set(result) == wanted
        for key, value in result.items():
            same_value(value, m.get_property(key))


@pytest.mark.parametrize("state", ["owned", "view"])
def test_dicts_are_none_when_nothing_lands_in_them(tmp_path, state):
    plain = in_state(tmp_path, PyMolecule(np.zeros((2, 3)), np.ones(2, np.uint8)), state)
    for copy_info in (True, False):
        for copy_arrays in (True, False):
            out = plain._ase_payload(copy_info=copy_info, copy_arrays=copy_arrays)
            assert out[2:] == (None,) * 9
    scalars = PyMolecule(np.zeros((2, 3)), np.ones(2, np.uint8))
    scalars.set_property("t", 300.0)
    scalars.set_property("forces", np.ones((2, 3)), scope="atom")
    assert in_state(tmp_path, scalars, state)._ase_payload(copy_info=False)[9:] == (None, None)


@pytest.mark.parametrize("state", ["owned", "view"])
@pytest.mark.parametrize("f64", [False, True])
def test_items_are_the_getters(tmp_path, state, f64):
    f = np.float64 if f64 else np.float32
    m = PyMolecule(
        np.arange(6, dtype=f).reshape(2, 3), np.array([1, 8], np.uint8), energy=-2.5,
        forces=np.ones((2, 3), f), charges=np.array([0.5, -0.5], f), cell=np.eye(3, dtype=f),
        velocities=np.zeros((2, 3), np.float32), stress=np.eye(3), pbc=(True, False, True),
        name="not exported")
    m = in_state(tmp_path, m, state)
    for method in METHODS:
        out = getattr(m, method)()
        for item, getter in zip(out, GETTERS):
            same_value(item, getattr(m, getter))
        out[1][0, 0] = 100  # new arrays: the molecule does not change
        assert m.positions[0, 0] == 0


def test_view_tuple_equals_owned_tuple(tmp_path):
    molecules = [placed_molecule(), placed_molecule()]
    molecules[1].energy = 1.0
    molecules[1].forces = np.ones((3, 3), np.float32)
    views = PyAtomDatabase.open(committed(tmp_path, molecules)).get_molecules([0, 1])
    for view, owned in zip(views, molecules):
        for method in METHODS:
            for flags in ({}, {"copy_info": False}, {"copy_arrays": np.False_}):
                exported = getattr(view, method)(**flags)
                same_tuple(exported, getattr(owned, method)(**flags))
                same_tuple(exported, getattr(view.to_owned(), method)(**flags))


def test_flag_arguments():
    m = placed_molecule()
    same_tuple(m._ase_payload(copy_info=np.True_, copy_arrays=True), m._ase_payload())
    for name in ("copy_info", "copy_arrays"):
        for wrong in (1, 0, None, "yes", np.int64(1)):
            with pytest.raises(TypeError, match=name):
                m._ase_payload(**{name: wrong})
    with pytest.raises(TypeError):
        m._ase_payload(True)
    with pytest.raises(TypeError):
        m._ase_builtin_tuple_fast(copy=True)


def test_module_does_not_import_ase(python_subprocess):
    result = python_subprocess(
        """
        import sys
        import numpy as np
        from corvelin._corvelin_rs import PyMolecule
        m = PyMolecule(np.zeros((1, 3)), np.ones(1, np.uint8), cell=np.eye(3))
        m.set_property("spin", np.ones(1), scope="atom")
        m._ase_payload(), m._ase_builtin_tuple_fast()
        print(any(name == "ase" or name.startswith("ase.") for name in sys.modules))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


# ---- real ase.Atoms ----


def structures():
    """Molecules of the G2 and S22 collections and a few bulk crystals, with results of a
    calculation, velocities, charges, extra arrays and info attached."""
    collections = [(ase.collections.g2, name) for name in ase.collections.g2.names]
    collections += [(ase.collections.s22, name) for name in ase.collections.s22.names]
    systems = [collection[name] for collection, name in collections]
    systems += [
        ase.build.bulk("Cu", "fcc", a=3.6, cubic=True),
        ase.build.bulk("NaCl", "rocksalt", a=5.64),
        ase.build.bulk("Si", "diamond", a=5.43),
        ase.build.bulk("Fe", "bcc", a=2.87),
    ]
    rng = np.random.default_rng(5)
    for i, atoms in enumerate(systems):
        n = len(atoms)
        atoms.set_velocities(rng.normal(size=(n, 3)))
        atoms.set_initial_charges(rng.normal(size=n))
        atoms.set_tags(np.arange(n))
        atoms.set_array("spin", rng.random(n).astype(np.float32))
        atoms.info.update(source=atoms.get_chemical_formula(), index=i, weight=0.5 * i)
        atoms.calc = SinglePointCalculator(atoms, energy=-float(i), forces=rng.normal(size=(n, 3)),
                                           stress=rng.normal(size=6))
    return systems


def molecule_from_atoms(atoms):
    m = PyMolecule(
        atoms.get_positions(), atoms.numbers.astype(np.uint8), energy=atoms.get_potential_energy(),
        forces=atoms.get_forces(), stress=atoms.get_stress(voigt=False),
        charges=atoms.get_initial_charges(), velocities=atoms.get_velocities(),
        cell=atoms.cell.array, pbc=tuple(bool(p) for p in atoms.pbc))
    for key in ("tags", "spin"):
        m.set_property(key, atoms.arrays[key], scope="atom")
    for key, value in atoms.info.items():
        m.set_property(key, value)
    return m


def atoms_from_tuple(payload):
    """What a caller of the export does with the tuple."""
    (numbers, positions, cell, pbc, velocities, energy, forces, stress, charges, arrays,
     info) = payload
    atoms = Atoms(numbers=numbers, positions=positions, cell=cell, pbc=pbc)
    if velocities is not None:
        atoms.set_velocities(velocities)
    if charges is not None:
        atoms.set_initial_charges(charges)
    for key, value in (arrays or {}).items():
        atoms.set_array(key, value)
    atoms.info.update(info or {})
    atoms.calc = SinglePointCalculator(atoms, energy=energy, forces=forces, stress=stress)
    return atoms


def assert_same_atoms(got, want):
    assert got.get_chemical_formula() == want.get_chemical_formula()
    assert np.array_equal(got.numbers, want.numbers)
    assert np.array_equal(got.positions, want.positions)
    assert np.array_equal(got.cell.array, want.cell.array)
    assert np.array_equal(got.pbc, want.pbc)
    assert np.allclose(got.get_velocities(), want.get_velocities(), rtol=1e-14, atol=0)
    assert np.array_equal(got.get_initial_charges(), want.get_initial_charges())
    assert np.array_equal(got.get_tags(), want.get_tags())
    assert got.arrays["spin"].dtype == np.float32
    assert np.array_equal(got.arrays["spin"], want.arrays["spin"])
    assert got.info == want.info
    assert got.get_potential_energy() == want.get_potential_energy()
    assert np.array_equal(got.get_forces(), want.get_forces())
    assert np.array_equal(got.get_stress(), want.get_stress())


@pytest.mark.parametrize("compression", ["none", "zstd"])
def test_atoms_built_from_stored_molecules_equal_the_originals(tmp_path, compression):
    originals = structures()
    path = committed(tmp_path, [molecule_from_atoms(a) for a in originals], compression)
    db = PyAtomDatabase.open(path)
    assert len(db) == len(originals)
    views = db.get_molecules(range(len(db)))
    for i, (view, original) in enumerate(zip(views, originals)):
        method = METHODS[i % 2]
        assert_same_atoms(atoms_from_tuple(getattr(view, method)()), original)
    assert_same_atoms(atoms_from_tuple(db[0].to_owned()._ase_payload()), originals[0])
