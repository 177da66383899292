"""PyAtomDatabase: creation, opening, reads on both roads, appends, flush and the borrow rule."""

import gc
import inspect
import os
import pathlib
import subprocess
import sys
import threading

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

EXISTS = (
    "Database file already exists at '{}'. Use Database.open(path) for read-only access, "
    "Database.open(path, mmap=False) to append, or pass overwrite=True to recreate it."
)
READ_ONLY_FLUSH = (
    "Invalid data: Cannot flush a database opened with a memory-mapped index (read-only); "
    "reopen without mmap to write."
)
READ_ONLY_ADD = (
    "Invalid data: Cannot add molecules to a database opened with a memory-mapped index "
    "(read-only); reopen without mmap to write."
)
COMPRESSIONS = ["none", "lz4", "zstd"]
ARRAY_FIELDS = ("positions", "atomic_numbers", "forces", "charges", "velocities", "cell", "stress")


def make_molecule(i, f64=False, n=None):
    """A molecule with every builtin field and custom properties of several kinds."""
    rng = np.random.default_rng(i)
    n = 2 + i % 5 if n is None else n
    positions = rng.random((n, 3)).astype(np.float64 if f64 else np.float32)
    m = PyMolecule(
        positions,
        rng.integers(1, 100, n, dtype=np.uint8),
        energy=-1.5 * i,
        forces=rng.random((n, 3)).astype(np.float32),
        charges=rng.random(n),
        velocities=rng.random((n, 3)).astype(np.float32),
        cell=np.eye(3) * (10.0 + i),
        stress=rng.random((3, 3)),
        pbc=(True, False, i % 2 == 0),
        name=f"mol{i}",
    )
    m.set_property("step", i, scope="molecule")
    m.set_property("label", f"m{i}", scope="molecule")
    m.set_property("grid", rng.random((2, 3)), scope="molecule")
    m.set_property("spin", rng.random(n), scope="atom")
    return m


def small_molecule(energy, n=2):
    return PyMolecule(np.zeros((n, 3), np.float32), np.ones(n, np.uint8), energy=energy)


def assert_same(a, b):
    assert len(a) == len(b)
    for field in ARRAY_FIELDS:
        x, y = getattr(a, field), getattr(b, field)
        if x is None:
            assert y is None, field
        else:
            assert x.dtype == y.dtype and np.array_equal(x, y), field
    assert a.energy == b.energy
    assert a.pbc == b.pbc
    assert a.property_keys() == b.property_keys()
    for key in a.property_keys():
        x, y = a.get_property(key), b.get_property(key)
        if isinstance(x, np.ndarray):
            assert x.dtype == y.dtype and np.array_equal(x, y), key
        else:
            assert x == y, key


def new_db(tmp_path, name="db.cvl", **kwargs):
    path = str(tmp_path / name)
    return path, PyAtomDatabase(path, **kwargs)


def committed(tmp_path, molecules, compression="none", name="db.cvl"):
    path, db = new_db(tmp_path, name, compression=compression)
    db.add_molecules(molecules)
    db.flush()
    del db
    return path


# ---- class ----


def test_class_shape(tmp_path):
    assert PyAtomDatabase.__name__ == "PyAtomDatabase"
    assert PyAtomDatabase.__doc__ == "Python wrapper for AtomDatabase"
    assert str(inspect.signature(PyAtomDatabase)) == (
        "(path, compression='none', level=3, overwrite=False)"
    )
    assert str(inspect.signature(PyAtomDatabase.open)) == "(path, mmap=True, populate=False)"
    _, db = new_db(tmp_path)
    for name, params in [
        ("get_molecule", "(index)"),
        ("get_molecules", "(indices)"),
        ("add_molecule", "(molecule)"),
        ("add_molecules", "(molecules)"),
        ("flush", "()"),
    ]:
        assert str(inspect.signature(getattr(db, name))) == params
    assert not hasattr(PyAtomDatabase, "close")
    assert not hasattr(PyAtomDatabase, "__enter__")
    with pytest.raises(TypeError):
        type("Sub", (PyAtomDatabase,), {})


