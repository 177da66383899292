// What the database class needs of PyMolecule objects besides molecule.hpp: recognising one,
// and reading its backing (an owned Molecule or a record view) under the molecule's shared
// borrow for as long as an append uses it.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <utility>

#include "binding/borrow.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/record_view.hpp"

namespace corvelin::py {

// Whether `object` is a PyMolecule (the class is final: an exact type check).
bool is_py_molecule(PyObject* object);

// Shared access to one PyMolecule's backing, released when this value is dropped. The
// molecule cannot change state (turn owned) while it lives.
class SharedBacking {
 public:
  SharedBacking(Borrow::Guard guard, const Molecule* owned, const storage::SoaMoleculeView* view)
      : guard_(std::move(guard)), owned_(owned), view_(view) {}
  SharedBacking(SharedBacking&&) noexcept = default;

  // Exactly one of the two is non-null.
  const Molecule* owned() const { return owned_; }
  const storage::SoaMoleculeView* view() const { return view_; }

 private:
  Borrow::Guard guard_;
  const Molecule* owned_;
  const storage::SoaMoleculeView* view_;
};

// The backing of `molecule` under a shared borrow; RuntimeError "Already mutably borrowed"
// when the molecule is borrowed exclusively. REQUIRES: is_py_molecule(molecule).
PyResult<SharedBacking> share_backing(PyObject* molecule);

}  // namespace corvelin::py
