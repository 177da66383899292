"""PyAtomDatabase.get_molecules_flat: the dictionary of concatenated arrays, both roads, every
codec, both decoding modes, tensor concatenation, errors, threads and the borrow rule."""

import inspect
import os
import struct
import threading

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule
from test_database import make_molecule

COMPRESSIONS = ["none", "lz4", "zstd"]
CANNOT = ("it cannot be flat-batched/concatenated. Retrieve molecules individually with "
          "get_molecule(s) instead.")


def molecule(i, n=None, f64=False, tensors=True):
    """make_molecule(i) with 0 to 5 atoms, an int32 atom array and, unless `tensors` is false,
    a molecule-scope and an atom-scope tensor."""
    n = i % 6 if n is None else n
    m = make_molecule(i, f64=f64, n=n)
    m.set_property("idx", np.arange(n, dtype=np.int32), scope="atom")
    if tensors:
        m.set_property("mat", np.full((2, 3), i, dtype=np.int64), scope="molecule")
        m.set_property("feat", np.full((n, 4), i, dtype=np.float32), scope="atom")
    return m


def committed(tmp_path, molecules, compression="none", name="db.cvl"):
    path = str(tmp_path / name)
    db = PyAtomDatabase(path, compression=compression)
    db.add_molecules(molecules)
    db.flush()
    return path


def rewrite_entry(path, i, record=None, **fields):
    """Rewrites index entry i of the committed file at `path` (fields offset, stored, size,
    atoms) and, given `record`, the stored bytes at its offset; returns the new entry."""
    with open(path, "rb") as f:
        data = bytearray(f.read())
    # The slot of the latest commit: its generation, data start and index offset.
    index_offset = max(struct.unpack_from("<QQQ", data, at + 8) for at in (0, 4096))[2]
    at = index_offset + 8 + 20 * i
    entry = dict(zip(("offset", "stored", "size", "atoms"), struct.unpack_from("<QIII", data, at)))
    entry.update(fields)
    struct.pack_into("<QIII", data, at, *entry.values())
    if record is not None:
        data[entry["offset"]:entry["offset"] + len(record)] = record
    with open(path, "wb") as f:
        f.write(data)
    return entry


def expected(molecules, names):
    """The dictionary get_molecules_flat must give for `molecules` (in request order)."""
    cat = np.concatenate
    return {
        "n_atoms": np.array([len(m) for m in molecules], dtype=np.uint32),
        "positions": cat([m.positions for m in molecules]).reshape(-1, 3),
        "atomic_numbers": cat([m.atomic_numbers for m in molecules]),
        "charges": cat([m.charges for m in molecules]),
        "cell": np.stack([m.cell for m in molecules]),
        "energy": np.array([m.energy for m in molecules]),
        "forces": cat([m.forces for m in molecules]).reshape(-1, 3),
        "name": names,
        "pbc": np.array([m.pbc for m in molecules]),
        "stress": np.stack([m.stress for m in molecules]),
        "velocities": cat([m.velocities for m in molecules]).reshape(-1, 3),
        "atom_properties": {
            key: cat([m.get_property(key) for m in molecules]) for key in ("feat", "idx", "spin")
        },
        "properties": {
            "grid": cat([m.get_property("grid") for m in molecules]),
            "label": [m.get_property("label") for m in molecules],
            "mat": np.stack([m.get_property("mat") for m in molecules]),
            "step": np.array([m.get_property("step") for m in molecules], dtype=np.int64),
        },
    }


def assert_same(got, want):
    assert list(got) == list(want)
    for key, value in want.items():
        if isinstance(value, dict):
            assert_same(got[key], value)
        elif isinstance(value, list):
            assert got[key] == value, key
        else:
            assert isinstance(got[key], np.ndarray), key
            assert got[key].dtype == value.dtype and got[key].shape == value.shape, key
            assert np.array_equal(got[key], value), key


