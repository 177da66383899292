// PyAtomDatabase: the Python class that wraps one open AtomDatabase.
//
// Each object holds the handle and a borrow flag: reads (length, indexing, get_molecule,
// get_molecules) take it shared, appends and flush exclusively, and a conflicting call fails
// at once with RuntimeError. The interpreter lock is released only around the engine work of
// the reads and around the store of add_arrays_batch; construction, open, the molecule appends
// and flush keep it.
// REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "binding/args.hpp"
#include "binding/borrow.hpp"
#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"
#include "corvelin/storage/database.hpp"

namespace corvelin::py {

// The class, readied on first use and kept for the life of the process.
PyResult<PyTypeObject*> py_atom_database_type();

// The C++ object behind a PyAtomDatabase. Both members are constructed when the object is
// made and live until it is destroyed; `db` is read under a shared borrow and changed only
// under an exclusive one.
struct PyAtomDatabaseObject {
  PyObject ob_base;
  storage::AtomDatabase db;
  Borrow borrow;
};

inline PyAtomDatabaseObject& database_object(PyObject* self) {
  return *reinterpret_cast<PyAtomDatabaseObject*>(self);
}

// A database index argument: a non-negative int or an object with __index__ (TypeError for
// anything else, OverflowError when negative or past 2^64 - 1).
PyResult<std::uint64_t> arg_index(PyObject* object, const char* name);

// A sequence argument (a str is refused) as a tuple of its items.
PyResult<Ref> arg_sequence(PyObject* object, const char* name);

// The value type of the PyResult that `Convert` returns for one item.
template <class Convert>
using ConvertedItem = typename std::invoke_result_t<Convert&, PyObject*, const char*>::value_type;

// A sequence argument (a str is refused) with every item converted by `convert` (called as
// convert(item, name), returning a PyResult), in order; the first failure is returned.
template <class Convert>
PyResult<std::vector<ConvertedItem<Convert>>> arg_list(PyObject* object, const char* name,
                                                       Convert convert) {
  CORVELIN_ASSIGN_OR_RETURN(const Ref items, arg_sequence(object, name));
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<ConvertedItem<Convert>> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Borrowed from the tuple, which keeps every item alive.
    CORVELIN_ASSIGN_OR_RETURN(auto value, convert(PyTuple_GET_ITEM(items.get(), i), name));
    out.push_back(std::move(value));
  }
  return out;
}

// A sequence of database indices, each converted as arg_index does. Lists, tuples and integer
// arrays are read without making an object per item.
PyResult<std::vector<std::uint64_t>> arg_index_list(PyObject* object, const char* name);

// The methods defined beside the class (database_read.cpp, database_append.cpp,
// database_batch.cpp).
PyResult<Ref> get_molecule_at(PyObject* self, std::uint64_t index);
PyResult<Ref> db_get_molecule(PyObject* self, const CallArgs& call);
PyResult<Ref> db_get_molecules(PyObject* self, const CallArgs& call);
PyResult<Ref> db_add_molecule(PyObject* self, const CallArgs& call);
PyResult<Ref> db_add_molecules(PyObject* self, const CallArgs& call);
PyResult<Ref> db_add_arrays_batch(PyObject* self, const CallArgs& call);

}  // namespace corvelin::py
