"""PyMolecule: construction, argument rules, indexing, iteration, repr, atoms and to_owned."""

import inspect

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtom, PyMolecule

U8 = np.uint8


def numbers(*values):
    return np.array(values, dtype=U8)


def make(n=3, dtype=np.float64, **kwargs):
    positions = np.arange(3 * n, dtype=dtype).reshape(n, 3)
    return PyMolecule(positions, np.arange(1, n + 1, dtype=U8), **kwargs)


def test_construct_from_float64_positions():
    m = PyMolecule(np.zeros((3, 3)), numbers(1, 6, 8))
    assert len(m) == 3
    assert repr(m) == "Molecule(n_atoms=3, has_forces=false, has_energy=false)"
    assert str(m) == repr(m)
    assert m.positions.dtype == np.float64
    assert m.atomic_numbers.tolist() == [1, 6, 8]


def test_repr_reports_forces_and_energy():
    m = make(2, forces=np.zeros((2, 3)), energy=-1.5)
    assert repr(m) == "Molecule(n_atoms=2, has_forces=true, has_energy=true)"


def test_atomic_numbers_count_must_match():
    with pytest.raises(ValueError) as info:
        PyMolecule(np.zeros((3, 3)), numbers(1, 2, 3, 4))
    assert str(info.value) == "Atomic numbers length (4) doesn't match atom count (3)"


@pytest.mark.parametrize(
    "atomic_numbers",
    [[1, 2, 3], np.array([1, 2, 3], dtype=np.int64), np.array([[1, 2, 3]], dtype=U8), None],
)
def test_atomic_numbers_must_be_1d_uint8_before_positions_are_seen(atomic_numbers):
    with pytest.raises(TypeError, match="atomic_numbers"):
        PyMolecule("not positions", atomic_numbers)


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"energy": "high"}, "energy"),
        ({"pbc": [True, True, True]}, "pbc"),
        ({"pbc": (1, 0, 0)}, "pbc"),
        ({"name": 5}, "name"),
    ],
)
def test_argument_type_errors_come_before_positions(kwargs, name):
    with pytest.raises(TypeError, match=name):
        PyMolecule("not positions", numbers(1), **kwargs)


def test_pbc_tuple_of_wrong_length_is_value_error():
    with pytest.raises(ValueError):
        make(pbc=(True, False))


def test_positions_errors_after_argument_checks():
    with pytest.raises(ValueError, match="positions must be a float32 or float64 ndarray"):
        PyMolecule([[0.0, 0.0, 0.0]], numbers(1), energy=1.0, pbc=(True,) * 3, name="x")


# Several bad arguments at once: the first in the fixed order (atomic_numbers, energy, pbc,
# name, then positions and the atom count, then forces, charges, velocities, cell, stress) wins.
@pytest.mark.parametrize(
    "positions, count, kwargs, error, text",
    [
        (np.zeros((3, 3)), 3, {"energy": "x", "pbc": [True] * 3, "name": 1}, TypeError, "'energy'"),
        (np.zeros((3, 3)), 3, {"pbc": (1, 0, 0), "name": 1}, TypeError, "'pbc'"),
        (np.zeros((3, 3)), 3, {"pbc": (True,), "name": 1}, ValueError, None),
        (np.zeros((3, 3)), 3, {"name": 1, "forces": 1}, TypeError, "'name'"),
        (np.zeros((2, 4)), 3, {"forces": 1}, ValueError, "positions must have shape (n, 3)"),
        (
            np.zeros((2, 3)),
            3,
            {"forces": 1},
            ValueError,
            "Atomic numbers length (3) doesn't match atom count (2)",
        ),
        (
            np.zeros((3, 3)),
            3,
            {"stress": 1, "cell": 1, "velocities": 1, "charges": 1, "forces": 1},
            ValueError,
            "forces must be a float32 or float64 ndarray with shape (3, 3)",
        ),
        (
            np.zeros((3, 3)),
            3,
            {"stress": 1, "cell": 1, "velocities": 1, "charges": 1},
            ValueError,
            "charges must be a float32 or float64 ndarray with shape (3,)",
        ),
        (
            np.zeros((3, 3)),
            3,
            {"stress": 1, "cell": 1, "velocities": 1},
            ValueError,
            "velocities must be a float32 or float64 ndarray with shape (3, 3)",
        ),
        (
            np.zeros((3, 3)),
            3,
            {"stress": 1, "cell": 1},
            ValueError,
            "cell must be a float32 or float64 ndarray with shape (3, 3)",
        ),
    ],
)
def test_first_failing_check_wins(positions, count, kwargs, error, text):
    with pytest.raises(error) as info:
        PyMolecule(positions, np.ones(count, dtype=U8), **kwargs)
    if error is ValueError and text is not None:
        assert str(info.value) == text
    elif text is not None:
        assert text in str(info.value)


