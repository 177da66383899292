// PyMolecule custom properties.
#include "molecule/properties.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "corvelin/storage/dtypes.hpp"
#include "molecule/molecule.hpp"
#include "molecule/numpy_output.hpp"
#include "molecule/view_readers.hpp"
#include "numpy_input.hpp"

namespace corvelin::py {
namespace {

const PropertyValue* find_in(const PropertyMap& map, const std::string& key) {
  if (map.empty()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

PyErrValue in_both_scopes(std::string_view key) {
  return PyErrValue::value_error("Property '" + std::string(key) +
                                 "' exists in both molecule and atom scopes");
}

PyErrValue not_found(std::string_view key) {
  return PyErrValue::key_error("Property '" + std::string(key) + "' not found");
}

constexpr std::uint8_t kAtomKind = storage::kKindAtomProperty;
constexpr std::uint8_t kMoleculeKind = storage::kKindMoleculeProperty;

PyResult<bool> view_has(const storage::SoaMoleculeView& v, std::uint8_t kind,
                        std::string_view key) {
  CORVELIN_ASSIGN_OR_RETURN(const auto section, v.find_custom_section(kind, key));
  return section.has_value();
}

PyResult<bool> has_in_scope(const MoleculeBacking& backing, const std::string& key,
                            std::optional<PropertyScope> scope) {
  return std::visit(
      Overloaded{[&](const Molecule& m) -> PyResult<bool> {
                   const bool molecule_scope =
                       scope != PropertyScope::Atom && find_in(m.properties, key) != nullptr;
                   return molecule_scope || (scope != PropertyScope::Molecule &&
                                             find_in(m.atom_properties, key) != nullptr);
                 },
                 [&](const storage::SoaMoleculeView& v) -> PyResult<bool> {
                   if (scope != PropertyScope::Atom) {
                     CORVELIN_ASSIGN_OR_RETURN(const bool found, view_has(v, kMoleculeKind, key));
                     if (found) return true;
                   }
                   if (scope == PropertyScope::Molecule) return false;
                   return view_has(v, kAtomKind, key);
                 }},
      backing);
}

PyResult<std::vector<std::string>> keys_in_scope(const MoleculeBacking& backing,
                                                 std::optional<PropertyScope> scope) {
  const bool molecule_keys = scope != PropertyScope::Atom;
  const bool atom_keys = scope != PropertyScope::Molecule;
  return std::visit(
      Overloaded{[&](const Molecule& m) -> PyResult<std::vector<std::string>> {
                   std::vector<std::string> keys;
                   if (molecule_keys) {
                     for (const auto& entry : m.properties) keys.push_back(entry.first);
                   }
                   if (atom_keys) {
                     for (const auto& entry : m.atom_properties) keys.push_back(entry.first);
                   }
                   return keys;
                 },
                 [&](const storage::SoaMoleculeView& v) -> PyResult<std::vector<std::string>> {
                   std::vector<std::string> keys;
                   for (const storage::LazySection& section : v.custom_sections()) {
                     const bool wanted = (section.kind == kMoleculeKind && molecule_keys) ||
                                         (section.kind == kAtomKind && atom_keys);
                     if (!wanted) continue;
                     CORVELIN_ASSIGN_OR_RETURN(const std::string_view key,
                                               v.lazy_section_key(section));
                     keys.emplace_back(key);
                   }
                   return keys;
                 }},
      backing);
}

// The atom-scope rule: a numeric array whose first dimension is the atom count n.
PyResult<void> check_atom_scope(const std::string& key, const PropertyValue& value, std::size_t n) {
  return std::visit(
      [&](const auto& v) -> PyResult<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TensorData>) {
          const auto& shape = std::visit(
              [](const auto& t) -> const auto& { return t.shape; }, v);
          if (shape.empty()) {
            return value_error("Atom tensor property '" + key +
                               "' must have at least one dimension");
          }
          if (shape[0] != n) return std::unexpected(atom_property_shape_error(key, shape[0], n));
          return {};
        } else if constexpr (requires { v.size(); } && !std::is_same_v<T, std::string>) {
          if (v.size() != n) return std::unexpected(atom_property_shape_error(key, v.size(), n));
          return {};
        } else {
          return value_error("Atom property '" + key +
                             "' must be a numeric ndarray with first dimension equal to atom "
                             "count (" +
                             std::to_string(n) + ")");
        }
      },
      value);
}

// Stores a converted value in the owned molecule: refuses a key held in the other scope,
// then replaces or adds the value in the scope the key already has, else the one asked for.
PyResult<void> store_property(Molecule& m, const std::string& key, PropertyValue value,
                              std::optional<PropertyScope> scope, std::size_t n) {
  const bool in_molecule = m.properties.contains(key);
  const bool in_atom = m.atom_properties.contains(key);
  if (in_molecule && in_atom) return std::unexpected(in_both_scopes(key));
  if (in_molecule && scope == PropertyScope::Atom) {
    return value_error("Property '" + key +
                       "' already exists as a molecule property; delete it before setting atom "
                       "scope");
  }
  if (in_atom && scope == PropertyScope::Molecule) {
    return value_error("Property '" + key +
                       "' already exists as an atom property; delete it before setting molecule "
                       "scope");
  }
  const bool atom_scope = in_atom || (!in_molecule && scope == PropertyScope::Atom);
  if (atom_scope) {
    CORVELIN_RETURN_IF_ERROR(check_atom_scope(key, value, n));
    m.atom_properties.insert_or_assign(key, std::move(value));
  } else {
    m.properties.insert_or_assign(key, std::move(value));
  }
  return {};
}

template <class T>
PyResult<Ref> copy_list(const std::vector<T>& values) {
  return copy_to_array1(std::span<const T>(values));
}

}  // namespace

PyResult<void> check_atom_property(const std::string& key, const PropertyValue& value,
                                   std::size_t n) {
  return check_atom_scope(key, value, n);
}

PyErrValue atom_property_shape_error(std::string_view key, std::size_t first, std::size_t n) {
  return PyErrValue::value_error("Atom property '" + std::string(key) + "' first dimension (" +
                                 std::to_string(first) + ") doesn't match atom count (" +
                                 std::to_string(n) + ")");
}

PyResult<std::optional<PropertyScope>> parse_custom_property_scope(PyObject* scope) {
  if (is_none(scope)) return std::nullopt;
  CORVELIN_ASSIGN_OR_RETURN(const std::string_view text, arg_str(scope, "scope"));
  if (text == "molecule") return PropertyScope::Molecule;
  if (text == "atom") return PropertyScope::Atom;
  return value_error("scope must be 'molecule' or 'atom', got '" + std::string(text) + "'");
}

PyResult<Ref> property_value_to_pyobject(const PropertyValue& value) {
  return std::visit(
      [](const auto& v) -> PyResult<Ref> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return none();
        } else if constexpr (std::is_same_v<T, double>) {
          return checked(PyFloat_FromDouble(v));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return checked(PyLong_FromLongLong(v));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return checked(
              PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "strict"));
        } else if constexpr (std::is_same_v<T, std::vector<Vec3F32>> ||
                             std::is_same_v<T, std::vector<Vec3F64>>) {
          return vec3_rows_array(std::span(v));
        } else if constexpr (std::is_same_v<T, TensorData>) {
          return tensor_to_pyarray(v);
        } else {
          return copy_list(v);
        }
      },
      value);
}