DOCS = {
    "open": "Open an existing database.\n\nBy default this uses a memory-mapped index and is "
    "read-only. Reopen with\n`mmap=False` if you need to append molecules.",
    "add_molecule": "Add a molecule to the database",
    "add_molecules": "Add multiple molecules (processed in parallel)",
    "get_molecule": "Get a molecule by index as a lazy view-backed molecule.",
    "get_molecules": "Get multiple molecules by indices (parallel batch reading)\n\nThis is MUCH "
    "faster than calling get_molecule() in a loop!\nUses parallel I/O to read multiple molecules "
    "at once.\n\nParameters:\n- indices: List of molecule indices to fetch\n\nReturns:\n- List "
    "of molecules",
    "flush": "Flush and save the database",
}


def test_doc_strings():
    for name, doc in DOCS.items():
        assert getattr(PyAtomDatabase, name).__doc__ == doc, name
    signature = '(path, compression="none", level=3, overwrite=False)'
    assert PyAtomDatabase.__text_signature__ == signature


# ---- construction ----


@pytest.mark.parametrize("compression", ["none", "NONE", "lz4", "Lz4", "zstd", "ZSTD"])
def test_compression_names_any_case(tmp_path, compression):
    path, db = new_db(tmp_path, compression=compression, level=-5)
    assert len(db) == 0
    db.add_molecule(small_molecule(1.0))
    db.flush()
    assert PyAtomDatabase.open(path)[0].energy == 1.0


