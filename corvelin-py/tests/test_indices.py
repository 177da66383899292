"""The indices argument of get_molecules and get_molecules_flat: which objects are accepted, the
database indices they give, and the exception (type and text) that every other object raises."""

import array
import decimal
import struct
import warnings

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

N = 4  # molecules in the test database; molecule i has energy i
U64_MAX = 2**64 - 1


def not_sequence(type_name):
    text = f"argument 'indices': '{type_name}' object is not a sequence of the expected items"
    return TypeError, text


def not_integer(type_name):
    return TypeError, f"argument 'indices': '{type_name}' object cannot be interpreted as an integer"


NEGATIVE = (OverflowError, "can't convert negative int to unsigned")
TOO_BIG = (OverflowError, "int too big to convert")


class Beyond:
    """A request whose first index at or past the end is `index`: both methods name it."""

    def __init__(self, index):
        self.index = index

    def __repr__(self):
        return f"Beyond({self.index})"


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("indices") / "db.cvl")
    writer = PyAtomDatabase(path)
    writer.add_molecules([
        PyMolecule(np.zeros((2, 3), np.float32), np.ones(2, np.uint8), energy=float(i))
        for i in range(N)
    ])
    writer.flush()
    return PyAtomDatabase.open(path)  # mapped, uncompressed


def outcome(call, indices):
    """The requested indices as read back from the energies, or (exception type, text)."""
    try:
        result = call(indices)
    except BaseException as e:  # KeyboardInterrupt and the like must come through too
        return type(e), str(e)
    if isinstance(result, dict):
        if "energy" not in result:
            assert result["n_atoms"].size == 0
            return []
        return [int(e) for e in result["energy"]]
    return [int(m.energy) for m in result]


def check(db, make, want):
    """Both methods on a fresh object from make(): success, a request past the end, or an
    exception of exactly the given type and text."""
    flat, listed = outcome(db.get_molecules_flat, make()), outcome(db.get_molecules, make())
    if isinstance(want, Beyond):
        want_flat = (ValueError, f"Invalid data: Index {want.index} out of bounds")
        want_list = (ValueError, f"Invalid data: Missing mmap bytes for molecule {want.index}")
        assert (flat, listed) == (want_flat, want_list)
    else:
        assert (flat, listed) == (want, want)


# ---- objects that are not lists, tuples or NumPy arrays ----


class Idx:
    """An object whose __index__ answers `value`."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Raises:
    """An object whose __index__ raises `error`."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error


class TypeErrorKind(TypeError):
    pass


class OwnIndexInt(int):
    """An int subclass whose __index__ is never asked: its int value is the index."""

    def __index__(self):
        return 0


class Seq:
    """A sequence of `items` whose item `fail_at` raises `error` and whose __len__ answers
    `length` (the item count when None) or raises `len_error`."""

    def __init__(self, items, fail_at=None, error=None, length=None, len_error=None):
        self.items, self.fail_at, self.error = items, fail_at, error
        self.length, self.len_error = length, len_error

    def __len__(self):
        if self.len_error is not None:
            raise self.len_error
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        if i == self.fail_at:
            raise self.error
        return self.items[i]


class ListIterOverride(list):
    def __iter__(self):
        return iter([3] * len(self))

    def __getitem__(self, i):
        return 2


class TupleIterOverride(tuple):
    def __iter__(self):
        return iter([3] * len(self))


class Sub(np.ndarray):
    """An array type whose items all read as 0."""

    def __getitem__(self, i):
        if not 0 <= i < len(self):
            raise IndexError(i)
        return 0