def test_signature_and_docstring(tmp_path):
    db = PyAtomDatabase(str(tmp_path / "db.cvl"))
    assert str(inspect.signature(db.get_molecules_flat)) == "(indices)"
    doc = db.get_molecules_flat.__doc__.splitlines()
    assert doc[:4] == [
        "Get multiple molecules as batched numpy arrays (zero-copy fast path).",
        "",
        "Returns a dict with contiguous arrays instead of per-molecule Python objects.",
        "This is the fastest way to load training batches.",
    ]
    rows = [line.split() for line in doc if line.startswith('  "')]
    assert [r[0] for r in rows] == [
        f'"{k}":' for k in ("n_atoms", "positions", "atomic_numbers", "energy", "forces",
                            "charges", "velocities", "cell", "stress", "pbc", "atom_properties",
                            "properties")
    ]
    assert rows[0][1:] == ["uint32", "(n_molecules,)"]
    assert rows[9][1:] == ["bool", "(n_molecules,", "3)"]
    assert rows[10][1:] == ["{key:", "array,", "...}"]
    # The dtype and shape columns line up.
    typed = [line for line in doc if line.startswith('  "') and "{" not in line]
    assert len({line.index(line.split()[1]) for line in typed}) == 1
    assert len({line.index("(") for line in typed}) == 1


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_every_field_concatenated_in_request_order(tmp_path, compression):
    molecules = [molecule(i) for i in range(12)]
    path = committed(tmp_path, molecules, compression)
    request = [7, 0, 7, 11, 3, 6]
    want = expected([molecules[i] for i in request], [f"mol{i}" for i in request])
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        got = db.get_molecules_flat(request)
        assert_same(got, want)
        assert got["positions"].flags.writeable and got["positions"].flags.c_contiguous
        # The arrays are new: writing into them changes nothing stored.
        got["forces"][:] = 0
        got["positions"][:] = 0
        assert_same(db.get_molecules_flat(np.array(request)), want)
        assert_same(db.get_molecules_flat(indices=tuple(request)), want)


def test_empty_request_gives_three_empty_arrays(tmp_path):
    path = str(tmp_path / "f64.cvl")
    db = PyAtomDatabase(path)
    db.add_molecule(molecule(1, f64=True))
    db.flush()
    for db in (PyAtomDatabase(str(tmp_path / "new.cvl")), PyAtomDatabase.open(path)):
        got = db.get_molecules_flat([])
        assert list(got) == ["n_atoms", "positions", "atomic_numbers"]
        assert [(v.dtype, v.shape) for v in got.values()] == [
            (np.uint32, (0,)), (np.float32, (0, 3)), (np.uint8, (0,))]


def test_double_precision_positions(tmp_path):
    molecules = [molecule(i, f64=True) for i in range(4)]
    db = PyAtomDatabase.open(committed(tmp_path, molecules, "zstd"))
    got = db.get_molecules_flat([3, 1])
    assert got["positions"].dtype == np.float64
    assert np.array_equal(got["positions"],
                          np.concatenate([molecules[3].positions, molecules[1].positions]))


def test_molecules_without_atoms(tmp_path):
    molecules = [molecule(i, n=n) for i, n in enumerate([0, 3, 0])]
    db = PyAtomDatabase.open(committed(tmp_path, molecules))
    got = db.get_molecules_flat([0, 1, 2])
    assert got["n_atoms"].tolist() == [0, 3, 0]
    assert got["positions"].shape == (3, 3) and got["forces"].shape == (3, 3)
    only_empty = db.get_molecules_flat([0, 2, 0])
    for key, shape, dtype in [("positions", (0, 3), np.float32), ("forces", (0, 3), np.float32),
                              ("charges", (0,), np.float64), ("atomic_numbers", (0,), np.uint8)]:
        assert only_empty[key].shape == shape and only_empty[key].dtype == dtype, key
    assert only_empty["atom_properties"]["feat"].shape == (0, 4)
    assert only_empty["energy"].shape == (3,)


def test_plain_molecules_have_no_property_dicts(tmp_path):
    m = PyMolecule(np.zeros((2, 3), np.float32), np.ones(2, np.uint8), energy=1.0)
    got = PyAtomDatabase.open(committed(tmp_path, [m, m])).get_molecules_flat([0, 1])
    assert list(got) == ["n_atoms", "positions", "atomic_numbers", "energy"]


