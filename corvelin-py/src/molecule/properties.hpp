// PyMolecule custom properties: the five methods, the shared lookup used by get_property and
// indexing with a str key, the scope argument and the conversion of stored values to Python.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "binding/args.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "corvelin/molecule.hpp"
#include "molecule/backing.hpp"

namespace corvelin::py {

enum class PropertyScope { Molecule, Atom };

// Absent or None: unspecified; "molecule" or "atom" exactly; any other str fails with
// "scope must be 'molecule' or 'atom', got '{}'"; a non-str is a TypeError.
PyResult<std::optional<PropertyScope>> parse_custom_property_scope(PyObject* scope);

// The value of the custom property `key` in either scope, as a new Python object.
PyResult<Ref> lookup_property(const MoleculeBacking& backing, std::string_view key);

// An owned property value as a new Python object (arrays are new and own a copy).
PyResult<Ref> property_value_to_pyobject(const PropertyValue& value);

// The atom-scope rule of set_property, with its messages, for the value of the property `key` on
// a molecule of n atoms: a numeric array or a tensor of rank 1 or more whose first dimension is n.
PyResult<void> check_atom_property(const std::string& key, const PropertyValue& value,
                                   std::size_t n);

// ValueError "Atom property '{}' first dimension ({}) doesn't match atom count ({})".
PyErrValue atom_property_shape_error(std::string_view key, std::size_t first, std::size_t n);

// The methods, as the class table takes them.
PyResult<Ref> get_property(PyObject* self, const CallArgs& call);
PyResult<Ref> has_property(PyObject* self, const CallArgs& call);
PyResult<Ref> property_keys(PyObject* self, const CallArgs& call);
PyResult<Ref> set_property(PyObject* self, const CallArgs& call);
PyResult<Ref> delete_property(PyObject* self, const CallArgs& call);

}  // namespace corvelin::py
