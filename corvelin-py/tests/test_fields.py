"""PyMolecule builtin field properties: getters, setters, precision and messages."""

import numpy as np
import pytest

from corvelin._corvelin_rs import PyMolecule

SETTABLE = ["forces", "velocities", "charges", "cell", "stress", "energy", "pbc"]


def make(n=3, **kwargs):
    return PyMolecule(np.zeros((n, 3)), np.ones(n, dtype=np.uint8), **kwargs)


def test_zero_atoms():
    m = make(0)
    assert m.positions.shape == (0, 3) and m.positions.dtype == np.float64
    assert m.atomic_numbers.shape == (0,) and m.atomic_numbers.dtype == np.uint8
    m.forces = np.zeros((0, 3))
    assert m.forces.shape == (0, 3)
    m.charges = np.zeros(0, dtype=np.float32)
    assert m.charges.shape == (0,)


@pytest.mark.parametrize("name", ["forces", "velocities", "charges", "cell", "stress", "energy", "pbc"])
def test_absent_fields_are_none(name):
    assert getattr(make(), name) is None


VALUES = {
    "forces": lambda dt: np.arange(9, dtype=dt).reshape(3, 3),
    "velocities": lambda dt: -np.arange(9, dtype=dt).reshape(3, 3),
    "charges": lambda dt: np.array([0.5, -1, 2], dtype=dt),
    "cell": lambda dt: np.arange(9, dtype=dt).reshape(3, 3) + 1,
    "stress": lambda dt: np.arange(9, dtype=dt).reshape(3, 3) / 4,
}


@pytest.mark.parametrize("name", list(VALUES))
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_setters_keep_precision_and_getters_return_new_arrays(name, dtype):
    m = make()
    value = VALUES[name](dtype)
    setattr(m, name, value)
    got = getattr(m, name)
    assert got.dtype == dtype
    assert np.array_equal(got, value)
    value[...] = 42
    got[...] = 7
    again = getattr(m, name)
    assert np.array_equal(again, VALUES[name](dtype))
    assert not np.shares_memory(got, again)
    assert got.flags.writeable and again.flags.c_contiguous


def test_precision_changes_with_the_new_value():
    m = make(forces=np.zeros((3, 3), dtype=np.float32))
    m.forces = np.ones((3, 3))
    assert m.forces.dtype == np.float64


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("forces", None, "Forces must be a float32 or float64 ndarray with shape (3, 3)"),
        ("forces", np.zeros((3, 3), dtype=np.int64),
         "Forces must be a float32 or float64 ndarray with shape (3, 3)"),
        ("forces", np.zeros((4, 3)), "Forces must have shape (3, 3)"),
        ("forces", np.zeros((3, 2)), "Forces must have shape (3, 3)"),
        ("velocities", np.zeros(9), "Velocities must be a float32 or float64 ndarray with shape (3, 3)"),
        ("velocities", np.zeros((2, 3), dtype=np.float32), "Velocities must have shape (3, 3)"),
        ("charges", None, "Charges must be a float32 or float64 ndarray with shape (3,)"),
        ("charges", np.zeros((3, 1)), "Charges must be a float32 or float64 ndarray with shape (3,)"),
        ("charges", np.zeros(4), "Charges length (4) doesn't match atom count (3)"),
        ("cell", None, "Cell must be a float32 or float64 ndarray with shape (3, 3)"),
        ("cell", np.zeros(9), "Cell must be a float32 or float64 ndarray with shape (3, 3)"),
        ("cell", np.zeros((3, 4)), "Cell must have shape (3, 3)"),
        ("stress", np.zeros((3, 3), dtype=np.int32),
         "Stress must be a float32 or float64 ndarray with shape (3, 3)"),
        ("stress", np.zeros((2, 3)), "Stress must have shape (3, 3)"),
    ],
)
def test_setter_messages_leave_the_field_unchanged(name, value, message):
    m = make()
    before = VALUES[name](np.float32)
    setattr(m, name, before)
    with pytest.raises(ValueError) as info:
        setattr(m, name, value)
    assert str(info.value) == message
    assert np.array_equal(getattr(m, name), before)
    assert getattr(m, name).dtype == np.float32


@pytest.mark.parametrize("name", SETTABLE)
def test_deleting_a_field_fails(name):
    m = make(energy=1.0, pbc=(True, True, False), forces=np.ones((3, 3)))
    before = getattr(m, name)
    with pytest.raises(AttributeError) as info:
        delattr(m, name)
    assert str(info.value) == "can't delete attribute"
    after = getattr(m, name)
    assert (before is None and after is None) or np.array_equal(before, after)


@pytest.mark.parametrize("name", ["positions", "atomic_numbers"])
def test_read_only_fields(name):
    m = make()
    with pytest.raises(AttributeError):
        setattr(m, name, getattr(m, name))
    with pytest.raises(AttributeError):
        delattr(m, name)


def test_cell_setter_keeps_custom_properties():
    m = make()
    m.set_property("cell", 1.0)
    m.cell = np.eye(3)
    assert m.get_property("cell") == 1.0


@pytest.mark.parametrize(
    "value, expected",
    [(1, 1.0), (-2.5, -2.5), (np.float32(0.1), float(np.float32(0.1))), (True, 1.0), (None, None)],
)
def test_energy_setter(value, expected):
    m = make(energy=9.0)
    m.energy = value
    assert m.energy == expected
    if expected is not None:
        assert type(m.energy) is float


def test_energy_setter_type_error_names_the_property():
    m = make(energy=9.0)
    with pytest.raises(TypeError, match="energy"):
        m.energy = "x"
    assert m.energy == 9.0


@pytest.mark.parametrize(
    "value, expected",
    [
        ((True, False, True), (True, False, True)),
        ((np.True_, np.False_, np.bool_(True)), (True, False, True)),
        (None, None),
    ],
)
def test_pbc_setter(value, expected):
    m = make(pbc=(False, False, False))
    m.pbc = value
    assert m.pbc == expected


def test_pbc_accepts_tuple_subclasses():
    from collections import namedtuple

    Flags = namedtuple("Flags", "a b c")
    m = make()
    m.pbc = Flags(True, True, False)
    assert m.pbc == (True, True, False)


@pytest.mark.parametrize(
    "value, error",
    [
        ([True, True, True], TypeError),
        ((1, 0, 0), TypeError),
        ((True, None, True), TypeError),
        (np.array([True, True, True]), TypeError),
        ((True, False), ValueError),
        ((True,) * 4, ValueError),
    ],
)
def test_pbc_setter_errors(value, error):
    m = make(pbc=(False, True, False))
    with pytest.raises(error) as info:
        m.pbc = value
    if error is TypeError:
        assert "pbc" in str(info.value)
    assert m.pbc == (False, True, False)


def test_getters_of_positions_and_numbers_are_copies():
    m = make(2)
    p = m.positions
    p[:] = 5
    z = m.atomic_numbers
    z[:] = 9
    assert m.positions.sum() == 0 and m.atomic_numbers.tolist() == [1, 1]
