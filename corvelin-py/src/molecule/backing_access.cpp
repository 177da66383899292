// Access to PyMolecule objects for the database class.
#include "molecule/backing_access.hpp"

#include <variant>

#include "molecule/molecule.hpp"

namespace corvelin::py {

bool is_py_molecule(PyObject* object) { return as_py_molecule(object) != nullptr; }

PyResult<SharedBacking> share_backing(PyObject* molecule) {
  PyMoleculeObject& object = molecule_of(molecule);
  CORVELIN_ASSIGN_OR_RETURN(Borrow::Guard guard, object.borrow.shared());
  return SharedBacking(std::move(guard), std::get_if<Molecule>(&object.backing),
                       std::get_if<storage::SoaMoleculeView>(&object.backing));
}

}  // namespace corvelin::py
