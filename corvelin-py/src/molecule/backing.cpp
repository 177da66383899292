// Readers of a PyMolecule's state.
#include "molecule/backing.hpp"

#include "molecule/helpers.hpp"

namespace corvelin::py {
std::size_t backing_n_atoms(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) { return m.n_atoms(); }}, backing);
}

bool backing_has_forces(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) { return m.forces.has_value(); }}, backing);
}

bool backing_has_energy(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) { return m.energy.has_value(); }}, backing);
}

PyResult<Atom> backing_atom_at(const MoleculeBacking& backing, std::size_t i) {
  return std::visit(Overloaded{[&](const Molecule& m) -> PyResult<Atom> {
                      if (auto atom = m.atom(i)) return *atom;
                      return value_error("Failed to read atom from owned molecule");
                    }},
                    backing);
}

PyResult<Ref> backing_positions(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) { return owned_vec3_array(m.positions); }},
                    backing);
}

PyResult<Ref> backing_atomic_numbers(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) {
                      return copy_to_array1(std::span<const std::uint8_t>(m.atomic_numbers));
                    }},
                    backing);
}

PyResult<Ref> backing_vec3_field(const MoleculeBacking& backing, Vec3Field field) {
  return std::visit(Overloaded{[&](const Molecule& m) -> PyResult<Ref> {
                      const auto& value = field == Vec3Field::Forces ? m.forces : m.velocities;
                      if (!value) return none();
                      return owned_vec3_array(*value);
                    }},
                    backing);
}

PyResult<Ref> backing_charges(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) -> PyResult<Ref> {
                      if (!m.charges) return none();
                      return owned_float_array(*m.charges);
                    }},
                    backing);
}

PyResult<Ref> backing_mat3_field(const MoleculeBacking& backing, Mat3Field field) {
  return std::visit(Overloaded{[&](const Molecule& m) -> PyResult<Ref> {
                      const auto& value = field == Mat3Field::Cell ? m.cell : m.stress;
                      if (!value) return none();
                      return owned_mat3x3_array(*value);
                    }},
                    backing);
}

PyResult<std::optional<double>> backing_energy(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) -> PyResult<std::optional<double>> {
                      if (!m.energy) return std::nullopt;
                      return std::visit([](auto e) { return static_cast<double>(e); }, *m.energy);
                    }},
                    backing);
}

PyResult<std::optional<std::array<bool, 3>>> backing_pbc(const MoleculeBacking& backing) {
  return std::visit(
      Overloaded{
          [](const Molecule& m) -> PyResult<std::optional<std::array<bool, 3>>> { return m.pbc; }},
      backing);
}

PyResult<Molecule> clone_as_owned(const MoleculeBacking& backing) {
  return std::visit(Overloaded{[](const Molecule& m) -> PyResult<Molecule> { return m; }}, backing);
}

PyResult<Molecule*> ensure_owned(MoleculeBacking& backing) {
  return std::visit(Overloaded{[](Molecule& m) -> PyResult<Molecule*> { return &m; }}, backing);
}

PyResult<std::vector<Atom>> backing_atoms(const MoleculeBacking& backing) {
  // An owned molecule gives its atoms directly; a full copy is needed only to decode a view.
  return std::visit(
      Overloaded{[](const Molecule& m) -> PyResult<std::vector<Atom>> { return m.to_atoms(); }},
      backing);
}

}  // namespace corvelin::py