def test_molecule_arrays_and_tensors_stack(tmp_path):
    molecules = []
    for i in range(5):
        m = PyMolecule(np.zeros((i + 1, 3), np.float32), np.ones(i + 1, np.uint8))
        m.set_property("a", np.arange(4.0) + i, scope="molecule")
        m.set_property("t", np.full((2, 3), i, np.int32), scope="molecule")
        m.set_property("s", np.float64(i), scope="molecule")
        m.set_property("v", np.ones((2, 3), np.float32) * i, scope="molecule")
        molecules.append(m)
    got = PyAtomDatabase.open(committed(tmp_path, molecules)).get_molecules_flat([0, 1, 2])
    props = got["properties"]
    assert props["a"].dtype == np.float64 and props["a"].shape == (12,)
    assert props["t"].dtype == np.int32 and props["t"].shape == (3, 2, 3)
    assert props["t"][:, 0, 0].tolist() == [0, 1, 2]
    assert props["s"].tolist() == [0.0, 1.0, 2.0]
    assert props["v"].dtype == np.float32 and props["v"].shape == (6, 3)


def test_tensors_of_other_shapes_cannot_be_concatenated(tmp_path):
    molecules = []
    for i, shape in enumerate([(2, 3), (2, 3), (3, 2)]):
        m = PyMolecule(np.zeros((2, 3), np.float32), np.ones(2, np.uint8))
        m.set_property("t", np.zeros(shape, np.int64), scope="molecule")
        molecules.append(m)
    db = PyAtomDatabase.open(committed(tmp_path, molecules))
    assert db.get_molecules_flat([0, 1])["properties"]["t"].shape == (2, 2, 3)
    with pytest.raises(ValueError) as info:
        db.get_molecules_flat([0, 1, 2])
    assert str(info.value) == (
        f"Tensor property 't' has incompatible shapes [2, 3] and [3, 2]; {CANNOT}")


def test_atom_tensors_with_other_suffixes_cannot_be_concatenated(tmp_path):
    molecules = []
    for n, width in [(2, 4), (3, 4), (1, 5)]:
        m = PyMolecule(np.zeros((n, 3), np.float32), np.ones(n, np.uint8))
        m.set_property("f", np.zeros((n, width), np.float32), scope="atom")
        molecules.append(m)
    db = PyAtomDatabase.open(committed(tmp_path, molecules, "lz4"))
    assert db.get_molecules_flat([0, 1])["atom_properties"]["f"].shape == (5, 4)
    with pytest.raises(ValueError) as info:
        db.get_molecules_flat([1, 2])
    assert str(info.value) == (
        "Atom tensor property 'f' has incompatible per-atom tensor suffix shapes [4] and [5]; "
        + CANNOT)


def test_keyed_mode_when_the_first_molecule_lacks_a_section(tmp_path):
    bare = PyMolecule(np.zeros((2, 3), np.float32), np.ones(2, np.uint8), energy=0.5)
    bare.set_property("mat", np.zeros((2, 3), np.int64), scope="molecule")
    bare.set_property("feat", np.zeros((2, 4), np.float32), scope="atom")
    no_feat = molecule(5, n=2, tensors=False)
    no_feat.set_property("mat", np.zeros((2, 3), np.int64), scope="molecule")
    molecules = [bare, molecule(0, n=2), molecule(1, n=2), no_feat]
    db = PyAtomDatabase.open(committed(tmp_path, molecules, "zstd"))
    got = db.get_molecules_flat([0, 1, 2])
    # The lock's order (builtins by key, then atom and molecule properties by key); absent
    # sections are zero rows, None texts.
    assert list(got) == ["n_atoms", "positions", "atomic_numbers", "cell", "charges", "energy",
                         "forces", "name", "pbc", "stress", "velocities", "atom_properties",
                         "properties"]
    assert list(got["atom_properties"]) == ["feat", "idx", "spin"]
    assert list(got["properties"]) == ["grid", "label", "mat", "step"]
    assert got["name"] == [None, "mol0", "mol1"]
    assert got["properties"]["label"] == [None, "m0", "m1"]
    assert got["energy"].tolist() == [0.5, 0.0, -1.5]
    assert np.array_equal(got["forces"][:2], np.zeros((2, 3), np.float32))
    assert np.array_equal(got["forces"][2:4], molecules[1].forces)
    assert np.array_equal(got["cell"][0], np.zeros((3, 3)))
    assert got["pbc"].tolist() == [[False] * 3, [True, False, True], [True, False, False]]
    # A tensor section cannot be left out, though.
    with pytest.raises(ValueError) as info:
        db.get_molecules_flat([0, 1, 3])
    assert str(info.value) == f"Tensor property 'feat' is missing for selected molecule 2; {CANNOT}"


