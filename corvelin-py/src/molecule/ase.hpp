// The ASE export of PyMolecule: _ase_builtin_tuple_fast and _ase_payload (the same method under
// two names) return every builtin field and the custom properties in one tuple of eleven items:
//   0 atomic numbers (uint8), 1 positions, 2 cell, 3 pbc, 4 velocities, 5 energy, 6 forces,
//   7 stress, 8 charges, 9 arrays dict (per-atom custom properties), 10 info dict (the other
//   exported custom properties),
// items 0 to 8 as the field getters give them (not checked against each other: a molecule from a
// pickle payload may hold per-atom fields of other lengths than its positions), None for an
// absent field or an empty dict. Works on both states of a molecule and never converts a view.
// The name is not exported.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <string_view>

#include "binding/args.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace corvelin::py {

// Whether `key` is one of ASE's own array names: "positions", "numbers", "charges", "forces",
// "velocities", "energy", "stress", "cell", "pbc".
bool is_reserved_ase_array_key(std::string_view key);

// The methods, as the class table takes them: keyword-only copy_info and copy_arrays, each a
// bool (Python or NumPy), both True by default.
PyResult<Ref> ase_builtin_tuple_fast(PyObject* self, const CallArgs& call);
PyResult<Ref> ase_payload(PyObject* self, const CallArgs& call);

}  // namespace corvelin::py
