// PyMolecule: the Python molecule class, and what other parts of the module use of it.
//
// A PyMolecule holds a MoleculeBacking (backing.hpp) and a borrow flag: readers take shared
// access, mutators exclusive access, for the whole call. REQUIRES for everything here: the
// interpreter lock is held.
#pragma once

#include "binding/borrow.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "corvelin/molecule.hpp"
#include "molecule/backing.hpp"

namespace corvelin::py {

struct PyMoleculeObject {
  PyObject ob_base;  // PyObject_HEAD
  MoleculeBacking backing;
  Borrow borrow;
};

// The class, readied on first use and kept for the life of the process.
PyResult<PyTypeObject*> py_molecule_type();

// A new PyMolecule in the owned state around `molecule`.
PyResult<Ref> new_owned_molecule(Molecule molecule);
// A new PyMolecule in the view state around `view` (a database read).
PyResult<Ref> new_view_molecule(storage::SoaMoleculeView view);

// `object` as a molecule, or null when it is not a PyMolecule.
PyMoleculeObject* as_py_molecule(PyObject* object);

// The access flag and state of a molecule. REQUIRES: `self` is a PyMolecule.
inline PyMoleculeObject& molecule_of(PyObject* self) {
  return *reinterpret_cast<PyMoleculeObject*>(self);
}

}  // namespace corvelin::py