GENERIC = [
    # Not a sequence, or a str.
    ("str", lambda: "01", not_sequence("str")),
    ("int", lambda: 3, not_sequence("int")),
    ("None", lambda: None, not_sequence("NoneType")),
    ("set", lambda: {0, 1}, not_sequence("set")),
    ("dict", lambda: {0: 1}, not_sequence("dict")),
    ("iterator", lambda: iter([1]), not_sequence("list_iterator")),
    ("generator", lambda: (i for i in [1]), not_sequence("generator")),
    ("numpy scalar", lambda: np.int64(1), not_sequence("numpy.int64")),
    # Other sequences.
    ("bytes", lambda: b"\x00\x03", [0, 3]),
    ("bytearray", lambda: bytearray(b"\x01\x02"), [1, 2]),
    ("memoryview", lambda: memoryview(b"\x01\x02"), [1, 2]),
    ("range", lambda: range(1, 4), [1, 2, 3]),
    ("array.array", lambda: array.array("q", [2, 1]), [2, 1]),
    ("sequence", lambda: Seq([1, 2]), [1, 2]),
    ("sequence IndexError ends", lambda: Seq([1, 2], 1, IndexError("end")), [1]),
    ("sequence StopIteration ends", lambda: Seq([1, 2], 1, StopIteration()), [1]),
    # The items are all taken before the first is converted.
    ("sequence raises after bad item", lambda: Seq(["x", 1], 1, ValueError("boom")),
     (ValueError, "boom")),
    ("sequence KeyboardInterrupt", lambda: Seq([1, 2], 0, KeyboardInterrupt()),
     (KeyboardInterrupt, "")),
    ("sequence len short", lambda: Seq([1, 2], length=1), [1, 2]),
    ("sequence len long", lambda: Seq([1, 2], length=5), [1, 2]),
    ("sequence len negative", lambda: Seq([1, 2], length=-1),
     (ValueError, "__len__() should return >= 0")),
    ("sequence len ValueError", lambda: Seq([1, 2], len_error=ValueError("L")), (ValueError, "L")),
    ("sequence len TypeError", lambda: Seq([1, 2], len_error=TypeError("L")), [1, 2]),
    ("sequence len KeyboardInterrupt", lambda: Seq([1], len_error=KeyboardInterrupt()),
     (KeyboardInterrupt, "")),
    ("sequence bad item", lambda: Seq([0, 1.5]), not_integer("float")),
    ("sequence negative item", lambda: Seq([0, -1]), NEGATIVE),
    # Subclasses of list and tuple are read through their own iteration.
    ("list subclass", lambda: type("L", (list,), {})([1, 2]), [1, 2]),
    ("list subclass own iteration", lambda: ListIterOverride([1, 2]), [3, 3]),
    ("tuple subclass own iteration", lambda: TupleIterOverride((1, 2)), [3, 3]),
]

LISTS = [
    ("empty", [], []),
    ("ints", [3, 0, 2, 1], [3, 0, 2, 1]),
    ("repeated", [2, 2, 0], [2, 2, 0]),
    ("largest", [1, U64_MAX], Beyond(U64_MAX)),
    ("2**63", [2**63], Beyond(2**63)),
    ("negative", [0, -1], NEGATIVE),
    ("large negative", [-(2**70)], NEGATIVE),
    ("2**64", [2**64], TOO_BIG),
    ("bools", [True, False], [1, 0]),
    ("int subclass", [OwnIndexInt(2)], [2]),
    ("numpy ints", [np.int64(1), np.uint8(3), np.int32(0)], [1, 3, 0]),
    ("numpy uint64", [np.uint64(U64_MAX)], Beyond(U64_MAX)),
    ("numpy negative", [np.int8(-1)], NEGATIVE),
    ("0-d array item", [np.array(2)], [2]),
    ("1-d array item", [np.array([2])], not_integer("numpy.ndarray")),
    ("__index__", [1, Idx(2)], [1, 2]),
    ("__index__ negative", [Idx(-2)], NEGATIVE),
    ("__index__ 2**64", [Idx(2**64)], TOO_BIG),
    ("__index__ returns float", [Idx(1.5)], not_integer("Idx")),
    ("float", [0, 1.0], not_integer("float")),
    ("str", [0, "1"], not_integer("str")),
    ("None", [None], not_integer("NoneType")),
    ("decimal", [decimal.Decimal(1)], not_integer("decimal.Decimal")),
    ("numpy float", [np.float64(1)], not_integer("numpy.float64")),
    ("numpy float32", [np.float32(1)], not_integer("numpy.float32")),
    # The first bad item decides.
    ("negative then float", [1, -1, 1.5], NEGATIVE),
    ("float then negative", [1, 1.5, -1], not_integer("float")),
    ("2**64 then None", [2**64, None], TOO_BIG),
    ("beyond then negative", [9, -1], NEGATIVE),
    ("__index__ ValueError", [0, Raises(ValueError("v")), -1], (ValueError, "v")),
    ("negative then __index__ ValueError", [0, -1, Raises(ValueError("v"))], NEGATIVE),
    ("__index__ TypeError subclass", [Raises(TypeErrorKind("t"))], not_integer("Raises")),
    ("__index__ KeyboardInterrupt", [1, Raises(KeyboardInterrupt())], (KeyboardInterrupt, "")),
]


@pytest.mark.parametrize("make, want", [pytest.param(m, w, id=i) for i, m, w in GENERIC])
def test_other_objects(db, make, want):
    check(db, make, want)


