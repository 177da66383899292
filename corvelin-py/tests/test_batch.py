"""add_arrays_batch: stacked-array batch ingestion on its fast canonical and general paths."""

import os
import pathlib
import threading
import time

import numpy as np
import pytest

from corvelin._corvelin_rs import PyAtomDatabase, PyMolecule

READ_ONLY_ADD = (
    "Invalid data: Cannot add molecules to a database opened with a memory-mapped index "
    "(read-only); reopen without mmap to write."
)
LIST_TENSOR = (
    "custom property '{}' must be a stacked ndarray tensor for add_arrays_batch; list/tuple "
    "tensor inputs are not supported. Ragged tensors should use per-molecule construction plus "
    "add_molecules(...) and non-flat retrieval with get_molecule(s)."
)
UNSUPPORTED = (
    "Unsupported batched property '{}' type. Supported: list[str], 1D numeric arrays, 2D numeric "
    "arrays, 3D float arrays with trailing dimension 3, or stacked tensor ndarrays with dtype "
    "float32, float64, int32, or int64"
)
UNSUPPORTED_ATOM = (
    "Unsupported batched atom property '{}' type. Supported: 2D numeric arrays with shape "
    "(batch, n_atoms), 3D float arrays with shape (batch, n_atoms, 3), or stacked tensor ndarrays "
    "with dtype float32, float64, int32, or int64"
)
B, N = 6, 3
rng = np.random.default_rng(3)


def f32(*shape):
    return rng.normal(size=shape).astype(np.float32)


def f64(*shape):
    return rng.normal(size=shape)


def canonical(b=B, n=N):
    """Every builtin in its canonical precision, and custom columns of several kinds."""
    return dict(
        positions=f32(b, n, 3),
        atomic_numbers=rng.integers(1, 90, (b, n), dtype=np.uint8),
        energy=f64(b),
        forces=f32(b, n, 3),
        charges=f64(b, n),
        velocities=f32(b, n, 3),
        cell=f64(b, 3, 3),
        stress=f32(b, 3, 3),
        pbc=rng.integers(0, 2, (b, 3)).astype(bool),
        name=[f"mol-{i}" for i in range(b)],
        properties={"z_label": [f"s{i}" * i for i in range(b)], "step": np.arange(b),
                    "grid": f64(b, 7, 4), "virial": f64(b, 6),
                    "ints": np.ones((b, 2, 3), np.int32)},
        atom_properties={"magmom": f32(b, n), "dipole": f64(b, n, 3), "desc": f32(b, n, 2)},
    )


def add(db, data):
    data = dict(data)
    db.add_arrays_batch(data.pop("positions"), data.pop("atomic_numbers"), **data)


def new_db(tmp_path, name="db.cvl", **kwargs):
    path = str(tmp_path / name)
    return path, PyAtomDatabase(path, **kwargs)


def batch_error(tmp_path, data, exc=ValueError):
    _, db = new_db(tmp_path, name=f"e{len(os.listdir(tmp_path))}.cvl")
    with pytest.raises(exc) as info:
        add(db, data)
    assert len(db) == 0
    return str(info.value)


def molecule_of(data, i):
    """Molecule i of a batch as a PyMolecule holding the same values in the same precisions."""
    builtins = {k: data[k][i] for k in ("forces", "charges", "velocities", "cell", "stress")
                if data.get(k) is not None}
    if data.get("energy") is not None:
        builtins["energy"] = float(data["energy"][i])
    if data.get("pbc") is not None:
        builtins["pbc"] = tuple(bool(b) for b in data["pbc"][i])
    if data.get("name") is not None:
        builtins["name"] = data["name"][i]
    m = PyMolecule(data["positions"][i], data["atomic_numbers"][i], **builtins)
    for scope, argument in (("molecule", "properties"), ("atom", "atom_properties")):
        for key, value in (data.get(argument) or {}).items():
            item = value[i]
            if isinstance(item, np.ndarray) and item.ndim == 0:
                item = item.item()
            m.set_property(key, item, scope=scope)
    return m