@pytest.mark.parametrize(
    "kwargs, error, text",
    [
        ({"compression": "gzip"}, ValueError, "Invalid compression type"),
        ({"compression": "zstd "}, ValueError, "Invalid compression type"),
        ({"compression": None}, TypeError, None),
        ({"level": 2**40}, OverflowError, None),
        ({"level": 2**31}, OverflowError, None),
        ({"level": 1.5}, TypeError, None),
        ({"overwrite": 1}, TypeError, None),
        ({"bogus": 1}, TypeError, None),
    ],
)
def test_bad_constructor_arguments_touch_nothing(tmp_path, kwargs, error, text):
    path = str(tmp_path / "db.cvl")
    with pytest.raises(error) as info:
        PyAtomDatabase(path, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert os.listdir(tmp_path) == []


def test_path_must_be_text(tmp_path):
    with pytest.raises(TypeError):
        PyAtomDatabase(tmp_path / "db.cvl")
    nul = str(tmp_path / "a\0b")
    with pytest.raises(ValueError, match="^IO error: "):
        PyAtomDatabase(nul)
    with pytest.raises(ValueError, match="^IO error: "):
        PyAtomDatabase.open(nul)
    # The path is a plain text argument: the other argument checks come first.
    with pytest.raises(ValueError) as info:
        PyAtomDatabase(nul, compression="gzip")
    assert str(info.value) == "Invalid compression type"
    with pytest.raises(ValueError) as info:
        PyAtomDatabase.open(nul, mmap=False, populate=True)
    assert str(info.value) == "populate=True requires mmap=True"
    assert os.listdir(tmp_path) == []


def test_level_range_edges(tmp_path):
    # The level is not range-checked: both slots of the new file (8192 bytes) hold tag 2 at byte
    # 48 and the level as a little-endian i32 at byte 52, and records stored with it read back.
    for level, level_bytes in ((-(2**31), b"\x00\x00\x00\x80"), (2**31 - 1, b"\xff\xff\xff\x7f")):
        path = str(tmp_path / str(level))
        db = PyAtomDatabase(path, compression="zstd", level=level)
        assert len(db) == 0
        data = open(path, "rb").read()
        assert len(data) == 8192
        for slot in (0, 4096):
            assert data[slot + 48 : slot + 56] == b"\x02\x00\x00\x00" + level_bytes
        db.add_molecule(small_molecule(-2.5))
        db.flush()
        del db
        back = PyAtomDatabase.open(path, mmap=False)[0]
        assert back.energy == -2.5 and back.positions.tolist() == [[0.0] * 3] * 2


def test_existing_entry_is_never_replaced_without_overwrite(tmp_path):
    path = committed(tmp_path, [small_molecule(1.0)])
    before = open(path, "rb").read()
    with pytest.raises(FileExistsError) as info:
        PyAtomDatabase(path, compression="zstd")
    assert str(info.value) == EXISTS.format(path)
    assert open(path, "rb").read() == before

    folder = str(tmp_path / "folder")
    os.mkdir(folder)
    link = str(tmp_path / "link")
    os.symlink(path, link)
    for taken in (folder, link):
        with pytest.raises(FileExistsError) as info:
            PyAtomDatabase(taken)
        assert str(info.value) == EXISTS.format(taken)
    assert sorted(os.listdir(tmp_path)) == ["db.cvl", "folder", "link"]
    assert open(path, "rb").read() == before


def test_existing_entry_is_reported_before_any_creation_is_tried(tmp_path):
    # A 250-byte name leaves no room for another name beside it: the entry is still what counts.
    path = str(tmp_path / ("d" * 250))
    with open(path, "wb") as f:
        f.write(b"keep")
    with pytest.raises(FileExistsError) as info:
        PyAtomDatabase(path)
    assert str(info.value) == EXISTS.format(path)
    assert os.listdir(tmp_path) == ["d" * 250]
    assert open(path, "rb").read() == b"keep"


def test_overwrite_replaces_with_an_empty_database(tmp_path):
    path = committed(tmp_path, [small_molecule(1.0), small_molecule(2.0)], "zstd")
    link = str(tmp_path / "link")
    os.symlink(path, link)
    db = PyAtomDatabase(link, compression="lz4", overwrite=True)
    assert len(db) == 0
    assert os.path.islink(link)
    assert os.path.getsize(path) == 8192
    assert len(PyAtomDatabase.open(path, mmap=False)) == 0
    assert sorted(os.listdir(tmp_path)) == ["db.cvl", "link"]


def test_overwrite_keeps_molecules_of_the_old_file_readable(tmp_path):
    molecules = [make_molecule(i) for i in range(4)]
    path = committed(tmp_path, molecules)
    old = PyAtomDatabase.open(path)
    kept = old.get_molecules([0, 3])
    fresh = PyAtomDatabase(path, overwrite=True)
    fresh.add_molecule(small_molecule(9.0))
    assert_same(kept[0], molecules[0])
    assert_same(kept[1], molecules[3])
    assert_same(old[2], molecules[2])


def test_missing_folder_is_an_io_error(tmp_path):
    with pytest.raises(ValueError, match="^IO error: "):
        PyAtomDatabase(str(tmp_path / "missing" / "db.cvl"))


# ---- open ----


def test_open_arguments(tmp_path):
    path = committed(tmp_path, [small_molecule(1.0)])
    with pytest.raises(ValueError) as info:
        PyAtomDatabase.open(path, mmap=False, populate=True)
    assert str(info.value) == "populate=True requires mmap=True"
    db = PyAtomDatabase.open(path, mmap=True, populate=True)
    assert len(db) == 1 and db[0].energy == 1.0
    with pytest.raises(ValueError) as info:
        db.flush()
    assert str(info.value) == READ_ONLY_FLUSH
    with pytest.raises(TypeError):
        PyAtomDatabase.open(path, mmap=1)
    with pytest.raises(TypeError):
        PyAtomDatabase.open(path, populate="yes")
    with pytest.raises(ValueError, match="^IO error: "):
        PyAtomDatabase.open(str(tmp_path / "missing.cvl"))


def test_open_refuses_a_foreign_file(tmp_path):
    path = tmp_path / "foreign.cvl"
    path.write_bytes(b"NOTADATABASE" * 1000)
    for mmap in (True, False):
        with pytest.raises(ValueError) as info:
            PyAtomDatabase.open(str(path), mmap=mmap)
        assert str(info.value) == "Invalid data: Invalid file format"
    short = tmp_path / "short.cvl"
    short.write_bytes(b"CV")
    with pytest.raises(ValueError) as info:
        PyAtomDatabase.open(str(short))
    assert str(info.value) == "IO error: failed to fill whole buffer"


# ---- round trips ----


@pytest.mark.parametrize("f64", [False, True], ids=["f32", "f64"])
@pytest.mark.parametrize("mmap", [True, False], ids=["mmap", "file"])
@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_round_trip(tmp_path, compression, mmap, f64):
    molecules = [make_molecule(i, f64=f64) for i in range(12)]
    path, db = new_db(tmp_path, compression=compression)
    db.add_molecules(molecules[:10])
    for m in molecules[10:]:
        db.add_molecule(m)
    assert len(db) == 12
    db.flush()
    del db

    db = PyAtomDatabase.open(path, mmap=mmap)
    assert len(db) == 12
    for i in (0, 5, 11):
        assert_same(db.get_molecule(i), molecules[i])
        assert_same(db[i], molecules[i])
    order = [11, 0, 3, 3, 7]
    for i, m in zip(order, db.get_molecules(order)):
        assert_same(m, molecules[i])
    everything = list(db)
    assert len(everything) == 12
    for got, want in zip(everything, molecules):
        assert_same(got, want)
    assert db.get_molecules(np.array([2, 4], dtype=np.int64))[1].energy == molecules[4].energy
    assert db.get_molecules((1,))[0].energy == molecules[1].energy


def test_appends_after_reopen_follow_the_committed_molecules(tmp_path):
    molecules = [make_molecule(i) for i in range(6)]
    path = committed(tmp_path, molecules[:3], "lz4")
    db = PyAtomDatabase.open(path, mmap=False)
    db.add_molecules(molecules[3:])
    assert len(db) == 6
    assert_same(db[4], molecules[4])  # unflushed, read back from the file
    db.flush()
    db = PyAtomDatabase.open(path)
    for got, want in zip(db, molecules):
        assert_same(got, want)


def test_unflushed_molecules_are_gone_after_reopening(tmp_path):
    path, db = new_db(tmp_path)
    db.add_molecules([small_molecule(float(i)) for i in range(3)])
    assert len(db) == 3
    del db
    db = PyAtomDatabase.open(path, mmap=False)
    assert len(db) == 0
    db.add_molecule(small_molecule(7.0))
    db.flush()
    db = PyAtomDatabase.open(path)
    assert [m.energy for m in db] == [7.0]


def test_mapped_open_of_a_never_committed_file_is_writable(tmp_path):
    path, db = new_db(tmp_path, compression="zstd")
    del db
    db = PyAtomDatabase.open(path)
    db.add_molecules([small_molecule(1.0), small_molecule(2.0)])
    assert db.get_molecule(1).energy == 2.0  # the file road: the map predates the records
    assert [m.energy for m in db.get_molecules([1, 0])] == [2.0, 1.0]
    db.flush()
    assert [m.energy for m in PyAtomDatabase.open(path)] == [1.0, 2.0]


def test_empty_database_iterates_to_nothing(tmp_path):
    path, db = new_db(tmp_path)
    assert list(db) == []
    assert db.get_molecules([]) == []
    db.flush()
    db = PyAtomDatabase.open(path)
    assert len(db) == 0 and list(db) == []
    with pytest.raises(IndexError):
        db[0]


def test_damaged_newest_header_slot_opens_at_the_previous_commit(tmp_path):
    molecules = [make_molecule(i) for i in range(4)]
    path, db = new_db(tmp_path, compression="zstd")
    db.add_molecules(molecules[:2])
    db.flush()  # generation 1, slot 1
    db.add_molecules(molecules[2:])
    db.flush()  # generation 2, slot 0
    del db
    with open(path, "r+b") as f:
        f.seek(8)  # past the magic and version that every slot shares
        f.write(os.urandom(4096 - 8))
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        assert len(db) == 2
        for got, want in zip(db.get_molecules([0, 1]), molecules):
            assert_same(got, want)


# ---- indexing and reads: bad input ----


def test_index_arguments(tmp_path):
    path = committed(tmp_path, [small_molecule(float(i)) for i in range(3)])
    db = PyAtomDatabase.open(path)
    assert db[np.int64(2)].energy == 2.0
    assert db[True].energy == 1.0
    with pytest.raises(OverflowError):
        db[-1]
    with pytest.raises(OverflowError):
        db.get_molecule(-1)
    with pytest.raises(OverflowError):
        db.get_molecules([0, -1])
    for bad in (1.0, slice(0, 2), "1", None):
        with pytest.raises(TypeError):
            db[bad]
        with pytest.raises(TypeError):
            db.get_molecule(bad)
    for bad in ("01", 3, None, [0, "1"], {0, 1}):
        with pytest.raises(TypeError):
            db.get_molecules(bad)


@pytest.mark.parametrize("compression", ["none", "zstd"])
def test_index_past_the_end_on_both_roads(tmp_path, compression):
    path = committed(tmp_path, [small_molecule(float(i)) for i in range(3)], compression)
    missing = "mmap" if compression == "none" else "compressed"
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        for read in (db.get_molecule, db.__getitem__):
            with pytest.raises(IndexError) as info:
                read(3)
            assert str(info.value) == "Index 3 out of bounds for database of length 3"
        with pytest.raises(ValueError) as info:
            db.get_molecules([0, 7, 3])
        if mmap:
            assert str(info.value) == f"Invalid data: Missing {missing} bytes for molecule 7"
        else:
            assert str(info.value) == "Invalid data: Index 7 out of bounds"
        with pytest.raises(IndexError):
            db[2**64 - 1]
        with pytest.raises(OverflowError):
            db[2**64]


def test_record_that_cannot_be_parsed(tmp_path):
    path = committed(tmp_path, [small_molecule(1.0), small_molecule(2.0)])
    with open(path, "r+b") as f:
        f.seek(8192)  # the first record starts with its u32 atom count
        f.write((1000).to_bytes(4, "little"))
    truncated = "Invalid data: SOA record truncated at positions"
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        with pytest.raises(ValueError) as info:
            db.get_molecule(0)
        assert str(info.value) == truncated
        with pytest.raises(ValueError) as info:
            db.get_molecules([1, 0])
        # The file road parses after the read and names the parse error's type.
        assert str(info.value) == (truncated if mmap else "Invalid data: ValueError: " + truncated)
        assert db[1].energy == 2.0


def test_damaged_compressed_record(tmp_path):
    path = committed(tmp_path, [make_molecule(0), make_molecule(1)], "zstd")
    with open(path, "r+b") as f:
        f.seek(8192)
        f.write(b"\xff" * 16)
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        for read in (lambda: db[0], lambda: db.get_molecules([1, 0])):
            with pytest.raises(ValueError, match="^Compression error: "):
                read()
        assert_same(db[1], make_molecule(1))


def test_repeated_indices_give_separate_equal_molecules(tmp_path):
    molecules = [make_molecule(i) for i in range(2)]
    db = PyAtomDatabase.open(committed(tmp_path, molecules, "lz4"))
    a, b, c = db.get_molecules([0, 0, 1])
    assert a is not b
    assert_same(a, b)
    assert_same(c, molecules[1])


@pytest.mark.parametrize("compression", COMPRESSIONS)
def test_molecule_outlives_its_database(tmp_path, compression):
    molecules = [make_molecule(i) for i in range(3)]
    db = PyAtomDatabase.open(committed(tmp_path, molecules, compression))
    single = db.get_molecule(1)
    many = db.get_molecules([2, 0])
    del db
    gc.collect()
    assert_same(single, molecules[1])
    assert_same(many[0], molecules[2])
    assert_same(many[1], molecules[0])


def mapped(path):
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(path) for line in maps)


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")
def test_uncompressed_views_share_the_map_until_the_last_one_goes(tmp_path):
    plain = committed(tmp_path, [make_molecule(0), make_molecule(1)], name="plain.cvl")
    packed = committed(tmp_path, [make_molecule(0), make_molecule(1)], "lz4", name="packed.cvl")
    db = PyAtomDatabase.open(plain)
    single, many = db.get_molecule(0), db.get_molecules([1])
    other = PyAtomDatabase.open(packed)
    copied = other.get_molecules([0, 1])
    assert mapped(plain) and mapped(packed)
    del db, other
    gc.collect()
    assert mapped(plain)  # the views read the map in place and keep it alive
    assert not mapped(packed)  # decompressed records are the views' own buffers
    assert_same(single, make_molecule(0))
    assert_same(copied[1], make_molecule(1))
    del single
    assert mapped(plain)
    assert_same(many[0], make_molecule(1))
    many[0].energy = 5.0  # the first change turns the molecule owned and lets the map go
    assert not mapped(plain)


