"""Pickling and copying of molecules: the protocol, the payload function, crafted payloads and
molecules sent through process pools."""

import copy
import gc
import itertools
import multiprocessing
import os
import pickle
import struct

import numpy as np
import pytest

import corvelin._corvelin_rs as rs
from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule
from test_database import assert_same, committed, make_molecule, mapped

PREFIX = "Failed to deserialize molecule: "


def rich_molecule(i, f64=False):
    """Every builtin field and custom properties of every kind, in both scopes."""
    m = make_molecule(i, f64=f64)
    n = len(m)
    m.set_property("matrix", np.arange(4, dtype=np.int64).reshape(2, 2))
    m.set_property("cube", np.arange(8, dtype=np.float32).reshape(2, 2, 2))
    m.set_property("nothing", None)
    m.set_property("path", np.ones((4, 3)))
    m.set_property("ids", np.arange(n, dtype=np.int32), scope="atom")
    m.set_property("dipoles", np.ones((n, 3), np.float32), scope="atom")
    return m


def payload_of(m):
    function, args = m.__reduce__()
    assert function is rs._molecule_from_pickle_bytes and len(args) == 1
    return args[0]


# ---- a second encoder of the payload format, for crafted payloads ----


def u8(v):
    return struct.pack("<B", v)


def u32(v):
    return struct.pack("<I", v)


def u64(v):
    return struct.pack("<Q", v)


def text(s):
    data = s.encode()
    return u64(len(data)) + data


def rows(values, variant=1):
    dtype = "<f8" if variant else "<f4"
    values = np.asarray(values, dtype).reshape(-1, 3)
    return u32(variant) + u64(len(values)) + values.tobytes()


def f64_list(values):
    return u32(4) + u64(len(values)) + np.asarray(values, "<f8").tobytes()


def f64_tensor(shape, values):
    dims = b"".join(u64(d) for d in shape)
    return u32(10) + u32(1) + u64(len(shape)) + dims + u64(len(values)) + np.asarray(
        values, "<f8"
    ).tobytes()


def crafted(positions, numbers, forces=None, energy32=None, atom_props=(), props=()):
    """A payload field by field; `atom_props` and `props` hold (key, encoded value) pairs."""
    out = u8(0) + rows(positions) + u64(len(numbers)) + bytes(numbers)
    out += u8(1) + rows(forces) if forces is not None else u8(0)
    out += u8(1) + u32(0) + struct.pack("<f", energy32) if energy32 is not None else u8(0)
    out += u8(0) * 5  # charges, velocities, cell, pbc, stress
    for entries in (atom_props, props):
        out += u64(len(entries)) + b"".join(text(k) + v for k, v in entries)
    return out


# ---- the protocol ----


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("f64", [False, True], ids=["f32", "f64"])
def test_every_protocol_gives_an_equal_owned_molecule(protocol, f64):
    m = rich_molecule(3, f64)
    back = pickle.loads(pickle.dumps(m, protocol=protocol))
    assert type(back) is PyMolecule and back is not m
    assert_same(back, m)


def test_payload_matches_the_format_and_keeps_the_name():
    m = PyMolecule(np.eye(3), np.array([1, 6, 8], np.uint8), forces=np.ones((3, 3)))
    m.set_property("t", np.arange(4.0).reshape(2, 2))
    expected = crafted(np.eye(3), [1, 6, 8], forces=np.ones((3, 3)),
                       props=[("t", f64_tensor([2, 2], range(4)))])
    assert payload_of(m) == expected
    named = PyMolecule(np.zeros((1, 3)), np.array([1], np.uint8), name="caf\u00e9")
    name = "caf\u00e9".encode()
    assert payload_of(named).startswith(u8(1) + u64(len(name)) + name)
    assert payload_of(pickle.loads(pickle.dumps(named))) == payload_of(named)


def test_single_precision_energy_and_double_positions_survive():
    payload = crafted([[0.1, 0.2, 0.3]], [8], energy32=-1.25)
    m = rs._molecule_from_pickle_bytes(payload)
    assert m.positions.dtype == np.float64 and m.energy == -1.25
    assert payload_of(pickle.loads(pickle.dumps(m))) == payload


def test_copies_are_independent_owned_molecules():
    source = rich_molecule(1)
    for dup in (copy.copy(source), copy.deepcopy(source)):
        assert_same(dup, source)
        dup.energy = 99.0
        dup.forces = np.zeros((len(dup), 3))
        dup.set_property("step", 1000)
        assert source.energy != 99.0 and source.get_property("step") != 1000
        assert not np.array_equal(source.forces, dup.forces)


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")
@pytest.mark.parametrize("compression", ["none", "zstd"])
def test_view_backed_molecules_pickle_and_copy_and_stay_views(tmp_path, compression):
    molecules = [rich_molecule(i, f64=compression == "none") for i in range(2)]
    path = committed(tmp_path, molecules, compression)
    db = PyAtomDatabase.open(path)
    views = [db[0], db.get_molecules([1])[0]]
    del db
    gc.collect()
    for view, original in zip(views, molecules):
        for dup in (
            pickle.loads(pickle.dumps(view)),
            copy.copy(view),
            copy.deepcopy(view),
        ):
            assert_same(dup, original)
            dup.energy = 123.0  # the copy is owned; the view is untouched
            assert view.energy == original.energy
    # An uncompressed view reads the map in place: still mapped means still a view.
    assert mapped(path) == (compression == "none")
    views[0].energy = 1.0
    views[1].energy = 1.0
    assert not mapped(path)


