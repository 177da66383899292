// The builtin field properties of PyMolecule (positions, atomic_numbers, forces, velocities,
// charges, cell, stress, energy, pbc). Getters read either state without converting it;
// setters end with an owned molecule. REQUIRES: the interpreter lock is held.
#pragma once

#include <array>

#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "molecule/backing.hpp"

namespace corvelin::py {

// The class's getset table (null-terminated, static).
extern PyGetSetDef g_molecule_field_getset[];

// The energy as a Python float (a single-precision energy widened), or None.
PyResult<Ref> read_energy(const MoleculeBacking& backing);
// The periodic-boundary flags as a tuple of three bools, or None.
PyResult<Ref> read_pbc(const MoleculeBacking& backing);
// A builtin field as its getter returns it (None for the name, which has no getter).
PyResult<Ref> read_builtin(const MoleculeBacking& backing, storage::Builtin field);

// A periodic-boundary argument: a tuple (or subclass) of exactly three items, each a Python
// bool or a NumPy bool scalar. Not a tuple, or an item that is not a bool: TypeError naming
// `name`; a tuple of another length: ValueError.
PyResult<std::array<bool, 3>> arg_pbc(PyObject* object, const char* name);

}  // namespace corvelin::py
