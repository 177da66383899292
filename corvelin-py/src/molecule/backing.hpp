// MoleculeBacking: the state of a PyMolecule, and the readers every PyMolecule method goes
// through.
//
// The state is a tagged union: Owned holds a Molecule; View holds a record view of a stored
// molecule (SoaMoleculeView), which decodes only the fields asked for and owns its record bytes.
// Readers work on either state and never change it; ensure_owned turns a view into an owned
// molecule in place, and nothing turns an owned molecule back into a view.
// REQUIRES for the readers that build Python objects: the interpreter lock is held.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <variant>

#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "corvelin/molecule.hpp"
#include "corvelin/storage/record_view.hpp"

namespace corvelin::py {

// Index 0: MoleculeBacking::Owned; index 1: MoleculeBacking::View.
using MoleculeBacking = std::variant<Molecule, storage::SoaMoleculeView>;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The atom count: the number of positions (a view's n_atoms).
std::size_t backing_n_atoms(const MoleculeBacking& backing);
// Whether forces (energy) are present, for the repr.
bool backing_has_forces(const MoleculeBacking& backing);
bool backing_has_energy(const MoleculeBacking& backing);
// Atom i with single-precision coordinates. REQUIRES: i < backing_n_atoms(backing); an absent
// atom is the internal guard's ValueError.
PyResult<Atom> backing_atom_at(const MoleculeBacking& backing, std::size_t i);

// Builtin fields as new Python objects; None for an absent optional field.
PyResult<Ref> backing_positions(const MoleculeBacking& backing);
PyResult<Ref> backing_atomic_numbers(const MoleculeBacking& backing);
// forces, velocities, charges, cell or stress as a new array of its stored precision.
PyResult<Ref> backing_builtin_array(const MoleculeBacking& backing, storage::Builtin field);
PyResult<std::optional<double>> backing_energy(const MoleculeBacking& backing);
PyResult<std::optional<std::array<bool, 3>>> backing_pbc(const MoleculeBacking& backing);

// A new owned molecule equal to the backing's content (a view is decoded in full); the
// backing is unchanged.
PyResult<Molecule> clone_as_owned(const MoleculeBacking& backing);
// The owned molecule, converting a view in place first (its record bytes are released); on
// failure the backing stays the view, unchanged.
PyResult<Molecule*> ensure_owned(MoleculeBacking& backing);
// The atoms of Molecule::to_atoms on a copy of the content: one per index of the atomic
// numbers that has a position, in index order.
PyResult<std::vector<Atom>> backing_atoms(const MoleculeBacking& backing);

}  // namespace corvelin::py
