"""PyAtom: construction rules, members, distance and repr."""

import math

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtom


def coordinate_text(value):
    return repr(PyAtom(value, 0.0, 0.0, 1)).split("x=")[1].split(",")[0]


@pytest.mark.parametrize(
    "value, text",
    [
        (1.0, "1"),
        (100.0, "100"),
        (0.5, "0.5"),
        (0.1, "0.1"),
        (-0.0, "-0"),
        (0.0, "0"),
        (1e-7, "0.0000001"),
        (1e10, "10000000000"),
        (1e20, "100000000000000000000"),
        (-2.5e-3, "-0.0025"),
        (123.456, "123.456"),
        (16777217.0, "16777216"),
        (1e39, "inf"),
        (-1e39, "-inf"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (float("nan"), "NaN"),
        (-float("nan"), "NaN"),
        (1e-45, "0." + "0" * 44 + "1"),
        (3.4028234663852886e38, "34028235" + "0" * 31),
    ],
)
def test_repr_coordinates(value, text):
    assert coordinate_text(value) == text


def test_repr_and_str():
    atom = PyAtom(1.0, 2.0, 3.0, 6)
    assert repr(atom) == "Atom(x=1, y=2, z=3, atomic_number=6)"
    assert str(atom) == repr(atom)
    assert repr(PyAtom(0.1, -0.0, 1e-7, 0)) == "Atom(x=0.1, y=-0, z=0.0000001, atomic_number=0)"


def test_shortest_digits_read_back_as_the_same_float():
    rng = np.random.default_rng(7)
    values = np.concatenate(
        [rng.standard_normal(300) * 10.0 ** rng.integers(-40, 38, 300), [1.17549435e-38]]
    ).astype(np.float32)
    for value in values:
        text = coordinate_text(float(value))
        assert "e" not in text
        assert np.float32(float(text)) == value


def test_position_widens_exactly():
    atom = PyAtom(0.1, -0.0, 1e-7, 0)
    x, y, z = atom.position()
    assert x == 0.10000000149011612
    assert math.copysign(1.0, y) == -1.0 and y == 0.0
    assert z == float(np.float32(1e-7))
    assert isinstance(atom.position(), tuple)


def test_coordinates_round_to_single_precision():
    assert PyAtom(1e39, -1e39, 0, 1).position() == (math.inf, -math.inf, 0.0)
    # Just below the halfway point to 2**128 rounds down to the largest float.
    largest = float(np.finfo(np.float32).max)
    assert PyAtom(largest * (1 + 2**-25), 0, 0, 1).position()[0] == largest
    assert PyAtom(2.0**128 - 2.0**103, 0, 0, 1).position()[0] == math.inf
    assert math.isnan(PyAtom(float("nan"), 0, 0, 1).position()[0])


@pytest.mark.parametrize(
    "args",
    [
        (1, 2, 3, 6),
        (True, False, np.float32(1.5), 6),
        (np.float64(1.0), np.int64(2), 3.0, np.uint8(6)),
    ],
)
def test_constructor_accepts_numbers(args):
    assert isinstance(PyAtom(*args), PyAtom)


def test_constructor_keywords():
    atom = PyAtom(atomic_number=8, z=3.0, y=2.0, x=1.0)
    assert atom.position() == (1.0, 2.0, 3.0)
    assert atom.atomic_number == 8


@pytest.mark.parametrize("number, expected", [(0, 0), (255, 255), (True, 1), (np.int16(7), 7)])
def test_atomic_number_accepted(number, expected):
    assert PyAtom(0, 0, 0, number).atomic_number == expected


@pytest.mark.parametrize("number", [256, -1, 2**70, -(2**70)])
def test_atomic_number_out_of_range(number):
    with pytest.raises(OverflowError):
        PyAtom(0, 0, 0, number)


@pytest.mark.parametrize(
    "args, name",
    [
        (("a", 0, 0, 1), "x"),
        ((0, None, 0, 1), "y"),
        ((0, 0, [1.0], 1), "z"),
        ((0, 0, 0, 6.0), "atomic_number"),
        ((0, 0, 0, "6"), "atomic_number"),
        # Checked in the order x, y, z, atomic_number; the first failure wins.
        (("a", None, [1.0], 300), "x"),
        ((0, None, [1.0], 300), "y"),
        ((0, 0, [1.0], 300), "z"),
    ],
)
def test_constructor_type_errors_name_the_argument(args, name):
    with pytest.raises(TypeError, match=f"'{name}'"):
        PyAtom(*args)


def test_conversion_errors_other_than_type_error_pass_through():
    class Bad:
        def __float__(self):
            raise ZeroDivisionError("nope")

    with pytest.raises(ZeroDivisionError):
        PyAtom(Bad(), 0, 0, 1)
    with pytest.raises(OverflowError):
        PyAtom(10**400, 0, 0, 1)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((0, 0, 0), {}),
        ((0, 0, 0, 1, 2), {}),
        ((0, 0, 0, 1), {"x": 1}),
        ((0, 0, 0, 1), {"w": 1}),
        ((), {}),
    ],
)
def test_constructor_argument_matching(args, kwargs):
    with pytest.raises(TypeError):
        PyAtom(*args, **kwargs)