@pytest.mark.parametrize("container", [list, tuple])
@pytest.mark.parametrize("items, want", [pytest.param(x, w, id=i) for i, x, w in LISTS])
def test_lists_and_tuples(db, container, items, want):
    check(db, lambda: container(items), want)


class Mutator:
    """An index whose __index__ replaces every item of the list `target` with a bad one (the
    list keeps its length) and answers 1."""

    def __init__(self):
        self.target = None

    def __index__(self):
        self.target[:] = ["bad", -1, None, 1.5]
        return 1


@pytest.mark.parametrize("at", [0, 1, 3])
def test_list_changed_while_converted_gives_its_items_at_the_call(db, at):
    # A copy of the items is taken before any of them is converted, whatever the conversions do.
    def make():
        items = [0, 2, 3, 2]
        items[at] = Mutator()
        items[at].target = items
        return items

    check(db, make, [1 if i == at else v for i, v in enumerate([0, 2, 3, 2])])


# ---- NumPy arrays ----

SIGNED = [np.int8, np.int16, np.int32, np.int64, np.intc, np.int_, np.longlong, np.intp]
UNSIGNED = [np.uint8, np.uint16, np.uint32, np.uint64, np.uintc, np.uint, np.ulonglong, np.uintp]


def unaligned(values, dtype):
    raw = np.array(values, dtype).tobytes()
    return np.frombuffer(b"\x00" + raw, dtype=dtype, offset=1)


def matrix(rows):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", PendingDeprecationWarning)
        return np.matrix(rows)


def read_only(values):
    a = np.array(values)
    a.setflags(write=False)
    return a


ARRAYS = [
    ("empty int64", lambda: np.array([], np.int64), []),
    ("empty float64", lambda: np.array([], np.float64), []),
    ("int64 past the end", lambda: np.array([1, 7, 2]), Beyond(7)),
    ("int64 max", lambda: np.array([np.iinfo(np.int64).max]), Beyond(2**63 - 1)),
    ("uint64 2**63", lambda: np.array([2**63], np.uint64), Beyond(2**63)),
    ("uint64 max", lambda: np.array([0, U64_MAX], np.uint64), Beyond(U64_MAX)),
    ("negative last", lambda: np.array([1, 2, -1]), NEGATIVE),
    ("beyond then negative", lambda: np.array([9, -1]), NEGATIVE),
    # Layouts.
    ("reversed", lambda: np.arange(N)[::-1], [3, 2, 1, 0]),
    ("strided", lambda: np.arange(8, dtype=np.int32)[::3], Beyond(6)),
    ("strided fits", lambda: np.arange(8, dtype=np.uint16)[1::2][:2], [1, 3]),
    ("broadcast", lambda: np.broadcast_to(np.int64(2), (3,)), [2, 2, 2]),
    ("unaligned int64", lambda: unaligned([1, 2, 3], "<i8"), [1, 2, 3]),
    ("unaligned negative", lambda: unaligned([1, -2], "<i4"), NEGATIVE),
    ("read-only", lambda: read_only([3, 1]), [3, 1]),
    ("fortran", lambda: np.asfortranarray(np.arange(3)), [0, 1, 2]),
    ("column of 2-d", lambda: np.arange(8).reshape(4, 2)[:, 1][:2], [1, 3]),
    ("big-endian int64", lambda: np.array([1, 2], ">i8"), [1, 2]),
    ("big-endian uint64 max", lambda: np.array([U64_MAX], ">u8"), Beyond(U64_MAX)),
    ("big-endian negative", lambda: np.array([0, -1], ">i4"), NEGATIVE),
    # Shapes other than one dimension.
    ("0-d int", lambda: np.array(1), (TypeError, "iteration over a 0-d array")),
    ("0-d float", lambda: np.array(1.5), (TypeError, "iteration over a 0-d array")),
    ("2-d", lambda: np.array([[1]]), not_integer("numpy.ndarray")),
    ("2-d without rows", lambda: np.zeros((0, 3), np.int64), []),
    ("2-d without columns", lambda: np.zeros((2, 0), np.int64), not_integer("numpy.ndarray")),
    # Other dtypes.
    ("float64", lambda: np.array([1.0]), not_integer("numpy.float64")),
    ("float16", lambda: np.array([1], np.float16), not_integer("numpy.float16")),
    ("longdouble", lambda: np.array([1], np.longdouble), not_integer("numpy.float128")),
    ("complex", lambda: np.array([1j]), not_integer("numpy.complex128")),
    ("str", lambda: np.array(["1"]), not_integer("numpy.str_")),
    ("bytes", lambda: np.array([b"1"]), not_integer("numpy.bytes_")),
    ("structured", lambda: np.zeros(1, "i8,i8"), not_integer("numpy.void")),
    ("datetime", lambda: np.array([1], "M8[s]"), not_integer("numpy.datetime64")),
    ("timedelta", lambda: np.array([1], "m8[s]"), not_integer("numpy.timedelta64")),
    ("object", lambda: np.array([1, Idx(2)], object), [1, 2]),
    ("object float", lambda: np.array([1, 1.5], object), not_integer("float")),
    ("object negative first", lambda: np.array([-1, 1.5], object), NEGATIVE),
    # Subclasses are read through their own item access.
    ("matrix", lambda: matrix([[1, 2]]), not_integer("matrix")),
    ("masked", lambda: np.ma.array([1, 2], mask=[False, True]), not_integer("MaskedConstant")),
    ("masked without mask", lambda: np.ma.array([1, 2]), [1, 2]),
    ("subclass own items", lambda: np.arange(1, 4).view(Sub), [0, 0, 0]),
]


