"""The module entry: registrations, re-import, interpreters, class properties, NumPy loading."""

import importlib
import inspect
import sys
import weakref

import pytest

import corvelin._corvelin_rs as rs

CLASSES = ["PyAtom", "PyMolecule", "PyAtomDatabase"]


def test_all_lists_registered_names_in_order():
    assert rs.__all__ == ["PyAtom", "PyMolecule", "PyAtomDatabase", "_molecule_from_pickle_bytes"]
    for name in rs.__all__:
        assert getattr(rs, name) is not None


def test_pickle_function_is_a_module_function():
    function = rs._molecule_from_pickle_bytes
    assert function.__name__ == "_molecule_from_pickle_bytes"
    assert function.__module__ == rs.__name__
    assert function.__self__ is rs
    assert str(inspect.signature(function)) == "(payload)"
    assert not function.__doc__


def test_module_doc():
    assert rs.__doc__ == (
        "The Python module\n\nThis function defines what's available when you "
        "`import corvelin` in Python"
    )


def test_reimport_returns_same_object():
    before = list(rs.__all__)
    assert importlib.import_module("corvelin._corvelin_rs") is rs
    del sys.modules["corvelin._corvelin_rs"]
    again = importlib.import_module("corvelin._corvelin_rs")
    assert again is rs
    assert again.__all__ == before
    assert again.PyAtom is rs.PyAtom


def test_second_interpreter_fails_with_import_error(python_subprocess):
    result = python_subprocess(
        """
        try:
            import _interpreters as interpreters  # 3.13 and later
        except ImportError:
            import _xxsubinterpreters as interpreters
        import corvelin._corvelin_rs as rs
        interp = interpreters.create()
        try:
            # Up to 3.12 a failure raises; from 3.13 on it is returned as an exception record.
            failure = interpreters.run_string(interp, "import corvelin._corvelin_rs")
        except Exception as exc:
            failure = exc
        finally:
            interpreters.destroy(interp)
        print("failed:", failure if failure is not None else "imported")
        print(rs.PyAtom(1, 2, 3, 4))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "ImportError" in result.stdout and "one interpreter" in result.stdout
    assert "Atom(x=1, y=2, z=3, atomic_number=4)" in result.stdout


def test_import_does_not_load_numpy(python_subprocess):
    result = python_subprocess(
        """
        import sys
        import corvelin._corvelin_rs as rs
        rs.PyAtom(1.0, 2.0, 3.0, 1).distance_to(rs.PyAtom(0, 0, 0, 1))
        print("numpy" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


def test_import_without_numpy_fails_only_at_first_array_operation(python_subprocess):
    result = python_subprocess(
        """
        import sys
        class Block:
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ImportError("numpy blocked")
        sys.meta_path.insert(0, Block())
        import corvelin._corvelin_rs as rs
        print(repr(rs.PyAtom(1.5, 2, 3, 1)))
        try:
            rs.PyMolecule([[0.0, 0.0, 0.0]], [1])
        except ImportError as exc:
            print("ImportError", exc)
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines == ["Atom(x=1.5, y=2, z=3, atomic_number=1)", "ImportError numpy blocked"]


@pytest.mark.parametrize("name", CLASSES)
def test_classes_are_final_without_dict_or_weakrefs(name):
    cls = getattr(rs, name)
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


def test_instances_take_no_attributes_or_weakrefs():
    atom = rs.PyAtom(0, 0, 0, 1)
    with pytest.raises(AttributeError):
        atom.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(atom)


SIGNATURES = [
    ("PyAtom", None, "(x, y, z, atomic_number)"),
    ("PyAtom", "position", "(self, /)"),
    ("PyAtom", "distance_to", "(self, /, other)"),
    (
        "PyMolecule",
        None,
        "(positions, atomic_numbers, *, energy=None, forces=None, charges=None, velocities=None, "
        "cell=None, stress=None, pbc=None, name=None)",
    ),
    ("PyMolecule", "atoms", "(self, /)"),
    ("PyMolecule", "to_owned", "(self, /)"),
    ("PyMolecule", "get_property", "(self, /, key)"),
    ("PyMolecule", "has_property", "(self, /, key, *, scope=None)"),
    ("PyMolecule", "property_keys", "(self, /, *, scope=None)"),
    ("PyMolecule", "set_property", "(self, /, key, value, *, scope=None)"),
    ("PyMolecule", "delete_property", "(self, /, key)"),
    ("PyMolecule", "__reduce__", "(self, /)"),
    ("PyMolecule", "_ase_payload", "(self, /, *, copy_info=True, copy_arrays=True)"),
    ("PyMolecule", "_ase_builtin_tuple_fast", "(self, /, *, copy_info=True, copy_arrays=True)"),
]


DOCS = [
    ("PyAtom", None, "Python wrapper for Atom"),
    ("PyAtom", "position", "Get the position as a tuple (x, y, z)"),
    ("PyAtom", "distance_to", "Calculate distance to another atom"),
    ("PyAtom", "atomic_number", "Get the atomic number"),
    ("PyMolecule", None, "Python wrapper for Molecule"),
    ("PyMolecule", "atoms", "Get atoms as a list"),
    ("PyMolecule", "to_owned", "Materialize the molecule into an owned, self-contained object."),
    ("PyMolecule", "get_property", "Get a custom property by key"),
    ("PyMolecule", "set_property", "Set a custom property"),
    ("PyMolecule", "has_property", "Check if a property exists"),
    ("PyMolecule", "property_keys", "Get all property keys"),
    ("PyMolecule", "delete_property", "Delete a custom property by key."),
    ("PyMolecule", "positions", "positions property (read-only)"),
    ("PyMolecule", "atomic_numbers", "atomic_numbers property (read-only)"),
    ("PyMolecule", "forces", "forces property (getter)"),
    ("PyMolecule", "velocities", "velocities property (getter)"),
    ("PyMolecule", "charges", "charges property (getter)"),
    ("PyMolecule", "cell", "cell property (getter)"),
    ("PyMolecule", "stress", "stress property (getter)"),
    ("PyMolecule", "energy", "Get energy"),
    ("PyMolecule", "pbc", "pbc property (getter)"),
    ("PyMolecule", "__reduce__", None),
    ("PyMolecule", "_ase_payload", None),
    ("PyMolecule", "_ase_builtin_tuple_fast", None),
]


@pytest.mark.parametrize("cls, member, doc", DOCS)
def test_doc_strings(cls, member, doc):
    target = getattr(rs, cls)
    if member is not None:
        target = vars(target)[member]
    assert target.__doc__ == doc


@pytest.mark.parametrize("cls, method, expected", SIGNATURES)
def test_text_signatures(cls, method, expected):
    target = getattr(rs, cls)
    if method is not None:
        target = getattr(target, method)
    assert str(inspect.signature(target)) == expected


def test_every_method_has_a_signature():
    for name in CLASSES:
        cls = getattr(rs, name)
        inspect.signature(cls)
        for attr, value in vars(cls).items():
            if attr.startswith("__") or not callable(value):
                continue
            inspect.signature(getattr(cls, attr))
