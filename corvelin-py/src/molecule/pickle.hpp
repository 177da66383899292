// Pickling of PyMolecule: __reduce__ hands back the module function _molecule_from_pickle_bytes
// and one bytes object holding the molecule's pickle payload (corvelin/pickle.hpp); the function
// decodes such a payload into a new owned molecule. Copies made by the copy module go the same
// way. REQUIRES for everything here: the interpreter lock is held.
#pragma once

#include "binding/py_error.hpp"
#include "binding/python.hpp"
#include "binding/ref.hpp"

namespace corvelin::py {

// PyMolecule.__reduce__: (_molecule_from_pickle_bytes, (payload,)). The object keeps its state.
PyResult<Ref> molecule_reduce(PyObject* self);

// The method definition of the module function _molecule_from_pickle_bytes(payload) (static
// storage), for the module entry to register.
PyMethodDef* molecule_from_pickle_bytes_def();

}  // namespace corvelin::py
