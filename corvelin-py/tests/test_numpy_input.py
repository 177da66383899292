"""NumPy input conversion: accepted dtypes, memory layouts, precision and property values."""

import numpy as np
import pytest

from corvelin._corvelin_rs import PyMolecule

UNSUPPORTED = (
    "Unsupported property type. Supported: None, float, int, str, and numeric ndarray with "
    "dtype float32, float64, int32, or int64"
)


def make(n=3, **kwargs):
    return PyMolecule(np.zeros((n, 3)), np.ones(n, dtype=np.uint8), **kwargs)


def stored(value, scope=None, n=3):
    m = make(n)
    m.set_property("k", value, scope=scope)
    return m.get_property("k")


def layouts(base):
    """Near-copies of `base` with different memory layouts, all equal to it logically."""
    out = {
        "c": np.ascontiguousarray(base),
        "fortran": np.asfortranarray(base),
        "reversed": np.ascontiguousarray(base[::-1])[::-1],
        "strided": np.repeat(base, 2, axis=-1)[..., ::2],
    }
    raw = np.zeros(base.nbytes + 1, dtype=np.uint8)
    raw[1:] = np.frombuffer(np.ascontiguousarray(base).tobytes(), dtype=np.uint8)
    out["unaligned"] = np.frombuffer(raw.data, dtype=base.dtype, offset=1).reshape(base.shape)
    if base.ndim >= 2:
        out["transposed"] = np.ascontiguousarray(base.T).T
    for name, value in out.items():
        assert np.array_equal(value, base), name
    assert out["reversed"].strides[0] < 0
    assert not out["strided"].flags.c_contiguous
    assert base.itemsize == 1 or not out["unaligned"].flags.aligned
    assert base.ndim < 2 or not out["fortran"].flags.c_contiguous
    return out


LAYOUT_NAMES = ["c", "fortran", "reversed", "strided", "unaligned"]


@pytest.mark.parametrize("layout", LAYOUT_NAMES + ["transposed"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_positions_and_vec3_fields_read_in_logical_order(layout, dtype):
    base = (np.arange(12, dtype=dtype) * 1.5 - 4).reshape(4, 3)
    value = layouts(base)[layout]
    assert np.array_equal(value, base)
    m = PyMolecule(value, np.arange(4, dtype=np.uint8), forces=value, velocities=value)
    for got in (m.positions, m.forces, m.velocities):
        assert got.dtype == dtype
        assert got.tolist() == base.tolist()


@pytest.mark.parametrize("layout", LAYOUT_NAMES + ["transposed"])
def test_matrices_read_by_index(layout):
    base = np.arange(9, dtype=np.float64).reshape(3, 3) - 2.5
    m = make(cell=layouts(base)[layout], stress=layouts(base.astype(np.float32))[layout])
    assert m.cell.tolist() == base.tolist()
    assert m.stress.tolist() == base.tolist() and m.stress.dtype == np.float32


@pytest.mark.parametrize("layout", LAYOUT_NAMES)
def test_charges_and_atomic_numbers_read_in_logical_order(layout):
    charges = np.array([0.5, -1.0, 2.25, 3.0], dtype=np.float32)
    z = np.array([1, 6, 8, 92], dtype=np.uint8)
    m = PyMolecule(np.zeros((4, 3)), layouts(z)[layout], charges=layouts(charges)[layout])
    assert m.charges.tolist() == charges.tolist()
    assert m.atomic_numbers.tolist() == z.tolist()


@pytest.mark.parametrize("layout", LAYOUT_NAMES + ["transposed"])
@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float32, np.float64])
def test_tensor_values_in_logical_order(layout, dtype):
    base = np.arange(24, dtype=dtype).reshape(2, 3, 4)
    got = stored(layouts(base)[layout])
    assert got.dtype == dtype and got.shape == (2, 3, 4)
    assert got.tolist() == base.tolist()


def test_fortran_int64_matrix_is_row_major():
    value = np.asfortranarray(np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int64))
    got = stored(value)
    assert got.shape == (2, 3) and got.tolist() == [[1, 2, 3], [4, 5, 6]]


def test_reversed_1d_array_in_logical_order():
    base = np.arange(5, dtype=np.float32)
    got = stored(base[::-1])
    assert got.tolist() == [4, 3, 2, 1, 0] and got.dtype == np.float32


@pytest.mark.parametrize(
    "field, value",
    [
        ("positions", np.zeros((3, 3), dtype=">f8")),
        ("positions", np.zeros((3, 3), dtype=np.float16)),
        ("positions", np.zeros((3, 3), dtype=np.int32)),
        ("positions", np.zeros((3, 3), dtype=np.complex64)),
        ("positions", np.zeros(3)),
        ("positions", [[0.0, 0.0, 0.0]] * 3),
        ("forces", np.zeros((3, 3), dtype=">f4")),
        ("charges", np.zeros(3, dtype=">f8")),
        ("cell", np.zeros((3, 3), dtype=np.longdouble)),
    ],
)
def test_other_dtypes_and_byte_orders_are_refused(field, value):
    if field == "positions":
        with pytest.raises(ValueError, match="^positions must be a float32 or float64 ndarray"):
            PyMolecule(value, np.ones(3, dtype=np.uint8))
    else:
        with pytest.raises(ValueError, match="must be a float32 or float64 ndarray"):
            make(**{field: value})