def test_new_path_matches_call_path():
    atom = PyAtom.__new__(PyAtom, 1.0, 2.0, z=3.0, atomic_number=4)
    assert repr(atom) == "Atom(x=1, y=2, z=3, atomic_number=4)"
    with pytest.raises(TypeError):
        PyAtom.__new__(PyAtom, 1.0, 2.0, 3.0)


def test_atomic_number_is_read_only():
    atom = PyAtom(0, 0, 0, 6)
    with pytest.raises(AttributeError):
        atom.atomic_number = 7
    assert atom.atomic_number == 6
    for name in ("x", "y", "z"):
        assert not hasattr(atom, name)


@pytest.mark.parametrize(
    "a, b, expected",
    [
        ((0, 0, 0), (3, 4, 12), 13.0),
        ((1.5, -2, 0.25), (1.5, -2, 0.25), 0.0),
        ((0, 0, 0), (1, 1, 1), float(np.sqrt(np.float32(3.0)))),
    ],
)
def test_distance(a, b, expected):
    assert PyAtom(*a, 1).distance_to(PyAtom(*b, 2)) == expected
    assert PyAtom(*a, 1).distance_to(other=PyAtom(*b, 2)) == expected


def test_distance_is_single_precision_in_fixed_order():
    rng = np.random.default_rng(3)
    for _ in range(200):
        p, q = rng.standard_normal((2, 3)).astype(np.float32) * np.float32(7)
        d = p - q
        sq = d * d
        expected = np.sqrt(sq[2] + (sq[1] + sq[0]))
        got = PyAtom(*map(float, p), 1).distance_to(PyAtom(*map(float, q), 1))
        assert got == float(expected)


def test_distance_propagates_nan_and_inf():
    assert math.isnan(PyAtom(float("nan"), 0, 0, 1).distance_to(PyAtom(0, 0, 0, 1)))
    assert PyAtom(float("inf"), 0, 0, 1).distance_to(PyAtom(0, 0, 0, 1)) == math.inf


@pytest.mark.parametrize("other", [None, 1.0, (0, 0, 0)])
def test_distance_refuses_non_atoms(other):
    with pytest.raises(TypeError, match="'other'"):
        PyAtom(0, 0, 0, 1).distance_to(other)


def test_distance_needs_an_argument():
    with pytest.raises(TypeError):
        PyAtom(0, 0, 0, 1).distance_to()


def test_identity_comparison_and_hash():
    a = PyAtom(0, 0, 0, 1)
    b = PyAtom(0, 0, 0, 1)
    assert a != b and a == a
    assert hash(a) != hash(b)