def test_reads_do_not_change_the_file(tmp_path):
    path = committed(tmp_path, [make_molecule(i) for i in range(3)], "zstd")
    before = open(path, "rb").read()
    for mmap in (True, False):
        db = PyAtomDatabase.open(path, mmap=mmap)
        list(db)
        db.get_molecules([2, 1])
        with pytest.raises(ValueError):
            db.get_molecules([5])
    assert open(path, "rb").read() == before


# ---- appends ----


def test_read_only_database_refuses_appends(tmp_path):
    path = committed(tmp_path, [small_molecule(1.0)])
    db = PyAtomDatabase.open(path)
    view = db[0]
    for add in (lambda: db.add_molecule(small_molecule(2.0)),
                lambda: db.add_molecule(view),
                lambda: db.add_molecules([view, small_molecule(2.0)])):
        with pytest.raises(ValueError) as info:
            add()
        assert str(info.value) == READ_ONLY_ADD
    assert db.add_molecules([]) is None
    assert len(db) == 1


def test_append_argument_types(tmp_path):
    _, db = new_db(tmp_path)
    m = small_molecule(1.0)
    with pytest.raises(TypeError):
        db.add_molecule(1)
    with pytest.raises(TypeError):
        db.add_molecule([m])
    for bad in ("mol", m, [m, 1], [m, None]):
        with pytest.raises(TypeError):
            db.add_molecules(bad)
    assert len(db) == 0
    assert db.add_molecules([]) is None
    assert db.add_molecules((m, m)) is None
    assert len(db) == 2


