"""PyMolecule custom properties: values of every kind, scopes, lookup and messages."""

import numpy as np
import pytest

from corvelin._corvelin_rs import PyMolecule

UNSUPPORTED = (
    "Unsupported property type. Supported: None, float, int, str, and numeric ndarray with "
    "dtype float32, float64, int32, or int64"
)


def make(n=4, **kwargs):
    return PyMolecule(np.zeros((n, 3)), np.ones(n, dtype=np.uint8), **kwargs)


ROUND_TRIPS = {
    "none": None,
    "float": 1.5,
    "int": -(2**62),
    "str": "héllo",
    "f64": np.array([1.0, 2.5, -3.0]),
    "f32": np.array([1.0, 2.5], dtype=np.float32),
    "i64": np.array([2**40, -1], dtype=np.int64),
    "i32": np.array([7, -8, 9], dtype=np.int32),
    "vec3_f32": np.arange(6, dtype=np.float32).reshape(2, 3),
    "vec3_f64": np.arange(6, dtype=np.float64).reshape(2, 3),
    "tensor_f32": np.arange(8, dtype=np.float32).reshape(2, 2, 2),
    "tensor_f64": np.arange(8, dtype=np.float64).reshape(2, 4),
    "tensor_i32": np.arange(6, dtype=np.int32).reshape(3, 2),
    "tensor_i64": np.arange(24, dtype=np.int64).reshape(1, 2, 3, 4),
    "tensor_empty": np.zeros((0, 5), dtype=np.float64),
}


@pytest.mark.parametrize("name", list(ROUND_TRIPS))
def test_values_of_every_kind(name):
    value = ROUND_TRIPS[name]
    m = make()
    m.set_property(name, value)
    for got in (m.get_property(name), m[name]):
        if isinstance(value, np.ndarray):
            assert got.dtype == value.dtype and got.shape == value.shape
            assert np.array_equal(got, value)
        else:
            assert type(got) is type(value) and got == value
    assert m.has_property(name) and m.has_property(name, scope="molecule")
    assert not m.has_property(name, scope="atom")


def test_array_values_are_new_arrays():
    m = make()
    m.set_property("a", np.arange(3.0))
    first = m.get_property("a")
    first[:] = -1
    second = m.get_property("a")
    assert second.tolist() == [0.0, 1.0, 2.0]
    assert not np.shares_memory(first, second) and second.flags.writeable


@pytest.mark.parametrize(
    "value",
    [
        np.arange(4, dtype=np.float32),
        np.arange(4, dtype=np.float64),
        np.arange(4, dtype=np.int32),
        np.arange(4, dtype=np.int64),
        np.zeros((4, 3), dtype=np.float32),
        np.zeros((4, 3)),
        np.zeros((4, 2, 2), dtype=np.int32),
        np.zeros((4, 7)),
    ],
)
def test_atom_scope_accepts_per_atom_arrays(value):
    m = make(4)
    m.set_property("k", value, scope="atom")
    assert m.property_keys(scope="atom") == ["k"]
    assert m.property_keys(scope="molecule") == []
    assert m.has_property("k", scope="atom")
    assert np.array_equal(m["k"], value)


@pytest.mark.parametrize(
    "value, first",
    [
        (np.arange(5, dtype=np.float32), 5),
        (np.zeros((3, 3)), 3),
        (np.zeros((2, 4), dtype=np.int64), 2),
        (np.zeros((0, 3)), 0),
    ],
)
def test_atom_scope_first_dimension_must_match(value, first):
    m = make(4)
    with pytest.raises(ValueError) as info:
        m.set_property("key", value, scope="atom")
    assert str(info.value) == f"Atom property 'key' first dimension ({first}) doesn't match atom count (4)"
    assert m.property_keys() == []


@pytest.mark.parametrize("value", [1.0, 3, "text", None])
def test_atom_scope_refuses_scalars(value):
    m = make(4)
    with pytest.raises(ValueError) as info:
        m.set_property("key", value, scope="atom")
    assert str(info.value) == (
        "Atom property 'key' must be a numeric ndarray with first dimension equal to atom count (4)"
    )


def test_molecule_scope_by_default():
    m = make()
    m.set_property("k", 1.5)
    assert m.get_property("k") == 1.5
    assert m.property_keys(scope="atom") == []
    assert m.property_keys(scope="molecule") == ["k"]


def test_existing_atom_key_stays_atom_scope():
    m = make(4)
    m.set_property("k", np.zeros(4), scope="atom")
    m.set_property("k", np.ones(4))
    assert m.property_keys(scope="atom") == ["k"] and m["k"].tolist() == [1.0] * 4
    with pytest.raises(ValueError) as info:
        m.set_property("k", np.ones(3))
    assert "first dimension (3)" in str(info.value)
    with pytest.raises(ValueError) as info:
        m.set_property("k", 1.0, scope="molecule")
    assert str(info.value) == (
        "Property 'k' already exists as an atom property; delete it before setting molecule scope"
    )
    assert m["k"].tolist() == [1.0] * 4


def test_existing_molecule_key_cannot_become_atom_scope():
    m = make(4)
    m.set_property("k", 2)
    m.set_property("k", 3, scope="molecule")
    with pytest.raises(ValueError) as info:
        m.set_property("k", np.zeros(4), scope="atom")
    assert str(info.value) == (
        "Property 'k' already exists as a molecule property; delete it before setting atom scope"
    )
    assert m["k"] == 3