def test_sections_in_another_order_fail_in_ordered_mode(tmp_path):
    # Two equal-sized atom properties; the second record has them swapped in place.
    molecules = []
    for i in range(2):
        m = PyMolecule(np.zeros((2, 3), np.float32), np.ones(2, np.uint8))
        m.set_property("a", np.full(2, 1.0 + i), scope="atom")
        m.set_property("b", np.full(2, 5.0 + i), scope="atom")
        molecules.append(m)
    path = committed(tmp_path, molecules)
    data = bytearray(open(path, "rb").read())
    first = data.index(b"\x01\x01a\x03", 8192)
    start = data.index(b"\x01\x01a\x03", first + 1)  # the second record's section "a"
    length = 1 + 1 + 1 + 1 + 4 + 16
    a, b = bytes(data[start:start + length]), bytes(data[start + length:start + 2 * length])
    assert b.startswith(b"\x01\x01b")
    data[start:start + 2 * length] = b + a
    open(path, "wb").write(data)
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        assert db.get_molecules_flat([1])["atom_properties"]["a"].tolist() == [2.0, 2.0]
        with pytest.raises(ValueError) as info:
            db.get_molecules_flat([0, 1])
        assert str(info.value) == (
            "Invalid data: SOA schema order mismatch at molecule 1 for section 'b'")


def batch_arrays(count, n, seed):
    """Stacked arrays of `count` molecules of `n` atoms, molecule properties in the column order
    b, a (add_molecules would sort them a, b)."""
    rng = np.random.default_rng(seed)
    return {
        "positions": rng.random((count, n, 3)).astype(np.float32),
        "atomic_numbers": rng.integers(1, 50, (count, n), dtype=np.uint8),
        "energy": rng.random(count),
        "forces": rng.random((count, n, 3)).astype(np.float32),
        "pbc": np.ones((count, 3), dtype=bool),
        "properties": {"b": rng.random((count, 2)), "a": np.arange(count, dtype=np.int64)},
        "atom_properties": {"q": rng.random((count, n)).astype(np.float32)},
    }


def add_batch(db, arrays):
    arrays = dict(arrays)
    db.add_arrays_batch(arrays.pop("positions"), arrays.pop("atomic_numbers"), **arrays)


def test_records_of_batch_ingestion_read_flat(tmp_path):
    path = str(tmp_path / "db.cvl")
    db = PyAtomDatabase(path, compression="lz4")
    small, large = batch_arrays(3, 2, 1), batch_arrays(2, 5, 2)
    add_batch(db, small)
    add_batch(db, large)
    db.flush()
    for mmap in (True, False):
        got = PyAtomDatabase.open(path, mmap=mmap).get_molecules_flat([4, 0, 2])
        # The sections come in the order the batch wrote them: its columns' order.
        assert list(got["properties"]) == ["b", "a"]
        assert got["n_atoms"].tolist() == [5, 2, 2]
        assert np.array_equal(got["positions"], np.concatenate(
            [large["positions"][1], small["positions"][0], small["positions"][2]]))
        assert np.array_equal(got["atom_properties"]["q"], np.concatenate(
            [large["atom_properties"]["q"][1], small["atom_properties"]["q"][[0, 2]].ravel()]))
        assert got["properties"]["a"].tolist() == [1, 0, 2]
        b = [large["properties"]["b"][1], small["properties"]["b"][0], small["properties"]["b"][2]]
        assert np.array_equal(got["properties"]["b"], np.concatenate(b))
        energy = [large["energy"][1], small["energy"][0], small["energy"][2]]
        assert got["energy"].tolist() == energy