PyResult<Ref> lookup_property(const MoleculeBacking& backing, std::string_view key) {
  return std::visit(Overloaded{[&](const Molecule& m) -> PyResult<Ref> {
                                 const std::string text(key);
                                 const PropertyValue* molecule_value = find_in(m.properties, text);
                                 const PropertyValue* atom_value = find_in(m.atom_properties, text);
                                 if (molecule_value && atom_value)
                                   return std::unexpected(in_both_scopes(key));
                                 if (molecule_value)
                                   return property_value_to_pyobject(*molecule_value);
                                 if (atom_value) return property_value_to_pyobject(*atom_value);
                                 return std::unexpected(not_found(key));
                               },
                               [&](const storage::SoaMoleculeView& v) -> PyResult<Ref> {
                                 CORVELIN_ASSIGN_OR_RETURN(
                                     const auto molecule_section,
                                     v.find_custom_section(kMoleculeKind, key));
                                 CORVELIN_ASSIGN_OR_RETURN(const auto atom_section,
                                                           v.find_custom_section(kAtomKind, key));
                                 if (molecule_section && atom_section) {
                                   return std::unexpected(in_both_scopes(key));
                                 }
                                 if (molecule_section)
                                   return property_section_to_pyobject(v, *molecule_section);
                                 if (atom_section)
                                   return property_section_to_pyobject(v, *atom_section);
                                 return std::unexpected(not_found(key));
                               }},
                    backing);
}