def parse_record(record, stride):
    """(head bytes, [(kind, key, section bytes)]) of one record."""
    n = int.from_bytes(record[:4], "little")
    at = 4 + n * stride + n
    count = int.from_bytes(record[at:at + 2], "little")
    head, at, sections = record[:at + 2], at + 2, []
    for _ in range(count):
        start, key_len = at, record[at + 1]
        key = record[at + 2:at + 2 + key_len]
        at += 3 + key_len
        at += 4 + int.from_bytes(record[at:at + 4], "little")
        sections.append((record[start], key, record[start:at]))
    assert at == len(record)
    return head, sections


def stored_records(path, count, stride=12):
    """The first `count` records of an uncompressed database, cut by their own lengths."""
    data = pathlib.Path(path).read_bytes()
    at, out = 8192, []
    for _ in range(count):
        n = int.from_bytes(data[at:at + 4], "little")
        end = at + 4 + n * stride + n
        sections = int.from_bytes(data[end:end + 2], "little")
        end += 2
        for _ in range(sections):
            end += 3 + data[end + 1]
            end += 4 + int.from_bytes(data[end:end + 4], "little")
        out.append(data[at:end])
        at = end
    return out


def in_writer_order(record, stride):
    """The record with its custom sections in the engine's order: atom scope, then molecule
    scope, each by key bytes (builtins stay first, in their stored order)."""
    head, sections = parse_record(record, stride)
    builtins = [s for s in sections if s[0] == 0]
    custom = sorted((s for s in sections if s[0] != 0), key=lambda s: (s[0], s[1]))
    return head + b"".join(s[2] for s in builtins + custom)


def general(data):
    """The same batch in precisions that only the general path takes."""
    data = dict(data)
    data.update(positions=data["positions"].astype(np.float64),
                forces=data["forces"].astype(np.float64),
                charges=data["charges"].astype(np.float32),
                cell=data["cell"].astype(np.float32))
    return data


# ---- the method ----


def test_docstring_and_signature():
    method = PyAtomDatabase.add_arrays_batch
    assert method.__text_signature__ == (
        "($self, positions, atomic_numbers, *, energy=None, forces=None, charges=None, "
        "velocities=None, cell=None, stress=None, pbc=None, name=None, properties=None, "
        "atom_properties=None)")
    assert method.__doc__ == (
        "Add a batch of molecules from stacked numpy arrays.\n\nThis avoids creating one Python "
        "Molecule object per record.")


@pytest.mark.parametrize("make", [canonical, lambda: general(canonical())], ids=["fast", "general"])
def test_records_are_the_engines_records_with_custom_sections_in_column_order(tmp_path, make):
    data = make()
    stride = 12 if data["positions"].dtype == np.float32 else 24
    batch_path, db = new_db(tmp_path, "batch.cvl")
    add(db, data)
    engine_path, engine = new_db(tmp_path, "engine.cvl")
    engine.add_molecules([molecule_of(data, i) for i in range(B)])
    order = list(data["properties"]) + list(data["atom_properties"])
    for got, want in zip(stored_records(batch_path, B, stride),
                         stored_records(engine_path, B, stride)):
        assert in_writer_order(got, stride) == want
        custom = [key.decode() for kind, key, _ in parse_record(got, stride)[1] if kind != 0]
        assert custom == order
    # Same schema: the engine's molecules and the batch's records go into one database.
    db.add_molecules([molecule_of(data, 0)])
    engine.flush()
    for i, m in enumerate(PyAtomDatabase.open(engine_path)):
        assert m.positions.dtype == data["positions"].dtype
        assert m.get_property("z_label") == data["properties"]["z_label"][i]
        assert m.get_property("step") == i


def test_one_scope_in_key_order_gives_the_engines_whole_file(tmp_path):
    data = canonical()
    data["properties"] = {k: data["properties"][k] for k in sorted(data["properties"])}
    del data["atom_properties"]
    paths = []
    for road in ("batch", "engine"):
        path, db = new_db(tmp_path, f"{road}.cvl")
        if road == "batch":
            add(db, data)
        else:
            db.add_molecules([molecule_of(data, i) for i in range(B)])
        db.flush()
        paths.append(path)
    assert pathlib.Path(paths[0]).read_bytes() == pathlib.Path(paths[1]).read_bytes()