def test_batch_and_molecule_records_mixed_fail_in_ordered_mode(tmp_path):
    arrays = batch_arrays(2, 3, 3)
    path = str(tmp_path / "db.cvl")
    db = PyAtomDatabase(path)
    add_batch(db, arrays)
    db.add_molecules(db.get_molecules([0]))  # a view keeps its record's order
    m = PyMolecule(arrays["positions"][0], arrays["atomic_numbers"][0], energy=1.0,
                   forces=arrays["forces"][0], pbc=(True, True, True))
    m.set_property("b", arrays["properties"]["b"][0], scope="molecule")
    m.set_property("a", 7, scope="molecule")
    m.set_property("q", arrays["atom_properties"]["q"][0], scope="atom")
    db.add_molecules([m])  # sorted: a before b
    db.flush()
    db = PyAtomDatabase.open(path)
    assert db.get_molecules_flat([0, 2, 1])["n_atoms"].tolist() == [3, 3, 3]
    assert db.get_molecules_flat([3, 3])["properties"]["a"].tolist() == [7, 7]
    # The batch wrote its molecule columns (b, a) before its atom column q.
    for request, section in (([0, 3], "q"), ([3, 1], "b")):
        with pytest.raises(ValueError) as info:
            db.get_molecules_flat(request)
        assert str(info.value) == (
            f"Invalid data: SOA schema order mismatch at molecule 1 for section '{section}'")


def test_request_errors(tmp_path):
    path = committed(tmp_path, [molecule(i) for i in range(7)], "lz4")
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        with pytest.raises(ValueError) as info:
            db.get_molecules_flat([0, 7, 9])
        assert str(info.value) == "Invalid data: Index 7 out of bounds"
        for bad in ("01", 3, None, [0, "1"], [0, 1.0], {0, 1}):
            with pytest.raises(TypeError):
                db.get_molecules_flat(bad)
        for bad in ([0, -1], [2**64]):
            with pytest.raises(OverflowError):
                db.get_molecules_flat(bad)
        with pytest.raises(TypeError):
            db.get_molecules_flat()
        with pytest.raises(TypeError):
            db.get_molecules_flat([0], [1])


def test_damaged_record_reports_its_parse_error(tmp_path):
    path = committed(tmp_path, [molecule(1), molecule(2)])
    with open(path, "r+b") as f:
        f.seek(8192)  # the first record starts with its u32 atom count
        f.write((1000).to_bytes(4, "little"))
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        with pytest.raises(ValueError) as info:
            db.get_molecules_flat([1, 0])
        assert str(info.value) == "Invalid data: SOA positions truncated"
        assert db.get_molecules_flat([1])["n_atoms"].tolist() == [2]


@pytest.mark.parametrize("cut, message", [(27, "SOA positions truncated"),
                                          (29, "SOA atomic_numbers truncated"),
                                          (31, "SOA n_sections truncated")])
def test_record_cut_short_reports_its_parse_error(tmp_path, cut, message):
    # Two atoms: 4 + 24 + 2 + 2 bytes before the sections; the index still claims both atoms.
    path = committed(tmp_path, [molecule(i, n=2) for i in range(2)])
    rewrite_entry(path, 0, stored=cut, size=cut)
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        with pytest.raises(ValueError) as info:
            db.get_molecules_flat([1, 0])
        assert str(info.value) == "Invalid data: " + message