PyResult<Ref> get_property(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("key")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("PyMolecule.get_property", kParams, call));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  CORVELIN_ASSIGN_OR_RETURN(const std::string_view key, arg_str(args[0], "key"));
  return lookup_property(m.backing, key);
}

PyResult<Ref> has_property(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 2> kParams = {required("key"), keyword_only("scope")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("PyMolecule.has_property", kParams, call));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  CORVELIN_ASSIGN_OR_RETURN(const std::string_view key, arg_str(args[0], "key"));
  CORVELIN_ASSIGN_OR_RETURN(const auto scope, parse_custom_property_scope(args[1]));
  CORVELIN_ASSIGN_OR_RETURN(const bool found, has_in_scope(m.backing, std::string(key), scope));
  return Ref::borrow(found ? Py_True : Py_False);
}

PyResult<Ref> property_keys(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {keyword_only("scope")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("PyMolecule.property_keys", kParams, call));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.shared());
  CORVELIN_ASSIGN_OR_RETURN(const auto scope, parse_custom_property_scope(args[0]));
  CORVELIN_ASSIGN_OR_RETURN(std::vector<std::string> keys, keys_in_scope(m.backing, scope));
  std::sort(keys.begin(), keys.end());  // byte order of the UTF-8 text: code-point order
  CORVELIN_ASSIGN_OR_RETURN(Ref list, checked(PyList_New(static_cast<Py_ssize_t>(keys.size()))));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    CORVELIN_ASSIGN_OR_RETURN(
        Ref text, checked(PyUnicode_DecodeUTF8(keys[i].data(),
                                               static_cast<Py_ssize_t>(keys[i].size()), "strict")));
    // PyList_SET_ITEM takes over the reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), text.release());
  }
  return list;
}

PyResult<Ref> set_property(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 3> kParams = {required("key"), required("value"),
                                                   keyword_only("scope")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args, bind_args("PyMolecule.set_property", kParams, call));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(const std::string_view key_text, arg_str(args[0], "key"));
  CORVELIN_ASSIGN_OR_RETURN(const auto scope, parse_custom_property_scope(args[2]));
  const std::size_t n = backing_n_atoms(m.backing);
  const std::string key(key_text);
  if (key == "stress")
    return value_error("'stress' is a reserved field; use molecule.stress instead");
  CORVELIN_ASSIGN_OR_RETURN(PropertyValue value, parse_property_value(args[1]));
  CORVELIN_ASSIGN_OR_RETURN(Molecule * owned, ensure_owned(m.backing));
  CORVELIN_RETURN_IF_ERROR(store_property(*owned, key, std::move(value), scope, n));
  return none();
}

PyResult<Ref> delete_property(PyObject* self, const CallArgs& call) {
  static constexpr std::array<Param, 1> kParams = {required("key")};
  CORVELIN_ASSIGN_OR_RETURN(const auto args,
                            bind_args("PyMolecule.delete_property", kParams, call));
  PyMoleculeObject& m = molecule_of(self);
  CORVELIN_ASSIGN_OR_RETURN(const auto guard, m.borrow.exclusive());
  CORVELIN_ASSIGN_OR_RETURN(const std::string_view key_text, arg_str(args[0], "key"));
  CORVELIN_ASSIGN_OR_RETURN(Molecule * owned, ensure_owned(m.backing));
  const std::string key(key_text);
  if (owned->properties.erase(key) > 0) {
    owned->atom_properties.erase(key);
  } else if (owned->atom_properties.erase(key) == 0) {
    return std::unexpected(not_found(key));
  }
  return none();
}

}  // namespace corvelin::py