def test_values_and_precisions_read_back(tmp_path):
    data = canonical()
    data["energy"] = data["energy"].astype(np.float32)  # general path: single-precision energy
    path, db = new_db(tmp_path)
    add(db, data)
    db.flush()
    back = PyAtomDatabase.open(path)
    assert len(back) == B
    for i in range(B):
        m = back[i]
        assert m.energy == float(data["energy"][i])
        for key in ("positions", "forces", "charges", "velocities", "cell", "stress"):
            got = getattr(m, key)
            assert got.dtype == data[key].dtype and np.array_equal(got, data[key][i]), key
        assert m.pbc == tuple(bool(b) for b in data["pbc"][i])
        assert m.get_property("grid").shape == (7, 4)
        assert np.array_equal(m.get_property("ints"), data["properties"]["ints"][i])
        assert np.array_equal(m.get_property("desc"), data["atom_properties"]["desc"][i])


def test_batches_of_1023_and_1024_store_identical_files(tmp_path):
    data = canonical(b=1024, n=2)
    paths = []
    for split in (1024, 1023):
        path, db = new_db(tmp_path, f"{split}.cvl")
        for part in (slice(0, split), slice(split, 1024)):
            add(db, {k: (v[part] if not isinstance(v, dict) else {c: a[part] for c, a in v.items()})
                     for k, v in data.items()})
        db.flush()
        paths.append(path)
    assert pathlib.Path(paths[0]).read_bytes() == pathlib.Path(paths[1]).read_bytes()


def test_zero_atoms_and_none_arguments(tmp_path):
    path, db = new_db(tmp_path)
    db.add_arrays_batch(np.zeros((3, 0, 3), np.float32), np.zeros((3, 0), np.uint8),
                        energy=None, forces=np.zeros((3, 0, 3), np.float32), pbc=None,
                        properties=None, atom_properties={"q": np.zeros((3, 0), np.float32)})
    assert [len(m) for m in db] == [0, 0, 0]
    assert db[2].forces.shape == (0, 3)


# ---- what is written, and when nothing is ----


def test_empty_batch_touches_no_file(tmp_path):
    path, db = new_db(tmp_path)
    add(db, canonical())
    db.flush()
    empty = canonical(b=0)
    os.rename(path, path + ".away")  # any file access would fail now
    add(db, empty)
    os.rename(path + ".away", path)
    mapped = PyAtomDatabase.open(path)
    add(mapped, empty)  # also on a read-only handle
    assert len(mapped) == B
    with pytest.raises(ValueError) as info:
        add(mapped, canonical(b=1))
    assert str(info.value) == READ_ONLY_ADD


def test_mapped_handle_refuses_after_every_batch_check(tmp_path):
    path, db = new_db(tmp_path)
    add(db, canonical())
    db.flush()
    mapped = PyAtomDatabase.open(path)
    bad = canonical()
    bad["atom_properties"]["desc"] = f32(B, N + 1)
    assert batch_error(tmp_path, bad) == "atom property 'desc' must have shape (6, 3)"
    for data, message in ((bad, "atom property 'desc' must have shape (6, 3)"),
                          ({**canonical(), "properties": {"k" * 256: np.arange(B)}},
                           f"Section key '{'k' * 256}' is too long"),
                          (canonical(), READ_ONLY_ADD)):
        with pytest.raises(ValueError) as info:
            add(mapped, data)
        assert str(info.value) == message


@pytest.mark.parametrize("batch", [1023, 1024])
def test_failures_write_nothing_and_keep_the_lock(tmp_path, batch):
    path, db = new_db(tmp_path)
    first = canonical(b=batch, n=1)
    first["properties"] = {"a": f64(batch, 6)}
    add(db, first)
    before = pathlib.Path(path).read_bytes()
    mismatch = (
        "Invalid data: Schema mismatch for section 'a': expected SchemaEntry { type_tag: 3, "
        "per_atom: false, elem_bytes: 8, slot_bytes: 48 }, got SchemaEntry { type_tag: 3, "
        "per_atom: false, elem_bytes: 8, slot_bytes: 40 }")
    faults = [
        ({"forces": f32(batch, 2, 3)}, f"forces must have shape ({batch}, 1, 3)"),
        ({"atom_properties": {"bad": np.ones((batch, 1), bool)}}, UNSUPPORTED_ATOM.format("bad")),
        ({"atom_properties": {"k" * 300: f32(batch, 1)}}, f"Section key '{'k' * 300}' is too long"),
        ({"properties": {"a": f64(batch, 5)}}, mismatch),
        ({"positions": f64(batch, 1, 3)},
         "Invalid data: Position dtype mismatch: expected type tag 4, got 7"),
    ]
    for i, (change, message) in enumerate(faults):
        data = canonical(b=batch, n=1)
        data["properties"] = {"a": f64(batch, 6), f"new{i}": np.arange(batch)}
        data.update(change)
        with pytest.raises(ValueError) as info:
            add(db, data)
        assert str(info.value) == message
        assert len(db) == batch + i
        assert pathlib.Path(path).read_bytes() == before
        # The key the failed call brought was not locked: it may take another type now.
        probe = molecule_of(first, 0)
        probe.set_property(f"new{i}", "text", scope="molecule")
        db.add_molecule(probe)
        before = pathlib.Path(path).read_bytes()