@pytest.mark.parametrize("make, want", [pytest.param(m, w, id=i) for i, m, w in ARRAYS])
def test_arrays(db, make, want):
    check(db, make, want)


@pytest.mark.parametrize("dtype", SIGNED + UNSIGNED, ids=lambda t: np.dtype(t).str)
def test_integer_arrays_of_every_width(db, dtype):
    check(db, lambda: np.array([3, 0, 2], dtype), [3, 0, 2])
    check(db, lambda: np.array([1, np.iinfo(dtype).max], dtype), Beyond(np.iinfo(dtype).max))
    if dtype in SIGNED:
        check(db, lambda: np.array([1, np.iinfo(dtype).min, 2], dtype), NEGATIVE)


BOOL_INDEX = "In future, it will be an error for 'np.bool_' scalars to be interpreted as an index"


@pytest.mark.parametrize("make, want", [
    (lambda: np.array([True, False, True]), [1, 0, 1]),
    (lambda: [np.True_, 2], [1, 2]),
    (lambda: (np.False_,), [0]),
])
def test_numpy_bools_are_indices_with_a_warning_each(db, make, want):
    n_bools = sum(isinstance(x, np.bool_) for x in make())
    for call in (db.get_molecules_flat, db.get_molecules):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert outcome(call, make()) == want
        assert [(w.category, str(w.message)) for w in caught] == (
            [(DeprecationWarning, BOOL_INDEX)] * n_bools)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            assert outcome(call, make()) == (DeprecationWarning, BOOL_INDEX)


def test_arrays_before_any_array_operation_of_the_module(db, python_subprocess, tmp_path):
    # A fresh process: NumPy imported by the caller, but the module has made no array yet.
    path = str(tmp_path / "fresh.cvl")
    writer = PyAtomDatabase(path)
    writer.add_molecules([PyMolecule(np.zeros((1, 3), np.float32), np.ones(1, np.uint8),
                                     energy=float(i)) for i in range(N)])
    writer.flush()
    result = python_subprocess(f"""
        import sys
        from corvelin._corvelin_rs import PyAtomDatabase
        db = PyAtomDatabase.open({path!r})
        print([m.energy for m in db.get_molecules([3, 1])], "numpy" in sys.modules)
        import numpy as np
        print([m.energy for m in db.get_molecules(np.array([2, 0]))])
        try:
            db.get_molecules(np.array([0, -1]))
        except OverflowError as e:
            print(e)
        print(db.get_molecules_flat(np.array([1, 3], np.uint32))["energy"].tolist())
        print(db.get_molecules_flat(np.array([2, 0], np.int8))["energy"].tolist())
        """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "[3.0, 1.0] False", "[2.0, 0.0]", "can't convert negative int to unsigned", "[1.0, 3.0]",
        "[2.0, 0.0]"]


def test_large_requests(db):
    # Past any small-buffer size, with the bad item last.
    many = [i % N for i in range(10_000)]
    for make in (lambda: many, lambda: tuple(many), lambda: np.array(many, np.uint16)):
        check(db, make, many)
    for bad, want in ((-1, NEGATIVE), (1.5, not_integer("float")), (N, Beyond(N))):
        check(db, lambda: many + [bad], want)
    check(db, lambda: np.array(many + [-1], np.int32), NEGATIVE)