def test_energy_conversions():
    assert make(energy=1).energy == 1.0
    assert type(make(energy=1).energy) is float
    assert make(energy=np.float32(0.5)).energy == 0.5
    with pytest.raises(OverflowError):
        make(energy=10**400)


def test_pbc_accepts_python_and_numpy_bools():
    assert make(pbc=(True, False, True)).pbc == (True, False, True)
    assert make(pbc=(np.bool_(False), np.True_, False)).pbc == (False, True, False)


def test_name_is_accepted():
    # The name has no getter; it leads the pickle payload: a presence byte, its UTF-8 length as
    # a little-endian u64, then the bytes.
    def payload(m):
        return m.__reduce__()[1][0]

    assert payload(make(name="water"))[:14] == b"\x01\x05" + bytes(7) + b"water"
    assert payload(make(name="ünïcode ✓"))[:22] == (
        b"\x01\x0d" + bytes(7) + b"\xc3\xbcn\xc3\xafcode \xe2\x9c\x93"
    )
    assert payload(make())[:1] == b"\x00"


def test_field_errors_use_lower_case_names():
    with pytest.raises(ValueError) as info:
        make(3, forces=np.zeros((2, 3)))
    assert str(info.value) == "forces must have shape (3, 3)"
    with pytest.raises(ValueError) as info:
        make(3, cell=np.zeros((3, 3), dtype=np.int64))
    assert str(info.value) == "cell must be a float32 or float64 ndarray with shape (3, 3)"


def test_optional_fields_keep_their_own_precision():
    m = make(
        2,
        dtype=np.float32,
        forces=np.zeros((2, 3)),
        charges=np.zeros(2, dtype=np.float32),
        velocities=np.zeros((2, 3), dtype=np.float32),
        cell=np.eye(3),
        stress=np.eye(3, dtype=np.float32),
    )
    assert m.positions.dtype == np.float32
    assert m.forces.dtype == np.float64
    assert m.charges.dtype == np.float32
    assert m.velocities.dtype == np.float32
    assert m.cell.dtype == np.float64
    assert m.stress.dtype == np.float32


def test_from_arrays_is_the_constructor():
    m = PyMolecule.from_arrays(np.ones((2, 3), dtype=np.float32), numbers(1, 2), energy=2.0)
    assert isinstance(m, PyMolecule)
    assert m.energy == 2.0 and m.positions.dtype == np.float32
    assert inspect.signature(PyMolecule.from_arrays) == inspect.signature(PyMolecule)
    assert PyMolecule.from_arrays.__doc__ == "Create a molecule from numpy arrays."


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((np.zeros((1, 3)),), {}),
        ((np.zeros((1, 3)), numbers(1), 1.0), {}),
        ((np.zeros((1, 3)), numbers(1)), {"charge": None}),
        ((np.zeros((1, 3)), numbers(1)), {"positions": np.zeros((1, 3))}),
    ],
)
def test_argument_matching(args, kwargs):
    with pytest.raises(TypeError):
        PyMolecule(*args, **kwargs)
    with pytest.raises(TypeError):
        PyMolecule.from_arrays(*args, **kwargs)