def test_schema_conflict_appends_nothing(tmp_path):
    path, db = new_db(tmp_path)
    a = small_molecule(1.0)
    a.set_property("step", 1, scope="molecule")
    db.add_molecule(a)
    b = small_molecule(2.0)
    b.set_property("step", "one", scope="molecule")
    with pytest.raises(ValueError, match="^Invalid data: "):
        db.add_molecules([a, b])
    with pytest.raises(ValueError, match="^Invalid data: "):
        db.add_molecule(b)
    assert len(db) == 1
    db.flush()
    assert [m.energy for m in PyAtomDatabase.open(path)] == [1.0]


def test_lz4_compression_without_memory_is_a_memory_error(python_subprocess, tmp_path):
    # The address space is capped just above what the process uses: the LZ4 encoder's state
    # (about 256 KiB) cannot be had, and nothing is stored until memory is there again.
    result = python_subprocess(f"""
        import os, resource
        import numpy as np
        from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule
        db = PyAtomDatabase({str(tmp_path / "lz4.cvl")!r}, compression="lz4")
        molecule = PyMolecule(np.zeros((2, 3), np.float32), np.ones(2, np.uint8))
        pages = int(open("/proc/self/statm").read().split()[0])
        limit = pages * os.sysconf("SC_PAGE_SIZE") + (192 << 10)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        try:
            db.add_molecules([molecule])
        except MemoryError as e:
            print(len(db), e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        db.add_molecules([molecule])
        print(len(db))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "0 Compression error: LZ4 compression failed: Allocation failed", "1"]


@pytest.mark.parametrize("mmap", [True, False], ids=["mmap", "file"])
def test_view_backed_molecule_is_stored_byte_for_byte(tmp_path, mmap):
    source = committed(tmp_path, [make_molecule(3), make_molecule(4)], name="src.cvl")
    view = PyAtomDatabase.open(source, mmap=mmap)[0]
    target, db = new_db(tmp_path, name="dst.cvl")
    db.add_molecule(view)
    record = open(target, "rb").read()[8192:]  # the only record, uncompressed
    assert open(source, "rb").read()[8192 : 8192 + len(record)] == record
    assert_same(db[0], make_molecule(3))

    # From the same database: the same bytes again at a new index.
    same = PyAtomDatabase.open(source, mmap=False)
    size = os.path.getsize(source)
    same.add_molecule(same[0])
    assert open(source, "rb").read()[size:] == record
    assert len(same) == 3
    assert_same(same[2], make_molecule(3))


@pytest.mark.parametrize("mmap", [True, False], ids=["mmap", "file"])
def test_copying_through_views_of_one_layout_gives_the_same_file(tmp_path, mmap):
    molecules = [make_molecule(i, n=3) for i in range(5)]
    source = committed(tmp_path, molecules, name="src.cvl")
    views = PyAtomDatabase.open(source, mmap=mmap).get_molecules(range(5))
    target = committed(tmp_path, views, name="dst.cvl")
    assert open(target, "rb").read() == open(source, "rb").read()


def test_mixed_list_stores_views_first(tmp_path):
    source = committed(tmp_path, [small_molecule(2.0)], name="src.cvl")
    view = PyAtomDatabase.open(source)[0]
    path, db = new_db(tmp_path, compression="zstd")
    db.add_molecules([small_molecule(1.0), view, small_molecule(3.0)])
    assert [m.energy for m in db] == [2.0, 1.0, 3.0]
    db.flush()
    assert [m.energy for m in PyAtomDatabase.open(path)] == [2.0, 1.0, 3.0]


def test_mixed_list_on_a_new_database_installs_the_format_its_molecules_need(tmp_path):
    source = committed(tmp_path, [small_molecule(2.0)], name="src.cvl")
    view = PyAtomDatabase.open(source)[0]

    def f32_cell(energy):  # record format 2 cannot hold a float32 cell
        return PyMolecule(np.zeros((2, 3), np.float32), np.ones(2, np.uint8), energy=energy,
                          cell=np.eye(3, dtype=np.float32))

    path, db = new_db(tmp_path)
    db.add_molecules([view, f32_cell(1.0)])
    db.flush()
    again = PyAtomDatabase.open(path, mmap=False)
    again.add_molecule(f32_cell(3.0))
    again.flush()
    stored = PyAtomDatabase.open(path)
    assert [m.energy for m in stored] == [2.0, 1.0, 3.0]
    assert stored[2].cell.dtype == np.float32


@pytest.mark.parametrize("same_layout", [True, False], ids=["one-layout", "per-record"])
def test_mixed_list_whose_owned_part_fails_appends_nothing(tmp_path, same_layout):
    sizes = [2, 2] if same_layout else [2, 3]
    source = committed(tmp_path, [make_molecule(i, n=n) for i, n in enumerate(sizes)], name="src.cvl")
    views = PyAtomDatabase.open(source).get_molecules([0, 1])
    path, db = new_db(tmp_path)
    db.add_molecule(make_molecule(5))
    db.flush()
    before = open(path, "rb").read()
    conflicting = make_molecule(6)
    conflicting.set_property("step", "six", scope="molecule")  # an int in the lock
    double = make_molecule(7, f64=True)  # record format 2 cannot hold it
    for owned in (conflicting, double):
        with pytest.raises(ValueError, match="^Invalid data: "):
            db.add_molecules([views[0], owned, views[1]])
        assert len(db) == 1
        assert open(path, "rb").read() == before
    db.add_molecule(make_molecule(8))  # the schema lock is the one before the failed calls
    db.flush()
    reopened = PyAtomDatabase.open(path)
    assert len(reopened) == 2
    assert_same(reopened[1], make_molecule(8))


def test_pickled_atom_property_that_set_property_refuses_is_not_stored(tmp_path):
    from corvelin._corvelin_rs import _molecule_from_pickle_bytes

    # Two atoms and an atom-scope property 'a' whose value is None.
    payload = bytes.fromhex(
        "0000000000020000000000000000000000000000000000000000000000000000000000000002000000000000"
        "000106000000000000000100000000000000010000000000000061000000000000000000000000"
    )
    m = _molecule_from_pickle_bytes(payload)
    message = "Atom property 'a' must be a numeric ndarray with first dimension equal to atom count (2)"
    with pytest.raises(ValueError) as refused:
        m.set_property("a", None, scope="atom")
    assert str(refused.value) == message
    _, db = new_db(tmp_path)
    for add in (lambda: db.add_molecule(m), lambda: db.add_molecules([small_molecule(1.0), m])):
        with pytest.raises(ValueError) as info:
            add()
        assert str(info.value) == message
    assert len(db) == 0


def test_views_of_different_layouts_in_one_call(tmp_path):
    # Different atom counts with builtin fields: each record's schema is derived on its own.
    molecules = [make_molecule(0, n=2), make_molecule(1, n=5), make_molecule(2, n=2)]
    views = PyAtomDatabase.open(committed(tmp_path, molecules, "lz4", name="src.cvl")).get_molecules(
        [0, 1, 2]
    )
    path, db = new_db(tmp_path)
    db.add_molecules(views)
    db.flush()
    for got, want in zip(PyAtomDatabase.open(path, mmap=False), molecules):
        assert_same(got, want)


def test_double_precision_views_need_record_format_3(tmp_path):
    source = committed(tmp_path, [make_molecule(0, f64=True)], "lz4", name="src.cvl")
    view = PyAtomDatabase.open(source)[0]
    path, db = new_db(tmp_path)
    db.add_molecule(view)  # an empty database switches to record format 3
    db.flush()
    got = PyAtomDatabase.open(path)[0]
    assert got.positions.dtype == np.float64
    assert_same(got, make_molecule(0, f64=True))

    _, older = new_db(tmp_path, name="format2.cvl")
    older.add_molecule(make_molecule(1))
    for add in (lambda: older.add_molecule(view), lambda: older.add_molecules([view])):
        with pytest.raises(ValueError) as info:
            add()
        assert str(info.value) == "Invalid data: record format 2 does not support float64 positions"
    assert len(older) == 1


# ---- threads and the borrow rule ----


def test_reads_overlap_and_writers_fail_at_once(tmp_path):
    # 1500 records of 2000 atoms: one get_molecules of all of them keeps the database object
    # shared-borrowed (with the interpreter lock released) long enough to be seen.
    big = PyMolecule(
        np.random.default_rng(0).random((2000, 3)).astype(np.float32),
        np.ones(2000, np.uint8),
        forces=np.random.default_rng(1).random((2000, 3)).astype(np.float32),
    )
    path = committed(tmp_path, [big] * 1500, "zstd")
    db = PyAtomDatabase.open(path)
    indices = list(range(1500)) * 2
    probe = small_molecule(0.0)

    seen_conflict = seen_overlap = False
    for _attempt in range(20):
        results = []
        reader = threading.Thread(target=lambda: results.append(len(db.get_molecules(indices))))
        reader.start()
        for _ in range(1_000_000):
            if not reader.is_alive():
                break
            try:
                db.flush()  # read-only: refused unless the borrow refuses it first
            except RuntimeError as e:
                assert str(e) == "Already borrowed"
                seen_conflict = True
                # While the reader holds its shared borrow, other reads still run...
                assert len(db) == 1500
                assert db.get_molecule(7).forces.shape == (2000, 3)
                # ... and if the writer is still refused afterwards, the reads overlapped.
                try:
                    db.add_molecule(probe)
                except RuntimeError as again:
                    assert str(again) == "Already borrowed"
                    seen_overlap = True
                except ValueError as refused:
                    assert str(refused) == READ_ONLY_ADD
            except ValueError as refused:
                assert str(refused) == READ_ONLY_FLUSH
            if seen_overlap:
                break
        reader.join()
        assert results == [3000]
        if seen_overlap:
            break
    assert seen_conflict and seen_overlap
    assert len(db) == 1500


def test_many_threads_read_one_database(tmp_path, in_threads):
    molecules = [make_molecule(i) for i in range(40)]
    for mmap in (True, False):
        db = PyAtomDatabase.open(committed(tmp_path, molecules, "lz4", name=f"{mmap}.cvl"), mmap=mmap)

        def read(offset):
            for _ in range(20):
                order = [(offset + k) % 40 for k in range(40)]
                for i, m in zip(order, db.get_molecules(order)):
                    assert m.energy == molecules[i].energy

        assert in_threads(6, read) == []


# ---- the main job ----


def test_quickstart_runs_and_checks_what_it_wrote(tmp_path):
    script = pathlib.Path(__file__).resolve().parents[2] / "examples" / "quickstart.py"
    run = subprocess.run(
        [sys.executable, str(script), "40", str(tmp_path)],
        capture_output=True, text=True, timeout=300, env=dict(os.environ),
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.count("verify: every value equal to what was written: yes") == 12
    assert run.stdout.rstrip().endswith("result: all molecules read back equal")
    assert f"files in {tmp_path} (kept)" in run.stdout
    assert sorted(os.listdir(tmp_path)) == [
        f"quickstart-{c}-{road}.cvl" for c in ("lz4", "none", "zstd") for road in ("batch", "molecules")]
    # Arguments it cannot use get argparse's usage error, not a traceback.
    for args in (["many"], ["0"], ["2.5"], ["1", str(tmp_path), "extra"],
                 ["1", str(tmp_path / "quickstart-lz4-batch.cvl")]):
        bad = subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True,
                             timeout=60, env=dict(os.environ))
        assert bad.returncode == 2 and bad.stdout == "", (args, bad.stderr)
        assert bad.stderr.startswith("usage: quickstart.py [-h] [count] [folder]"), bad.stderr
        assert "Traceback" not in bad.stderr