def test_equal_molecules_may_differ_in_entry_order_and_decode_equal():
    a = PyMolecule(np.zeros((2, 3)), np.array([1, 1], np.uint8))
    b = PyMolecule(np.zeros((2, 3)), np.array([1, 1], np.uint8))
    keys = [f"k{i}" for i in range(20)]
    for key in keys:
        a.set_property(key, float(len(key)))
    for key in reversed(keys):
        b.set_property(key, float(len(key)))
    pa, pb = payload_of(a), payload_of(b)
    assert len(pa) == len(pb)
    assert_same(rs._molecule_from_pickle_bytes(pa), rs._molecule_from_pickle_bytes(pb))


# ---- _molecule_from_pickle_bytes ----


def test_function_arguments():
    payload = payload_of(make_molecule(0))

    class Payload(bytes):
        pass

    assert_same(rs._molecule_from_pickle_bytes(payload=payload), make_molecule(0))
    assert_same(rs._molecule_from_pickle_bytes(Payload(payload)), make_molecule(0))
    assert_same(rs._molecule_from_pickle_bytes(payload + b"trailing"), make_molecule(0))
    for wrong in (bytearray(payload), memoryview(payload), payload.decode("latin-1"), None):
        with pytest.raises(TypeError, match="payload"):
            rs._molecule_from_pickle_bytes(wrong)
    with pytest.raises(TypeError):
        rs._molecule_from_pickle_bytes()
    with pytest.raises(TypeError):
        rs._molecule_from_pickle_bytes(payload, payload)


@pytest.mark.parametrize(
    "payload, detail",
    [
        (b"", "io error: unexpected end of file"),
        (u8(0) + u32(2), "invalid value: integer `2`, expected variant index 0 <= i < 2"),
        (u8(1) + u64(9) + b"abc", "io error: "),
        (u8(1) + u64(2) + b"\xc3\x28", "string is not valid utf8: invalid utf-8 sequence of 1 "
         "bytes from index 0"),
        (u8(0) + rows([]) + u64(0) + u8(0) * 5 + u8(1) + bytes([1, 2, 0]),
         "invalid u8 while decoding bool, expected 0 or 1, found 2"),
        (u8(0) + rows([]) + u64(0) + u8(5), "tag for enum is not valid, found 5"),
        (u8(0) + rows([]) + u64(0) + u8(0) * 7 + u64(1) + text("k") + u32(11),
         "invalid value: integer `11`, expected variant index 0 <= i < 11"),
        (u8(0) + u32(1) + u64(1 << 40) + bytes(24), "io error: unexpected end of file"),
    ],
)
def test_bad_payloads_are_value_errors(payload, detail):
    with pytest.raises(ValueError) as info:
        rs._molecule_from_pickle_bytes(payload)
    assert str(info.value) == PREFIX + detail


def test_every_truncation_is_refused():
    payload = payload_of(rich_molecule(2))
    for cut in range(len(payload)):
        with pytest.raises(ValueError, match=PREFIX):
            rs._molecule_from_pickle_bytes(payload[:cut])


# ---- molecules that break the value model, as a payload can carry them ----


def refusals(m, tmp_path):
    """The message of every consumer that refuses `m`, by consumer."""
    out = {}
    consumers = {
        "ase": lambda: m._ase_payload(),
        "atoms": lambda: m.atoms(),
        "iterate": lambda: list(m),
        "add_molecule": lambda: PyAtomDatabase(str(tmp_path / "x.cvl"), overwrite=True)
        .add_molecule(m),
        "add_molecules": lambda: PyAtomDatabase(str(tmp_path / "x.cvl"), overwrite=True)
        .add_molecules([m]),
    }
    for name, consume in consumers.items():
        try:
            consume()
        except ValueError as exc:
            out[name] = str(exc)
    return out


def test_tensor_whose_shape_does_not_hold_its_values(tmp_path):
    bad = f64_tensor([2, 3], [1, 2, 3, 4, 5])
    m = rs._molecule_from_pickle_bytes(crafted(np.zeros((2, 3)), [1, 1], props=[("t", bad)]))
    shape_text = "Tensor shape [2, 3] expects 6 values, got 5"
    for read in (lambda: m.get_property("t"), lambda: m["t"]):
        with pytest.raises(ValueError, match=shape_text.replace("[", r"\[").replace("]", r"\]")):
            read()
    assert refusals(m, tmp_path) == {
        "ase": shape_text,
        "add_molecule": "Invalid data: " + shape_text,
        "add_molecules": "Invalid data: " + shape_text,
    }
    assert m._ase_payload(copy_info=False)[10] is None  # not exported, so not read
    assert payload_of(m) == crafted(np.zeros((2, 3)), [1, 1], props=[("t", bad)])

    atom_scope = rs._molecule_from_pickle_bytes(
        crafted(np.zeros((2, 3)), [1, 1], atom_props=[("t", bad)]))
    assert refusals(atom_scope, tmp_path)["ase"] == shape_text


