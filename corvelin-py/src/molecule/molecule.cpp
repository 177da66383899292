// PyMolecule: the class, its construction, the sequence behaviour, repr, atoms and to_owned.
#include "molecule/molecule.hpp"

#include <array>
#include <new>
#include <string>

#include "binding/args.hpp"
#include "binding/boundary.hpp"
#include "binding/type.hpp"
#include "molecule/ase.hpp"
#include "molecule/atom.hpp"
#include "molecule/fields.hpp"
#include "molecule/pickle.hpp"
#include "molecule/properties.hpp"
#include "numpy_input.hpp"

namespace corvelin::py {
namespace {

PyTypeObject g_molecule_type;  // zero until py_molecule_type() readies it

constexpr std::array<Param, 10> kConstructorParams = {
    required("positions"),  required("atomic_numbers"), keyword_only("energy"),
    keyword_only("forces"), keyword_only("charges"),    keyword_only("velocities"),
    keyword_only("cell"),   keyword_only("stress"),     keyword_only("pbc"),
    keyword_only("name"),
};

// The constructor's arguments after the binding layer's checks.
struct MoleculeArgs {
  PyObject* positions;
  std::vector<std::uint8_t> atomic_numbers;
  std::optional<double> energy;
  PyObject* forces;
  PyObject* charges;
  PyObject* velocities;
  PyObject* cell;
  PyObject* stress;
  std::optional<std::array<bool, 3>> pbc;
  std::optional<std::string> name;
};

PyResult<MoleculeArgs> convert_args(const char* callable, const CallArgs& call) {
  CORVELIN_ASSIGN_OR_RETURN(const auto a, bind_args(callable, kConstructorParams, call));
  MoleculeArgs out{a[0], {}, {}, a[3], a[4], a[5], a[6], a[7], {}, {}};
  CORVELIN_ASSIGN_OR_RETURN(auto numbers, parse_u8_array(a[1]));
  if (!numbers) {
    return type_error("argument 'atomic_numbers': '" + std::string(Py_TYPE(a[1])->tp_name) +
                      "' object is not a 1-dimensional numpy.ndarray of dtype uint8");
  }
  out.atomic_numbers = std::move(*numbers);
  if (!is_none(a[2])) {
    CORVELIN_ASSIGN_OR_RETURN(out.energy, arg_f64(a[2], "energy"));
  }
  if (!is_none(a[8])) {
    CORVELIN_ASSIGN_OR_RETURN(out.pbc, arg_pbc(a[8], "pbc"));
  }
  if (!is_none(a[9])) {
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view name, arg_str(a[9], "name"));
    out.name = std::string(name);
  }
  return out;
}

PyResult<Molecule> molecule_from_numpy_arrays(PyObject* positions,
                                              std::vector<std::uint8_t> atomic_numbers) {
  CORVELIN_ASSIGN_OR_RETURN(Vec3Data parsed, parse_positions_field(positions));
  auto molecule = std::visit(
      [&](auto& rows) {
        return Molecule::with_name_internal(std::nullopt, Vec3Data(std::move(rows)),
                                            std::move(atomic_numbers));
      },
      parsed);
  if (!molecule) return std::unexpected(PyErrValue::from_engine(molecule.error()));
  return std::move(*molecule);
}

PyResult<Ref> from_arrays_impl(MoleculeArgs args) {
  CORVELIN_ASSIGN_OR_RETURN(
      Molecule m, molecule_from_numpy_arrays(args.positions, std::move(args.atomic_numbers)));
  const std::size_t n = m.n_atoms();
  m.name = std::move(args.name);
  if (args.energy) m.energy = FloatScalarData(*args.energy);
  m.pbc = args.pbc;
  if (!is_none(args.forces)) {
    CORVELIN_ASSIGN_OR_RETURN(m.forces, parse_vec3_field(args.forces, "forces", n));
  }
  if (!is_none(args.charges)) {
    CORVELIN_ASSIGN_OR_RETURN(m.charges, parse_float_array_field(args.charges, "charges", n));
  }
  if (!is_none(args.velocities)) {
    CORVELIN_ASSIGN_OR_RETURN(m.velocities, parse_vec3_field(args.velocities, "velocities", n));
  }
  if (!is_none(args.cell)) {
    CORVELIN_ASSIGN_OR_RETURN(m.cell, parse_mat3_field(args.cell, "cell"));
  }
  if (!is_none(args.stress)) {
    CORVELIN_ASSIGN_OR_RETURN(m.stress, parse_mat3_field(args.stress, "stress"));
  }
  return new_owned_molecule(std::move(m));
}

PyResult<Ref> construct(PyTypeObject* /*type*/, const CallArgs& call) {
  CORVELIN_ASSIGN_OR_RETURN(MoleculeArgs args, convert_args("PyMolecule", call));
  return from_arrays_impl(std::move(args));
}

PyResult<Ref> from_arrays(PyObject* /*no self*/, const CallArgs& call) {
  CORVELIN_ASSIGN_OR_RETURN(MoleculeArgs args, convert_args("PyMolecule.from_arrays", call));
  return from_arrays_impl(std::move(args));
}

PyResult<Py_ssize_t> length(PyObject* self) {
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  return static_cast<Py_ssize_t>(backing_n_atoms(m.backing));
}

PyErrValue atom_index_error(long long index, std::size_t n) {
  return PyErrValue::index_error("Atom index " + std::to_string(index) +
                                 " out of bounds for molecule of length " + std::to_string(n));
}

PyResult<Ref> atom_at(const MoleculeBacking& backing, std::size_t i) {
  CORVELIN_ASSIGN_OR_RETURN(const Atom atom, backing_atom_at(backing, i));
  return new_py_atom(atom);
}

PyResult<Ref> subscript(PyObject* self, PyObject* key) {
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  if (PyUnicode_Check(key)) {
    CORVELIN_ASSIGN_OR_RETURN(const std::string_view text, arg_str(key, "key"));
    return lookup_property(m.backing, text);
  }
  const long long index = PyLong_AsLongLong(key);
  if (index == -1 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return already_set();
    PyErr_Clear();
    return type_error("Molecule indices must be integers or strings");
  }
  const std::size_t n = backing_n_atoms(m.backing);
  long long i = index;
  if (i < 0) i += static_cast<long long>(n);
  if (i < 0 || static_cast<std::size_t>(i) >= n) return std::unexpected(atom_index_error(index, n));
  return atom_at(m.backing, static_cast<std::size_t>(i));
}

// The sequence item slot used by iteration: CPython has already applied any negative offset.
PyResult<Ref> item(PyObject* self, Py_ssize_t index) {
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  const std::size_t n = backing_n_atoms(m.backing);
  if (index < 0 || static_cast<std::size_t>(index) >= n) {
    return std::unexpected(atom_index_error(index, n));
  }
  return atom_at(m.backing, static_cast<std::size_t>(index));
}

PyResult<Ref> repr(PyObject* self) {
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  const auto word = [](bool value) { return value ? "true" : "false"; };
  const std::string text = "Molecule(n_atoms=" + std::to_string(backing_n_atoms(m.backing)) +
                           ", has_forces=" + word(backing_has_forces(m.backing)) +
                           ", has_energy=" + word(backing_has_energy(m.backing)) + ")";
  return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> atoms(PyObject* self) {
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  CORVELIN_ASSIGN_OR_RETURN(const std::vector<Atom> list, backing_atoms(m.backing));
  CORVELIN_ASSIGN_OR_RETURN(Ref out, checked(PyList_New(static_cast<Py_ssize_t>(list.size()))));
  for (std::size_t i = 0; i < list.size(); ++i) {
    CORVELIN_ASSIGN_OR_RETURN(Ref atom, new_py_atom(list[i]));
    // PyList_SET_ITEM takes over the atom's reference.
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), atom.release());
  }
  return out;
}