def test_byte_swapped_atomic_numbers_of_other_width_are_refused():
    with pytest.raises(TypeError):
        PyMolecule(np.zeros((2, 3)), np.ones(2, dtype=">u2"))


def test_positions_shape_rules():
    assert len(PyMolecule(np.zeros((0, 3)), np.zeros(0, dtype=np.uint8))) == 0
    with pytest.raises(ValueError) as info:
        PyMolecule(np.zeros((2, 4)), np.ones(2, dtype=np.uint8))
    assert str(info.value) == "positions must have shape (n, 3)"
    with pytest.raises(ValueError) as info:
        PyMolecule(np.zeros(3), np.ones(1, dtype=np.uint8))
    assert str(info.value) == "positions must be a float32 or float64 ndarray with shape (n_atoms, 3)"


def test_array_subclasses_qualify():
    class Tagged(np.ndarray):
        pass

    positions = np.ones((2, 3)).view(Tagged)
    assert PyMolecule(positions, np.ones(2, dtype=np.uint8)).positions.tolist() == [[1.0] * 3] * 2


def test_equivalent_dtype_spellings_qualify():
    assert stored(np.arange(3, dtype="q")).dtype == np.int64
    assert stored(np.arange(3, dtype="<i4")).dtype == np.int32


@pytest.mark.parametrize(
    "value, expected, kind",
    [
        (None, None, type(None)),
        (True, 1, int),
        (False, 0, int),
        (np.int32(7), 7, int),
        (np.uint64(2**63 + 1), float(2**63 + 1), float),
        (np.float32(0.5), 0.5, float),
        (2**63, float(2**63), float),
        (-(2**63), -(2**63), int),
        (1.25, 1.25, float),
        (np.array(2.5), 2.5, float),
        (np.array(4, dtype=np.int64), 4, int),
        ("text ✓", "text ✓", str),
        ("", "", str),
    ],
)
def test_scalar_values(value, expected, kind):
    got = stored(value)
    assert type(got) is kind
    assert got == expected


def test_index_and_float_protocols_are_used():
    class Indexed:
        def __index__(self):
            return 11

    class Floating:
        def __float__(self):
            return 0.25

    assert stored(Indexed()) == 11
    assert stored(Floating()) == 0.25


@pytest.mark.parametrize(
    "value",
    [
        10**400,
        [1.0, 2.0],
        (1, 2),
        b"bytes",
        1 + 2j,
        {"a": 1},
        "\ud800",
        np.zeros(2, dtype=np.float16),
        np.array([True, False]),
        np.zeros(2, dtype=np.uint32),
        np.zeros(2, dtype=">f8"),
        np.zeros(2, dtype=">i4"),
        np.zeros((2, 3), dtype=">f4"),
        np.zeros((2, 2, 2), dtype=">i8"),
        np.zeros((2, 3), dtype=np.complex128),
    ],
)
def test_unsupported_values(value):
    m = make()
    with pytest.raises(ValueError) as info:
        m.set_property("k", value)
    assert str(info.value) == UNSUPPORTED
    assert m.property_keys() == []


@pytest.mark.parametrize(
    "value, dtype, shape",
    [
        (np.arange(3, dtype=np.float32), np.float32, (3,)),
        (np.arange(3, dtype=np.float64), np.float64, (3,)),
        (np.arange(3, dtype=np.int32), np.int32, (3,)),
        (np.arange(3, dtype=np.int64), np.int64, (3,)),
        (np.zeros((5, 3), dtype=np.float32), np.float32, (5, 3)),
        (np.zeros((5, 3), dtype=np.float64), np.float64, (5, 3)),
        (np.zeros((5, 3), dtype=np.int32), np.int32, (5, 3)),
        (np.zeros((5, 4), dtype=np.float64), np.float64, (5, 4)),
        (np.zeros((0, 5), dtype=np.float32), np.float32, (0, 5)),
        (np.zeros((2, 0, 3), dtype=np.int64), np.int64, (2, 0, 3)),
        (np.zeros((1,) * 10, dtype=np.float64), np.float64, (1,) * 10),
    ],
)
def test_array_values_keep_dtype_and_shape(value, dtype, shape):
    got = stored(value)
    assert got.dtype == dtype and got.shape == shape


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.int32, np.int64])
def test_one_element_arrays_stay_arrays(dtype):
    got = stored(np.array([7], dtype=dtype), scope="atom", n=1)
    assert isinstance(got, np.ndarray) and got.dtype == dtype and got.tolist() == [7]