@pytest.mark.parametrize("n_positions, n_numbers", [(3, 2), (2, 3), (3, 4)])
def test_atomic_numbers_and_positions_of_different_lengths(tmp_path, n_positions, n_numbers):
    positions = np.arange(3.0 * n_positions).reshape(-1, 3)
    numbers = list(range(1, n_numbers + 1))
    m = rs._molecule_from_pickle_bytes(crafted(positions, numbers))
    assert len(m) == n_positions
    # One atom per atomic number that has a position, in order; nothing is read past an array.
    paired = min(n_positions, n_numbers)
    assert [(a.position(), a.atomic_number) for a in m.atoms()] == [
        (tuple(positions[i]), numbers[i]) for i in range(paired)]
    # The export hands out what the getters give, not checked against each other.
    for export in (m._ase_payload, m._ase_builtin_tuple_fast):
        tuple_ = export()
        assert tuple_[0].dtype == np.uint8 and tuple_[0].tolist() == numbers
        assert tuple_[1].dtype == np.float64 and np.array_equal(tuple_[1], positions)
        assert tuple_[2:] == (None,) * 9
    text = f"Atomic numbers length ({n_numbers}) doesn't match atom count ({n_positions})"
    expected = {"add_molecule": "Invalid data: " + text, "add_molecules": "Invalid data: " + text}
    if n_numbers < n_positions:
        with pytest.raises(ValueError, match="Failed to read atom from owned molecule"):
            m[n_numbers]
        expected["iterate"] = "Failed to read atom from owned molecule"
    assert refusals(m, tmp_path) == expected


def test_per_atom_fields_of_another_length(tmp_path):
    forces = rs._molecule_from_pickle_bytes(crafted(np.eye(3), [1, 2, 3], forces=np.ones((2, 3))))
    assert forces.forces.shape == (2, 3)  # the getter hands out what is there, so does the export
    assert forces._ase_payload()[6].shape == (2, 3)
    found = refusals(forces, tmp_path)
    assert set(found) == {"add_molecule", "add_molecules"}
    assert found["add_molecule"].startswith("Invalid data: Section 'forces' payload length")

    spin = rs._molecule_from_pickle_bytes(
        crafted(np.eye(3), [1, 2, 3], atom_props=[("spin", f64_list([1, 2]))]))
    found = refusals(spin, tmp_path)
    assert found.pop("ase") == (
        "Atom property 'spin' first dimension (2) doesn't match atom count (3)")
    assert set(found) == {"add_molecule", "add_molecules"}

    scalar = rs._molecule_from_pickle_bytes(
        crafted(np.eye(3), [1, 2, 3], atom_props=[("e", u32(1) + struct.pack("<d", 1.0))]))
    assert refusals(scalar, tmp_path)["ase"].startswith(
        "Atom property 'e' must be a numeric ndarray")


def test_key_in_both_scopes(tmp_path):
    m = rs._molecule_from_pickle_bytes(crafted(
        np.eye(3), [1, 2, 3], atom_props=[("k", f64_list([1, 2, 3]))],
        props=[("k", f64_list([4, 5, 6]))]))
    with pytest.raises(ValueError, match="exists in both molecule and atom scopes"):
        m.get_property("k")
    assert m._ase_payload()[9]["k"].tolist() == [4, 5, 6]  # molecule scope is placed last
    both = "Invalid data: Custom property 'k' exists in both atom and molecule scopes"
    assert refusals(m, tmp_path) == {"add_molecule": both, "add_molecules": both}


# ---- process pools ----


def open_and_read(job):
    """A data-loader worker: opens the database itself and returns view-backed molecules."""
    path, indices = job
    return PyAtomDatabase.open(path).get_molecules(indices)


def mark(m):
    m.set_property("seen_by", os.getpid())
    return m


@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_molecules_travel_through_process_pools(tmp_path, method):
    molecules = [rich_molecule(i, f64=method == "spawn") for i in range(8)]
    path = committed(tmp_path, molecules, "zstd")
    jobs = [(path, [i, i + 1]) for i in range(0, len(molecules), 2)]
    with multiprocessing.get_context(method).Pool(2) as pool:
        loaded = list(itertools.chain.from_iterable(pool.map(open_and_read, jobs)))
        marked = pool.map(mark, loaded)
    assert len(loaded) == len(molecules)
    for back, original in zip(loaded, molecules):
        assert_same(back, original)
    for back, original in zip(marked, molecules):
        assert back.get_property("seen_by") != os.getpid()
        back.delete_property("seen_by")
        assert_same(back, original)
