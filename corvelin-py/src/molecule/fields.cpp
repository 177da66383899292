// PyMolecule builtin field getters and setters.
#include "molecule/fields.hpp"

#include <string>

#include "binding/args.hpp"
#include "binding/boundary.hpp"
#include "molecule/molecule.hpp"
#include "numpy_input.hpp"

namespace corvelin::py {
namespace {

PyResult<void> refuse_delete(PyObject* value) {
  if (value == nullptr) {
    return std::unexpected(PyErrValue::attribute_error("can't delete attribute"));
  }
  return {};
}

// A getter that reads the backing with `read` under shared access.
template <PyResult<Ref> (*Read)(const MoleculeBacking&)>
PyResult<Ref> get(PyObject* self) {
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  return Read(m.backing);
}

template <storage::Builtin Field>
PyResult<Ref> read_array(const MoleculeBacking& b) {
  return backing_builtin_array(b, Field);
}

// forces and velocities: exclusive access; atom count; parse; ensure_owned; store.
template <storage::Builtin Field>
PyResult<void> set_vec3(PyObject* self, PyObject* value) {
  CORVELIN_RETURN_IF_ERROR(refuse_delete(value));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.exclusive());
  const std::size_t n = backing_n_atoms(m.backing);
  const char* label = Field == storage::Builtin::Forces ? "Forces" : "Velocities";
  CORVELIN_ASSIGN_OR_RETURN(Vec3Data parsed, parse_vec3_field(value, label, n));
  CORVELIN_ASSIGN_OR_RETURN(Molecule * owned, ensure_owned(m.backing));
  (Field == storage::Builtin::Forces ? owned->forces : owned->velocities) = std::move(parsed);
  return {};
}

PyResult<void> set_charges(PyObject* self, PyObject* value) {
  CORVELIN_RETURN_IF_ERROR(refuse_delete(value));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.exclusive());
  const std::size_t n = backing_n_atoms(m.backing);
  CORVELIN_ASSIGN_OR_RETURN(FloatArrayData parsed, parse_float_array_field(value, "Charges", n));
  CORVELIN_ASSIGN_OR_RETURN(Molecule * owned, ensure_owned(m.backing));
  owned->charges = std::move(parsed);
  return {};
}

PyResult<void> set_cell(PyObject* self, PyObject* value) {
  CORVELIN_RETURN_IF_ERROR(refuse_delete(value));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(Mat3Data parsed, parse_mat3_field(value, "Cell"));
  CORVELIN_ASSIGN_OR_RETURN(Molecule * owned, ensure_owned(m.backing));
  owned->cell = parsed;
  return {};
}

// stress converts the molecule before it parses, and drops a molecule-scope property "stress".
PyResult<void> set_stress(PyObject* self, PyObject* value) {
  CORVELIN_RETURN_IF_ERROR(refuse_delete(value));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(Molecule * owned, ensure_owned(m.backing));
  CORVELIN_ASSIGN_OR_RETURN(Mat3Data parsed, parse_mat3_field(value, "Stress"));
  owned->stress = parsed;
  owned->properties.erase("stress");
  return {};
}

PyResult<void> set_energy(PyObject* self, PyObject* value) {
  CORVELIN_RETURN_IF_ERROR(refuse_delete(value));
  std::optional<double> energy;
  if (value != Py_None) {
    CORVELIN_ASSIGN_OR_RETURN(energy, arg_f64(value, "energy"));
  }
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(Molecule * owned, ensure_owned(m.backing));
  if (energy) {
    owned->energy = FloatScalarData(*energy);
  } else {
    owned->energy.reset();
  }
  return {};
}

PyResult<void> set_pbc(PyObject* self, PyObject* value) {
  CORVELIN_RETURN_IF_ERROR(refuse_delete(value));
  std::optional<std::array<bool, 3>> pbc;
  if (value != Py_None) {
    CORVELIN_ASSIGN_OR_RETURN(pbc, arg_pbc(value, "pbc"));
  }
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(Molecule * owned, ensure_owned(m.backing));
  owned->pbc = pbc;
  return {};
}

}  // namespace

PyResult<Ref> read_energy(const MoleculeBacking& b) {
  CORVELIN_ASSIGN_OR_RETURN(const auto energy, backing_energy(b));
  if (!energy) return none();
  return checked(PyFloat_FromDouble(*energy));
}

PyResult<Ref> read_builtin(const MoleculeBacking& b, storage::Builtin field) {
  switch (field) {
    case storage::Builtin::Energy:
      return read_energy(b);
    case storage::Builtin::Pbc:
      return read_pbc(b);
    case storage::Builtin::Name:
      return none();  // stored, but not readable from Python
    default:
      return backing_builtin_array(b, field);
  }
}

PyResult<Ref> read_pbc(const MoleculeBacking& b) {
  CORVELIN_ASSIGN_OR_RETURN(const auto pbc, backing_pbc(b));
  if (!pbc) return none();
  return checked(PyTuple_Pack(3, (*pbc)[0] ? Py_True : Py_False, (*pbc)[1] ? Py_True : Py_False,
                              (*pbc)[2] ? Py_True : Py_False));
}

PyResult<std::array<bool, 3>> arg_pbc(PyObject* object, const char* name) {
  if (!PyTuple_Check(object)) return std::unexpected(wrong_type(object, name, "tuple"));
  const Py_ssize_t size = PyTuple_GET_SIZE(object);
  if (size != 3) {
    return value_error("expected tuple of length 3, but got tuple of length " +
                       std::to_string(size));
  }
  std::array<bool, 3> out{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    CORVELIN_ASSIGN_OR_RETURN(out[static_cast<std::size_t>(i)],
                              arg_bool(PyTuple_GET_ITEM(object, i), name));
  }
  return out;
}

PyGetSetDef g_molecule_field_getset[] = {
    {"positions", getter_slot<get<backing_positions>>, nullptr, "positions property (read-only)",
     nullptr},
    {"atomic_numbers", getter_slot<get<backing_atomic_numbers>>, nullptr,
     "atomic_numbers property (read-only)", nullptr},
    {"forces", getter_slot<get<read_array<storage::Builtin::Forces>>>,
     setter_slot<set_vec3<storage::Builtin::Forces>>, "forces property (getter)", nullptr},
    {"energy", getter_slot<get<read_energy>>, setter_slot<set_energy>, "Get energy", nullptr},
    {"charges", getter_slot<get<read_array<storage::Builtin::Charges>>>, setter_slot<set_charges>,
     "charges property (getter)", nullptr},
    {"velocities", getter_slot<get<read_array<storage::Builtin::Velocities>>>,
     setter_slot<set_vec3<storage::Builtin::Velocities>>, "velocities property (getter)", nullptr},
    {"cell", getter_slot<get<read_array<storage::Builtin::Cell>>>, setter_slot<set_cell>,
     "cell property (getter)", nullptr},
    {"stress", getter_slot<get<read_array<storage::Builtin::Stress>>>, setter_slot<set_stress>,
     "stress property (getter)", nullptr},
    {"pbc", getter_slot<get<read_pbc>>, setter_slot<set_pbc>, "pbc property (getter)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace corvelin::py