PyResult<Ref> to_owned(PyObject* self) {
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  CORVELIN_ASSIGN_OR_RETURN(Molecule copy, clone_as_owned(m.backing));
  return new_owned_molecule(std::move(copy));
}

PyMethodDef g_methods[] = {
    {"from_arrays", as_cfunction(fastcall_method<from_arrays>),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_arrays(positions, atomic_numbers, *, energy=None, forces=None, charges=None, "
     "velocities=None, cell=None, stress=None, pbc=None, name=None)\n--\n\nCreate a molecule "
     "from numpy arrays."},
    {"atoms", as_cfunction(noargs_method<atoms>), METH_NOARGS,
     "atoms($self)\n--\n\nGet atoms as a list"},
    {"to_owned", as_cfunction(noargs_method<to_owned>), METH_NOARGS,
     "to_owned($self)\n--\n\nMaterialize the molecule into an owned, self-contained object."},
    {"get_property", as_cfunction(fastcall_method<get_property>), METH_FASTCALL | METH_KEYWORDS,
     "get_property($self, key)\n--\n\nGet a custom property by key"},
    {"set_property", as_cfunction(fastcall_method<set_property>), METH_FASTCALL | METH_KEYWORDS,
     "set_property($self, key, value, *, scope=None)\n--\n\nSet a custom property"},
    {"has_property", as_cfunction(fastcall_method<has_property>), METH_FASTCALL | METH_KEYWORDS,
     "has_property($self, key, *, scope=None)\n--\n\nCheck if a property exists"},
    {"property_keys", as_cfunction(fastcall_method<property_keys>), METH_FASTCALL | METH_KEYWORDS,
     "property_keys($self, *, scope=None)\n--\n\nGet all property keys"},
    {"delete_property", as_cfunction(fastcall_method<delete_property>),
     METH_FASTCALL | METH_KEYWORDS,
     "delete_property($self, key)\n--\n\nDelete a custom property by key."},
    {"__reduce__", as_cfunction(noargs_method<molecule_reduce>), METH_NOARGS,
     "__reduce__($self)\n--\n\n"},
    {"_ase_builtin_tuple_fast", as_cfunction(fastcall_method<ase_builtin_tuple_fast>),
     METH_FASTCALL | METH_KEYWORDS,
     "_ase_builtin_tuple_fast($self, *, copy_info=True, copy_arrays=True)\n--\n\n"},
    {"_ase_payload", as_cfunction(fastcall_method<ase_payload>), METH_FASTCALL | METH_KEYWORDS,
     "_ase_payload($self, *, copy_info=True, copy_arrays=True)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyMappingMethods g_mapping = {length_slot<length>, subscript_slot<subscript>, nullptr};

PySequenceMethods g_sequence = {
    length_slot<length>,
    nullptr,
    nullptr,
    item_slot<item>,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyResult<PyTypeObject*> py_molecule_type() {
  ClassDef def;
  def.name = "PyMolecule";
  def.doc =
      "PyMolecule(positions, atomic_numbers, *, energy=None, forces=None, charges=None, "
      "velocities=None, cell=None, stress=None, pbc=None, name=None)\n--\n\nPython wrapper for "
      "Molecule";
  def.basicsize = sizeof(PyMoleculeObject);
  def.dealloc = dealloc_instance<PyMoleculeObject>;
  def.new_slot = new_slot<construct>;
  def.vectorcall = vectorcall_slot<construct>;
  def.repr = unary_slot<repr>;
  def.methods = g_methods;
  def.getset = g_molecule_field_getset;
  def.sequence = &g_sequence;
  def.mapping = &g_mapping;
  return ready_class(g_molecule_type, def);
}

PyResult<Ref> new_owned_molecule(Molecule molecule) {
  CORVELIN_ASSIGN_OR_RETURN(PyTypeObject * type, py_molecule_type());
  return new_instance<PyMoleculeObject>(type, [&](PyMoleculeObject* object) {
    new (&object->backing) MoleculeBacking(std::in_place_type<Molecule>, std::move(molecule));
    new (&object->borrow) Borrow();
  });
}

PyResult<Ref> new_view_molecule(storage::SoaMoleculeView view) {
  CORVELIN_ASSIGN_OR_RETURN(PyTypeObject * type, py_molecule_type());
  return new_instance<PyMoleculeObject>(type, [&](PyMoleculeObject* object) {
    new (&object->backing)
        MoleculeBacking(std::in_place_type<storage::SoaMoleculeView>, std::move(view));
    new (&object->borrow) Borrow();
  });
}

PyMoleculeObject* as_py_molecule(PyObject* object) {
  if (Py_TYPE(object) != &g_molecule_type) return nullptr;
  return reinterpret_cast<PyMoleculeObject*>(object);
}

}  // namespace corvelin::py