def test_float64_positions_switch_an_empty_database_to_format_3(tmp_path):
    path, db = new_db(tmp_path)
    data = general(canonical())
    add(db, data)
    db.flush()
    back = PyAtomDatabase.open(path)
    assert back[0].positions.dtype == np.float64
    assert np.array_equal(back[B - 1].positions, data["positions"][B - 1])

    # A database that holds records of format 2 (double-precision stress) keeps that format.
    path, older = new_db(tmp_path, "format2.cvl")
    add(older, canonical_with(stress=f64(B, 3, 3)))
    before = pathlib.Path(path).read_bytes()
    with pytest.raises(ValueError) as info:
        add(older, general(canonical_with(stress=f64(B, 3, 3))))
    assert str(info.value) == "Invalid data: record format 2 does not support float64 positions"
    assert len(older) == B and pathlib.Path(path).read_bytes() == before


# ---- the borrow rule ----


def test_a_read_during_the_store_fails_at_once(tmp_path):
    data = canonical(b=4000, n=64)
    seen = None
    for attempt in range(20):
        _, db = new_db(tmp_path, f"busy{attempt}.cvl", compression="zstd", level=9)
        writer = threading.Thread(target=add, args=(db, data))
        writer.start()
        while writer.is_alive() and seen is None:
            try:
                len(db)
            except RuntimeError as e:
                seen = str(e)
        writer.join()
        assert len(db) == 4000
        if seen is not None:
            break
    assert seen == "Already mutably borrowed"


def ticks_while(work, calibrate_s=0.1):
    """Ticks of another Python thread (a 1 ms sleep each) while work() runs, as a share of the
    ticks the same thread makes in the same time while this thread only sleeps."""
    state = {"ticks": 0, "stop": False}

    def tick():
        while not state["stop"]:
            time.sleep(0.001)
            state["ticks"] += 1

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        time.sleep(0.02)
        state["ticks"] = 0
        time.sleep(calibrate_s)
        per_second = state["ticks"] / calibrate_s
        state["ticks"] = 0
        start = time.perf_counter()
        work()
        elapsed = time.perf_counter() - start
        return state["ticks"] / (per_second * elapsed)
    finally:
        state["stop"] = True
        ticker.join()


@pytest.mark.parametrize("compression", ["none", "lz4", "zstd"])
def test_other_threads_run_while_the_batch_is_stored(tmp_path, compression):
    # About 50 MB of records in many windows: the interpreter lock is held only while each
    # window is built, not while it is compressed and written.
    data = {"positions": f32(4000, 500, 3), "atomic_numbers": np.ones((4000, 500), np.uint8),
            "forces": f32(4000, 500, 3)}
    shares = []
    for attempt in range(3):
        _, db = new_db(tmp_path, f"ticks{attempt}.cvl", compression=compression)
        shares.append(ticks_while(lambda: db.add_arrays_batch(
            data["positions"], data["atomic_numbers"], forces=data["forces"])))
        assert len(db) == 4000
        if shares[-1] >= 0.4:
            break
    assert max(shares) >= 0.4, shares