def test_an_earlier_failure_comes_before_a_damaged_later_record(tmp_path):
    arrays = batch_arrays(1, 3, 4)
    path = str(tmp_path / "db.cvl")
    db = PyAtomDatabase(path)
    m = PyMolecule(arrays["positions"][0], arrays["atomic_numbers"][0], energy=1.0,
                   forces=arrays["forces"][0], pbc=(True, True, True))
    m.set_property("b", arrays["properties"]["b"][0], scope="molecule")
    m.set_property("a", 7, scope="molecule")
    m.set_property("q", arrays["atom_properties"]["q"][0], scope="atom")
    db.add_molecules([m])  # record 0: sections sorted, q before a and b
    add_batch(db, arrays)  # record 1: the batch's column order, b and a before q
    db.add_molecules([m])  # record 2, damaged below
    db.flush()
    order = "Invalid data: SOA schema order mismatch at molecule 1 for section 'b'"
    rewrite_entry(path, 2, stored=39, size=39)  # 3 atoms: cut in the positions
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        for request, message in (([0, 2], "Invalid data: SOA positions truncated"),
                                 ([0, 1, 2], order)):
            with pytest.raises(ValueError) as info:
                db.get_molecules_flat(request)
            assert str(info.value) == message
    rewrite_entry(path, 2, offset=os.path.getsize(path) + 4096)  # outside the file and its map
    missing = "Invalid data: Missing mmap bytes for molecule 2"
    for mmap, request, message in ((True, [0, 2], missing), (True, [0, 1, 2], order),
                                   # Unmapped, every record is read first.
                                   (False, [0, 1, 2], "IO error: failed to fill whole buffer")):
        with pytest.raises(ValueError) as info:
            PyAtomDatabase.open(path, mmap=mmap).get_molecules_flat(request)
        assert str(info.value) == message


def test_damaged_size_hints_never_size_the_output(tmp_path):
    # A Zstandard record that declares no size, with an entry claiming 4 GiB and 330 million
    # atoms, 100000 times over: sized by the entry that would be 4 x 10^14 bytes of positions.
    # The record is measured by what it decodes to (one byte), so its count cannot fit it and
    # the read fails as its decode, on both roads, without allocating the output.
    path = committed(tmp_path, [molecule(i, n=2) for i in range(2)], "zstd")
    frame = bytes.fromhex("28b52ffd000009000041")  # no declared size, decodes to b"A"
    rewrite_entry(path, 1, frame, stored=len(frame), size=0xFFFFFFFF, atoms=330_000_000)
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        with pytest.raises(ValueError) as info:
            db.get_molecules_flat([0] + [1] * 100_000)
        assert str(info.value) == "Invalid data: SOA n_atoms truncated"
    assert db.get_molecules_flat([0])["n_atoms"].tolist() == [2]


def test_threads_share_one_database(tmp_path, in_threads):
    molecules = [molecule(i) for i in range(30)]
    for mmap in (True, False):
        db = PyAtomDatabase.open(committed(tmp_path, molecules, "lz4", f"{mmap}.cvl"), mmap=mmap)
        wants = {}
        for t in range(6):
            order = [(t * 5 + k) % 30 for k in range(40)]
            wants[t] = (order, expected([molecules[i] for i in order], [f"mol{i}" for i in order]))

        def read(t):
            order, want = wants[t]
            for _ in range(30):
                assert_same(db.get_molecules_flat(order), want)

        assert in_threads(6, read) == []


def test_a_writer_during_a_long_flat_read_fails_at_once(tmp_path):
    big = PyMolecule(
        np.random.default_rng(0).random((2000, 3)).astype(np.float32),
        np.ones(2000, np.uint8),
        forces=np.random.default_rng(1).random((2000, 3)).astype(np.float32),
    )
    path = committed(tmp_path, [big] * 500, "zstd")
    db = PyAtomDatabase.open(path, mmap=False)  # writable: only the borrow refuses
    indices = list(range(500)) * 4
    seen = False
    for _attempt in range(20):
        results = []
        reader = threading.Thread(
            target=lambda: results.append(db.get_molecules_flat(indices)["n_atoms"].size))
        reader.start()
        while reader.is_alive() and not seen:
            try:
                db.flush()
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                # Reads still run beside the flat read.
                assert db.get_molecules_flat([3])["forces"].shape == (2000, 3)
                seen = True
        reader.join()
        assert results == [2000]
        if seen:
            break
    assert seen
    assert len(db) == 500


