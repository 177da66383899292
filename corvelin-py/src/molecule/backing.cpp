// Readers of a PyMolecule's state.
#include "molecule/backing.hpp"

#include <type_traits>

#include "molecule/numpy_output.hpp"
#include "molecule/view_readers.hpp"

namespace corvelin::py {
namespace {}  // namespace

std::size_t backing_n_atoms(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) { return m.n_atoms(); },
                               [](const storage::SoaMoleculeView& v) { return v.n_atoms(); }},
                    backing);
}

bool backing_has_forces(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) { return m.forces.has_value(); },
                               [](const storage::SoaMoleculeView& v) {
                                 return v.slot(storage::Builtin::Forces).has_value();
                               }},
                    backing);
}

bool backing_has_energy(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) { return m.energy.has_value(); },
                               [](const storage::SoaMoleculeView& v) {
                                 return v.slot(storage::Builtin::Energy).has_value();
                               }},
                    backing);
}

PyResult<Atom> backing_atom_at(const MoleculeBacking& backing, std::size_t i) {
  return std::visit(Overloaded{[&](const Molecule& m) -> PyResult<Atom> {
                                 if (auto atom = m.atom(i)) return *atom;
                                 return value_error("Failed to read atom from owned molecule");
                               },
                               [&](const storage::SoaMoleculeView& v) -> PyResult<Atom> {
                                 CORVELIN_ASSIGN_OR_RETURN(const auto atom, v.atom_at(i));
                                 if (atom) return *atom;
                                 return value_error("Failed to read atom from view");
                               }},
                    backing);
}

PyResult<Ref> backing_positions(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) { return owned_vec3_array(m.positions); },
                               [](const storage::SoaMoleculeView& v) {
                                 return view_vec3_payload_py(v.positions(), v.positions_type(),
                                                             v.n_atoms(), "positions");
                               }},
                    backing);
}

PyResult<Ref> backing_atomic_numbers(const MoleculeBacking& backing) {
  return std::visit(
      Overloaded{
          [](const Molecule& m) {
            return copy_to_array1(std::span<const std::uint8_t>(m.atomic_numbers));
          },
          [](const storage::SoaMoleculeView& v) { return copy_to_array1(v.atomic_numbers()); }},
      backing);
}

PyResult<Ref> backing_builtin_array(const MoleculeBacking& backing, storage::Builtin field) {
  const std::string_view key = storage::builtin_key(field);
  return std::visit(Overloaded{[&](const Molecule& m) -> PyResult<Ref> {
                                 PyResult<Ref> out = none();
                                 storage::for_each_builtin_member(
                                     m, [&](storage::Builtin b, const auto& member) {
                                       using V = std::decay_t<decltype(*member)>;
                                       if (b != field || !member) return;
                                       if constexpr (std::is_same_v<V, Vec3Data>) {
                                         out = owned_vec3_array(*member);
                                       } else if constexpr (std::is_same_v<V, Mat3Data>) {
                                         out = owned_mat3x3_array(*member);
                                       } else if constexpr (std::is_same_v<V, FloatArrayData>) {
                                         out = owned_float_array(*member);
                                       }
                                     });
                                 return out;
                               },
                               [&](const storage::SoaMoleculeView& v) -> PyResult<Ref> {
                                 const auto& slot = v.slot(field);
                                 if (!slot) return none();
                                 switch (storage::builtin_info(field).form) {
                                   case storage::BuiltinForm::kAtomVec3:
                                     return view_builtin_vec3_slot_py(v, *slot, key);
                                   case storage::BuiltinForm::kMat3:
                                     return view_builtin_mat3_slot_py(v, *slot, key);
                                   default:
                                     return view_builtin_float_array_slot_py(v, *slot, key);
                                 }
                               }},
                    backing);
}

PyResult<std::optional<double>> backing_energy(const MoleculeBacking& backing) {
  return std::visit(
      Overloaded{[](const Molecule& m) -> PyResult<std::optional<double>> {
                   if (!m.energy) return std::nullopt;
                   return std::visit([](auto e) { return static_cast<double>(e); }, *m.energy);
                 },
                 [](const storage::SoaMoleculeView& v) -> PyResult<std::optional<double>> {
                   return v.energy();
                 }},
      backing);
}

PyResult<std::optional<std::array<bool, 3>>> backing_pbc(const MoleculeBacking& backing) {
  return std::visit(
      Overloaded{
          [](const Molecule& m) -> PyResult<std::optional<std::array<bool, 3>>> { return m.pbc; },
          [](const storage::SoaMoleculeView& v) -> PyResult<std::optional<std::array<bool, 3>>> {
            return v.pbc();
          }},
      backing);
}

PyResult<Molecule> clone_as_owned(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) -> PyResult<Molecule> { return m; },
                               [](const storage::SoaMoleculeView& v) -> PyResult<Molecule> {
                                 return v.materialize();
                               }},
                    backing);
}

PyResult<Molecule*> ensure_owned(MoleculeBacking& backing) {
  if (auto* view = std::get_if<storage::SoaMoleculeView>(&backing)) {
    CORVELIN_ASSIGN_OR_RETURN(Molecule molecule, view->materialize());
    // Drops the view and with it the record bytes (or its reference to the records map).
    backing.emplace<Molecule>(std::move(molecule));
  }
  return &std::get<Molecule>(backing);
}

PyResult<std::vector<Atom>> backing_atoms(const MoleculeBacking& backing) {
  // The atoms of an owned molecule are those of a copy of it, so none is made; a view is decoded
  // in full into a copy. Atomic numbers without a position give no atom (a molecule from a
  // pickle payload may hold more or fewer atomic numbers than positions).
  if (const auto* owned = std::get_if<Molecule>(&backing)) return owned->to_atoms();
  CORVELIN_ASSIGN_OR_RETURN(const Molecule copy, clone_as_owned(backing));
  return copy.to_atoms();
}

}  // namespace corvelin::py