def test_memory_running_out_is_a_memory_error(python_subprocess, tmp_path):
    result = python_subprocess(f"""
        import os, resource
        import numpy as np
        from corvelin._corvelin_rs import PyAtomDatabase
        db = PyAtomDatabase({str(tmp_path / "oom.cvl")!r})
        # The pool exists before the limit is set.
        db.add_arrays_batch(np.zeros((2000, 1, 3), np.float32), np.ones((2000, 1), np.uint8))
        pages = int(open("/proc/self/statm").read().split()[0])
        limit = pages * os.sysconf("SC_PAGE_SIZE") + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
        n = 100_000_000  # records of no atoms: their sizes alone need 800 MB
        try:
            db.add_arrays_batch(np.zeros((n, 0, 3), np.float32), np.zeros((n, 0), np.uint8))
        except MemoryError:
            print("MemoryError")
        db.add_arrays_batch(np.zeros((3, 1, 3), np.float32), np.ones((3, 1), np.uint8))
        print(len(db))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["MemoryError", "2003"]


# ---- argument conversion ----


def test_argument_conversion_errors_are_type_errors_in_order(tmp_path):
    _, db = new_db(tmp_path)
    pos, z = f32(B, N, 3), np.ones((B, N), np.uint8)
    cases = [
        (lambda: db.add_arrays_batch(pos), "atomic_numbers"),
        (lambda: db.add_arrays_batch(pos, z, f64(B)), "positional"),
        (lambda: db.add_arrays_batch(pos, z, mass=1), "mass"),
        (lambda: db.add_arrays_batch(pos, z.astype(np.int64)), "atomic_numbers"),
        (lambda: db.add_arrays_batch(pos, z[0]), "atomic_numbers"),
        (lambda: db.add_arrays_batch(pos, z, pbc=[[True] * 3] * B), "pbc"),
        (lambda: db.add_arrays_batch(pos, z, pbc=np.ones((B, 3), np.uint8)), "pbc"),
        (lambda: db.add_arrays_batch(pos, z, name="abcdef"), "name"),
        (lambda: db.add_arrays_batch(pos, z, name=["a"] * (B - 1) + [1]), "name"),
        (lambda: db.add_arrays_batch(pos, z, properties=[("a", 1)]), "properties"),
        (lambda: db.add_arrays_batch(pos, z, atom_properties="q"), "atom_properties"),
        # the first argument in conversion order is reported
        (lambda: db.add_arrays_batch(pos, z, pbc=[1], name=3, properties=[]), "pbc"),
        (lambda: db.add_arrays_batch(pos, z, properties={1: np.arange(B)}), "properties"),
    ]
    for call, named in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert named in str(info.value)
    assert len(db) == 0
    # Any sequence of str is a name list; a NumPy unicode array too.
    db.add_arrays_batch(pos, z, name=tuple("abcdef"), properties={})
    db.add_arrays_batch(pos, z, name=np.array(list("abcdef")))
    assert len(db) == 2 * B


# ---- builtin checks and messages ----


def canonical_with(**change):
    data = canonical()
    data.update(change)
    return data


def fortran(a):
    return np.asfortranarray(a)


POSITIONS_TYPE = "positions must be a float32 or float64 ndarray with shape (batch, n_atoms, 3)"


@pytest.mark.parametrize("change, message", [
    ({"positions": f32(B, N)}, POSITIONS_TYPE),
    ({"positions": f32(B, N, 3).astype(">f4")}, POSITIONS_TYPE),
    ({"positions": f32(B, N, 2)}, "positions must have shape (batch, n_atoms, 3)"),
    ({"positions": fortran(f32(B, N, 3))}, "positions must be C-contiguous"),
    ({"positions": fortran(f64(B, N, 3))}, "positions must be C-contiguous"),
    ({"atomic_numbers": np.ones((B, N + 1), np.uint8)}, "atomic_numbers must have shape (6, 3)"),
    ({"atomic_numbers": fortran(np.ones((B, N), np.uint8))}, "atomic_numbers must be C-contiguous"),
    ({"energy": [1.0] * B}, "energy must be a float32 or float64 ndarray with shape (batch,)"),
    ({"energy": np.arange(B)}, "energy must be a float32 or float64 ndarray with shape (batch,)"),
    ({"energy": f64(B + 1)}, "energy length (7) doesn't match batch size (6)"),
    ({"energy": f64(2 * B)[::2]}, "energy must be C-contiguous"),
    ({"forces": f32(B, N, 4)}, "forces must have shape (6, 3, 3)"),
    ({"forces": fortran(f32(B, N, 3))}, "forces must be C-contiguous"),
    ({"forces": f32(B, N, 3).astype(">f4")},
     "forces must be a float32 or float64 ndarray with shape (batch, n_atoms, 3)"),
    ({"charges": f64(B)},
     "charges must be a float32 or float64 ndarray with shape (batch, n_atoms)"),
    ({"charges": f64(B, N + 1)}, "charges must have shape (6, 3)"),
    ({"charges": fortran(f64(B, N))}, "charges must be C-contiguous"),
    ({"velocities": f32(B, N + 1, 3)}, "velocities must have shape (6, 3, 3)"),
    ({"cell": np.ones((B, 3, 3), np.int64)},
     "cell must be a float32 or float64 ndarray with shape (batch, 3, 3)"),
    ({"cell": f64(B, 3, 2)}, "cell must have shape (6, 3, 3)"),
    ({"cell": fortran(f64(B, 3, 3))}, "cell must be C-contiguous"),
    ({"stress": f32(B, 9)}, "stress must be a float32 or float64 ndarray with shape (batch, 3, 3)"),
    ({"stress": fortran(f32(B, 3, 3))}, "stress must be C-contiguous"),
    ({"pbc": np.ones((B, 2), bool)}, "pbc must have shape (6, 3)"),
    ({"pbc": np.ones((2 * B, 3), bool)[::2]}, "pbc must be C-contiguous"),
    ({"pbc": fortran(np.ones((B, 3), bool))}, "pbc must be C-contiguous"),
    ({"name": ["a"] * (B + 1)}, "name length (7) doesn't match batch size (6)"),
    # the first failing argument in checking order is reported
    ({"forces": f32(B, N, 4), "cell": f64(B, 3, 2), "name": []},
     "forces must have shape (6, 3, 3)"),
    ({"forces": f32(B, N, 4), "energy": f32(B + 1)},
     "energy length (7) doesn't match batch size (6)"),
])
def test_builtin_refusals(tmp_path, change, message):
    assert batch_error(tmp_path, canonical_with(**change)) == message


def pbc_payload(record):
    _, sections = parse_record(record, 12)
    return next(raw[-3:] for kind, key, raw in sections if kind == 0 and key == b"pbc")


def test_pbc_flags_are_stored_as_0_and_1_in_any_layout(tmp_path):
    flags = rng.integers(0, 2, (3, B)).astype(bool)
    odd = np.where(flags, 7, 0).astype(np.uint8).view(bool)  # true held as the byte 7
    layouts = [
        ({"energy": f32(B)}, odd.T),  # general path: a transposed view
        ({}, np.ascontiguousarray(odd.T)),  # fast path
        ({"energy": f32(B)}, np.ascontiguousarray(odd.T.repeat(2, 0))[::2]),  # general: strided
    ]
    for i, (change, pbc) in enumerate(layouts):
        path, db = new_db(tmp_path, f"{i}.cvl")
        add(db, canonical_with(pbc=pbc, **change))
        for j, record in enumerate(stored_records(path, B)):
            assert pbc_payload(record) == bytes(flags.T[j].astype(np.uint8))
        assert db[1].pbc == tuple(bool(b) for b in flags.T[1])


def test_atom_counts_beyond_a_record_are_refused_before_anything_is_read(tmp_path):
    huge = 2**32
    message = f"positions n_atoms ({huge}) exceeds the limit of 4294967295 atoms per molecule"
    for dtype in (np.float32, np.float64):
        empty = np.empty((0, huge, 3), dtype)
        numbers = np.empty((0, huge), np.uint8)
        assert batch_error(tmp_path, {"positions": empty, "atomic_numbers": numbers}) == message
        # A single molecule of 2^32 atoms as a view of three values: refused before the
        # contiguity test would look at its strides.
        itemsize = np.dtype(dtype).itemsize
        one = np.lib.stride_tricks.as_strided(np.zeros(3, dtype), (1, huge, 3), (0, 0, itemsize))
        numbers = np.empty((1, 1), np.uint8)
        assert batch_error(tmp_path, {"positions": one, "atomic_numbers": numbers}) == message


def test_objects_that_raise_on_conversion_are_refused_by_type(tmp_path):
    class Bad:
        def __float__(self):
            raise RuntimeError("no float")

        def __index__(self):
            raise RuntimeError("no index")

    assert batch_error(tmp_path, canonical_with(energy=Bad())) == \
        "energy must be a float32 or float64 ndarray with shape (batch,)"
    assert batch_error(tmp_path, canonical_with(properties={"b": Bad()})) == UNSUPPORTED.format("b")


# ---- custom columns ----


@pytest.mark.parametrize("value, message", [
    ([f"t{i}" for i in range(B - 1)],
     "custom property 'k' length (5) doesn't match batch size (6)"),
    (list(range(B)), LIST_TENSOR.format("k")),
    ((1.0,) * B, LIST_TENSOR.format("k")),
    ("abcdef", UNSUPPORTED.format("k")),
    (f64(B + 1), "custom property 'k' length (7) doesn't match batch size (6)"),
    (f64(B + 1, 2), "custom property 'k' must have shape (6, k)"),
    (fortran(f64(B, 4)), "custom property 'k' must be C-contiguous"),
    (fortran(f64(B, 4, 3)), "custom property 'k' must be C-contiguous"),
    (f32(B + 1, 2, 3), "custom property 'k' must have stacked tensor shape (6, ...)"),
    (np.float64(1.0), UNSUPPORTED.format("k")),
    (np.array(1.0), "custom property 'k' must have stacked tensor shape (6, ...)"),
    (fortran(f32(B, 2, 4)), "custom property 'k' must be C-contiguous"),
    (np.ones(B, bool), UNSUPPORTED.format("k")),
    (np.ones((B, 2), np.uint8), UNSUPPORTED.format("k")),
    (f64(B).astype(">f8"), UNSUPPORTED.format("k")),
])
def test_molecule_scope_refusals(tmp_path, value, message):
    assert batch_error(tmp_path, canonical_with(properties={"k": value})) == message


@pytest.mark.parametrize("value, message", [
    (f32(B, N + 1), "atom property 'k' must have shape (6, 3)"),
    (f32(B + 1, N), "custom property 'k' must have shape (6, k)"),
    (f64(B), "custom property 'k' must have stacked tensor shape (6, ...)"),
    (f32(B, N + 1, 3), "atom property 'k' must have stacked tensor shape (6, 3, ...)"),
    ([f"t{i}" for i in range(B)], LIST_TENSOR.format("k")),
    (np.ones((B, N), bool), UNSUPPORTED_ATOM.format("k")),
    ("text", UNSUPPORTED_ATOM.format("k")),
])
def test_atom_scope_refusals(tmp_path, value, message):
    assert batch_error(tmp_path, canonical_with(atom_properties={"k": value})) == message


def test_key_rules(tmp_path):
    data = canonical()
    assert batch_error(tmp_path, {**data, "properties": {"stress": f64(B)}}) == \
        "'stress' is a reserved field; use the builtin stress argument instead"
    assert batch_error(tmp_path, {**data, "atom_properties": {"stress": f32(B, N)}}) == \
        "'stress' is a reserved field; use the builtin stress argument instead"
    assert batch_error(tmp_path, {**data, "properties": {"q": f64(B)},
                                  "atom_properties": {"q": f32(B, N)}}) == \
        "Duplicate custom key 'q' across batched atom property inputs"
    assert batch_error(tmp_path, {**data, "properties": {"x" * 256: f64(B)}}) == \
        f"Section key '{'x' * 256}' is too long"
    _, db = new_db(tmp_path)
    energy = f64(B)
    add(db, {**data, "properties": {"energy": energy, "x" * 255: np.arange(B)},
             "atom_properties": {"forces": f32(B, N)}})
    assert db[1].get_property("x" * 255) == 1
    assert db[1].get_property("energy") == energy[1] and db[1].energy == data["energy"][1]


def test_custom_columns_by_kind(tmp_path):
    texts = np.array([f"u{i}" for i in range(B)])
    values = {
        "tuple": (tuple(f"t{i}" for i in range(B)), lambda i: f"t{i}"),
        "unicode": (texts, lambda i: f"u{i}"),
        "f32": (np.arange(B, dtype=np.float32) / 4, lambda i: i / 4),
        "i32": (np.arange(B, dtype=np.int32) - 3, lambda i: i - 3),
        "strided": (np.arange(3 * B, dtype=np.float64)[::3], lambda i: 3.0 * i),
        "i64rows": (np.arange(5 * B).reshape(B, 5), lambda i: np.arange(5 * i, 5 * i + 5)),
        "empty": (np.zeros((B, 0), np.float32), lambda i: np.zeros(0, np.float32)),
        "vec": (np.arange(B * 21, dtype=np.float64).reshape(B, 7, 3), None),
        "tensor": (np.arange(B * 24, dtype=np.float32).reshape(B, 2, 3, 4), None),
    }
    path, db = new_db(tmp_path)
    add(db, canonical_with(properties={k: v for k, (v, _) in values.items()}))
    for i, m in enumerate(db):
        for key, (value, expect) in values.items():
            got = m.get_property(key)
            want = value[i] if expect is None else expect(i)
            if isinstance(want, np.ndarray):
                assert got.dtype == want.dtype and np.array_equal(got, want), key
            else:
                assert type(got) is type(want) and got == want, key


def test_custom_columns_follow_insertion_order(tmp_path):
    path, db = new_db(tmp_path)
    data = canonical()
    data["properties"] = {"b": f64(B), "a": f64(B), "c": f64(B)}
    data["atom_properties"] = {"z": f32(B, N), "y": f32(B, N)}
    add(db, data)
    db.flush()
    del db
    _, sections = parse_record(stored_records(path, 1)[0], 12)
    assert [(kind, key) for kind, key, _ in sections if kind] == [
        (2, b"b"), (2, b"a"), (2, b"c"), (1, b"z"), (1, b"y")]


# ---- Python code that runs during the call ----


def test_input_resized_by_a_conversion_is_read_anew(python_subprocess):
    # The text sequence's items run Python code that resizes `positions` (which the fast path
    # has already checked), freeing its old buffer; the call must not read that buffer.
    result = python_subprocess("""
        import numpy as np
        from corvelin._corvelin_rs import PyAtomDatabase
        import tempfile, os
        folder = tempfile.mkdtemp()
        B, N = 4000, 64
        for shrink in (False, True):
            positions = np.random.default_rng(1).random((B, N, 3), dtype=np.float32)
            kept = positions.copy()

            class Texts:
                def __len__(self):
                    return B

                def __getitem__(self, i):
                    if i == 0:
                        positions.resize((8 * B, N, 3), refcheck=False)
                        positions.resize((0 if shrink else B, N, 3), refcheck=False)
                    if i >= B:
                        raise IndexError(i)
                    return "t"

            db = PyAtomDatabase(os.path.join(folder, f"{shrink}.cvl"))
            try:
                db.add_arrays_batch(positions, np.ones((B, N), np.uint8), forces=positions,
                                    properties={"label": Texts()})
                assert not shrink
                assert np.array_equal(db[B - 1].positions, kept[B - 1])
                assert np.array_equal(db[7].forces, kept[7])
            except ValueError as e:
                assert shrink and str(e) == "atomic_numbers must have shape (0, 64)", e
                assert len(db) == 0
        print("ok")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_dict_changed_while_it_is_read(tmp_path):
    props = {}
    armed = []

    class Key(str):
        def __hash__(self):
            if armed:
                props.clear()
            return str.__hash__(self)

        def __eq__(self, other):
            if armed:
                props.clear()
            return str.__eq__(self, other)

    class Clearing:
        def __len__(self):
            return B

        def __getitem__(self, i):
            props.clear()
            if i >= B:
                raise IndexError(i)
            return "c"

    props["first"] = Clearing()
    props[Key("second")] = np.arange(B)
    props["third"] = f64(B)
    armed.append(True)
    _, db = new_db(tmp_path)
    add(db, canonical_with(properties=props))
    assert props == {}
    assert db[2].property_keys() == sorted(["first", "second", "third", "magmom", "dipole", "desc"])
    assert db[2].get_property("second") == 2


def test_sequences_that_fail_to_iterate(tmp_path):
    class Broken:
        def __len__(self):
            return B

        def __getitem__(self, i):
            raise ZeroDivisionError("broken")

    class Stop(BaseException):
        pass

    class Interrupting(Broken):
        def __getitem__(self, i):
            raise Stop()

    refused = batch_error(tmp_path, canonical_with(properties={"k": Broken()}))
    assert refused == UNSUPPORTED.format("k")
    _, db = new_db(tmp_path)
    with pytest.raises(Stop):
        add(db, canonical_with(properties={"k": Interrupting()}))
    assert len(db) == 0