@pytest.mark.parametrize("scope", ["Molecule", "", "atoms", " atom"])
def test_bad_scope_text(scope):
    m = make()
    for call in (
        lambda: m.set_property("k", 1, scope=scope),
        lambda: m.has_property("k", scope=scope),
        lambda: m.property_keys(scope=scope),
    ):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == f"scope must be 'molecule' or 'atom', got '{scope}'"


def test_bad_scope_is_reported_before_the_reserved_key():
    m = make()
    with pytest.raises(ValueError, match="^scope must be"):
        m.set_property("stress", 1.0, scope="bad")


# set_property checks the key, the scope's type, the scope's text, the reserved key, the value and
# then the existing scopes, in that order; the first failure wins and nothing changes.
@pytest.mark.parametrize(
    "key, value, scope, error, text",
    [
        (1, [1], 2, TypeError, "'key'"),
        ("stress", [1], 2, TypeError, "'scope'"),
        ("stress", [1], "bad", ValueError, "scope must be 'molecule' or 'atom', got 'bad'"),
        ("stress", [1], "atom", ValueError, "'stress' is a reserved field; use molecule.stress instead"),
        ("m", [1], "atom", ValueError, UNSUPPORTED),
        (
            "m",
            np.zeros(3),
            "atom",
            ValueError,
            "Property 'm' already exists as a molecule property; delete it before setting atom scope",
        ),
    ],
)
def test_set_property_first_failing_check_wins(key, value, scope, error, text):
    m = make(4)
    m.set_property("m", 1.5)
    with pytest.raises(error) as info:
        m.set_property(key, value, scope=scope)
    if error is ValueError:
        assert str(info.value) == text
    else:
        assert text in str(info.value)
    assert m.property_keys() == ["m"] and m["m"] == 1.5


@pytest.mark.parametrize("scope", [None, "molecule", "atom"])
def test_stress_key_is_reserved(scope):
    m = make()
    with pytest.raises(ValueError) as info:
        m.set_property("stress", np.zeros(4), scope=scope)
    assert str(info.value) == "'stress' is a reserved field; use molecule.stress instead"


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.set_property(1, 1.0),
        lambda m: m.set_property("k", 1.0, scope=1),
        lambda m: m.get_property(b"k"),
        lambda m: m.has_property(None),
        lambda m: m.delete_property(3),
        lambda m: m.property_keys(scope=["atom"]),
        lambda m: m.set_property("k"),
        lambda m: m.set_property("k", 1.0, "atom"),
        lambda m: m.property_keys("atom"),
        lambda m: m.get_property(),
    ],
)
def test_argument_type_errors(call):
    m = make()
    with pytest.raises(TypeError):
        call(m)


def test_missing_key():
    m = make()
    for call in (lambda: m.get_property("nope"), lambda: m["nope"], lambda: m.delete_property("nope")):
        with pytest.raises(KeyError) as info:
            call()
        assert info.value.args[0] == "Property 'nope' not found"


def test_property_keys_sorted_by_code_point():
    m = make(4)
    m.set_property("b", 1)
    m.set_property("a", 2)
    m.set_property("c", np.zeros(4), scope="atom")
    m.set_property("Z", 3)
    m.set_property("é", 4)
    assert m.property_keys() == ["Z", "a", "b", "c", "é"]
    assert m.property_keys(scope=None) == m.property_keys()
    assert m.property_keys(scope="atom") == ["c"]


def test_delete_property():
    m = make(4)
    m.set_property("a", 1)
    m.set_property("b", np.zeros(4), scope="atom")
    m.delete_property("a")
    m.delete_property(key="b")
    assert m.property_keys() == []
    assert not m.has_property("a") and not m.has_property("b")


def test_failed_set_leaves_properties_unchanged():
    m = make(4)
    m.set_property("k", np.arange(4.0), scope="atom")
    m.set_property("m", "text")
    before = (m.property_keys(), m["k"].tolist(), m["m"])
    bad_calls = [
        lambda: m.set_property("k", np.arange(5.0)),
        lambda: m.set_property("k", [1, 2, 3, 4]),
        lambda: m.set_property("m", np.zeros(4), scope="atom"),
        lambda: m.set_property("n", 1.0, scope="atom"),
        lambda: m.set_property("m", 1 + 1j),
    ]
    for call in bad_calls:
        with pytest.raises(ValueError):
            call()
    assert (m.property_keys(), m["k"].tolist(), m["m"]) == before


def test_keys_have_no_length_limit():
    m = make()
    key = "k" * 10000
    m.set_property(key, 1)
    assert m[key] == 1 and m.property_keys() == [key]


def test_replacing_a_value_changes_its_kind():
    m = make()
    m.set_property("k", "text")
    m.set_property("k", np.arange(3, dtype=np.int32))
    assert m["k"].dtype == np.int32
    m.set_property("k", None)
    assert m["k"] is None and m.has_property("k")


class Stop(BaseException):
    """An exception that is not an Exception, as KeyboardInterrupt is not."""


class Converting:
    """A value whose conversion to a number raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error


def test_conversions_keep_exceptions_that_are_not_errors():
    # An Exception raised while probing a value only means "not this kind"; anything else
    # (KeyboardInterrupt, SystemExit) reaches the caller unchanged.
    m = make()
    with pytest.raises(ValueError, match="Unsupported property type"):
        m.set_property("k", Converting(ZeroDivisionError()))
    with pytest.raises(TypeError, match="indices must be integers or strings"):
        m[Converting(ZeroDivisionError())]
    for call in (
        lambda: m.set_property("k", Converting(Stop())),
        lambda: m[Converting(Stop())],
    ):
        with pytest.raises(Stop):
            call()
    assert m.property_keys() == []