def test_keywords_and_new_path():
    m = PyMolecule(atomic_numbers=numbers(1), positions=np.zeros((1, 3)))
    assert len(m) == 1
    m = PyMolecule.__new__(PyMolecule, np.zeros((1, 3)), numbers(1), energy=3.0)
    assert m.energy == 3.0


def test_inputs_are_copied():
    positions = np.zeros((2, 3))
    atomic_numbers = numbers(1, 2)
    m = PyMolecule(positions, atomic_numbers)
    positions[:] = 9.0
    atomic_numbers[:] = 9
    assert m.positions.tolist() == [[0.0] * 3] * 2
    assert m.atomic_numbers.tolist() == [1, 2]


@pytest.mark.parametrize(
    "key, index", [(-1, 2), (-3, 0), (0, 0), (2, 2), (True, 1), (np.int64(1), 1), (np.uint8(2), 2)]
)
def test_integer_keys(key, index):
    m = make(3)
    atom = m[key]
    assert isinstance(atom, PyAtom)
    assert atom.atomic_number == index + 1
    assert atom.position() == tuple(float(3 * index + k) for k in range(3))


@pytest.mark.parametrize("key, shown", [(-4, -4), (3, 3), (10**10, 10**10)])
def test_index_out_of_range(key, shown):
    with pytest.raises(IndexError) as info:
        make(3)[key]
    assert str(info.value) == f"Atom index {shown} out of bounds for molecule of length 3"


@pytest.mark.parametrize("key", [1.0, None, slice(0, 1), 2**70, b"a", (0,)])
def test_other_keys_are_type_errors(key):
    with pytest.raises(TypeError) as info:
        make(3)[key]
    assert str(info.value) == "Molecule indices must be integers or strings"


def test_string_key_finds_only_custom_properties():
    m = make(energy=1.0)
    with pytest.raises(KeyError) as info:
        m["energy"]
    assert info.value.args[0] == "Property 'energy' not found"
    m.set_property("energy", 5)
    assert m["energy"] == 5


def test_iteration_and_atoms():
    m = make(4)
    atoms = list(m)
    assert len(atoms) == len(m) == 4
    assert [a.atomic_number for a in atoms] == [1, 2, 3, 4]
    assert [repr(a) for a in m.atoms()] == [repr(a) for a in atoms]
    assert list(make(0)) == []
    assert make(0).atoms() == []


def test_double_positions_are_narrowed_in_atoms():
    m = PyMolecule(np.array([[0.1, 1e39, -2.5]]), numbers(7))
    assert m[0].position() == (float(np.float32(0.1)), float("inf"), -2.5)
    assert m.positions[0, 0] == 0.1


def test_to_owned_is_an_independent_copy():
    m = make(2, forces=np.ones((2, 3), dtype=np.float32))
    m.set_property("label", "a")
    copy = m.to_owned()
    assert copy is not m
    assert np.array_equal(copy.forces, m.forces) and copy.forces.dtype == np.float32
    copy.set_property("label", "b")
    copy.forces = np.zeros((2, 3))
    assert m["label"] == "a"
    assert m.forces.dtype == np.float32 and m.forces.sum() == 6


def test_atom_keeps_its_values_after_the_molecule_changes():
    m = make(1)
    atom = m[0]
    del m
    assert atom.position() == (0.0, 1.0, 2.0)


def test_reentrant_reads_during_a_mutation_fail_with_runtime_error():
    m = make(2)
    seen = []

    class Probe:
        def __index__(self):
            try:
                len(m)
            except RuntimeError as exc:
                seen.append(str(exc))
            return 5

    m.set_property("k", Probe())
    assert seen == ["Already mutably borrowed"]
    assert m["k"] == 5


def test_reentrant_mutation_during_a_read_fails_with_runtime_error():
    m = make(2, energy=1.0)
    seen = []

    class Key:
        def __index__(self):
            try:
                m.energy = 2.0
            except RuntimeError as exc:
                seen.append(str(exc))
            return 1

    assert m[Key()].atomic_number == 2
    assert seen == ["Already borrowed"]
    assert m.energy == 1.0
    # Shared access nests.
    assert len(m) == 2