def test_repeated_reads_keep_memory_flat(tmp_path):
    db = PyAtomDatabase.open(committed(tmp_path, [molecule(i) for i in range(8)]))
    shaped = [PyMolecule(np.zeros((2, 3), np.float32), np.ones(2, np.uint8)) for _ in range(2)]
    shaped[0].set_property("t", np.zeros((2, 2), np.int32))
    shaped[1].set_property("t", np.zeros((3, 2), np.int32))
    bad = PyAtomDatabase.open(committed(tmp_path, shaped, name="bad.cvl"))

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def cycle():
        got = db.get_molecules_flat([1, 2, 3, 4, 5, 7])
        assert got["positions"].shape[0] == 16
        with pytest.raises(ValueError):
            bad.get_molecules_flat([0, 1])
        with pytest.raises(ValueError):
            db.get_molecules_flat([0, 99])

    for _ in range(2000):
        cycle()
    before = rss()
    for _ in range(20000):
        cycle()
    growth = rss() - before
    assert growth < 8 * 2**20, growth


def scribble(got):
    """Overwrites every byte of every array of a result, as a caller may before dropping it."""
    for value in got.values():
        if isinstance(value, dict):
            scribble(value)
        elif isinstance(value, np.ndarray):
            value.view(np.uint8).fill(0xA5)


class Lacking:
    """What keyed mode reads for a molecule with positions, atomic numbers, energy and tensors
    only: zero rows for every other fixed-size section, None for its texts."""

    def __init__(self, m, n, feat, mat):
        self.positions, self.atomic_numbers, self.energy = m.positions, m.atomic_numbers, 2.0
        self.n = n
        self.charges = np.zeros(n)
        self.forces = self.velocities = np.zeros((n, 3), np.float32)
        self.cell = self.stress = np.zeros((3, 3))
        self.pbc = (False, False, False)
        self.props = {"feat": feat, "idx": np.zeros(n, np.int32), "spin": np.zeros(n),
                      "grid": np.zeros((2, 3)), "label": None, "mat": mat, "step": 0}

    def __len__(self):
        return self.n

    def get_property(self, key):
        return self.props[key]


def test_recycled_buffers_hold_only_the_requests_bytes(tmp_path):
    # Arrays dropped after a caller overwrote them come back as the buffers of later reads: an
    # ordered read writes every byte, a keyed read zero-fills the rows a molecule lacks.
    n = 50
    full = [molecule(i, n=n) for i in range(40)]
    feat, mat = np.full((n, 4), 7, np.float32), np.full((2, 3), 7, np.int64)
    bare = PyMolecule(np.ones((n, 3), np.float32), np.full(n, 6, np.uint8), energy=2.0)
    bare.set_property("mat", mat, scope="molecule")
    bare.set_property("feat", feat, scope="atom")
    ordered = PyAtomDatabase.open(committed(tmp_path, full, name="ordered.cvl"))
    keyed = PyAtomDatabase.open(committed(tmp_path, [bare] + full, name="keyed.cvl"))
    order = [0, 3, 7, 0, 39, 12] * 5  # keyed: the first record lacks sections
    lacking = Lacking(bare, n, feat, mat)

    def dirty():
        held = [ordered.get_molecules_flat(list(range(k, k + len(order)))) for k in range(8)]
        for got in held:
            scribble(got)

    for _round in range(3):
        dirty()
        got = ordered.get_molecules_flat(order)
        assert_same(got, expected([full[i] for i in order], [f"mol{i}" for i in order]))
        dirty()
        got = keyed.get_molecules_flat(order)
        rows = [lacking if i == 0 else full[i - 1] for i in order]
        want = expected(rows, [None if i == 0 else f"mol{i - 1}" for i in order])
        assert set(got) == set(want)
        assert_same(got, {key: want[key] for key in got})
        # A result still held is never handed out again, even through a view of one array.
        view = got["forces"][2:]
        kept = view.copy()
        del got
        dirty()
        assert np.array_equal(view, kept)
